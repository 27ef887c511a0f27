#!/usr/bin/env bash
# Flashmere(ECAT), headless, against the simulated Qm-ECAT coupler on a veth
# pair that this script creates and removes (needs root: ip makes the pair and
# the simulator opens its end; the window opens its own end as root does, or
# through the helper flashmere-rawsock beside it when not run as root).
#
#   scripts/demo-ecat.sh [build-dir]     (default: build)
#
# Builds what is missing, writes a sample firmware into "ECAT Firmware" beside
# the executable, starts the simulated coupler (in its user firmware) on one
# end of the pair and runs the window on the offscreen platform with the other
# end as its adapter, pressing its own Update once (flashmere-ecat-demo).
# Prints the worker's lines and the outcome, saves a screenshot, and compares
# the file the coupler stored with the firmware file (which the program sends
# padded with 0xFF to a multiple of 256 bytes). The window's stored choices go
# to build-dir/ecat-demo/config (XDG_CONFIG_HOME) and its update history to
# build-dir/ecat-demo/data (XDG_DATA_HOME), not to the user's.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/demo.sh

demo_build "${1:-build}" flashmere_ecat flashmere-ecat-demo flashmere-ecat-sim

bin="$build/apps/ecat"
demo="$build/ecat-demo"
rm -rf "$demo"
mkdir -p "$demo/config" "$bin/ECAT Firmware"
rm -f "$bin/ECAT Firmware/"*.bin

# Sample firmware: 100 000 deterministic bytes (not a multiple of 256).
fw="$bin/ECAT Firmware/Qm-ECAT-demo.bin"
LC_ALL=C awk 'BEGIN { x = 4711; for (i = 0; i < 100000; i++) { x = (x * 1103515245 + 12345) % 2147483648; printf "%c", int(x / 65536) % 256 } }' \
  > "$fw"
printf 'Qm-ECAT demo firmware (100000 bytes).\nChoose the adapter of the EtherCAT segment and press Update.\n' \
  > "$bin/ECAT Firmware/README.txt"

pair="fes$$d"
pair=${pair:0:13}
master="${pair}m"
slave="${pair}s"
sim=
cleanup() {
  demo_stop "$sim"
  ip link del "$master" 2>/dev/null || true
}
trap cleanup EXIT
demo_veth_pair "$master" "$slave"

"$build/sim/ecat/flashmere-ecat-sim" -i "$slave" --store "$demo/stored.bin" \
  > "$demo/sim.out" 2> "$demo/sim.log" &
sim=$!
demo_wait_for "$demo/sim.out"
echo "simulated coupler on $slave; Flashmere(ECAT) opens $master"

status=0
(cd "$bin" && XDG_CONFIG_HOME="$demo/config" XDG_DATA_HOME="$demo/data" QT_QPA_PLATFORM=offscreen \
  ./flashmere-ecat-demo "$master" "$demo/flashmere-ecat.png" 2> "$demo/debug.log") || status=$?
echo "Qt messages: $demo/debug.log"

demo_stop "$sim"
sim=
cat "$demo/sim.log"

size=$(stat -c %s "$fw")
padded=$(( (size + 255) / 256 * 256 ))
{ cat "$fw"; head -c $((padded - size)) /dev/zero | tr '\0' '\377'; } > "$demo/expected.bin"
if cmp -s "$demo/expected.bin" "$demo/stored.bin"; then
  echo "coupler's stored file: equals the firmware file ($size bytes, padded to $padded)"
else
  echo "coupler's stored file: DIFFERS from the firmware file"
  status=1
fi
exit "$status"
