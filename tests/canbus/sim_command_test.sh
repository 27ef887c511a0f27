#!/usr/bin/env bash
# flashmere-canbus-sim as a command: prints its terminal, lists itself as a
# COM number while it runs, answers a status read, and removes its entry and
# reports what it received when stopped; an injected abort carries its code.
set -euo pipefail
sim=$1
work=$(mktemp -d)
trap 'kill -TERM "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config"

"$sim" --com 9 --boot --abort-reply-to 2 --abort-code 0x08000000 > "$work/out" 2> "$work/err" &
pid=$!
for _ in $(seq 100); do [ -s "$work/out" ] && break; sleep 0.05; done
pty=$(head -n1 "$work/out")
[ -c "$pty" ] || { echo "no terminal printed: '$pty'"; exit 1; }

mapping="$work/config/Korvane/com-ports.conf"
# A pseudo-terminal's entry notes which terminal it is, as a comment.
grep -qxE "COM9=$pty ; terminal [0-9]+:[0-9]+ made [0-9]+\.[0-9]{9}" "$mapping" ||
  { echo "COM 9 not registered:"; cat "$mapping"; exit 1; }

# Status read (0x5101/0) to node 1; the boot loader answers with its tag.
stty -F "$pty" raw -echo
exec 3<>"$pty"
printf '\x01\x06\x08\x40\x01\x51\x00\x00\x00\x00\x00' >&3
reply=$(timeout 5 head -c 11 <&3 | od -An -tx1 | tr -d ' \n')
[ "$reply" = "81050843015100746f6f62" ] ||
  { echo "unexpected reply: $reply"; exit 1; }
# The second request is refused with the abort code asked for.
printf '\x01\x06\x08\x23\x00\x51\x08\xb6\xe1\x47\x9c' >&3
reply=$(timeout 5 head -c 11 <&3 | od -An -tx1 | tr -d ' \n')
exec 3>&-
[ "$reply" = "8105088000510800000008" ] ||
  { echo "unexpected abort reply: $reply"; exit 1; }

kill -TERM "$pid"
wait "$pid"
grep -q "^COM9=" "$mapping" && { echo "COM 9 still registered"; exit 1; }
grep -q "frames received: 2, blocks programmed: 0, mode: boot" "$work/err" || { cat "$work/err"; exit 1; }
echo "ok"
