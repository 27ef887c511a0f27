#!/usr/bin/env bash
# flashmere scan over a /24 of loopback addresses: five simulated couplers
# answer, the other 249 addresses are silent. The scan's time is compared
# with what it cannot go below in the same run: the reply wait after the
# last query plus the pacing of 254 queries at 100 per 50 ms. The goal is a
# ratio of at most 1.3; the CPU time shows the scan keeps below one core.
#
#   bench/coupler/scan.sh [build-dir] [--wait MS]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
wait_ms=1500
if [ "${2:-}" = --wait ]; then
  wait_ms=$3
fi
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja -DFLASHMERE_WERROR=ON
fi
cmake --build "$build" -j2 --target flashmere flashmere-coupler-sim >/dev/null

block=127.0.21
answering=(10 50 90 130 200)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT
for host in "${answering[@]}"; do
  "$build/sim/coupler/flashmere-coupler-sim" --address "$block.$host" --quiet >/dev/null 2>&1 &
  pids+=($!)
done
sleep 0.5

out=$(mktemp)
TIMEFORMAT='%R %U %S'
times=$( { time "$build/apps/cli/flashmere" scan --ip "$block.0/24" --wait "$wait_ms" --json > "$out" 2>/dev/null; } 2>&1 )
read -r wall user sys <<< "$times"
found=$(grep -c '"event":"device"' "$out" || true)
rm -f "$out"

addresses=254
# Every 100 queries after the first hundred wait for the 50 ms window.
pacing_ms=$(( (addresses - 1) / 100 * 50 ))
awk -v wall="$wall" -v user="$user" -v sys="$sys" -v found="$found" -v expected="${#answering[@]}" \
    -v wait="$wait_ms" -v pacing="$pacing_ms" 'BEGIN {
  reference = (wait + pacing) / 1000
  printf "addresses asked:         254 (%d answering, %d found)\n", expected, found
  printf "scan wall time:          %.3f s\n", wall
  printf "reply wait + pacing:     %.3f s (%d ms + %d ms)\n", reference, wait, pacing
  printf "CPU time of the scan:    %.3f s (%.0f%% of one core)\n", user + sys, 100 * (user + sys) / wall
  printf "ratio (goal <= 1.3):     %.3f\n", wall / reference
  if (found != expected) { print "not every answering coupler was found"; exit 1 }
}'
