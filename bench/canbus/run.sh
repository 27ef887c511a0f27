#!/usr/bin/env bash
# Flashmere(CANBus) throughput: a 128 KiB image burnt into the simulated
# coupler over a pseudo-terminal, through the real window.
#
#   bench/canbus/run.sh [build-dir] [--log]
#
# Prints the number of exchanges, the round trip of one exchange, the
# update's wall time and the ratio (wall time - 5.5 s fixed waits) /
# (exchanges x round trip); the goal is at most 1.5. With --log the window's
# debug lines (two per exchange) go to stderr as they would in use; by
# default they are dropped so the figure shows the transfer itself.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
shift || true
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja -DFLASHMERE_WERROR=ON
fi
cmake --build "$build" -j2 --target bench_canbus >/dev/null
QT_QPA_PLATFORM=offscreen "$build/tests/canbus/bench_canbus" "$@"
