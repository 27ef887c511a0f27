/*
 * Builds the tunnel requests and ISP command text that the coupler passes on to a module's boot
 * loader, and takes its responses apart. Every request starts from request(); passRequest appends
 * any bytes to it, and the text, chunk and start-stub requests all go through passRequest.
 * tunnelAdu adds the Modbus TCP header, while tunnelResponseLength and replyText frame and strip a
 * response. A name/code table at the end answers model lookups both ways, and no function keeps
 * state between calls.
 */
#include "module/wire.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace module {

// Must hold exactly kStartStubLength bytes, because startStubRequest copies that many before the
// echo line.
const uint8_t kStartStub[kStartStubLength] = {
    0x86, 0x0B, 0x15, 0x73, 0x07, 0x76, 0x03, 0x28, 0x45, 0xB8, 0x65, 0x53,
    0x79, 0xDA, 0xBF, 0xF3, 0x6F, 0x8F, 0xA8, 0x47, 0x00, 0x00, 0x00, 0x00,
};

const char kSyncProbe[] = "?";
const char kSyncWord[] = "Synchronized";
const char kUnlockLine[] = "U 08988\r\n";
const char kPartIdLine[] = "J\r\n";

namespace {

enum SubFunction : uint8_t { Select = 0x01, Pass = 0x02, Finish = 0x03 };

Bytes request(uint8_t subFunction, std::initializer_list<uint8_t> data)
{
    // Four fixed bytes come before the data, so selectRequest(3) gives {0x01, 0x6D, 0x00, 0x01,
    // 0x03, 0xAA}.
    Bytes raw(4 + data.size());
    raw[0] = kTunnelUnit;
    raw[1] = kTunnelFunction;
    raw[2] = 0x00;
    raw[3] = subFunction;
    std::copy(data.begin(), data.end(), raw.begin() + 4);
    return raw;
}

// "ISP echo on": appended to the start stub so the boot loader is left as it
// was found should the stub not run.
const uint8_t kEchoOnLine[] = {'A', ' ', '1', '\r', '\n'};

// The identification of the 64-sector part, right after the status line.
const char kPart64Prefix[] = "5449";
// This is the offset past the status line that layoutFromPartId and isReadReply both use.
constexpr size_t kStatusLineLength = 3;  // "0\r\n"

}  // namespace

Bytes selectRequest(uint8_t module)
{
    return request(Select, {module, 0xAA});
}

Bytes releaseRequest()
{
    // Uses the same Select sub-function as selectRequest, with module 1 and 0x55 in place of a
    // module number and 0xAA.
    return request(Select, {0x01, 0x55});
}

Bytes finishRequest()
{
    return request(Finish, {0x55, 0xAA});
}

Bytes passRequest(const uint8_t *data, size_t length)
{
    // textRequest("J\r\n") gives the header {0x01, 0x6D, 0x00, 0x02, 0x03} followed by 'J', CR and
    // LF, 8 bytes in all.
    Bytes raw = request(Pass, {static_cast<uint8_t>(length & 0xFF)});
    raw.resize(raw.size() + length);
    // The data fills the tail that resize added, right after the count byte.
    std::copy(data, data + length, raw.end() - static_cast<std::ptrdiff_t>(length));
    return raw;
}

Bytes textRequest(const std::string &text)
{
    return passRequest(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

Bytes dataChunkRequest(const uint8_t *chunk)
{
    return passRequest(chunk, kChunkSize);
}

Bytes startStubRequest()
{
    // The buffer is 24 + 5 = 29 bytes, so the single pass request carries the count 29.
    uint8_t data[kStartStubLength + sizeof kEchoOnLine];
    std::memcpy(data, kStartStub, kStartStubLength);
    std::memcpy(data + kStartStubLength, kEchoOnLine, sizeof kEchoOnLine);
    return passRequest(data, sizeof data);
}

Bytes tunnelAdu(const Bytes &raw)
{
    const size_t length = raw.size();
    // Transaction and protocol, bytes 0 to 3, stay zero. The length field counts from the unit
    // byte, which is raw's first byte, so a 6-byte raw request gives a 12-byte ADU with length 6.
    Bytes adu(kMbapLength - 1 + length, 0x00);
    adu[4] = static_cast<uint8_t>(length >> 8);
    adu[5] = static_cast<uint8_t>(length & 0xFF);
    std::copy(raw.begin(), raw.end(), adu.begin() + (kMbapLength - 1));
    return adu;
}

int tunnelResponseLength(const uint8_t *head)
{
    // The length field is big-endian. For example, 8 gives a total of 14, 2 is refused, and 255
    // gives 261, which is over 260 and also refused.
    const int field = (head[4] << 8) | head[5];
    if (field < kMinResponseLengthField)
        return -1;
    const int total = kMbapLength - 1 + field;
    return total > kMaxResponseLength ? -1 : total;
}

Bytes replyText(const uint8_t *response, size_t length)
{
    // `length` must be the whole response, since a response no longer than the offset gives an
    // empty reply.
    if (length <= static_cast<size_t>(kReplyOffset))
        return {};
    return Bytes(response + kReplyOffset, response + length);
}

int modelRegister(int module)
{
    // Module 1 reads register 30000 and module 16 reads register 31500.
    return 29900 + 100 * module;
}

std::string prepareLine(FlashLayout layout)
{
    return layout == FlashLayout::Sectors64 ? "P 0 63\r\n" : "P 0 15\r\n";
}

std::string eraseLine(FlashLayout layout)
{
    return layout == FlashLayout::Sectors64 ? "E 0 63\r\n" : "E 0 15\r\n";
}

namespace {
std::string twoNumberLine(char command, uint32_t first, int second)
{
    // A 32-bit unsigned and an int take at most 21 characters, so the line always fits;
    // writeLine(33555200, 512) gives "W 33555200 512\r\n".
    char line[48];
    std::snprintf(line, sizeof line, "%c %u %d\r\n", command, static_cast<unsigned>(first), second);
    return line;
}
}  // namespace

std::string writeLine(uint32_t ramAddress, int count)
{
    return twoNumberLine('W', ramAddress, count);
}

std::string copyLine(uint32_t flashAddress, int count)
{
    char line[64];
    // The source is always kRamBuffer, where the preceding write put the data.
    std::snprintf(line, sizeof line, "C %u %u %d\r\n", static_cast<unsigned>(flashAddress),
                  static_cast<unsigned>(kRamBuffer), count);
    return line;
}

std::string readLine(uint32_t address, int count)
{
    return twoNumberLine('R', address, count);
}

std::string goLine(uint32_t address)
{
    char line[32];
    std::snprintf(line, sizeof line, "G %u T\r\n", static_cast<unsigned>(address));
    return line;
}

bool isSynchronized(const Bytes &reply)
{
    const size_t length = std::strlen(kSyncWord);
    // Only the prefix is compared, so anything after "Synchronized" is ignored.
    return reply.size() >= length && std::memcmp(reply.data(), kSyncWord, length) == 0;
}

FlashLayout layoutFromPartId(const Bytes &reply)
{
    const size_t length = std::strlen(kPart64Prefix);
    // The status line is skipped without being checked; a short reply or any other prefix gives
    // Sectors16.
    if (reply.size() >= kStatusLineLength + length
        && std::memcmp(reply.data() + kStatusLineLength, kPart64Prefix, length) == 0)
        return FlashLayout::Sectors64;
    return FlashLayout::Sectors16;
}

bool isReadReply(const Bytes &reply, int count)
{
    // Requires an exact length, so count 8 needs an 11-byte reply; a negative count never matches.
    return count >= 0 && reply.size() == kStatusLineLength + static_cast<size_t>(count) && reply[0] == '0'
           && reply[1] == '\r' && reply[2] == '\n';
}

int wordCount(int count)
{
    // Here 5 gives 8, 8 stays 8 and 0 stays 0.
    return (count + 3) / 4 * 4;
}

int blockCount(int32_t imageSize)
{
    // With 1024-byte blocks, 1025 bytes need 2 blocks; zero or a negative size gives 0 here and is
    // raised to 1.
    const int blocks = (imageSize + kBlockSize - 1) / kBlockSize;
    return blocks < 1 ? 1 : blocks;
}

namespace {
struct ModelRow {
    const char *name;
    int code;
};
// Every name and every code appears once, so each lookup has at most one match.
const ModelRow kModels[] = {
    {"Qm-AN4T-01", 1062}, {"Qm-AN4V-02", 1061}, {"Qm-AM6V-03", 1589}, {"Qm-AO4V-04", 1317},
    {"Qm-DN16-5", 340},   {"Qm-DX16-6", 850},   {"Qm-DX16-7", 849},   {"Qm-DR08-8", 579},
    {"Qm-DO16-9", 594},   {"Qm-DO16-A", 593},   {"Qm-PG01-B", 2073},
};
}  // namespace

// The match is exact and case-sensitive.
int modelCodeOf(const std::string &model)
{
    for (const ModelRow &row : kModels)
        if (model == row.name)
            return row.code;
    return -1;
}

std::string modelNameOfCode(int code)
{
    for (const ModelRow &row : kModels)
        if (code == row.code)
            return row.name;
    // A failed read's code 0 also lands here.
    return std::string();
}

std::string modelNameOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only '/' counts as a separator. "fw/Qm-AN4T-01_v2.hex" gives "Qm-AN4T-01", and with no '_'
    // find returns npos, so the whole name is kept.
    return name.substr(0, name.find('_'));
}

}  // namespace module
