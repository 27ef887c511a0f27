#!/usr/bin/env bash
# Module tab throughput: a 1 MiB image programmed into one simulated 64-sector
# module (flash enlarged to 1 MiB) over loopback, through the real tab.
#
#   bench/module/run.sh [build-dir] [--log]
#
# Prints the exchanges that wait for a response, the bare tunnel round trip
# measured against the same simulator in the same run, the wall time from the
# first select to the result box, and the ratio (wall time - 1.6 s of fixed
# sleeps) / (waiting exchanges x round trip); the goal is at most 2. Needs
# port 502 on a loopback address (root, or see the README). With --log the
# tab's debug lines go to stderr as they would in use.
exec "$(dirname "$0")/../driver.sh" bench_module tests/module/bench_module "$@"
