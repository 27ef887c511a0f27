#!/usr/bin/env bash
# pass only prints, so "test && pass || fail" reads as if-else here.
# shellcheck disable=SC2015
# Checks the Debian packages the way an administrator and a service engineer
# meet them: builds them, runs lintian (an error fails), installs them with
# apt-get, then as an ordinary user in the groups flashmere and dialout:
#   - starts each installed window on a virtual display and checks its title;
#   - starts each installed window offscreen with the window report plugin
#     (tests/package: a Qt plugin the windows load from the environment) and
#     checks its title and firmware list: the seeded samples, and later the
#     files the user added;
#   - updates a simulated Ethernet coupler (loopback) with the installed
#     flashmere;
#   - updates the simulated EtherCAT coupler on a veth pair with the installed
#     flashmere ecat, without root: the package's capability at work;
#   - adds a firmware file without root and finds it in the folder the
#     programs list;
# and checks that a user outside the group can neither run the EtherCAT
# programs nor add firmware. Removing the packages must keep the added file;
# purging must remove only what the package made and say what it keeps.
# Everything it made (packages, user, group, veth pair) is gone afterwards.
#
#   scripts/package-test.sh [DEBDIR]   (as root; packages built into DEBDIR, default build-deb/)
#
# FLASHMERE_PACKAGE_PREBUILT=1 uses the packages already in DEBDIR.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "package-test.sh: run as root (it installs packages and adds a user)" >&2
  exit 2
fi
if dpkg-query -W -f='${Status}' flashmere 2>/dev/null | grep -q installed; then
  echo "package-test.sh: flashmere is already installed here; purge it first" >&2
  exit 2
fi

debdir=${1:-build-deb}
version=$(sed -n 's/^project(Flashmere VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
if [ "${FLASHMERE_PACKAGE_PREBUILT:-0}" != 1 ]; then
  bash scripts/package.sh "$debdir"
fi
debdir=$(cd "$debdir" && pwd)

user=flashtest
outsider=flashout
pair=fmpkg
address=127.0.77.30
work=$(mktemp -d)
chmod 0755 "$work"
group_existed=0
getent group flashmere >/dev/null && group_existed=1
pids=()
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# setpriv and env exec the program in turn, so a background job's $! is the
# program itself and can be stopped by its id.
as_user() {
  setpriv --reuid="$1" --regid="$1" --init-groups \
    env -i HOME="/home/$1" PATH=/usr/bin:/bin LANG=C.UTF-8 "${@:2}"
}
as_tester=(setpriv --reuid="$user" --regid="$user" --init-groups
           env -i HOME="/home/$user" PATH=/usr/bin:/bin LANG=C.UTF-8)

cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  ip link del "${pair}0" 2>/dev/null
  if dpkg-query -W flashmere >/dev/null 2>&1 || dpkg-query -W flashmere-sim >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y flashmere flashmere-sim >/dev/null 2>&1
  fi
  for u in "$user" "$outsider"; do
    getent passwd "$u" >/dev/null && userdel -r -f "$u" 2>/dev/null
  done
  # What the test itself left in the firmware folders (the added file).
  rm -rf /var/lib/flashmere
  if [ "$group_existed" = 0 ] && getent group flashmere >/dev/null; then
    delgroup --quiet --system flashmere 2>/dev/null || groupdel flashmere
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- lintian ---------------------------------------------------------------
echo "== lintian"
if ! lintian --fail-on error --info "$debdir/flashmere_${version}_${arch}.changes"; then
  echo "FAIL: lintian reports errors" >&2
  exit 1
fi

# --- install ---------------------------------------------------------------
echo "== install"
DEBIAN_FRONTEND=noninteractive apt-get install -y \
  "$debdir/flashmere_${version}_${arch}.deb" "$debdir/flashmere-sim_${version}_${arch}.deb"

installed=$(flashmere --version)
[ "$installed" = "flashmere $version" ] && pass "flashmere --version: $installed" || fail "flashmere --version says '$installed', expected 'flashmere $version'"
for program in /usr/lib/flashmere/flashmere-ecat /usr/lib/flashmere/flashmere; do
  owner=$(stat -c '%U:%G %a' "$program")
  [ "$owner" = "root:flashmere 750" ] && pass "$program $owner" || fail "$program is $owner, expected root:flashmere 750"
  caps=$(getcap "$program")
  [[ "$caps" == *"cap_net_raw=ep" ]] && pass "$caps" || fail "$program capabilities: '$caps'"
done
for folder in "Coupler Firmware" "Module Firmware" "COP Firmware" "ECAT Firmware"; do
  state=$(stat -c '%U:%G %a' "/var/lib/flashmere/$folder")
  [ "$state" = "root:flashmere 2775" ] && pass "$folder: $state" || fail "/var/lib/flashmere/$folder is $state"
  [ "$(readlink "/usr/lib/flashmere/$folder")" = "/var/lib/flashmere/$folder" ] || fail "/usr/lib/flashmere/$folder is not a link into /var/lib/flashmere"
done
[ -f "/var/lib/flashmere/Coupler Firmware/QmETN-sample-1.1.hex" ] && pass "sample seeded" || fail "the coupler sample was not seeded"

for entry in /usr/share/applications/com.korvane.flashmere.*.desktop; do
  desktop-file-validate "$entry" && pass "desktop-file-validate $(basename "$entry")" || fail "desktop-file-validate $entry"
done
appstreamcli validate --no-net /usr/share/metainfo/com.korvane.flashmere.metainfo.xml \
  && pass "appstreamcli validate" || fail "appstreamcli validate"

useradd --create-home --groups flashmere,dialout "$user"
useradd --create-home "$outsider"

# --- the windows -------------------------------------------------------------
echo "== windows"
display=:77
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X77 ] && break; sleep 0.1; done
check_window() {
  local launcher=$1 title=$2
  "${as_tester[@]}" DISPLAY="$display" "$launcher" > "$work/$launcher.log" 2>&1 &
  local pid=$!
  local window
  if window=$(DISPLAY="$display" timeout 30 xdotool search --sync --onlyvisible --name Flashmere 2>/dev/null | head -1) && [ -n "$window" ]; then
    local name
    name=$(DISPLAY="$display" xdotool getwindowname "$window")
    [ "$name" = "$title" ] && pass "$launcher shows the window '$name'" || fail "$launcher window title '$name'"
  else
    fail "$launcher showed no window titled $title"; cat "$work/$launcher.log" >&2
  fi
  # Closed, and its window gone, before the next window is looked for.
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    DISPLAY="$display" xdotool search --name Flashmere >/dev/null 2>&1 || break
    sleep 0.1
  done
}
title_of() { sed -n '/name="windowTitle"/{n;s/.*<string>\(.*\)<\/string>.*/\1/p;q}' "$1"; }
check_window flashmere-etn "$(title_of apps/etn/flashmereetn.ui)"
check_window flashmere-canbus "$(title_of apps/canbus/korvaneremoteiofirmwareupdater.ui)"
check_window flashmere-ecat "$(title_of apps/ecat/flashmereecat.ui)"

# The report plugin makes each window report its title and firmware lists. It is
# built here, from the tree, and never installed: the programs stay as shipped.
echo "== firmware lists"
reporter="$work/window-report"
nice cmake -S tests/package -B "$reporter" -G Ninja -DCMAKE_BUILD_TYPE=Release > "$work/window-report-build.log" 2>&1 \
  && nice cmake --build "$reporter" -j2 >> "$work/window-report-build.log" 2>&1 \
  || { cat "$work/window-report-build.log" >&2; echo "FAIL: the window report plugin does not build" >&2; exit 1; }
chmod -R a+rX "$reporter"
reports="$work/reports"
mkdir "$reports"
chown "$user" "$reports"
# window_report LAUNCHER: the window's report in $reports/LAUNCHER, "" if it gave none.
window_report() {
  local launcher=$1 report="$reports/$1"
  rm -f "$report"
  if ! as_user "$user" QT_QPA_PLATFORM=offscreen QT_PLUGIN_PATH="$reporter" \
       QT_QPA_GENERIC_PLUGINS=flashmerewindowreport FLASHMERE_WINDOW_REPORT_OUTPUT="$report" \
       timeout 60 "$launcher" > "$reports/$launcher.log" 2>&1 || [ ! -s "$report" ]; then
    fail "$launcher gave no report"; cat "$reports/$launcher.log" >&2
    return 1
  fi
}
# shows LAUNCHER LINE...: each LINE is in the window's last report.
shows() {
  local launcher=$1 line
  for line in "${@:2}"; do
    grep -Fxq -- "$line" "$reports/$launcher" 2>/dev/null \
      && pass "$launcher shows '$line'" || { fail "$launcher does not show '$line'"; cat "$reports/$launcher" >&2 2>/dev/null || true; }
  done
}
etn_title=$(title_of apps/etn/flashmereetn.ui)
canbus_title=$(title_of apps/canbus/korvaneremoteiofirmwareupdater.ui)
ecat_title=$(title_of apps/ecat/flashmereecat.ui)
window_report flashmere-etn && shows flashmere-etn "title: $etn_title" \
  "firmware: Coupler: QmETN-sample-1.1" "firmware: Module: Qm-AN4T-01_sample-1.0"
# No samples are shipped for these two: an empty list, but a list.
window_report flashmere-canbus && shows flashmere-canbus "title: $canbus_title" "firmware-list: window: 0"
# flashmere-ecat carries a file capability (secure execution): Qt's variables
# still reach it, the dynamic loader's would not.
window_report flashmere-ecat && shows flashmere-ecat "title: $ecat_title" "firmware-list: window: 0"

# --- flashmere coupler over loopback -----------------------------------------
echo "== flashmere coupler"
"${as_tester[@]}" flashmere-coupler-sim --address "$address" --quiet > "$work/coupler-sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do ss -Huln "src = $address:10275" | grep -q . && break; sleep 0.1; done
sample="/usr/lib/flashmere/Coupler Firmware/QmETN-sample-1.1.hex"
if as_user "$user" flashmere coupler "$sample" --ip "$address" > "$work/coupler.out" 2>&1; then
  pass "flashmere coupler updated the simulated coupler as $user"
else
  fail "flashmere coupler as $user"; cat "$work/coupler.out" >&2
fi
as_user "$user" flashmere history --target "$address" | grep -q updated \
  && pass "the update is in $user's history" || fail "no history line for the coupler update"

# --- flashmere ecat on a veth pair, without root ---------------------------
echo "== flashmere ecat"
ip link add "${pair}0" type veth peer name "${pair}1"
ip link set "${pair}0" up
ip link set "${pair}1" up
flashmere-ecat-sim -i "${pair}1" --store "$work/ecat-stored.bin" > "$work/ecat-sim.out" 2> "$work/ecat-sim.log" &
ecat_sim=$!
pids+=("$ecat_sim")
for _ in $(seq 100); do [ -s "$work/ecat-sim.out" ] && break; sleep 0.1; done
head -c 1000 /dev/urandom > "$work/Qm-ECAT-test.bin"
chmod 0644 "$work/Qm-ECAT-test.bin"
if as_user "$user" flashmere ecat "$work/Qm-ECAT-test.bin" --adapter "${pair}0" > "$work/ecat.out" 2>&1; then
  pass "flashmere ecat updated the simulated EtherCAT coupler as $user (no root)"
else
  fail "flashmere ecat as $user"; cat "$work/ecat.out" >&2
fi
kill "$ecat_sim"; wait "$ecat_sim" 2>/dev/null || true
{ cat "$work/Qm-ECAT-test.bin"; head -c 24 /dev/zero | tr '\0' '\377'; } > "$work/ecat-expected.bin"
cmp -s "$work/ecat-expected.bin" "$work/ecat-stored.bin" \
  && pass "the coupler stored the image" || fail "the coupler stored something else than the image"
if as_user "$outsider" /usr/lib/flashmere/flashmere --version > /dev/null 2>&1; then
  fail "$outsider (not in group flashmere) could run flashmere"
else
  pass "$outsider cannot run the EtherCAT-capable flashmere"
fi

# --- a firmware file added without root -------------------------------------
echo "== firmware folders"
added="/usr/lib/flashmere/Coupler Firmware/QmETN-added-9.9.hex"
if as_user "$user" cp "$sample" "$added"; then
  pass "$user added a firmware file"
else
  fail "$user could not add a firmware file"
fi
find -L "/usr/lib/flashmere/Coupler Firmware/" -maxdepth 1 -type f -name "QmETN-added-9.9.hex" | grep -q . \
  && pass "the added file is listed in the folder" || fail "the added file is not in the folder"
[ "$(stat -c %G "$added")" = flashmere ] && pass "the added file belongs to group flashmere" \
  || fail "the added file's group is $(stat -c %G "$added")"
# One file for each window's own folder, then each window lists its file.
as_user "$user" cp "$sample" "/usr/lib/flashmere/COP Firmware/QmCOP-added-9.9.hex" \
  && as_user "$user" cp "$work/Qm-ECAT-test.bin" "/usr/lib/flashmere/ECAT Firmware/Qm-ECAT-added-9.9.bin" \
  && pass "$user added firmware for the CANBus and EtherCAT windows" || fail "$user could not add CANBus or EtherCAT firmware"
window_report flashmere-etn && shows flashmere-etn "firmware: Coupler: QmETN-added-9.9" "firmware: Coupler: QmETN-sample-1.1" \
  "firmware-list: Coupler: 2" "firmware-list: Module: 1"
window_report flashmere-canbus && shows flashmere-canbus "firmware: window: QmCOP-added-9.9" "firmware-list: window: 1"
window_report flashmere-ecat && shows flashmere-ecat "firmware: window: Qm-ECAT-added-9.9" "firmware-list: window: 1"
if as_user "$outsider" touch "/usr/lib/flashmere/Coupler Firmware/outsider.hex" 2>/dev/null; then
  fail "$outsider could add a firmware file"
else
  pass "$outsider cannot add firmware"
fi

# --- remove and purge --------------------------------------------------------
echo "== remove"
DEBIAN_FRONTEND=noninteractive apt-get remove -y flashmere flashmere-sim
[ -f "/var/lib/flashmere/Coupler Firmware/QmETN-added-9.9.hex" ] \
  && pass "remove kept the added file" || fail "remove deleted the added file"
[ ! -e /usr/lib/flashmere/flashmere ] || fail "remove left /usr/lib/flashmere/flashmere"

echo "== purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y flashmere flashmere-sim 2>&1 | tee "$work/purge.log"
[ -f "/var/lib/flashmere/Coupler Firmware/QmETN-added-9.9.hex" ] \
  && pass "purge kept the added file" || fail "purge deleted the added file"
grep -q "kept /var/lib/flashmere" "$work/purge.log" && pass "purge says what it keeps" \
  || fail "purge did not say what it keeps"
[ ! -e "/var/lib/flashmere/Coupler Firmware/QmETN-sample-1.1.hex" ] && [ ! -e "/var/lib/flashmere/Module Firmware" ] \
  && pass "purge removed the seeded samples and the folders left empty" || fail "purge left what the package made"
dpkg-statoverride --list | grep -q /usr/lib/flashmere && fail "purge left a statoverride" || pass "no statoverride left"

if [ "$failures" -ne 0 ]; then
  echo "package-test.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "package-test.sh: all checks passed"
