#!/usr/bin/env bash
# flashmere-image as a whole process: its output line, exit codes and error
# texts, and its image against objcopy's reading of the same files.
set -u
tool=$1
objcopy=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

record() {  # count address type data-hex
  local bytes
  bytes=$(printf '%02X%04X%02X%s' "$1" "$2" "$3" "$4")
  local sum=0 i
  for ((i = 0; i < ${#bytes}; i += 2)); do sum=$((sum + 16#${bytes:i:2})); done
  printf ':%s%02X\r\n' "$bytes" $(((256 - sum % 256) % 256))
}

# A contiguous 4 KiB file from address 0 with a linear address record: both
# readings must give the same bytes, apart from word 7 which the tool fills.
{
  record 2 0 4 0000
  for ((a = 0; a < 4096; a += 16)); do
    data=""
    for ((k = 0; k < 16; k++)); do data+=$(printf '%02X' $(((a + k) * 13 % 251))); done
    record 16 $a 0 "$data"
  done
  record 0 0 1 ""
} > "$work/fw.hex"

out=$("$tool" --profile coupler "$work/fw.hex" "$work/tool.bin") || fail "tool exit status $?"
"$objcopy" -I ihex -O binary "$work/fw.hex" "$work/objcopy.bin" || fail "objcopy failed"
[[ $out =~ ^size=4096\ checksum=[0-9A-F]{8}$ ]] || fail "unexpected output '$out'"
cmp <(head -c 28 "$work/tool.bin") <(head -c 28 "$work/objcopy.bin") || fail "first 28 bytes differ from objcopy"
cmp <(tail -c +33 "$work/tool.bin") <(tail -c +33 "$work/objcopy.bin") || fail "bytes 32.. differ from objcopy"
# Word 7 makes the first eight little-endian words sum to zero.
sum=$(od -An -v -tu4 -N32 "$work/tool.bin" | awk '{for (i = 1; i <= NF; i++) s += $i} END {printf "%d", s % 4294967296}')
[[ $sum == 0 ]] || fail "vector words sum to $sum"
word7=$(od -An -v -tx4 -j28 -N4 "$work/tool.bin" | tr -d ' ' | tr a-f A-F)
[[ $out == *"checksum=$word7" ]] || fail "printed checksum is not word 7 ($word7): $out"

# Sections with gaps, as toolchains leave them: every byte keeps its distance
# from the first one, the gaps read as erased flash (objcopy's --gap-fill).
chunk() {  # address count seed: records of 16 bytes from address (within one 64 KiB page)
  local a k data
  for ((a = $1; a < $1 + $2; a += 16)); do
    data=""
    for ((k = 0; k < 16; k++)); do data+=$(printf '%02X' $(((a + k + $3) * 7 % 253))); done
    record 16 $((a & 0xFFFF)) 0 "$data"
  done
}
{
  record 2 0 4 0800   # flash at 0x08000000
  chunk 0 512 1
  chunk 0x300 64 2    # gap of 0x100 bytes in the same page
  record 2 0 4 0801   # next page: gap up to 0x08010000
  chunk 0 256 3
  chunk 0x1020 32 4
  record 0 0 1 ""
} > "$work/gaps.hex"
{
  record 2 0 2 0000   # segment addresses: 0x100 * 16 = 0x1000
  chunk 0 64 5
  record 2 0 2 0100
  chunk 0x10 32 6
  record 0 0 1 ""
} > "$work/segments.hex"
compare_gaps() {  # name expected-size
  local out
  out=$("$tool" --profile coupler "$work/$1.hex" "$work/$1.bin") || fail "$1: tool exit status $?"
  "$objcopy" -I ihex -O binary --gap-fill 0xff "$work/$1.hex" "$work/$1-objcopy.bin" || fail "objcopy failed on $1"
  [[ $out =~ ^size=$2\ checksum= ]] || fail "$1: unexpected output '$out', expected size $2"
  cmp <(head -c 28 "$work/$1.bin") <(head -c 28 "$work/$1-objcopy.bin") || fail "$1: first 28 bytes differ from objcopy"
  cmp <(tail -c +33 "$work/$1.bin") <(tail -c +33 "$work/$1-objcopy.bin") || fail "$1: bytes 32.. differ from objcopy"
}
compare_gaps gaps $((0x11020 + 32))
compare_gaps segments $((0x1010 + 32))

# Data going back, or overlapping, is refused rather than moved.
{ chunk 0x100 16 1; chunk 0 16 1; } > "$work/back.hex"
{ chunk 0 32 1; chunk 0x18 16 1; } > "$work/overlap.hex"

# Trailing blanks and a byte-order mark do not hide a record.
{ printf '\xEF\xBB\xBF'; chunk 0 48 5 | sed 's/\r$/ \t\r/'; } > "$work/blanks.hex"
chunk 0 48 5 > "$work/plain.hex"
"$tool" --profile canbus "$work/blanks.hex" "$work/blanks.bin" > /dev/null || fail "blanks: tool exit status $?"
"$tool" --profile canbus "$work/plain.hex" "$work/plain.bin" > /dev/null || fail "plain: tool exit status $?"
cmp "$work/blanks.bin" "$work/plain.bin" || fail "trailing blanks or the byte-order mark changed the image"

# The three profiles differ on a 17-byte record.
data17=$(printf '%02X' $(seq 1 17))
{ record 17 0 0 "$data17"; record 0 0 1 ""; } > "$work/long.hex"
[[ $("$tool" --profile module "$work/long.hex" "$work/m.bin") == size=17\ * ]] || fail "module profile should take a 17-byte record"

# Loader errors: text on standard error, exit status 1.
check_error() {  # profile file expected-text
  local err status
  # A loader that waits on a pipe must fail here, not hang the suite.
  err=$(timeout 20 "$tool" --profile "$1" "$2" "$work/e.bin" 2>&1 >/dev/null)
  status=$?
  [[ $status == 1 ]] || fail "$2: exit status $status"
  [[ $err == "$3" ]] || fail "$2: stderr '$err', expected '$3'"
}
printf ':0300000001020305\n' > "$work/bad.hex"
check_error coupler "$work/bad.hex" "unexpected format or checksum error"
check_error coupler "$work/none.hex" "File does not exist."
check_error canbus "$work/long.hex" "unexpected format or checksum error"
check_error coupler "$work/back.hex" "unexpected format or checksum error"
check_error coupler "$work/overlap.hex" "unexpected format or checksum error"
mkfifo "$work/pipe.hex"
ln -s /dev/zero "$work/zero.hex"
check_error coupler "$work/pipe.hex" "File does not exist."
check_error coupler "$work/zero.hex" "File does not exist."
head -c 0 /dev/null > "$work/empty.hex"
{
  for ((a = 0; a < 131072 + 16; a += 16)); do
    ((a & 0xFFFF)) || record 2 0 4 "$(printf '%04X' $((a >> 16)))"
    record 16 $((a & 0xFFFF)) 0 00000000000000000000000000000000
  done
} > "$work/big.hex"
check_error canbus "$work/big.hex" "Data size in hex file is bigger than 131072"
[[ $("$tool" --profile coupler "$work/big.hex" "$work/b.bin") == size=131088\ * ]] || fail "coupler profile should take 131088 bytes"

# Usage errors: exit status 2.
"$tool" --profile nonsense "$work/fw.hex" "$work/x.bin" 2>/dev/null; [[ $? == 2 ]] || fail "unknown profile should exit 2"
"$tool" "$work/fw.hex" 2>/dev/null; [[ $? == 2 ]] || fail "missing arguments should exit 2"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "imagetool: all checks passed"
