// EtherCAT on the wire: Ethernet frames with one datagram, mailbox headers,
// CoE expedited downloads and FoE packets. Plain functions over byte buffers,
// so the formats can be checked without a network.
//
// Every multi-byte field inside EtherCAT is little-endian; only the Ethernet
// header (addresses, EtherType) is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ecat {

constexpr uint16_t kEtherType = 0x88A4;
constexpr size_t kEthernetHeaderSize = 14;
constexpr size_t kFrameHeaderSize = 2;
constexpr size_t kDatagramHeaderSize = 10;
constexpr size_t kWkcSize = 2;
// Largest datagram payload in one standard Ethernet frame.
constexpr size_t kMaxDatagramData = 1500 - kFrameHeaderSize - kDatagramHeaderSize - kWkcSize;
constexpr size_t kMaxFrameSize = kEthernetHeaderSize + 1500;
// Offset of the first datagram's data in a frame.
constexpr size_t kDataOffset = kEthernetHeaderSize + kFrameHeaderSize + kDatagramHeaderSize;

enum Command : uint8_t {
    NOP = 0, APRD = 1, APWR = 2, APRW = 3, FPRD = 4, FPWR = 5, FPRW = 6,
    BRD = 7, BWR = 8, BRW = 9, LRD = 10, LWR = 11, LRW = 12, ARMW = 13, FRMW = 14,
};

// Source address of the master's frames. A slave controller that processed a
// frame sends it back with bit 1 of the first byte set (01 -> 03).
constexpr uint8_t kMasterMac[6] = {0x01, 0x01, 0x01, 0x01, 0x01, 0x01};

inline uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void putLe16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void putLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// Builds a frame of one datagram into `out` (capacity at least
// kEthernetHeaderSize + kFrameHeaderSize + kDatagramHeaderSize + length +
// kWkcSize): broadcast destination, the master's source address, EtherType
// 0x88A4, frame type 1, the datagram with `data` (zeros when null) and a
// working counter of 0. No padding. Returns the frame length, or 0 when
// `length` exceeds kMaxDatagramData.
size_t buildFrame(uint8_t *out, Command command, uint8_t index, uint16_t adp, uint16_t ado,
                  const void *data, uint16_t length);

// The first datagram of a received frame.
struct Datagram {
    uint8_t command = 0;
    uint8_t index = 0;
    uint16_t adp = 0;
    uint16_t ado = 0;
    uint16_t length = 0;
    bool more = false;       // another datagram follows
    const uint8_t *data = nullptr;
    uint16_t wkc = 0;
};

// Reads the first datagram of `frame`. False when it is not an EtherCAT frame
// of type 1 or when the frame header or the datagram does not fit in `size`
// (a frame may be longer than its contents: padding is allowed).
bool parseFrame(const uint8_t *frame, size_t size, Datagram &datagram);

// True when the frame came back through a slave controller (source address
// marked as processed), as opposed to a copy of the master's own request.
bool isProcessedFrame(const uint8_t *frame, size_t size);

// Mailbox header (6 bytes at the start of every mailbox).
constexpr size_t kMailboxHeaderSize = 6;
enum MailboxType : uint8_t { MbxError = 0, MbxAoE = 1, MbxEoE = 2, MbxCoE = 3, MbxFoE = 4, MbxSoE = 5, MbxVoE = 15 };

struct MailboxHeader {
    uint16_t length = 0;   // bytes after the header
    uint16_t address = 0;
    uint8_t priority = 0;
    uint8_t type = 0;
    uint8_t counter = 0;
};

void writeMailboxHeader(uint8_t *mailbox, uint16_t length, uint8_t type, uint8_t counter);
// False when `size` cannot hold the header and the payload it announces.
bool readMailboxHeader(const uint8_t *mailbox, size_t size, MailboxHeader &header);
// Mailbox counters run 1..7 and wrap to 1; 0 means "not in use".
inline uint8_t nextMailboxCounter(uint8_t counter) { return counter >= 7 ? 1 : uint8_t(counter + 1); }

// CoE: services in the top four bits of the CoE header.
enum CoeService : uint8_t { CoeEmergency = 1, CoeSdoRequest = 2, CoeSdoResponse = 3 };

// Whether a mailbox is a CoE emergency (which a receiver skips).
bool isCoeEmergency(const uint8_t *mailbox, size_t size);

// Fills a whole mailbox of `mailboxSize` bytes (zeros after the request) with
// an expedited SDO download of `size` (1..4) bytes. Returns false when the
// size is not expedited or the mailbox cannot hold the request.
bool buildSdoDownloadExpedited(uint8_t *mailbox, size_t mailboxSize, uint8_t counter, uint16_t index,
                               uint8_t subIndex, bool completeAccess, const void *data, int size);

enum class SdoReply { Confirmed, Aborted, Unexpected };
// Classifies the reply to a download of index:subIndex. A confirmation is an
// SDO response (service 3) naming the same object; an abort is an SDO request
// (service 2) with command 0x80, whose code goes to `abortCode`.
SdoReply classifySdoDownloadReply(const uint8_t *mailbox, size_t size, uint16_t index, uint8_t subIndex,
                                  uint32_t *abortCode = nullptr);

// FoE.
enum FoeOpcode : uint8_t { FoeRead = 1, FoeWrite = 2, FoeData = 3, FoeAck = 4, FoeErr = 5, FoeBusy = 6 };
constexpr size_t kFoeHeaderSize = 6;
constexpr uint32_t kFoeNotFound = 0x8001;

// Data bytes per segment for a receive mailbox of `mailboxLength` bytes.
inline size_t foeMaxData(size_t mailboxLength)
{
    return mailboxLength > kMailboxHeaderSize + kFoeHeaderSize ? mailboxLength - kMailboxHeaderSize - kFoeHeaderSize : 0;
}
// Segments of a file of `fileSize` bytes: all full but the last, which is
// shorter, so a file of a multiple of `maxData` bytes (0 included) ends with
// an empty segment.
inline size_t foeSegmentCount(size_t fileSize, size_t maxData) { return maxData ? fileSize / maxData + 1 : 0; }

// Whole mailbox with a write request: password, then the name without a
// terminator, cut to foeMaxData(mailboxSize). Returns false when the mailbox
// is too small for the header.
bool buildFoeWriteRequest(uint8_t *mailbox, size_t mailboxSize, uint8_t counter, uint32_t password,
                          const char *name, size_t nameLength);
// Whole mailbox with data packet `packet` carrying `length` bytes (at most
// foeMaxData(mailboxSize)).
bool buildFoeData(uint8_t *mailbox, size_t mailboxSize, uint8_t counter, uint32_t packet, const uint8_t *data,
                  size_t length);

struct FoeReply {
    uint8_t opcode = 0;
    // Packet number (ACK, DATA), error code (ERR), password (RRQ/WRQ);
    // for BUSY the progress (done in the low, entire in the high half).
    uint32_t value = 0;
};
// False when the mailbox is not an FoE mailbox with a complete FoE header.
bool parseFoeReply(const uint8_t *mailbox, size_t size, FoeReply &reply);

}  // namespace ecat
