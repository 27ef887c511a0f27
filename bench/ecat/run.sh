#!/usr/bin/env bash
# FoE throughput: a 1 MiB image written into the simulated EtherCAT coupler
# over a veth pair (needs root) by the program's master layer.
#
#   bench/ecat/run.sh [build-dir] [--size BYTES] [--rtt-samples N]
#
# Prints the segments, the datagrams the master sent during the download (and
# per segment), the bare datagram round trip to the same simulator measured
# in the same run, the download's wall time, the ratio (wall time) /
# (segments x 4 x round trip), goal at most 1.5, and the kilobytes per second.
exec "$(dirname "$0")/../driver.sh" bench_ecat tests/ecat/bench_ecat "$@"
