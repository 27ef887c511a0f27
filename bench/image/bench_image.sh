#!/usr/bin/env bash
# Times flashmere-image against objcopy on a 1 MiB firmware HEX file (65,536
# data records of 16 bytes plus extended linear address records), side by
# side, and prints the median wall times and their ratio.
#   bench/image/bench_image.sh [BUILD_DIR] [REPETITIONS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
reps=${2:-21}
tool=$build/common/flashmere-image
[ -x "$tool" ] || { echo "build first: $tool is missing" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk -v records=65536 -f "$here/gen_hex.awk" > "$work/fw.hex"
echo "input: $(stat -c %s "$work/fw.hex") bytes of HEX, 1048576 bytes of data"

# Both must read the file the same way before their times mean anything.
"$tool" --profile coupler "$work/fw.hex" "$work/tool.bin" > /dev/null
objcopy -I ihex -O binary "$work/fw.hex" "$work/objcopy.bin"
cmp -s <(tail -c +33 "$work/tool.bin") <(tail -c +33 "$work/objcopy.bin") || { echo "images differ" >&2; exit 1; }

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

: > "$work/tool.times"
: > "$work/objcopy.times"
for ((i = 0; i < reps; i++)); do
  # Alternate the two so that both see the same machine load.
  # $EPOCHREALTIME is read without a subshell, so no fork is timed.
  t0=$EPOCHREALTIME; "$tool" --profile coupler "$work/fw.hex" "$work/tool.bin" > /dev/null; t1=$EPOCHREALTIME
  echo $((${t1/./} - ${t0/./})) >> "$work/tool.times"
  t0=$EPOCHREALTIME; objcopy -I ihex -O binary "$work/fw.hex" "$work/objcopy.bin"; t1=$EPOCHREALTIME
  echo $((${t1/./} - ${t0/./})) >> "$work/objcopy.times"
done
tool_us=$(median < "$work/tool.times")
objcopy_us=$(median < "$work/objcopy.times")
awk -v t="$tool_us" -v o="$objcopy_us" -v n="$reps" 'BEGIN {
  printf "repetitions: %d\nflashmere-image median: %.2f ms\nobjcopy median: %.2f ms\nratio flashmere-image/objcopy: %.3f (goal <= 0.25)\n", n, t / 1000, o / 1000, t / o
}'
