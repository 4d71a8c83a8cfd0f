#!/usr/bin/env bash
# Builds the windows preset (mingw-w64) and runs its Wine suite: the Win32 backend, Vigilor and
# ZelmorWarden under Wine, in a fresh Wine prefix per run, headless (the cleanup tool's window
# restore needs a display: an Xvfb one of its own). Usage: [JOBS=n] scripts/wine-test.sh
# JOBS limits the build's parallel jobs (default: every CPU).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="${JOBS:-$(nproc)}"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

prefix=$(mktemp -d "${TMPDIR:-/tmp}/virelith-wine.XXXXXX")
# No Mono or Gecko installer prompts in a fresh prefix.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT
# The prefix is made first and on its own: the suite's service start must not wait for it.
wineboot -i >/dev/null 2>&1
wineserver -w
# No window manager runs on the suite's Xvfb, so nothing ever marks an X window maximized: Wine's X
# driver takes that, at a later configure event, for a restore and un-maximizes a window it left to
# the window manager. Windows it manages itself keep the state Win32 gave them.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
wineserver -w

xvfb-run -a ctest --test-dir build/windows --output-on-failure
