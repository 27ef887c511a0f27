#!/usr/bin/env bash
# Scan of the simulated CANopen bus: 127 nodes, 3 present, over a
# pseudo-terminal.
#
#   bench/canbus/scan.sh [build-dir] [--timeout MS]
#
# Prints the scan's wall time, the ratio wall / (124 x per-node time-out +
# the present nodes' exchanges, measured alone in the same run; goal at most
# 1.3) and the CPU the scan took (it waits in poll(): far below one core).
exec "$(dirname "$0")/../driver.sh" bench_canbus_scan tests/canbus/bench_canbus_scan "$@"
