/*
 * Builds and parses SDO frames in the layout the serial adapter carries: a little-endian COB-ID in
 * bytes 0-1, a data length in byte 2, then the command, little-endian index, sub-index and
 * four-byte value. Each request is made by makeFrame with all eight data bytes; replies are read
 * through the field accessors, and matchUploadReply sorts an incoming frame into the answer an
 * upload awaits or a foreign frame. The file also turns errors into failure sentences, fills
 * LogLine's fixed buffer, and places image blocks in flash.
 */
#include "canbus/wire.h"

#include "canbus/errors.h"

#include <algorithm>

namespace sdo {

uint32_t readLe32(const uint8_t *bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
           uint32_t(bytes[3]) << 24;
}

void writeLe32(uint8_t *bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(value >> (8 * i));
}

Frame makeFrame(uint16_t cobId, uint8_t command, uint16_t index, uint8_t subIndex, uint32_t value)
{
    Frame frame{};
    frame[0] = uint8_t(cobId & 0xFF);
    frame[1] = uint8_t(cobId >> 8);
    // Requests always claim eight data bytes; those a command does not use stay zero from the
    // value-initialised frame.
    frame[2] = 0x08;
    frame[3] = command;
    frame[4] = uint8_t(index & 0xFF);
    frame[5] = uint8_t(index >> 8);
    frame[6] = subIndex;
    writeLe32(&frame[7], value);
    return frame;
}

Frame downloadRequest(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t value)
{
    return makeFrame(uint16_t(kRequestCobId + nodeId), kDownloadCommand, index, subIndex, value);
}

Frame uploadRequest(uint8_t nodeId, uint16_t index, uint8_t subIndex)
{
    return makeFrame(uint16_t(kRequestCobId + nodeId), kUploadCommand, index, subIndex, 0);
}

Frame uploadSegmentRequest(uint8_t nodeId, bool toggle)
{
    return makeFrame(uint16_t(kRequestCobId + nodeId), uint8_t(kUploadSegmentCommand | (toggle ? kToggleBit : 0)), 0,
                     0, 0);
}

Frame abortRequest(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t abortCode)
{
    return makeFrame(uint16_t(kRequestCobId + nodeId), kAbortCommand, index, subIndex, abortCode);
}

UploadInitiate uploadInitiate(const uint8_t *frame)
{
    const uint8_t command = sdo::command(frame);
    UploadInitiate reply;
    // An upload-initiate reply has 010 in its top three command bits; anything else leaves the
    // remaining fields at their defaults.
    reply.valid = (command & 0xE0) == 0x40;
    if (!reply.valid)
        return reply;
    reply.expedited = (command & 0x02) != 0;
    const bool sized = (command & 0x01) != 0;
    // For an expedited reply, bits 2-3 count unused bytes of four: command 0x4F is expedited and
    // sized with three unused, so size 1; an unsized expedited reply counts as 4.
    if (reply.expedited)
        reply.size = sized ? 4 - ((command >> 2) & 0x03) : 4;
    else if (sized)
        reply.size = int(std::min<uint32_t>(value(frame), 0x7FFFFFFF));
    return reply;
}

UploadSegment uploadSegment(uint8_t command)
{
    UploadSegment segment;
    segment.valid = (command & 0xE0) == 0x00;
    segment.toggle = (command & kToggleBit) != 0;
    // Bits 1-3 count unused bytes of seven: command 0x0B gives size 7 - 5 = 2, toggle clear, last
    // segment.
    segment.size = 7 - ((command >> 1) & 0x07);
    segment.last = (command & 0x01) != 0;
    return segment;
}

UploadReply matchUploadReply(const uint8_t *frame, uint8_t nodeId, uint16_t index, uint8_t subIndex, bool segments)
{
    // Only eight-byte frames from this node's reply COB-ID can answer; everything else the bus
    // carries is foreign.
    if (frame[2] != kMaxDataLength || cobId(frame) != kReplyCobId + nodeId)
        return UploadReply::Foreign;
    const uint8_t code = command(frame);
    const bool sameObject = sdo::index(frame) == index && sdo::subIndex(frame) == subIndex;
    if (code == kAbortCommand) {
        // Some nodes leave the object out of an abort in the middle of a
        // segmented transfer; nothing else of theirs is pending then.
        const bool noObject = sdo::index(frame) == 0 && sdo::subIndex(frame) == 0;
        return sameObject || (segments && noObject) ? UploadReply::Abort : UploadReply::Foreign;
    }
    if (segments)
        return uploadSegment(code).valid ? UploadReply::Segment : UploadReply::Foreign;
    return uploadInitiate(frame).valid && sameObject ? UploadReply::Initiate : UploadReply::Foreign;
}

uint16_t cobId(const uint8_t *frame) { return uint16_t(frame[0] | frame[1] << 8); }
uint8_t command(const uint8_t *frame) { return frame[3]; }
uint16_t index(const uint8_t *frame) { return uint16_t(frame[4] | frame[5] << 8); }
uint8_t subIndex(const uint8_t *frame) { return frame[6]; }
uint32_t value(const uint8_t *frame) { return readLe32(frame + 7); }

namespace {

std::string failureText(canbus::Error error, uint16_t index, uint8_t subIndex, bool download, uint32_t abortCode = 0)
{
    canbus::Failure failure;
    failure.error = error;
    failure.index = index;
    failure.subIndex = subIndex;
    failure.download = download;
    failure.abortCode = abortCode;
    return failure.text();
}

}  // namespace

std::string downloadTimeoutText(uint16_t index, uint8_t subIndex)
{
    return failureText(canbus::Error::Timeout, index, subIndex, true);
}

std::string uploadTimeoutText(uint16_t index, uint8_t subIndex)
{
    return failureText(canbus::Error::Timeout, index, subIndex, false);
}

std::string guardTimeoutText() { return canbus::errorRow(canbus::Error::GuardTimeout).text; }

std::string refusedText(uint16_t index, uint8_t subIndex, uint32_t abortCode)
{
    return failureText(canbus::Error::Refused, index, subIndex, true, abortCode);
}

void LogLine::separate()
{
    // A space goes only between items, and only while the buffer has room.
    if (m_length > 0 && m_length < int(sizeof m_buffer))
        m_buffer[m_length++] = ' ';
}

LogLine &LogLine::text(const char *item)
{
    separate();
    while (*item && m_length < int(sizeof m_buffer))
        m_buffer[m_length++] = *item++;
    return *this;
}

LogLine &LogLine::hex(unsigned value)
{
    separate();
    char digits[8];
    int count = 0;
    // The do-while writes "0" for zero; digits are gathered lowest first, then copied back in
    // reverse until the buffer is full.
    do {
        digits[count++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (count > 0 && m_length < int(sizeof m_buffer))
        m_buffer[m_length++] = digits[--count];
    return *this;
}

int blockCount(int32_t imageSize)
{
    // Zero or negative sizes have no blocks; otherwise the count rounds up, so one byte past a
    // whole block makes one more.
    if (imageSize <= 0)
        return 0;
    return int((imageSize + kBlockSize - 1) / kBlockSize);
}

uint32_t blockAddress(int block) { return kFlashBase + uint32_t(block) * kBlockSize; }

}  // namespace sdo
