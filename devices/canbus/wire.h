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
