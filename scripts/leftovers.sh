#!/usr/bin/env bash
# Lists the programs still running from a build folder (their executable or their working folder
# lies inside it: the build's programs, and the scripts and tools its tests start) and ends them.
# Exits 1 when there was any, so that a test that leaves a child behind fails the run.
set -uo pipefail
dir="$(realpath "${1:?usage: scripts/leftovers.sh <build folder>}")"
# This script and the ones that run it are not leftovers.
skip=" "
p=$$
while [ "$p" -gt 1 ]; do
  skip+="$p "
  p=$(awk '/^PPid:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 1)
done
found=()
for proc in /proc/[0-9]*; do
  pid="${proc#/proc/}"
  case "$skip" in *" $pid "*) continue ;; esac
  exe="$(readlink "$proc/exe" 2>/dev/null)" || continue
  cwd="$(readlink "$proc/cwd" 2>/dev/null)" || cwd=""
  case "$exe/" in "$dir"/*) ;; *) case "$cwd/" in "$dir"/*) ;; *) continue ;; esac ;; esac
  # Zombies hold nothing; their parent reaps them.
  state="$(sed 's/.*) //' "$proc/stat" 2>/dev/null | cut -d' ' -f1)"
  [ "$state" = "Z" ] && continue
  found+=("$pid")
  echo "left running: pid $pid ($exe, in $cwd): $(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null | cut -c1-200)" >&2
done
[ "${#found[@]}" -eq 0 ] && exit 0
kill -KILL "${found[@]}" 2>/dev/null
echo "${#found[@]} program(s) of $dir were still running; ended them" >&2
exit 1
