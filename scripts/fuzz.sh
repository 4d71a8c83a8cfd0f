#!/usr/bin/env bash
# Runs every libFuzzer target of the given build folder for a few seconds each.
set -euo pipefail
dir="${1:-build/asan}/fuzz"
seconds="${FUZZ_SECONDS:-10}"
[ -d "$dir" ] || { echo "no fuzz targets in $dir"; exit 0; }
for f in "$dir"/*; do
  [ -x "$f" ] || continue
  echo "== fuzz $(basename "$f") for ${seconds}s"
  corpus="$(mktemp -d)"
  "$f" -max_total_time="$seconds" -rss_limit_mb=2048 "$corpus" >"$corpus.log" 2>&1 || { tail -50 "$corpus.log"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
done
