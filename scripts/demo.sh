#!/usr/bin/env bash
# Builds the plug-in and runs a simulated client session on the embedded
# default desktop scenario. Extra arguments go to the client stand-in. The
# captured windows and the virtual monitor are written as PNG files into the
# output folder it prints (build/default/client-sim-output unless --out is given).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target client-sim >/dev/null
args=("$@")
if [[ " $* " != *" --out "* ]]; then
  out=build/default/client-sim-output
  rm -rf "$out"
  args+=(--out "$out")
fi
exec build/default/bin/client-sim "${args[@]}"
