// The UDP boot protocol of the Ethernet coupler: request builders, reply
// checks and the reply dump shown when a reply is refused. No GUI, no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace coupler {

using Bytes = std::vector<uint8_t>;

// The coupler's boot firmware listens here; the PC must not listen on it.
constexpr uint16_t kBootPort = 10275;
constexpr uint16_t kDefaultListenPort = 23456;

constexpr int kPageSize = 256;
// Image offset 0 travels as page 256.
constexpr uint16_t kFirstPageNumber = 256;
constexpr int kReplyBufferSize = 512;

constexpr size_t kIdentifierLength = 6;
extern const char kIdentifier[kIdentifierLength + 1];  // "Qm-COP"

enum Command : uint8_t {
    ConfirmBootMode = 0x00,
    ReadData = 0x01,
    WriteData = 0x02,
    RunUserMode = 0x04,
    WriteChecksumStep2 = 0x05,
    WriteChecksumStep1 = 0x06,
    EnterBootMode = 0xAA,
};

constexpr size_t kHeaderLength = 9;
constexpr size_t kReadRequestLength = 11;
constexpr size_t kWriteRequestLength = 11 + kPageSize;
constexpr size_t kChecksumStep2RequestLength = 13;

constexpr int kConfirmReplyLength = 8;
constexpr int kReadReplyLength = 11 + kPageSize;
constexpr int kWriteReplyLength = 11;
constexpr int kChecksumReplyLength = 11;

// The name a command carries in messages ("WRITE DATA", ...); "" when unknown.
const char *commandName(uint8_t command);

// Every request starts with the identifier, the command code and the PC's
// listen port (most significant byte first). `listenPort` is in host order.
Bytes headerRequest(uint8_t command, uint16_t listenPort);
Bytes readDataRequest(uint16_t listenPort, uint16_t page);
Bytes writeDataRequest(uint16_t listenPort, uint16_t page, const uint8_t *pageData);
Bytes checksumStep2Request(uint16_t listenPort, const uint8_t value[4]);

// Pages needed for `imageSize` bytes (the last one partly filled).
int pageCount(int32_t imageSize);
// `imageSize` raised to a whole number of pages.
int32_t roundedImageSize(int32_t imageSize);
inline uint16_t pageNumber(int pageIndex) { return static_cast<uint16_t>(kFirstPageNumber + pageIndex); }

// What a CONFIRM BOOT MODE reply says.
enum class BootState { Invalid, UserMode, BootMode };
BootState parseConfirmReply(const uint8_t *reply, int length);

bool hasIdentifier(const uint8_t *reply, int length);
bool isWriteDataReply(const uint8_t *reply, int length, uint16_t page);
bool isReadDataReply(const uint8_t *reply, int length, uint16_t page);
// Step 1 is judged by its length alone; its bytes 7..10 are the value to hand back.
bool isChecksumStep1Reply(int length);
bool isChecksumStep2Reply(const uint8_t *reply, int length, const uint8_t value[4]);

// Heads of the reply dumps.
std::string pageDumpHead(uint8_t command, uint16_t page);  // "WRITE DATA page:256"
extern const char kChecksumStep1DumpHead[];
extern const char kChecksumStep2DumpHead[];
extern const char kConfirmCheckName[];  // "confirm_boot_mode_command"

// head + ", bytes_received:" + length + ", data:" + "[i]=" + byte for each
// received byte (the byte itself as one character; -1 means nothing came).
std::string replyDump(const std::string &head, const uint8_t *reply, int length);

// `text` with every byte that is not printable ASCII written as \xHH (upper
// case) and a backslash as \\, so that a reply dump shows each byte and
// holds no control character.
std::string escapedText(const std::string &text);

// The first `maxLines` lines of `text` broken every `width` characters,
// never inside an escape of escapedText(); when more would follow, the last
// line kept ends in "...". `cut` tells whether anything was left out.
std::string shortenedText(const std::string &text, size_t width, size_t maxLines, bool *cut);

}  // namespace coupler
