#include "hexcore.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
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

// Decodes `bytes` bytes from 2 * bytes hex characters; false when a
// character is not a hex digit.
inline bool decodeHex(const char *chars, size_t bytes, uint8_t *out)
{
    for (size_t i = 0; i < bytes; ++i) {
        const int h = nibble(chars[2 * i]);
        const int l = nibble(chars[2 * i + 1]);
        if ((h | l) < 0)
            return false;
        out[i] = static_cast<uint8_t>((h << 4) | l);
    }
    return true;
}

enum class LineOutcome { Skipped, Taken, Format, TooLarge };

// Reads one line (without its terminator). The form check, the decoding and
// the checksum run in one pass over the characters: this loop is what the
// loader's speed is made of.
LineOutcome takeLine(const char *line, size_t length, const Profile &profile, uint8_t *image,
                     int32_t &count, std::vector<uint8_t> &longLine)
{
    if (length < 2 || line[0] != ':')
        return LineOutcome::Skipped;
    // A long line is skipped whether or not it has the record form, so its
    // characters need not be looked at.
    if (profile.maxLineLength > 0 && length > static_cast<size_t>(profile.maxLineLength))
        return LineOutcome::Skipped;

    const char *p = line + 1;
    const size_t digits = length - 1;
    const size_t bytes = digits / 2;
    uint8_t shortLine[64];
    uint8_t *decoded = shortLine;
    if (bytes > sizeof shortLine) {
        longLine.resize(bytes);
        decoded = longLine.data();
    }
    if (!decodeHex(p, bytes, decoded))
        return LineOutcome::Skipped;  // not a record line at all
    uint8_t sum = 0;
    for (size_t i = 0; i < bytes; ++i)
        sum = static_cast<uint8_t>(sum + decoded[i]);
    if (digits % 2 != 0)
        return nibble(p[digits - 1]) < 0 ? LineOutcome::Skipped : LineOutcome::Format;

    if (profile.maxDecodedBytes > 0 && bytes > static_cast<size_t>(profile.maxDecodedBytes))
        return LineOutcome::Format;
    // Byte count, two address bytes, type and checksum are the least a record has.
    if (bytes < 5)
        return LineOutcome::Format;
    if (decoded[3] != 0x00)
        return LineOutcome::Skipped;  // only data records contribute; their checksum is not examined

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

    // Full 16-byte records are nearly all of a file: a copy of fixed size is
    // a couple of moves, where a variable one becomes a slow string move.
    if (n == 16)
        std::memcpy(image + count, decoded + 4, 16);
    else
        std::memcpy(image + count, decoded + 4, n);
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
    std::vector<uint8_t> longLine;

    const char *end = text + length;
    const char *lineStart = text;
    while (lineStart < end) {
        const char *newline = static_cast<const char *>(std::memchr(lineStart, '\n', static_cast<size_t>(end - lineStart)));
        const char *lineEnd = newline ? newline : end;
        size_t lineLength = static_cast<size_t>(lineEnd - lineStart);
        // CR LF ends a line as well as LF.
        if (lineLength > 0 && lineStart[lineLength - 1] == '\r')
            --lineLength;

        switch (takeLine(lineStart, lineLength, profile, image, count, longLine)) {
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

// The file's bytes, mapped when it is a regular file (no copy), read
// otherwise.
class FileContent {
public:
    ~FileContent()
    {
        if (m_mapped)
            ::munmap(m_mapped, m_size);
    }
    bool open(const std::string &path)
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool ok = load(fd);
        ::close(fd);
        return ok;
    }
    const char *data() const { return m_mapped ? static_cast<const char *>(m_mapped) : m_buffer.data(); }
    size_t size() const { return m_size; }

private:
    bool load(int fd)
    {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
            return false;
        if (S_ISREG(st.st_mode) && st.st_size > 0) {
            m_size = static_cast<size_t>(st.st_size);
            void *mapped = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (mapped != MAP_FAILED) {
                m_mapped = mapped;
                return true;
            }
        }
        // Pipes, devices, or a file that could not be mapped.
        m_size = 0;
        m_buffer.resize(64 * 1024);
        for (;;) {
            if (m_size == m_buffer.size())
                m_buffer.resize(m_buffer.size() * 2);
            const ssize_t got = ::read(fd, m_buffer.data() + m_size, m_buffer.size() - m_size);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (got == 0)
                return true;
            m_size += static_cast<size_t>(got);
        }
    }

    void *m_mapped = nullptr;
    size_t m_size = 0;
    std::vector<char> m_buffer;
};

}  // namespace

Result loadFile(const std::string &path, const Profile &profile, uint8_t *image)
{
    Result result;
    FileContent content;
    if (path.empty() || !content.open(path)) {
        // The image is rebuilt on every call, also when nothing can be read
        // (parse() fills it itself otherwise).
        std::memset(image, 0xFF, static_cast<size_t>(profile.capacity));
        result.error = path.empty() ? Error::NoPath : Error::CannotOpen;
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
