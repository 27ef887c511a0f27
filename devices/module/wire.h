// The module boot loaders' ISP dialogue as it travels through the coupler's
// Modbus TCP tunnel function: tunnel request builders, the framing of a tunnel
// response, the ISP command lines and the checks of the three answers that
// are examined. No GUI, no sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace module {

using Bytes = std::vector<uint8_t>;

// Tunnel requests go to unit 1 with the coupler's private function code.
constexpr uint8_t kTunnelUnit = 0x01;
constexpr uint8_t kTunnelFunction = 0x6D;
constexpr int kModbusPort = 502;

// Modbus TCP header: transaction, protocol, length (2 bytes each), unit.
constexpr int kMbapLength = 7;
// A response is read until its header and function code are in.
constexpr int kResponseHeadLength = 8;
// The module's reply text starts here in a tunnel response.
constexpr int kReplyOffset = 11;
// The largest tunnel response taken; anything longer is refused.
constexpr int kMaxResponseLength = 260;
// The smallest length field a tunnel response can have (unit, function and
// one more byte).
constexpr int kMinResponseLengthField = 3;

constexpr int kChunkSize = 128;
constexpr int kChunksPerBlock = 8;
constexpr int kBlockSize = kChunkSize * kChunksPerBlock;
constexpr int kReadChunkSize = 192;
constexpr uint32_t kRamBuffer = 33555200;  // 0x02000300
constexpr int kSyncAttempts = 15;
constexpr int kStartStubLength = 24;
extern const uint8_t kStartStub[kStartStubLength];

// Raw tunnel requests, as handed to the Modbus layer: unit identifier,
// function code, sub-function and data (the wire bytes from offset 6 on).
Bytes selectRequest(uint8_t module);
Bytes releaseRequest();
Bytes finishRequest();
// Passes `length` bytes (a command line or binary data) to the selected
// module; the count byte is the length modulo 256.
Bytes passRequest(const uint8_t *data, size_t length);
Bytes textRequest(const std::string &text);
Bytes dataChunkRequest(const uint8_t *chunk);  // kChunkSize bytes
// The start stub followed by "A 1\r\n", in one request.
Bytes startStubRequest();

// The whole ADU the Modbus layer puts on the wire for a raw request:
// transaction 0, protocol 0 and the length field before it.
Bytes tunnelAdu(const Bytes &raw);

// Total length of the response whose first kResponseHeadLength bytes are
// `head` (6 + the length field), or -1 when such a response is refused: a
// length field below kMinResponseLengthField, or more than
// kMaxResponseLength bytes in all.
int tunnelResponseLength(const uint8_t *head);

// The module's reply in a complete response (bytes from kReplyOffset on);
// empty when there is none.
Bytes replyText(const uint8_t *response, size_t length);

// The most modules behind one coupler, numbered from 1.
constexpr int kMaxModule = 16;

// Holding register with the model code of module `module` (1..16).
int modelRegister(int module);

// ---------------------------------------------------------------------------
// ISP command lines

enum class FlashLayout { Sectors64, Sectors16 };

extern const char kSyncProbe[];      // "?"
extern const char kSyncWord[];       // "Synchronized"
extern const char kUnlockLine[];     // "U 08988\r\n"
extern const char kPartIdLine[];     // "J\r\n"

std::string prepareLine(FlashLayout layout);
std::string eraseLine(FlashLayout layout);
std::string writeLine(uint32_t ramAddress, int count);
std::string copyLine(uint32_t flashAddress, int count);
std::string readLine(uint32_t address, int count);
// Runs the code at `address` in Thumb mode ("G address T").
std::string goLine(uint32_t address);

// True when the reply to a probe begins with "Synchronized".
bool isSynchronized(const Bytes &reply);
// The layout named by the reply to the part identification: 64 sectors when
// the identification after the status line begins with 5449.
FlashLayout layoutFromPartId(const Bytes &reply);
// True when a read reply is the status "0" CR LF followed by exactly `count`
// data bytes; only such a reply gives data.
bool isReadReply(const Bytes &reply, int count);

// `count` rounded up to whole 4-byte words, the only read counts the boot
// loader accepts.
int wordCount(int count);

// Blocks needed for `imageSize` bytes, at least one: block 0 is always written.
int blockCount(int32_t imageSize);

// ---------------------------------------------------------------------------
// Module models

// The model code a firmware for `model` expects in the model register, or -1
// when the name is in no row of the table.
int modelCodeOf(const std::string &model);
// The model name of a model code as the Module tab lists it; empty when no
// row of the table has the code.
std::string modelNameOfCode(int code);
// The model name a firmware file is named for: the file name of `path` up to
// its first '_' (the whole name, extension included, when it has none).
std::string modelNameOf(const std::string &path);

}  // namespace module
