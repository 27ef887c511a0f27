# Writes an Intel HEX file of `records` data records of 16 bytes, with an
# extended linear address record at every 64 KiB boundary, then an end record.
#   awk -v records=65536 -f gen_hex.awk > fw.hex
BEGIN {
    for (i = 0; i < 256; i++) hexdig[i] = sprintf("%02X", i)
    if (records == "") records = 65536
    upper = -1
    for (r = 0; r < records; r++) {
        address = r * 16
        if (int(address / 65536) != upper) {
            upper = int(address / 65536)
            hi = int(upper / 256); lo = upper % 256
            sum = 2 + 4 + hi + lo
            printf ":02000004%s%s%s\r\n", hexdig[hi], hexdig[lo], hexdig[(256 - sum % 256) % 256]
        }
        low = address % 65536
        ah = int(low / 256); al = low % 256
        sum = 16 + ah + al
        line = ":10" hexdig[ah] hexdig[al] "00"
        for (k = 0; k < 16; k++) {
            b = (r * 31 + k * 7) % 256
            sum += b
            line = line hexdig[b]
        }
        printf "%s%s\r\n", line, hexdig[(256 - sum % 256) % 256]
    }
    print ":00000001FF\r"
}
