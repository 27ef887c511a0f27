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
exec "$(dirname "$0")/../driver.sh" bench_canbus tests/canbus/bench_canbus "$@"
