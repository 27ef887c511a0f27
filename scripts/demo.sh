#!/usr/bin/env bash
# The main job from a fresh machine: installs what is needed, builds the
# programs, shows what the image tool makes of the bundled sample coupler
# firmware, then updates a simulated CANopen coupler with Flashmere(CANBus),
# and a simulated Ethernet coupler and three simulated modules behind another
# with Flashmere(ETN) (windows on a desktop, headless with screenshots
# otherwise). Port 502 of the simulated modules needs root.
#
#   scripts/demo.sh [build-dir]      (default: build)
#
# FLASHMERE_SKIP_INSTALL=1 skips the package installation (already done).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

if [ "${FLASHMERE_SKIP_INSTALL:-0}" != 1 ]; then
  bash scripts/install-deps.sh
fi
cmake -S . -B "$build" -G Ninja -DFLASHMERE_WERROR=ON
cmake --build "$build" -j"$(nproc)"

echo "== What would be burnt from the sample coupler firmware"
sample="apps/etn/samples/Coupler Firmware/QmETN-sample-1.1.hex"
mkdir -p "$build/demo"
"$build/common/flashmere-image" --profile coupler "$sample" "$build/demo/coupler-image.bin"
echo "image written to $build/demo/coupler-image.bin"

echo "== Flashmere(CANBus) against the simulated Qm-COP coupler"
bash scripts/demo-canbus.sh "$build"

echo "== Flashmere(ETN) against a simulated Ethernet coupler and a simulated coupler with three modules"
bash scripts/demo-etn.sh "$build"

echo "== Flashmere(ECAT) against the simulated Qm-ECAT coupler on a veth pair"
bash scripts/demo-ecat.sh "$build"

echo "== flashmere: a scan of every bus, then one plan updates devices of every kind at once, then the history"
bash scripts/demo-cli.sh "$build"
