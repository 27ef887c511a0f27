#!/usr/bin/env bash
# Flashmere(CANBus) against a simulated Qm-COP coupler on a pseudo-terminal.
#
#   scripts/demo-canbus.sh [build-dir]     (default: build)
#
# Builds what is missing, puts a sample firmware into "COP Firmware" beside
# the executable and starts the simulator, listed as COM 7. With a desktop
# (DISPLAY set) the window opens with COM 7 chosen: press Update. Without one
# the same update runs headless on the offscreen platform, driven through the
# window's own Update button; the outcome is printed and a screenshot saved.
#
# The demo keeps its settings and COM mapping in its own folder (build-dir/
# canbus-demo/config, through XDG_CONFIG_HOME), and its update history in
# build-dir/canbus-demo/data (XDG_DATA_HOME), so the user's stored choices,
# COM numbers and history are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/demo.sh

demo_build "${1:-build}" flashmere_canbus flashmere-canbus-sim flashmere-canbus-demo

bin="$build/apps/canbus"
demo="$build/canbus-demo"
rm -rf "$demo"
mkdir -p "$demo/config/Korvane" "$bin/COP Firmware"

# Sample firmware: 8 KiB (32 blocks) of deterministic bytes whose first eight
# words already sum to zero, so the coupler's flash must equal the file.
hexfile="$bin/COP Firmware/Qm-COP-demo.hex"
awk -v size=8192 'BEGIN {
  x = 12345
  for (i = 0; i < size; i++) { x = (x * 1103515245 + 12345) % 2147483648; b[i] = int(x / 65536) % 256 }
  sum = 0
  for (w = 0; w < 7; w++) sum += b[4*w] + 256*b[4*w+1] + 65536*b[4*w+2] + 16777216*b[4*w+3]
  v = (4294967296 - (sum % 4294967296)) % 4294967296
  for (k = 0; k < 4; k++) { b[28+k] = v % 256; v = int(v / 256) }
  for (a = 0; a < size; a += 16) {
    line = sprintf(":10%04X00", a); c = 16 + int(a / 256) + a % 256
    for (k = 0; k < 16; k++) { line = line sprintf("%02X", b[a+k]); c += b[a+k] }
    printf "%s%02X\r\n", line, (256 - c % 256) % 256
  }
  printf ":00000001FF\r\n"
}' > "$hexfile"
printf 'Qm-COP demo firmware (8 KiB).\nChoose the port of the simulated coupler and press Update.\n' \
  > "$bin/COP Firmware/README.txt"

export XDG_CONFIG_HOME="$demo/config"
export XDG_DATA_HOME="$demo/data"
printf '[Settings]\ncom_port=7\nnodeid=1\nfilename=Qm-COP-demo\n' > "$demo/config/Korvane/Flashmere(CANBus).conf"

"$build/sim/canbus/flashmere-canbus-sim" --com 7 --dump-flash "$demo/flash.bin" \
  > "$demo/sim.out" 2> "$demo/sim.log" &
sim=$!
trap 'demo_stop "$sim"' EXIT
demo_wait_for "$demo/sim.out"
echo "simulated coupler on $(head -n1 "$demo/sim.out"), listed as COM 7"

status=0
if [ -n "${DISPLAY:-}" ]; then
  echo "opening Flashmere(CANBus); close its window to end the demo"
  (cd "$bin" && "./Flashmere(CANBus)") || status=$?
else
  echo "no display: running the update headless"
  (cd "$bin" && QT_QPA_PLATFORM=offscreen ./flashmere-canbus-demo "$demo/flashmere-canbus.png" 2>"$demo/debug.log") \
    || status=$?
fi

demo_stop "$sim"
trap - EXIT
cat "$demo/sim.log"
if [ -z "${DISPLAY:-}" ]; then
  if objcopy -I ihex -O binary "$hexfile" "$demo/firmware.bin" &&
     cmp -s -n "$(stat -c %s "$demo/firmware.bin")" "$demo/firmware.bin" "$demo/flash.bin"; then
    echo "coupler flash: equals the firmware file"
  else
    echo "coupler flash: DIFFERS from the firmware file"
    status=1
  fi
  echo "debug log: $demo/debug.log"
fi
exit "$status"
