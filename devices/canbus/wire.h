// Byte layout of the CAN frames the CANopen coupler exchanges over its
// serial port, and the texts derived from them. No I/O here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sdo {

// Every request and reply is a CAN identifier (2 bytes, little-endian), a
// length byte and eight data bytes.
constexpr int kFrameSize = 11;
// The frame the coupler sends once after restarting: identifier, length and
// one data byte.
constexpr int kGuardFrameSize = 4;

using Frame = std::array<uint8_t, kFrameSize>;
using GuardFrame = std::array<uint8_t, kGuardFrameSize>;

// SDO command bytes.
constexpr uint8_t kDownloadCommand = 0x23;        // write of four bytes, expedited
constexpr uint8_t kUploadCommand = 0x40;          // read
constexpr uint8_t kDownloadReplyCommand = 0x60;   // write acknowledged
constexpr uint8_t kUploadReplyCommand = 0x43;     // four bytes read, expedited
constexpr uint8_t kAbortCommand = 0x80;           // transfer refused, value = abort code

// CAN identifier bases (the node ID is added).
constexpr uint16_t kRequestCobId = 0x600;
constexpr uint16_t kReplyCobId = 0x580;
constexpr uint16_t kGuardCobId = 0x700;

// The coupler's boot-loader objects.
constexpr uint16_t kControlIndex = 0x5100;
constexpr uint16_t kStatusIndex = 0x5101;
constexpr uint16_t kBufferIndex = 0x5102;

enum ControlSubIndex : uint8_t {
    kBootRequest = 1,
    kBootConfirm = 2,
    kUserModeRequest = 3,
    kFinalise = 4,
    kProgramBlock = 6,
    kLoadBlock = 7,
    kProgramStart = 8,
};

constexpr uint32_t kModeKey = 0x3B9D6E25;
constexpr uint32_t kProgrammingKey = 0x9C47E1B6;
constexpr uint32_t kBootTag = 0x626F6F74;  // "boot", most significant byte first
constexpr uint32_t kUserTag = 0x6E6F726D;  // "norm"

constexpr uint32_t kFlashBase = 0x8000;
constexpr int kFlashCapacity = 131072;  // the most an image may hold
constexpr int kBlockSize = 256;
constexpr int kWordsPerBlock = kBlockSize / 4;

// Request frames, host to coupler.
Frame downloadRequest(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t value);
Frame uploadRequest(uint8_t nodeId, uint16_t index, uint8_t subIndex);

// A value longer than four bytes comes in segments of up to seven bytes,
// each asked for by this request; its toggle bit starts clear and alternates
// from one segment to the next, so a repeated or lost segment shows.
constexpr uint8_t kUploadSegmentCommand = 0x60;
constexpr uint8_t kToggleBit = 0x10;
Frame uploadSegmentRequest(uint8_t nodeId, bool toggle);
// Ends a transfer the host gives up on, so the node does not hold it open.
Frame abortRequest(uint8_t nodeId, uint16_t index, uint8_t subIndex, uint32_t abortCode);

// Abort codes the host sends.
constexpr uint32_t kAbortToggle = 0x05030000;        // toggle bit not alternated
constexpr uint32_t kAbortTimedOut = 0x05040000;      // SDO protocol timed out
constexpr uint32_t kAbortBadCommand = 0x05040001;    // command specifier not valid
constexpr uint32_t kAbortOutOfMemory = 0x05040005;   // more data than the host takes

// The reply that opens an upload: command 0x40-0x5F. Expedited (bit 1), the
// data is in the frame, 4 - n bytes of it when the size is indicated (bit
// 0; n in bits 2-3), else all four. Segmented, the value field holds the
// whole size when indicated, and the data follows in segments.
struct UploadInitiate {
    bool valid = false;      // the command is such a reply
    bool expedited = false;
    int size = -1;           // expedited: data bytes (1-4); segmented: the size indicated, -1 when not
};
UploadInitiate uploadInitiate(const uint8_t *frame);

// The reply carrying one segment: command 0x00-0x1F, the toggle bit of the
// request it answers, 7 - n data bytes (n in bits 1-3) from byte 4 of the
// frame, bit 0 set on the last segment.
struct UploadSegment {
    bool valid = false;
    bool toggle = false;
    int size = 0;
    bool last = false;
};
UploadSegment uploadSegment(uint8_t command);

// What a frame is to node `nodeId`'s upload of index:subIndex. Only a frame
// with eight data bytes and the node's reply identifier counts; an opening
// reply or an abort must also name the object asked for, so that a late
// answer to an earlier request (of this or another node) is never taken for
// this one. While the segments are read (`segments`), a segment reply, or an
// abort naming the object or no object, answers.
enum class UploadReply { Foreign, Initiate, Segment, Abort };
UploadReply matchUploadReply(const uint8_t *frame, uint8_t nodeId, uint16_t index, uint8_t subIndex, bool segments);
// Bytes of a frame: identifier, length byte and as many data bytes as it
// says (at most eight).
constexpr int kFrameHeaderSize = 3;
constexpr int kMaxDataLength = 8;

// Any frame with the same layout (used by the coupler side for replies).
Frame makeFrame(uint16_t cobId, uint8_t command, uint16_t index, uint8_t subIndex, uint32_t value);

// Fields of a frame in either direction.
uint16_t cobId(const uint8_t *frame);
uint8_t command(const uint8_t *frame);
uint16_t index(const uint8_t *frame);
uint8_t subIndex(const uint8_t *frame);
// Bytes 7..10, little-endian: the only part of a reply the updater uses.
uint32_t value(const uint8_t *frame);

uint32_t readLe32(const uint8_t *bytes);
void writeLe32(uint8_t *bytes, uint32_t value);

// Texts of the time-out a missing reply raises (canbus::Failure::text).
std::string downloadTimeoutText(uint16_t index, uint8_t subIndex);
std::string uploadTimeoutText(uint16_t index, uint8_t subIndex);
std::string guardTimeoutText();
// Text of a transfer the coupler answered with an SDO abort: index and abort
// code in upper-case hexadecimal (4 and 8 digits), sub-index in decimal.
std::string refusedText(uint16_t index, uint8_t subIndex, uint32_t abortCode);

// One trace line with its items joined by single spaces, as the debug stream
// joins them, built without per-item stream formatting: every exchange writes
// two such lines, and on a fast link their formatting would rival the
// exchange.
class LogLine {
public:
    LogLine &text(const char *item);
    LogLine &hex(unsigned value);  // lower-case, no prefix
    std::string_view view() const { return std::string_view(m_buffer, size_t(m_length)); }

private:
    void separate();
    char m_buffer[240];
    int m_length = 0;
};

// Blocks needed for an image of `imageSize` bytes (the last one padded).
int blockCount(int32_t imageSize);
// Flash address of block j.
uint32_t blockAddress(int block);

}  // namespace sdo
