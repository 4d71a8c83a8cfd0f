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
  # A target is named <area>_<file stem>, the area's folder with '-' as '_' (still-card → still_card).
  seeds=""
  for d in "$root"/*/fuzz/corpus/*/; do
    d="${d%/}"
    area="$(basename "$(dirname "$(dirname "$(dirname "$d")")")")"
    [ "${area//-/_}_$(basename "$d")" = "$name" ] && seeds="$d"
  done
  [ -n "$seeds" ] || { echo "no seed corpus for $name (<area>/fuzz/corpus/<file stem>/)"; exit 1; }
  echo "== fuzz $name for ${seconds}s"
  corpus="$(mktemp -d)"
  "$f" -max_total_time="$seconds" -rss_limit_mb=2048 "$corpus" "$seeds" >"$corpus.log" 2>&1 || { tail -50 "$corpus.log"; exit 1; }
  rm -rf "$corpus" "$corpus.log"
done
