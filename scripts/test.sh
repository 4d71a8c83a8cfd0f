#!/usr/bin/env bash
# Installs the dependencies, builds every target with the given preset (default: "default") and
# runs every test. Arguments after the preset go to ctest, e.g. `scripts/test.sh tsan -L threaded`;
# BUILD_TARGET builds that target alone (e.g. BUILD_TARGET=threaded_tests, the threaded tests' programs).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
shift $(( $# > 0 ? 1 : 0 ))
bash scripts/install-deps.sh
cmake --preset "$preset" >/dev/null
# A full build with its tests takes about 2 GiB (sanitized: 4.5 GiB).
free_mb=$(df -Pm "build" | awk 'NR==2 {print $4}')
[ "$free_mb" -lt 5000 ] && echo "warning: only ${free_mb} MiB free for the build" >&2
jobs="$(nproc)"
# Heavy translation units (OpenCV, Eigen, spdlog) need about 1 GiB each.
mem_jobs=$(( $(awk '/MemAvailable/ {print int($2 / 1200000)}' /proc/meminfo) ))
[ "$mem_jobs" -ge 1 ] && [ "$mem_jobs" -lt "$jobs" ] && jobs="$mem_jobs"
cmake --build --preset "$preset" -j "$jobs" ${BUILD_TARGET:+--target "$BUILD_TARGET"}
ctest --preset "$preset" -j "$jobs" "$@"
