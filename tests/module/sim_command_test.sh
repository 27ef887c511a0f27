#!/usr/bin/env bash
# flashmere-module-sim as a command: --help and refused options; a stock
# Modbus client (mbpoll) reads model registers from it; a tunnel dialogue
# typed by hand over bash's /dev/tcp reaches the right module; stopped with
# SIGTERM it reports what it saw and writes each module's flash.
# usage: sim_command_test.sh SIMULATOR ADDRESS
set -euo pipefail
sim=$1
address=${2:-127.0.6.2}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && { kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; [ -f "$work/out" ] && cat "$work/out"; exit 1; }

"$sim" --help | grep -q -- "--sync-after N=K" || fail "--help lacks its options"
status=0; "$sim" --modules 17 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "--modules 17 gave status $status"
status=0; "$sim" --address 10.0.0.1 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "a non-loopback address gave status $status"
status=0; "$sim" --fault drop:J 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "an unknown fault kind gave status $status"

"$sim" --address "$address" --modules 3 --model 2=850 --kind 3=16 --model-read 3=exception \
  --flash-out "$work/flash" > "$work/out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q "^simulated coupler" "$work/out" && break; sleep 0.05; done
grep -q "^simulated coupler on $address:502 with 3 module(s): 1062/5449 850/5449 1062/5447$" "$work/out" ||
  fail "no banner"

# mbpoll: PDU address 30000 + 100 (n - 1), unit 255, function 3.
read_model() {
  mbpoll -m tcp -a 255 -t 4 -0 -r "$1" -c 1 -1 -o 1 "$address" 2>&1 || true
}
read_model 30000 | grep -P '^\[30000\]:\s+1062$' > /dev/null || fail "mbpoll did not read 1062 from module 1"
read_model 30100 | grep -P '^\[30100\]:\s+850$' > /dev/null || fail "mbpoll did not read 850 from module 2"
read_model 31500 | grep -P '^\[31500\]:\s+0$' > /dev/null || fail "an empty slot does not read 0"
read_model 30200 | grep "Target device failed to respond" > /dev/null ||
  fail "module 3's refusal was not exception 0x0B"

# The tunnel by hand: select 0, select 3, "?" and "J" after the handshake.
exec 3<>"/dev/tcp/$address/502"
exchange() {  # request bytes as \x escapes, expected reply text after ADU offset 11
  printf "$1" >&3
  local head n body
  head=$(timeout 2 head -c 6 <&3 | od -An -tx1 | tr -d ' \n')
  [ ${#head} = 12 ] || fail "no response to $1"
  n=$((16#${head:8:4}))
  body=$(timeout 2 head -c "$n" <&3 | od -An -c | tr -s ' \n' ' ')
  echo "$body"
}
exchange '\x00\x00\x00\x00\x00\x06\x01\x6d\x00\x01\x00\xaa' > /dev/null
exchange '\x00\x00\x00\x00\x00\x06\x01\x6d\x00\x01\x03\xaa' > /dev/null
reply=$(exchange '\x00\x00\x00\x00\x00\x06\x01\x6d\x00\x02\x01?')
[[ "$reply" == *"S y n c h r o n i z e d \\r \\n"* ]] || fail "probe answered with '$reply'"
exchange '\x00\x00\x00\x00\x00\x13\x01\x6d\x00\x02\x0eSynchronized\r\n' > /dev/null
exchange '\x00\x00\x00\x00\x00\x08\x01\x6d\x00\x02\x030\r\n' > /dev/null
exchange '\x00\x00\x00\x00\x00\x0a\x01\x6d\x00\x02\x05A 0\r\n' > /dev/null
reply=$(exchange '\x00\x00\x00\x00\x00\x08\x01\x6d\x00\x02\x03J\r\n')
[[ "$reply" == *"0 \\r \\n 5 4 4 7 \\r \\n"* ]] || fail "part identification '$reply'"
exec 3>&-

kill -TERM "$pid"
wait "$pid" || fail "exit status $?"
pid=
grep -q "^1: model register 30000$" "$work/out" || fail "requests not printed"
grep -q "^module 3: 1 select(s), 0 release(s), 0 copies to flash, in its boot loader$" "$work/out" ||
  fail "no summary of module 3"
[ "$(stat -c %s "$work/flash-1.bin")" = 262144 ] || fail "module 1's flash not written"
[ "$(stat -c %s "$work/flash-3.bin")" = 65536 ] || fail "module 3's flash not written"
echo "ok"
