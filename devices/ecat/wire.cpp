/*
 * Encodes and decodes the EtherCAT byte formats declared in wire.h: one-datagram Ethernet frames,
 * mailbox headers, expedited CoE SDO downloads and their replies, and FoE write requests, data
 * packets and replies. Builders write into buffers the caller owns and report the length or
 * success; parsers check sizes before every read. Every mailbox builder goes through
 * writeMailboxHeader and every mailbox parser through readMailboxHeader, so a reply is only
 * inspected once the length it announces fits in the bytes received. Parsed datagrams point into
 * the caller's frame rather than copying it.
 */
#include "ecat/wire.h"

#include <cstring>

namespace ecat {

size_t buildFrame(uint8_t *out, Command command, uint8_t index, uint16_t adp, uint16_t ado, const void *data,
                  uint16_t length)
{
    if (length > kMaxDatagramData)
        return 0;
    // Destination is broadcast: six bytes of 0xFF.
    std::memset(out, 0xFF, 6);
    std::memcpy(out + 6, kMasterMac, 6);
    out[12] = uint8_t(kEtherType >> 8);
    out[13] = uint8_t(kEtherType & 0xFF);
    // Bytes after the frame header; for 2 data bytes that is 10 + 2 + 2 = 14. Because length is
    // capped at kMaxDatagramData, contents stays at most 1500 and fits the 11-bit field, and
    // OR-ing 0x1000 puts frame type 1 in the top four bits.
    const uint16_t contents = uint16_t(kDatagramHeaderSize + length + kWkcSize);
    putLe16(out + 14, uint16_t(0x1000 | contents));
    uint8_t *d = out + kEthernetHeaderSize + kFrameHeaderSize;
    d[0] = command;
    d[1] = index;
    putLe16(d + 2, adp);
    putLe16(d + 4, ado);
    putLe16(d + 6, length);  // one datagram: no "more" flag, not circulating
    // The two bytes after the length word go out as zero.
    putLe16(d + 8, 0);
    if (data)
        std::memcpy(d + kDatagramHeaderSize, data, length);
    else
        std::memset(d + kDatagramHeaderSize, 0, length);
    // Working counter starts at 0 after the data.
    putLe16(d + kDatagramHeaderSize + length, 0);
    // For 2 data bytes: 14 + 2 + 14 = 30 bytes, with no padding to a minimum Ethernet size.
    return kEthernetHeaderSize + kFrameHeaderSize + contents;
}

bool parseFrame(const uint8_t *frame, size_t size, Datagram &datagram)
{
    // The smallest frame that can hold one empty datagram: 14 + 2 + 10 + 2 = 28 bytes.
    if (size < kEthernetHeaderSize + kFrameHeaderSize + kDatagramHeaderSize + kWkcSize)
        return false;
    if (frame[12] != uint8_t(kEtherType >> 8) || frame[13] != uint8_t(kEtherType & 0xFF))
        return false;
    const uint16_t header = le16(frame + 14);
    // Low 11 bits give the contents length; bits 11 to 15 are not part of it.
    const size_t contents = header & 0x07FF;
    if ((header >> 12) != 1)
        return false;
    // Contents longer than the received bytes is refused; shorter is accepted, since trailing
    // padding is allowed.
    if (kEthernetHeaderSize + kFrameHeaderSize + contents > size)
        return false;
    const uint8_t *d = frame + kEthernetHeaderSize + kFrameHeaderSize;
    const uint16_t lengthWord = le16(d + 6);
    // Masking drops the "more" flag (bit 15) and bits 11 to 14, which are read separately or
    // ignored.
    const size_t length = lengthWord & 0x07FF;
    if (kDatagramHeaderSize + length + kWkcSize > contents)
        return false;
    datagram.command = d[0];
    datagram.index = d[1];
    datagram.adp = le16(d + 2);
    datagram.ado = le16(d + 4);
    datagram.length = uint16_t(length);
    datagram.more = (lengthWord & 0x8000) != 0;
    // Points into `frame`: valid only while the caller keeps that buffer.
    datagram.data = d + kDatagramHeaderSize;
    datagram.wkc = le16(d + kDatagramHeaderSize + length);
    return true;
}

bool isProcessedFrame(const uint8_t *frame, size_t size)
{
    // Tests bit 1 of the first source address byte, which the master sends as 0x01.
    return size >= 12 && (frame[6] & 0x02) != 0;
}

void writeMailboxHeader(uint8_t *mailbox, uint16_t length, uint8_t type, uint8_t counter)
{
    putLe16(mailbox, length);
    putLe16(mailbox + 2, 0);  // from the master
    mailbox[4] = 0;           // channel 0, priority 0
    // Type in the low nibble, counter in bits 4 to 6: CoE (3) with counter 5 gives 0x53.
    mailbox[5] = uint8_t((type & 0x0F) | ((counter & 0x07) << 4));
}

bool readMailboxHeader(const uint8_t *mailbox, size_t size, MailboxHeader &header)
{
    if (size < kMailboxHeaderSize)
        return false;
    header.length = le16(mailbox);
    header.address = le16(mailbox + 2);
    header.priority = uint8_t(mailbox[4] >> 6);
    header.type = uint8_t(mailbox[5] & 0x0F);
    header.counter = uint8_t((mailbox[5] >> 4) & 0x07);
    // The header fields are filled even when this returns false.
    return kMailboxHeaderSize + header.length <= size;
}

bool isCoeEmergency(const uint8_t *mailbox, size_t size)
{
    MailboxHeader header;
    if (!readMailboxHeader(mailbox, size, header) || header.type != MbxCoE || header.length < 2)
        return false;
    // The length check guarantees the two-byte CoE header exists; its top four bits carry the
    // service.
    return (le16(mailbox + kMailboxHeaderSize) >> 12) == CoeEmergency;
}

bool buildSdoDownloadExpedited(uint8_t *mailbox, size_t mailboxSize, uint8_t counter, uint16_t index,
                               uint8_t subIndex, bool completeAccess, const void *data, int size)
{
    // Ten bytes: CoE header 2, command 1, index 2, subindex 1, data 4.
    constexpr uint16_t kLength = 10;
    if (size < 1 || size > 4 || mailboxSize < kMailboxHeaderSize + kLength)
        return false;
    std::memset(mailbox, 0, mailboxSize);
    writeMailboxHeader(mailbox, kLength, MbxCoE, counter);
    uint8_t *p = mailbox + kMailboxHeaderSize;
    putLe16(p, uint16_t(CoeSdoRequest << 12));
    // Initiate download, expedited, size indicated, 4 - size bytes unused.
    p[2] = uint8_t(0x23 | ((4 - size) << 2) | (completeAccess ? 0x10 : 0x00));
    putLe16(p + 3, index);
    p[5] = subIndex;
    // Only `size` bytes are copied; the rest of the four stay zero from the memset.
    std::memcpy(p + 6, data, size_t(size));
    return true;
}

SdoReply classifySdoDownloadReply(const uint8_t *mailbox, size_t size, uint16_t index, uint8_t subIndex,
                                  uint32_t *abortCode)
{
    MailboxHeader header;
    if (!readMailboxHeader(mailbox, size, header) || header.type != MbxCoE || header.length < 6)
        return SdoReply::Unexpected;
    const uint8_t *p = mailbox + kMailboxHeaderSize;
    const uint8_t service = uint8_t(le16(p) >> 12);
    const bool sameObject = le16(p + 3) == index && p[5] == subIndex;
    // A confirmation needs the command byte's top three bits equal to 3 and the same index and
    // subindex as the request.
    if (service == CoeSdoResponse && (p[2] >> 5) == 3 && sameObject)
        return SdoReply::Confirmed;
    // An abort is recognised whatever object it names.
    if (service == CoeSdoRequest && p[2] == 0x80) {
        if (abortCode)
            *abortCode = header.length >= 10 ? le32(p + 6) : 0;
        return SdoReply::Aborted;
    }
    return SdoReply::Unexpected;
}

bool buildFoeWriteRequest(uint8_t *mailbox, size_t mailboxSize, uint8_t counter, uint32_t password,
                          const char *name, size_t nameLength)
{
    const size_t maxData = foeMaxData(mailboxSize);
    if (maxData == 0)
        return false;
    // A name longer than one mailbox can hold is cut, not refused.
    if (nameLength > maxData)
        nameLength = maxData;
    std::memset(mailbox, 0, mailboxSize);
    writeMailboxHeader(mailbox, uint16_t(kFoeHeaderSize + nameLength), MbxFoE, counter);
    uint8_t *p = mailbox + kMailboxHeaderSize;
    p[0] = FoeWrite;
    p[1] = 0;
    putLe32(p + 2, password);
    if (nameLength)
        std::memcpy(p + kFoeHeaderSize, name, nameLength);
    return true;
}

bool buildFoeData(uint8_t *mailbox, size_t mailboxSize, uint8_t counter, uint32_t packet, const uint8_t *data,
                  size_t length)
{
    // An empty packet passes the first test even when foeMaxData is 0, so the headers must still
    // fit on their own.
    if (length > foeMaxData(mailboxSize) || (mailboxSize < kMailboxHeaderSize + kFoeHeaderSize))
        return false;
    writeMailboxHeader(mailbox, uint16_t(kFoeHeaderSize + length), MbxFoE, counter);
    uint8_t *p = mailbox + kMailboxHeaderSize;
    p[0] = FoeData;
    p[1] = 0;
    putLe32(p + 2, packet);
    if (length)
        std::memcpy(p + kFoeHeaderSize, data, length);
    // The controller only takes the mailbox when its last byte is written,
    // so the whole area goes out; the tail carries nothing.
    const size_t used = kMailboxHeaderSize + kFoeHeaderSize + length;
    std::memset(mailbox + used, 0, mailboxSize - used);
    return true;
}

bool parseFoeReply(const uint8_t *mailbox, size_t size, FoeReply &reply)
{
    MailboxHeader header;
    if (!readMailboxHeader(mailbox, size, header) || header.type != MbxFoE || header.length < kFoeHeaderSize)
        return false;
    const uint8_t *p = mailbox + kMailboxHeaderSize;
    reply.opcode = p[0];
    // The four bytes after the opcode and its following byte; that byte is not read.
    reply.value = le32(p + 2);
    return true;
}

}  // namespace ecat
