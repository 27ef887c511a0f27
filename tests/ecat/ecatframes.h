// What a recorded EtherCAT frame asked of the segment, for tests that check
// what a master wrote: the register writes of each datagram.
#pragma once

#include <cstdint>
#include <vector>

struct RegisterWrite {
    uint8_t command;  // APWR, APRW, FPWR, FPRW, BWR, BRW, ARMW or FRMW
    uint16_t ado;     // the register written first
};

// The datagrams of `frame` (a whole Ethernet frame) that write a register.
inline std::vector<RegisterWrite> registerWrites(const std::vector<uint8_t> &frame)
{
    std::vector<RegisterWrite> out;
    size_t at = 14 + 2;  // Ethernet header, EtherCAT header
    while (at + 10 <= frame.size()) {
        const uint8_t command = frame[at];
        const uint16_t ado = uint16_t(frame[at + 4] | (frame[at + 5] << 8));
        const uint16_t lengthWord = uint16_t(frame[at + 6] | (frame[at + 7] << 8));
        switch (command) {
        case 2: case 3: case 5: case 6: case 8: case 9: case 13: case 14:
            out.push_back({command, ado});
            break;
        default:
            break;
        }
        at += 10 + (lengthWord & 0x07FF) + 2;  // header, data, working counter
        if (!(lengthWord & 0x8000))            // no datagram follows
            break;
    }
    return out;
}
