#!/usr/bin/env bash
# Builds the system and runs the whole session on a fresh stand-in machine: the watchdog starts the
# client when the glasses arrive, the client runs both plug-ins with the virtual monitor, its windows
# and the head pose; run 1 ends with a staged close, run 2 with a kill, and the user's desktop and
# settings are read back after each. Prints one line per check and the client's PNG files, and exits
# 0 only when every check holds. Extra arguments go to the launcher (tools/session-sim).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${PRESET:-default}"
bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)" --target session-sim >/dev/null
exec "build/$preset/bin/session-sim" --out "build/$preset/session-output" "$@"
