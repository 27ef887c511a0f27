#!/usr/bin/env bash
# Fleet benchmark: eight simulated Ethernet couplers, 1 MiB each, updated by
# one `flashmere coupler --jobs 8` run, against one coupler alone in the same
# run. Prints the ratio of the wall times (goal: at most 2 on two cores, that
# is at least four times the devices per minute of one-by-one updates).
#   bench/fleet/run.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja -DFLASHMERE_WERROR=ON >/dev/null
fi
cmake --build "$build" -j2 --target flashmere flashmere-coupler-sim >/dev/null
flashmere=$(realpath "$build/apps/cli/flashmere")
sim=$(realpath "$build/sim/coupler/flashmere-coupler-sim")

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_DATA_HOME=$work/data

awk -v records=65536 -f bench/image/gen_hex.awk > "$work/fw.hex"
addresses=()
for i in $(seq 1 8); do
  address=127.0.9.$i
  "$sim" --address "$address" --quiet > "$work/sim-$i.log" 2>&1 &
  pids+=($!)
  addresses+=(--ip "$address")
done
sleep 0.5

now() { date +%s.%N; }
t0=$(now)
"$flashmere" coupler "$work/fw.hex" --ip 127.0.9.1 2> "$work/one.log"
t1=$(now)
"$flashmere" coupler "$work/fw.hex" "${addresses[@]}" --jobs 8 2> "$work/fleet.log"
t2=$(now)

updated=$(grep -c ': updated' "$work/fleet.log" || true)
if [ "$updated" -ne 8 ]; then
  echo "fleet run: only $updated of 8 couplers updated" >&2
  cat "$work/fleet.log" >&2
  exit 1
fi
awk -v t0="$t0" -v t1="$t1" -v t2="$t2" 'BEGIN {
  one = t1 - t0; fleet = t2 - t1
  printf "one coupler, 1 MiB:       %.2f s\n", one
  printf "eight couplers, --jobs 8: %.2f s\n", fleet
  printf "devices per minute:       %.1f alone, %.1f in the fleet (%.1f times)\n", 60 / one, 8 * 60 / fleet, 8 * one / fleet
  printf "ratio (fleet / one):      %.2f (goal <= 2)\n", fleet / one
}'
