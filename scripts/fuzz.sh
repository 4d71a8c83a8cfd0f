#!/usr/bin/env bash
# Runs every libFuzzer target of the given build folder for a few seconds each, starting from
# the seeds kept beside its source (<area>/fuzz/corpus/<target file stem>/). Targets run side by
# side, up to four at a time (FUZZ_JOBS), each on one core.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-build/asan}/fuzz"
seconds="${FUZZ_SECONDS:-10}"
jobs="${FUZZ_JOBS:-4}"
[ -d "$dir" ] || { echo "no fuzz targets in $dir"; exit 0; }

# One target: fuzz it from its seeds; on a finding print the end of its log and fail.
run_one() {
  local f="$1" seeds="$2" name corpus
  name="$(basename "$f")"
  echo "== fuzz $name for ${seconds}s"
  corpus="$(mktemp -d)"
  if ! "$f" -max_total_time="$seconds" -rss_limit_mb=2048 "$corpus" "$seeds" >"$corpus.log" 2>&1; then
    echo "== fuzz $name failed:"
    tail -50 "$corpus.log"
    rm -rf "$corpus" "$corpus.log"
    return 1
  fi
  rm -rf "$corpus" "$corpus.log"
}

targets=()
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
  targets+=("$f" "$seeds")
done

failed=0
running=0
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  run_one "${targets[i]}" "${targets[i + 1]}" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
