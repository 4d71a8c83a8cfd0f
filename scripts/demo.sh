#!/usr/bin/env bash
# Builds the plug-in and runs a simulated client session on the embedded
# default desktop scenario. Extra arguments go to the client stand-in.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target client-sim >/dev/null
exec build/default/bin/client-sim "$@"
