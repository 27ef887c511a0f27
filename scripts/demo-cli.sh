#!/usr/bin/env bash
# flashmere, the command line: a scan lists the simulated devices of every
# kind (two Ethernet couplers, two modules behind a third, a CANopen coupler
# and another node on a pseudo-terminal, an EtherCAT segment of three slaves
# on a veth pair), then one plan updates them all at once (slave 2 of the
# segment), then the update history is printed. Needs root (port 502 of the simulated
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
"$build/sim/canbus/flashmere-canbus-sim" --com 9 --node 5 --identity 0x4D2:0xC0FFEE:0x10000:1001 \
  --software-version "QmCOP 1.0 demo" --other-node 7:boot > "$demo/canbus.out" 2> "$demo/canbus.log" &
pids+=($!)
"$build/sim/ecat/flashmere-ecat-sim" -i "${pair}s" --slaves 3 --slave 2 --store "$demo/ecat-stored.bin" > "$demo/ecat.out" 2> "$demo/ecat.log" &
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
  {"kind": "ecat", "firmware": "Qm-ECAT-demo.bin", "adapter": "${pair}m", "slave": 2}
]}
PLAN
echo "== flashmere scan: what is on each bus"
status=0
"$flashmere" scan --ip 127.0.6.40-127.0.6.41 --ip 127.0.6.42 --modules --com 9 --nodes 1-8 \
  --adapter "${pair}m" || status=$?
echo "exit status: $status"
[ "$status" = 0 ] || exit "$status"
echo "== the plan: $demo/plan.json"
cat "$demo/plan.json"
echo "== flashmere run plan.json"
status=0
"$flashmere" run "$demo/plan.json" || status=$?
echo "exit status: $status"
echo "== flashmere history"
"$flashmere" history
exit "$status"
