#!/usr/bin/env bash
# Runs every libFuzzer target of the given build folder for a few seconds each, starting from
# the seeds kept beside its source (<area>/fuzz/corpus/<target file stem>/).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-build/asan}/fuzz"
seconds="${FUZZ_SECONDS:-10}"
[ -d "$dir" ] || { echo "no fuzz targets in $dir"; exit 0; }
for f in "$dir"/*; do
  [ -x "$f" ] || continue
  name="$(basename "$f")"
  seeds="$root/${name%%_*}/fuzz/corpus/${name#*_}"
  [ -d "$seeds" ] || { echo "no seed corpus for $name in $seeds"; exit 1; }
  echo "== fuzz $name for ${seconds}s"
  corpus="$(mktemp -d)"
  "$f" -max_total_time="$seconds" -rss_limit_mb=2048 "$corpus" "$seeds" >"$corpus.log" 2>&1 || { tail -50 "$corpus.log"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
done
