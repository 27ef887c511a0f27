#!/usr/bin/env bash
# Flashmere(ETN) against its simulated devices: the Coupler tab against a
# simulated Ethernet coupler (127.0.6.30) and the Module tab against a
# simulated coupler with three modules behind it (127.0.6.31:502; modules 1
# and 3 of the 64-sector kind, module 2 of the 16-sector kind, so both flash
# layouts are programmed).
#
#   scripts/demo-etn.sh [build-dir]     (default: build)
#
# Builds what is missing and starts both simulators. With a desktop (DISPLAY
# set) the window opens with both tabs pointed at them: press Update on each
# tab. Without one both updates run headless on the offscreen platform,
# driven through each tab's own Update button; each outcome is printed, a
# screenshot of each saved, and every device's flash compared with the image
# of its firmware file.
#
# Port 502 needs root (or see the README). The demo keeps its settings in its
# own folder (build-dir/etn-demo/config, through XDG_CONFIG_HOME) and its
# update history in build-dir/etn-demo/data (XDG_DATA_HOME), so the user's
# stored choices and history are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/demo.sh

coupler_address=127.0.6.30
module_address=127.0.6.31

demo_build "${1:-build}" flashmere_etn flashmere-etn-demo flashmere-coupler-sim flashmere-module-sim \
  flashmere-image

bin="$build/apps/etn"
demo="$build/etn-demo"
rm -rf "$demo"
mkdir -p "$demo/config/Korvane"
coupler_hex="$bin/Coupler Firmware/QmETN-sample-1.1.hex"
module_hex="$bin/Module Firmware/Qm-AN4T-01_sample-1.0.hex"

export XDG_CONFIG_HOME="$demo/config"
export XDG_DATA_HOME="$demo/data"
cat > "$demo/config/Korvane/Flashmere(ETN).conf" <<EOF
[Coupler]
Settings\\filename=QmETN-sample-1.1
Settings\\ip=$coupler_address
Settings\\port=23456

[Module]
Settings\\filename=Qm-AN4T-01_sample-1.0
Settings\\ip=$module_address
Settings\\module_number_start=1
Settings\\module_number_end=3
Settings\\end_enable=true
EOF

"$build/sim/coupler/flashmere-coupler-sim" --address "$coupler_address" --quiet \
  --flash-out "$demo/coupler-flash.bin" > "$demo/coupler-sim.log" 2>&1 &
coupler_sim=$!
"$build/sim/module/flashmere-module-sim" --address "$module_address" --modules 3 --kind 2=16 --quiet \
  --flash-out "$demo/module-flash" > "$demo/module-sim.log" 2>&1 &
module_sim=$!
trap 'demo_stop "$coupler_sim" "$module_sim"' EXIT
demo_wait_for "$demo/coupler-sim.log" "^simulated coupler"
demo_wait_for "$demo/module-sim.log" "^simulated coupler"
for log in "$demo/coupler-sim.log" "$demo/module-sim.log"; do
  grep "^simulated coupler" "$log" || { cat "$log"; echo "a simulator did not start"; exit 1; }
done

status=0
if [ -n "${DISPLAY:-}" ]; then
  echo "opening Flashmere(ETN) with both tabs pointed at the simulators: press Update on the Coupler tab,"
  echo "then on the Module tab; close the window to end the demo"
  (cd "$bin" && "./Flashmere(ETN)") || status=$?
else
  echo "no display: running both updates headless"
  (cd "$bin" && QT_QPA_PLATFORM=offscreen ./flashmere-etn-demo "$demo" 2>"$demo/debug.log") || status=$?
fi

demo_stop "$coupler_sim" "$module_sim"
trap - EXIT
tail -n +2 "$demo/coupler-sim.log" | grep -v "^[0-9]*:" || true
tail -n +2 "$demo/module-sim.log" | grep -v "^[0-9]*:" || true

if [ -z "${DISPLAY:-}" ]; then
  # What the program should have burnt: the file's bytes with the vector
  # checksum in word 7, as the image tool shows it.
  same() {  # expected-image flash-file device-name
    if [ -f "$2" ] && cmp -s -n "$(stat -c %s "$1")" "$1" "$2"; then
      echo "$3 flash: equals the firmware file"
    else
      echo "$3 flash: DIFFERS from the firmware file"
      status=1
    fi
  }
  "$build/common/flashmere-image" --profile coupler "$coupler_hex" "$demo/coupler-image.bin" > /dev/null
  "$build/common/flashmere-image" --profile module "$module_hex" "$demo/module-image.bin" > /dev/null
  same "$demo/coupler-image.bin" "$demo/coupler-flash.bin" "coupler"
  for n in 1 2 3; do
    same "$demo/module-image.bin" "$demo/module-flash-$n.bin" "module $n"
    # Each module held older firmware; the run erased all of its sectors.
    rest=$(tail -c +"$(( $(stat -c %s "$demo/module-image.bin") + 1 ))" "$demo/module-flash-$n.bin" | tr -d '\377' | wc -c)
    [ "$rest" = 0 ] || { echo "module $n flash: $rest bytes after the image are not erased"; status=1; }
  done
  echo "screenshots: $demo/coupler.png $demo/module.png; debug log: $demo/debug.log"
fi
exit "$status"
