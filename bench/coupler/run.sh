#!/usr/bin/env bash
# Coupler tab throughput: a 1 MiB image burnt into the simulated coupler over
# loopback, through the real widget.
#
#   bench/coupler/run.sh [build-dir] [--log]
#
# Prints the number of exchanges, the measured loopback round trip, the
# update's wall time and the ratio (wall time - 1.5 s fixed waits) /
# (exchanges x round trip); the goal is at most 3. With --log the widget's
# debug lines (one per page) go to stderr as they would in use; by default
# they are dropped so the figure shows the transfer itself.
exec "$(dirname "$0")/../driver.sh" bench_coupler tests/coupler/bench_coupler "$@"
