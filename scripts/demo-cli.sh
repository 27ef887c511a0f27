#!/usr/bin/env bash
# flashmere, the command line: one plan updates simulated devices of every
# kind at once (two Ethernet couplers, two modules behind a third, a CANopen
# coupler on a pseudo-terminal and an EtherCAT coupler on a veth pair), then
# the update history is printed. Needs root (port 502 of the simulated
# modules, the veth pair).
#
#   scripts/demo-cli.sh [build-dir]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/demo.sh

demo_build "${1:-build}" flashmere flashmere-coupler-sim flashmere-module-sim flashmere-canbus-sim \
  flashmere-ecat-sim

demo="$build/cli-demo"
rm -rf "$demo"
mkdir -p "$demo"
export XDG_DATA_HOME="$demo/data" XDG_CONFIG_HOME="$demo/config"
flashmere="$build/apps/cli/flashmere"

cp "apps/etn/samples/Coupler Firmware/QmETN-sample-1.1.hex" "apps/etn/samples/Module Firmware/Qm-AN4T-01_sample-1.0.hex" \
   "apps/canbus/samples/COP Firmware/QmCOP-sample-1.0.hex" "$demo/"
LC_ALL=C awk 'BEGIN { x = 99; for (i = 0; i < 50000; i++) { x = (x * 1103515245 + 12345) % 2147483648; printf "%c", int(x / 65536) % 256 } }' \
  > "$demo/Qm-ECAT-demo.bin"

pair="fcd$$"
pair=${pair:0:13}
pids=()
cleanup() {
  demo_stop "${pids[@]}"
  ip link del "${pair}m" 2>/dev/null || true
}
trap cleanup EXIT
demo_veth_pair "${pair}m" "${pair}s"

for a in 127.0.6.40 127.0.6.41; do
  "$build/sim/coupler/flashmere-coupler-sim" --address "$a" --quiet > "$demo/coupler-$a.log" 2>&1 &
  pids+=($!)
done
"$build/sim/module/flashmere-module-sim" --address 127.0.6.42 --modules 2 --quiet > "$demo/modules.log" 2>&1 &
pids+=($!)
"$build/sim/canbus/flashmere-canbus-sim" --com 9 --node 5 > "$demo/canbus.out" 2> "$demo/canbus.log" &
pids+=($!)
"$build/sim/ecat/flashmere-ecat-sim" -i "${pair}s" --store "$demo/ecat-stored.bin" > "$demo/ecat.out" 2> "$demo/ecat.log" &
pids+=($!)
demo_wait_for "$demo/canbus.out"
demo_wait_for "$demo/ecat.out"
sleep 0.3

cat > "$demo/plan.json" <<PLAN
{"jobs": [
  {"kind": "coupler", "firmware": "QmETN-sample-1.1.hex", "ip": "127.0.6.40"},
  {"kind": "coupler", "firmware": "QmETN-sample-1.1.hex", "ip": "127.0.6.41"},
  {"kind": "module", "firmware": "Qm-AN4T-01_sample-1.0.hex", "ip": "127.0.6.42", "modules": "1-2"},
  {"kind": "canbus", "firmware": "QmCOP-sample-1.0.hex", "com": 9, "node": 5},
  {"kind": "ecat", "firmware": "Qm-ECAT-demo.bin", "adapter": "${pair}m"}
]}
PLAN
echo "== the plan: $demo/plan.json"
cat "$demo/plan.json"
echo "== flashmere run plan.json"
status=0
"$flashmere" run "$demo/plan.json" || status=$?
echo "exit status: $status"
echo "== flashmere history"
"$flashmere" history
exit "$status"
