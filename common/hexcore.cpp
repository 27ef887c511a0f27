#include "hexcore.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace hex {

// 43 characters is a data record with 16 data bytes: ':' + 2 + 4 + 2 + 32 + 2.
const Profile kCouplerProfile = {"coupler", 0x100000, 43, 0, 16};
const Profile kModuleProfile = {"module", 0x100000, 0, 64, 0};
const Profile kCanbusProfile = {"canbus", 0x20000, 43, 0, 16};

const Profile *profileByName(const std::string &name)
{
    for (const Profile *p : {&kCouplerProfile, &kModuleProfile, &kCanbusProfile})
        if (name == p->name)
            return p;
    return nullptr;
}

namespace {

// Nibble value of each character, or -1 for a non-hex character.
struct NibbleTable {
    int8_t value[256];
    NibbleTable()
    {
        std::memset(value, -1, sizeof value);
        for (int c = '0'; c <= '9'; ++c)
            value[c] = static_cast<int8_t>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c)
            value[c] = static_cast<int8_t>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c)
            value[c] = static_cast<int8_t>(c - 'A' + 10);
    }
};
const NibbleTable kNibbles;

inline int nibble(char c) { return kNibbles.value[static_cast<unsigned char>(c)]; }

// Largest decoded line we ever need to hold: the longest line a profile lets
// through is bounded by maxDecodedBytes or maxLineLength; an unbounded one is
// decoded in a growing buffer.
enum class LineOutcome { Skipped, Taken, Format, TooLarge };

LineOutcome takeLine(const char *line, size_t length, const Profile &profile, uint8_t *image,
                     int32_t &count, std::vector<uint8_t> &decoded)
{
    if (!isRecordLine(line, length))
        return LineOutcome::Skipped;
    if (profile.maxLineLength > 0 && length > static_cast<size_t>(profile.maxLineLength))
        return LineOutcome::Skipped;

    const size_t digits = length - 1;
    if (digits % 2 != 0)
        return LineOutcome::Format;
    const size_t bytes = digits / 2;
    if (profile.maxDecodedBytes > 0 && bytes > static_cast<size_t>(profile.maxDecodedBytes))
        return LineOutcome::Format;
    // Byte count, two address bytes, type and checksum are the least a record has.
    if (bytes < 5)
        return LineOutcome::Format;

    const char *p = line + 1;
    // The type decides whether the rest of the line matters at all.
    const int type = (nibble(p[6]) << 4) | nibble(p[7]);
    if (type != 0x00)
        return LineOutcome::Skipped;

    decoded.resize(bytes);
    uint8_t sum = 0;
    for (size_t i = 0; i < bytes; ++i) {
        const uint8_t b = static_cast<uint8_t>((nibble(p[2 * i]) << 4) | nibble(p[2 * i + 1]));
        decoded[i] = b;
        sum = static_cast<uint8_t>(sum + b);
    }

    const size_t n = decoded[0];
    if (profile.maxDataBytes > 0 && n > static_cast<size_t>(profile.maxDataBytes))
        return LineOutcome::Format;
    // A byte count that claims more data than the line carries would read the
    // checksum (or nothing) as data.
    if (n > bytes - 5)
        return LineOutcome::Format;
    if (sum != 0)
        return LineOutcome::Format;
    if (static_cast<int64_t>(count) + static_cast<int64_t>(n) > profile.capacity)
        return LineOutcome::TooLarge;

    std::memcpy(image + count, decoded.data() + 4, n);
    count += static_cast<int32_t>(n);
    return LineOutcome::Taken;
}

}  // namespace

const char *message(Error error)
{
    switch (error) {
    case Error::None:
        return "";
    case Error::NoPath:
        return "Please choose hex file";
    case Error::CannotOpen:
        return "File does not exist.";
    case Error::Format:
        return "unexpected format or checksum error";
    case Error::TooLarge:
        return "Data size in hex file is bigger than %1";
    }
    return "";
}

bool isRecordLine(const char *line, size_t length)
{
    if (length < 2 || line[0] != ':')
        return false;
    for (size_t i = 1; i < length; ++i)
        if (nibble(line[i]) < 0)
            return false;
    return true;
}

Result parse(const char *text, size_t length, const Profile &profile, uint8_t *image)
{
    std::memset(image, 0xFF, static_cast<size_t>(profile.capacity));
    Result result;
    int32_t count = 0;
    std::vector<uint8_t> decoded;
    decoded.reserve(64);

    const char *end = text + length;
    const char *lineStart = text;
    while (lineStart < end) {
        const char *newline = static_cast<const char *>(std::memchr(lineStart, '\n', static_cast<size_t>(end - lineStart)));
        const char *lineEnd = newline ? newline : end;
        size_t lineLength = static_cast<size_t>(lineEnd - lineStart);
        // CR LF ends a line as well as LF.
        if (lineLength > 0 && lineStart[lineLength - 1] == '\r')
            --lineLength;

        switch (takeLine(lineStart, lineLength, profile, image, count, decoded)) {
        case LineOutcome::Format:
            result.error = Error::Format;
            return result;
        case LineOutcome::TooLarge:
            result.error = Error::TooLarge;
            return result;
        case LineOutcome::Skipped:
        case LineOutcome::Taken:
            break;
        }
        if (!newline)
            break;
        lineStart = newline + 1;
    }
    result.size = count;
    return result;
}

namespace {

bool readWholeFile(const std::string &path, std::vector<char> &content)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return false;
    }
    content.clear();
    // Size hint only: the file may be a pipe or change while we read it.
    content.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 4096);
    size_t used = 0;
    for (;;) {
        if (used == content.size())
            content.resize(content.size() * 2);
        const ssize_t got = ::read(fd, content.data() + used, content.size() - used);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        if (got == 0)
            break;
        used += static_cast<size_t>(got);
    }
    ::close(fd);
    content.resize(used);
    return true;
}

}  // namespace

Result loadFile(const std::string &path, const Profile &profile, uint8_t *image)
{
    std::memset(image, 0xFF, static_cast<size_t>(profile.capacity));
    Result result;
    if (path.empty()) {
        result.error = Error::NoPath;
        return result;
    }
    std::vector<char> content;
    if (!readWholeFile(path, content)) {
        result.error = Error::CannotOpen;
        return result;
    }
    result = parse(content.data(), content.size(), profile, image);
    if (result.error == Error::None)
        result.checksum = fillVectorChecksum(image);
    return result;
}

uint32_t fillVectorChecksum(uint8_t *image)
{
    uint32_t sum = 0;
    for (int word = 0; word < 7; ++word) {
        const uint8_t *w = image + 4 * word;
        sum += static_cast<uint32_t>(w[0]) | (static_cast<uint32_t>(w[1]) << 8) |
               (static_cast<uint32_t>(w[2]) << 16) | (static_cast<uint32_t>(w[3]) << 24);
    }
    const uint32_t value = 0u - sum;
    image[28] = static_cast<uint8_t>(value);
    image[29] = static_cast<uint8_t>(value >> 8);
    image[30] = static_cast<uint8_t>(value >> 16);
    image[31] = static_cast<uint8_t>(value >> 24);
    return value;
}

}  // namespace hex
