#!/usr/bin/env bash
# One update by the program's headless updater against the simulated coupler,
# captured with tshark on the master's end of a veth pair. Wireshark's
# EtherCAT dissector, which nobody here wrote, must find the CoE download of
# the boot request value to 0x5000:3, the FoE write request with the password,
# the data segments and their acknowledgements, and no malformed frame.
#   tshark_update_test.sh UPDATER SIMULATOR
set -euo pipefail
updater=$1
sim=$2
command -v tshark >/dev/null || { echo "tshark is not installed"; exit 1; }

work=$(mktemp -d)
base="fes$$t"
base=${base:0:13}
m="${base}m"
s="${base}s"
simpid=
cappid=
cleanup() {
  [ -n "$cappid" ] && kill -TERM "$cappid" 2>/dev/null || true
  [ -n "$simpid" ] && kill -TERM "$simpid" 2>/dev/null || true
  wait 2>/dev/null || true
  ip link del "$m" 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

ip link add "$m" type veth peer name "$s"
for i in "$m" "$s"; do
  [ -e "/proc/sys/net/ipv6/conf/$i/disable_ipv6" ] && echo 1 > "/proc/sys/net/ipv6/conf/$i/disable_ipv6"
  ip link set "$i" up
done

# 5000 bytes: padded to 5120, ten full segments of 500 bytes and one of 120.
head -c 5000 /dev/urandom > "$work/fw.bin"

"$sim" -i "$s" --store "$work/stored.bin" > "$work/sim.out" 2> "$work/sim.err" &
simpid=$!
tshark -i "$m" -F pcap -w "$work/update.pcap" > /dev/null 2> "$work/tshark.err" &
cappid=$!
for _ in $(seq 200); do
  [ -s "$work/sim.out" ] && grep -q "Capturing on" "$work/tshark.err" && break
  sleep 0.05
done
grep -q "Capturing on" "$work/tshark.err" || { echo "tshark did not start:"; cat "$work/tshark.err"; exit 1; }

"$updater" "$m" "$work/fw.bin" > "$work/update.out" || { echo "update failed:"; cat "$work/update.out"; exit 1; }
sleep 0.5
kill -TERM "$cappid"; wait "$cappid" || true; cappid=
kill -TERM "$simpid"; wait "$simpid" || true; simpid=

fail() { echo "FAIL: $*"; exit 1; }
ts() { tshark -r "$work/update.pcap" "$@" 2>/dev/null; }
master="eth.src == 01:01:01:01:01:01"
slave="eth.src == 03:01:01:01:01:01"

malformed=$(ts -Y "_ws.malformed || _ws.expert.severity >= error" -T fields -e frame.number)
[ -z "$malformed" ] || fail "malformed or erroneous frames: $malformed"

# The CoE download of the boot request value from the master, and the
# slave's download response (service 3) to it.
# (The dissector takes sdodata for a 16-bit field in filters, so it is
# compared as printed.)
coe=$(ts -Y "$master && ecat_mailbox.coe.type == 2" -T fields -e ecat_mailbox.coe.sdoccsid \
  -e ecat_mailbox.coe.sdoidx -e ecat_mailbox.coe.sdosub -e ecat_mailbox.coe.sdodata | sort -u)
echo "$coe" | grep -qx "0x23	0x5000	0x03	0x63a1d5f0" || fail "no CoE download of 0x63A1D5F0 to 0x5000:3: '$coe'"
ts -Y "$slave && ecat_mailbox.coe.type == 3 && ecat_mailbox.coe.sdoidx == 0x5000" -T fields -e frame.number |
  grep -q . || fail "no SDO download response from the slave"

# FoE: the write request with the password (Wireshark calls it FileLength)
# and the file name, then DATA 1..11 from the master and ACK 0..11 from the slave.
wrq=$(ts -Y "$master && ecat_mailbox.foe_opmode == 2" -T fields -e ecat_mailbox.foe_filelength -e ecat_mailbox.foe_filename | sort -u)
echo "$wrq" | grep -q "^1311472665	.*fw.bin$" || fail "FoE write request: '$wrq'"
data=$(ts -Y "$master && ecat_mailbox.foe_opmode == 3" -T fields -e ecat_mailbox.foe_packetno | sort -un | tr '\n' ' ')
[ "$data" = "1 2 3 4 5 6 7 8 9 10 11 " ] || fail "FoE data packets: $data"
acks=$(ts -Y "$slave && ecat_mailbox.foe_opmode == 4" -T fields -e ecat_mailbox.foe_packetno | sort -un | tr '\n' ' ')
[ "$acks" = "0 1 2 3 4 5 6 7 8 9 10 11 " ] || fail "FoE acknowledgements: $acks"

# And the coupler keeps what was sent: the file, padded with 0xFF to 5120.
{ cat "$work/fw.bin"; head -c 120 /dev/zero | tr '\0' '\377'; } > "$work/expected.bin"
cmp -s "$work/expected.bin" "$work/stored.bin" || fail "stored file differs from the image"
grep -q "file: '.*fw.bin' 5120 bytes complete" "$work/sim.err" || fail "simulator summary: $(cat "$work/sim.err")"
echo "ok: $(ts -T fields -e frame.number | wc -l) frames decoded"
