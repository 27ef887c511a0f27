#!/usr/bin/env bash
# pass only prints, so "test && pass || fail" reads as if-else here.
# shellcheck disable=SC2015
# Checks the Debian packages the way an administrator and a service engineer
# meet them: builds them from an exported tree (git archive: no .git, as a
# release tarball) with no warning in the build log, runs lintian (an error
# fails), installs them with apt-get, checks that only the raw socket helper
# holds a capability, then as an ordinary user in the groups flashmere and
# dialout:
#   - starts each installed window on a virtual display and checks its title;
#   - starts each installed window offscreen with the window report plugin
#     (tests/package: a Qt plugin the windows load from the environment) and
#     checks its title and firmware list: the seeded samples, and later the
#     files the user added;
#   - updates a simulated Ethernet coupler (loopback) with the installed
#     flashmere;
#   - updates the simulated EtherCAT coupler on a veth pair with the installed
#     flashmere ecat, without root: the helper's capability at work;
#   - adds a firmware file without root and finds it in the folder the
#     programs list;
# and checks that a user outside the group can neither run the raw socket
# helper nor add firmware. A reinstall and an upgrade from the package before
# the helper must keep the administrator's decisions (an override, a
# capability taken away). Removing the packages must keep the added file;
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
mkdir -p "$debdir"
debdir=$(cd "$debdir" && pwd)
if [ "${FLASHMERE_PACKAGE_PREBUILT:-0}" != 1 ]; then
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    # The tree as a release tarball has it: exported, without .git. A
    # snapshot commit carries changes not yet committed (nothing is stashed).
    exported=$(mktemp -d)
    snapshot=$(git stash create)
    git archive "${snapshot:-HEAD}" | tar -C "$exported" -xf -
    bash "$exported/scripts/package.sh" "$debdir"
    rm -rf "$exported"
  else
    bash scripts/package.sh "$debdir"
  fi
fi

user=flashtest
outsider=flashout
privdir=/usr/lib/flashmere
helper=$privdir/flashmere-rawsock
deb="$debdir/flashmere_${version}_${arch}.deb"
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
  # The overrides the test set as the administrator, which purge keeps.
  for program in "$helper" "$privdir/flashmere" "$privdir/flashmere-ecat"; do
    dpkg-statoverride --remove "$program" >/dev/null 2>&1
  done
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

# --- the build log -----------------------------------------------------------
echo "== build log"
buildlog="$debdir/flashmere_${version}_${arch}.build"
if [ ! -s "$buildlog" ]; then
  fail "no build log $buildlog"
elif grep -n "warning:" "$buildlog" >&2; then
  fail "the package build warns (above)"
else
  pass "no warning in the package build"
fi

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
# mode_is FILE "OWNER:GROUP MODE"
mode_is() {
  local state
  state=$(stat -c '%U:%G %a' "$1" 2>&1 || true)
  [ "$state" = "$2" ] && pass "$1 $state" || fail "$1 is $state, expected $2"
}
# override_is FILE "OWNER GROUP MODE" ("" for none)
override_is() {
  local override
  # --list fails when there is none.
  override=$(dpkg-statoverride --list "$1" | awk '{ print $1, $2, $3 }' || true)
  [ "$override" = "$2" ] && pass "$1 override '$override'" || fail "$1 override is '$override', expected '$2'"
}
# caps_are FILE TEXT: getcap's capabilities of FILE ("" for none)
caps_are() {
  local caps
  caps=$(getcap "$1" 2>&1 | sed 's/^[^ ]* //' || true)
  [ "$caps" = "$2" ] && pass "$1 capabilities '$caps'" || fail "$1 capabilities are '$caps', expected '$2'"
}
# Only the raw socket helper holds a capability, and only the group may run
# it; every other program runs with no more than its user's rights.
mode_is "$helper" "root:flashmere 750"
caps_are "$helper" "cap_net_raw=ep"
for program in flashmere flashmere-ecat flashmere-etn flashmere-canbus flashmere-image; do
  mode_is "$privdir/$program" "root:root 755"
done
with_caps=$(dpkg -L flashmere flashmere-sim | xargs -d '\n' getcap 2>/dev/null | sed 's/ .*//' | sort -u || true)
[ "$with_caps" = "$helper" ] && pass "getcap shows the helper only" \
  || fail "files of the packages with a capability: '$(echo $with_caps)', expected $helper only"
for folder in "Coupler Firmware" "Module Firmware" "COP Firmware" "ECAT Firmware"; do
  state=$(stat -c '%U:%G %a' "/var/lib/flashmere/$folder")
  [ "$state" = "root:flashmere 2775" ] && pass "$folder: $state" || fail "/var/lib/flashmere/$folder is $state"
  [ "$(readlink "/usr/lib/flashmere/$folder")" = "/var/lib/flashmere/$folder" ] || fail "/usr/lib/flashmere/$folder is not a link into /var/lib/flashmere"
done
for seeded in "Coupler Firmware/QmETN-sample-1.1.hex" "Module Firmware/Qm-AN4T-01_sample-1.0.hex" \
              "COP Firmware/QmCOP-sample-1.0.hex" "ECAT Firmware/Qm-ECAT-sample-1.0.bin"; do
  [ -f "/var/lib/flashmere/$seeded" ] && pass "sample seeded: $seeded" || fail "the sample $seeded was not seeded"
done

# The firmware policy: a configuration file of the package, root's own, and
# an empty folder for the keys the administrator trusts. The programs trust
# both as installed.
dpkg-query -W -f='${Conffiles}\n' flashmere | grep -q '^ /etc/flashmere/policy.json ' \
  && pass "/etc/flashmere/policy.json is a configuration file" || fail "/etc/flashmere/policy.json is not a conffile"
mode_is /etc/flashmere "root:root 755"
mode_is /etc/flashmere/policy.json "root:root 644"
mode_is /etc/flashmere/keys "root:root 755"
[ -z "$(ls -A /etc/flashmere/keys)" ] && pass "/etc/flashmere/keys is empty" || fail "/etc/flashmere/keys is not empty"
policy_text=$(tr -d ' \n' < /etc/flashmere/policy.json || true)
[ "$policy_text" = '{"require_signature":false,"user_keys":false}' ] && pass "the policy's defaults" \
  || fail "/etc/flashmere/policy.json holds $policy_text"
verified=$(flashmere firmware verify "/var/lib/flashmere/Coupler Firmware/QmETN-sample-1.1.hex" 2>&1) \
  && grep -q "^policy: *a signature is not required (/etc/flashmere/policy.json)" <<< "$verified" \
  && pass "flashmere trusts the installed policy" || fail "flashmere firmware verify with the installed policy: $verified"

# --- man pages -----------------------------------------------------------------
echo "== man pages"
# The roff source with escapes and font changes taken out (read whole, then
# searched: grep -q on the pipe would stop the writer early, which pipefail
# counts as a failure).
page_text() { zcat "$1" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\&//g'; }
for page in $(dpkg -L flashmere flashmere-sim | grep '/man1/.*\.1\.gz$'); do
  name=$(basename "$page" .1.gz)
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] && pass "man --warnings $name" || fail "man --warnings $name: $warnings"
  lexgrog "$page" > /dev/null && pass "lexgrog $name" || fail "lexgrog finds no NAME line in $name"
  text=$(page_text "$page")
  sections="NAME SYNOPSIS DESCRIPTION"
  case "$name" in
    flashmere) sections="$sections COMMANDS OPTIONS EXIT_STATUS FILES EXAMPLES" ;;
    flashmere-*-sim) sections="$sections OPTIONS EXAMPLES" ;;
  esac
  for section in $sections; do
    grep -Eq "^\.SH \"?${section//_/ }\"?\$" <<< "$text" \
      && pass "$name has $section" || fail "$name has no section ${section//_/ }"
  done
done
# Every option and command the programs' help texts name is in their page.
help_terms() { grep -o -e '--[a-z][a-z0-9-]*' | grep -v -x -e '--help-all'; }
flashmere_page=$(page_text /usr/share/man/man1/flashmere.1.gz)
commands=$(flashmere help | sed -n 's/^  flashmere \([a-z][a-z]*\).*/\1/p')
synopsis=$(sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' <<< "$flashmere_page")
for command in $commands; do
  grep -q "^\.B flashmere $command\$" <<< "$synopsis" \
    && pass "flashmere(1) has '$command' in its synopsis" || fail "flashmere(1) has no line for '$command' in its synopsis"
done
for term in $( { flashmere help; for command in $commands; do flashmere help "$command"; done; } | help_terms | sort -u); do
  grep -q -- "$term" <<< "$flashmere_page" || fail "flashmere(1) does not explain $term"
done
for sim in coupler canbus module ecat; do
  text=$(page_text "/usr/share/man/man1/flashmere-$sim-sim.1.gz")
  for term in $("flashmere-$sim-sim" --help 2>&1 | help_terms | sort -u); do
    grep -q -- "$term" <<< "$text" \
      || fail "flashmere-$sim-sim(1) does not explain $term"
  done
done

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
window_report flashmere-canbus && shows flashmere-canbus "title: $canbus_title" \
  "firmware: window: QmCOP-sample-1.0" "firmware-list: window: 1"
window_report flashmere-ecat && shows flashmere-ecat "title: $ecat_title" \
  "firmware: window: Qm-ECAT-sample-1.0" "firmware-list: window: 1"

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
# Outside the group first, while the coupler waits: refused, nothing sent.
if as_user "$outsider" flashmere ecat "$work/Qm-ECAT-test.bin" --adapter "${pair}0" > "$work/ecat-outsider.out" 2>&1; then
  fail "flashmere ecat as $outsider (not in group flashmere) reported success"
else
  pass "flashmere ecat as $outsider is refused"
fi
if as_user "$user" flashmere ecat "$work/Qm-ECAT-test.bin" --adapter "${pair}0" > "$work/ecat.out" 2>&1; then
  pass "flashmere ecat updated the simulated EtherCAT coupler as $user (no root)"
else
  fail "flashmere ecat as $user"; cat "$work/ecat.out" >&2
fi
kill "$ecat_sim"; wait "$ecat_sim" 2>/dev/null || true
{ cat "$work/Qm-ECAT-test.bin"; head -c 24 /dev/zero | tr '\0' '\377'; } > "$work/ecat-expected.bin"
cmp -s "$work/ecat-expected.bin" "$work/ecat-stored.bin" \
  && pass "the coupler stored the image" || fail "the coupler stored something else than the image"
as_user "$outsider" flashmere --version > /dev/null 2>&1 && pass "$outsider (not in group flashmere) runs flashmere" \
  || fail "$outsider cannot run flashmere"
if as_user "$outsider" test -x "$helper"; then
  fail "$outsider (not in group flashmere) may run $helper"
else
  pass "$outsider cannot run the raw socket helper"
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
window_report flashmere-canbus && shows flashmere-canbus "firmware: window: QmCOP-added-9.9" "firmware-list: window: 2"
window_report flashmere-ecat && shows flashmere-ecat "firmware: window: Qm-ECAT-added-9.9" "firmware-list: window: 2"
if as_user "$outsider" touch "/usr/lib/flashmere/Coupler Firmware/outsider.hex" 2>/dev/null; then
  fail "$outsider could add a firmware file"
else
  pass "$outsider cannot add firmware"
fi

# --- the administrator's decisions ------------------------------------------
# dpkg -i of the same package is a reinstall: preinst upgrade, the files
# replaced (a file capability goes with the old file), postinst configure.
echo "== reinstall and upgrade keep the administrator's decisions"
# as_admin COMMAND...: what the administrator does; a failure is a failed check.
as_admin() { "$@" || fail "as the administrator: $*"; }
reinstall() {
  if ! DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" > "$work/reinstall.log" 2>&1; then
    fail "dpkg -i $deb again"; cat "$work/reinstall.log" >&2
  fi
}
# Samples: one a newer package brings to a folder made before is added once;
# one a user deleted is not put back.
seeded=/var/lib/flashmere/.seeded-by-package
rm -f "/var/lib/flashmere/COP Firmware/QmCOP-sample-1.0.hex" "/var/lib/flashmere/ECAT Firmware/Qm-ECAT-sample-1.0.bin"
grep -vF "COP Firmware/QmCOP-sample-1.0.hex" "$seeded" > "$work/seeded" && cat "$work/seeded" > "$seeded"
as_admin setcap -r "$helper"
reinstall
[ -f "/var/lib/flashmere/COP Firmware/QmCOP-sample-1.0.hex" ] && pass "an upgrade adds a sample its folder never had" \
  || fail "an upgrade did not add the CANopen sample to the folder made before it"
[ ! -e "/var/lib/flashmere/ECAT Firmware/Qm-ECAT-sample-1.0.bin" ] && pass "an upgrade does not put back a sample a user deleted" \
  || fail "an upgrade put back the EtherCAT sample a user had deleted"
caps_are "$helper" ""
as_admin setcap cap_net_raw+ep "$helper"
reinstall
caps_are "$helper" "cap_net_raw=ep"
# An override of the administrator's own; dpkg's chown clears the capability,
# which is set again as the README says.
as_admin dpkg-statoverride --remove "$helper"
as_admin dpkg-statoverride --update --add root adm 0750 "$helper"
as_admin setcap cap_net_raw+ep "$helper"
reinstall
override_is "$helper" "root adm 750"
mode_is "$helper" "root:adm 750"
caps_are "$helper" "cap_net_raw=ep"
# An upgrade from the package before the helper: it kept no record, gave
# flashmere and flashmere-ecat the override root flashmere 0750 and the
# capability; here the administrator had changed flashmere-ecat's to root adm.
rm -f /var/lib/flashmere/.raw-access-by-package
dpkg-statoverride --remove "$privdir/flashmere" 2>/dev/null || true
dpkg-statoverride --remove "$privdir/flashmere-ecat" 2>/dev/null || true
as_admin dpkg-statoverride --update --add root flashmere 0750 "$privdir/flashmere"
as_admin dpkg-statoverride --update --add root adm 0750 "$privdir/flashmere-ecat"
as_admin setcap cap_net_raw=ep "$privdir/flashmere"
as_admin setcap cap_net_raw=ep "$privdir/flashmere-ecat"
reinstall
override_is "$privdir/flashmere" ""
mode_is "$privdir/flashmere" "root:root 755"
caps_are "$privdir/flashmere" ""
override_is "$privdir/flashmere-ecat" "root adm 750"
mode_is "$privdir/flashmere-ecat" "root:adm 750"
caps_are "$privdir/flashmere-ecat" ""
override_is "$helper" "root adm 750"
caps_are "$helper" "cap_net_raw=ep"

# The administrator's policy and keys: a reinstall neither replaces the
# changed policy nor changes its mode, nor touches a key added.
if [ -f /etc/flashmere/policy.json ] && [ -d /etc/flashmere/keys ]; then
  cp /etc/flashmere/policy.json "$work/policy.json"
  printf '{"require_signature": false, "user_keys": true}\n' > /etc/flashmere/policy.json
  chmod 0600 /etc/flashmere/policy.json
  printf 'untrusted comment: test key\nRWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n' > /etc/flashmere/keys/admin.pub
  reinstall
  grep -q '"user_keys": true' /etc/flashmere/policy.json && pass "a reinstall keeps the administrator's policy" \
    || fail "a reinstall replaced the administrator's policy"
  mode_is /etc/flashmere/policy.json "root:root 600"
  [ -f /etc/flashmere/keys/admin.pub ] && pass "a reinstall keeps the administrator's key" \
    || fail "a reinstall removed the administrator's key"
  cat "$work/policy.json" > /etc/flashmere/policy.json
  chmod 0644 /etc/flashmere/policy.json
  rm -f /etc/flashmere/keys/admin.pub
else
  fail "no /etc/flashmere/policy.json or keys folder to change as the administrator"
fi

# --- remove and purge --------------------------------------------------------
echo "== remove"
DEBIAN_FRONTEND=noninteractive apt-get remove -y flashmere flashmere-sim
[ -f "/var/lib/flashmere/Coupler Firmware/QmETN-added-9.9.hex" ] \
  && pass "remove kept the added file" || fail "remove deleted the added file"
[ ! -e /usr/lib/flashmere/flashmere ] || fail "remove left /usr/lib/flashmere/flashmere"
[ -f /etc/flashmere/policy.json ] && pass "remove kept the policy (a configuration file)" \
  || fail "remove deleted /etc/flashmere/policy.json"

echo "== purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y flashmere flashmere-sim 2>&1 | tee "$work/purge.log"
[ -f "/var/lib/flashmere/Coupler Firmware/QmETN-added-9.9.hex" ] \
  && pass "purge kept the added file" || fail "purge deleted the added file"
grep -q "kept /var/lib/flashmere" "$work/purge.log" && pass "purge says what it keeps" \
  || fail "purge did not say what it keeps"
[ ! -e "/var/lib/flashmere/Coupler Firmware/QmETN-sample-1.1.hex" ] && [ ! -e "/var/lib/flashmere/Module Firmware" ] \
  && pass "purge removed the seeded samples and the folders left empty" || fail "purge left what the package made"
[ ! -e /etc/flashmere/policy.json ] && pass "purge removed the policy" || fail "purge left /etc/flashmere/policy.json"
# The administrator's overrides stay; then, without them, a fresh install's
# own override goes with the purge.
override_is "$helper" "root adm 750"
override_is "$privdir/flashmere-ecat" "root adm 750"
as_admin dpkg-statoverride --remove "$helper"
as_admin dpkg-statoverride --remove "$privdir/flashmere-ecat"
DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" > "$work/install-again.log" 2>&1 \
  || { fail "dpkg -i after purge"; cat "$work/install-again.log" >&2; }
override_is "$helper" "root flashmere 750"
DEBIAN_FRONTEND=noninteractive dpkg --purge flashmere > "$work/purge-again.log" 2>&1 \
  || { fail "dpkg --purge"; cat "$work/purge-again.log" >&2; }
dpkg-statoverride --list | grep /usr/lib/flashmere && fail "purge left a statoverride" || pass "no statoverride left"

if [ "$failures" -ne 0 ]; then
  echo "package-test.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "package-test.sh: all checks passed"
