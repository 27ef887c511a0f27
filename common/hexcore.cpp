#include "hexcore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "sha256.h"

namespace hex {

// 21 bytes are a data record with 16 data bytes, 43 characters:
// ':' + 2 + 4 + 2 + 32 + 2. The Module tab takes lines of up to 64 bytes.
const Profile kCouplerProfile = {"coupler", 0x100000, 21};
const Profile kModuleProfile = {"module", 0x100000, 64};
const Profile kCanbusProfile = {"canbus", 0x20000, 21};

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

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Bytes of the longest record line a profile takes, whatever the profile says.
inline size_t recordLimit(const Profile &profile)
{
    return static_cast<size_t>(std::min(std::max(profile.maxRecordBytes, 5), kLongestRecord));
}

enum class LineOutcome { Skipped, Taken, Format, TooLarge };

// Where data records land: the first one at image offset 0, each later one
// at its distance from the first.
struct Placement {
    uint64_t extension = 0;  // from the last extended segment or linear address record
    bool started = false;
    uint64_t first = 0;      // address of the first data byte
    uint64_t next = 0;       // address just past the last data byte
    int32_t size = 0;        // image bytes used, gaps included
};

// Reads one line (without its terminator).
LineOutcome takeLine(const char *line, size_t length, const Profile &profile, uint8_t *image,
                     Placement &placement)
{
    uint8_t decoded[kLongestRecord];
    const int got = decodeRecordLine(line, length, profile, decoded);
    if (got == kIgnoredLine)
        return LineOutcome::Skipped;
    if (got == kMalformedLine)
        return LineOutcome::Format;
    const size_t bytes = static_cast<size_t>(got);

    // The byte count must describe the line exactly: a record that carries
    // more, or less, than it says is damaged.
    const size_t n = decoded[0];
    if (n != bytes - 5)
        return LineOutcome::Format;
    const uint8_t type = decoded[3];
    // Other record types contribute nothing, and their checksum is not
    // examined (they never did, and stored files may rely on it).
    if (type != 0x00 && type != 0x02 && type != 0x04)
        return LineOutcome::Skipped;
    uint8_t sum = 0;
    for (size_t i = 0; i < bytes; ++i)
        sum = static_cast<uint8_t>(sum + decoded[i]);
    if (sum != 0)
        return LineOutcome::Format;

    if (type != 0x00) {
        // The address records place the data after them, so they must be
        // whole: two bytes of segment (times 16) or of upper linear address.
        if (n != 2)
            return LineOutcome::Format;
        const uint64_t value = static_cast<uint64_t>(decoded[4]) << 8 | decoded[5];
        placement.extension = type == 0x02 ? value << 4 : value << 16;
        return LineOutcome::Skipped;
    }
    if (n == 0)
        return LineOutcome::Skipped;  // no byte to place

    const uint64_t address = placement.extension + (static_cast<uint64_t>(decoded[1]) << 8 | decoded[2]);
    if (!placement.started) {
        placement.started = true;
        placement.first = address;
    } else if (address < placement.next) {
        return LineOutcome::Format;  // back into, or over, data already placed
    }
    const uint64_t offset = address - placement.first;
    if (offset + n > static_cast<uint64_t>(profile.capacity))
        return LineOutcome::TooLarge;

    // Full 16-byte records are nearly all of a file: a copy of fixed size is
    // a couple of moves, where a variable one becomes a slow string move.
    // A gap needs no writing: the image already holds the fill value.
    if (n == 16)
        std::memcpy(image + offset, decoded + 4, 16);
    else
        std::memcpy(image + offset, decoded + 4, n);
    placement.next = address + n;
    placement.size = static_cast<int32_t>(offset + n);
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
    case Error::Empty:
        return "The hex file holds no firmware data.";
    }
    return "";
}

int decodeRecordLine(const char *line, size_t length, const Profile &profile, uint8_t *out)
{
    if (length == 0 || line[0] != ':')
        return kIgnoredLine;
    while (length > 1 && isBlank(line[length - 1]))
        --length;
    // Length first: a line of any size is refused without looking at it.
    const size_t digits = length - 1;
    if (digits % 2 != 0 || digits < 2 * 5 || digits > 2 * recordLimit(profile))
        return kMalformedLine;
    const size_t bytes = digits / 2;
    const char *p = line + 1;
    for (size_t i = 0; i < bytes; ++i) {
        const int h = nibble(p[2 * i]);
        const int l = nibble(p[2 * i + 1]);
        if ((h | l) < 0)
            return kMalformedLine;
        out[i] = static_cast<uint8_t>((h << 4) | l);
    }
    return static_cast<int>(bytes);
}

Result parse(const char *text, size_t length, const Profile &profile, uint8_t *image)
{
    std::memset(image, 0xFF, static_cast<size_t>(profile.capacity));
    Result result;
    Placement placement;

    const char *end = text + length;
    const char *lineStart = text;
    // Editors on Windows like to start UTF-8 files with a byte-order mark.
    if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0)
        lineStart += 3;
    while (lineStart < end) {
        const char *newline = static_cast<const char *>(std::memchr(lineStart, '\n', static_cast<size_t>(end - lineStart)));
        const char *lineEnd = newline ? newline : end;

        switch (takeLine(lineStart, static_cast<size_t>(lineEnd - lineStart), profile, image, placement)) {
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
    result.size = placement.size;
    return result;
}

size_t maxFileBytes(const Profile &profile)
{
    return 16 * static_cast<size_t>(profile.capacity) + 1 + 2 * recordLimit(profile) + 2;
}

namespace {

// The file's bytes, mapped when possible (no copy), read otherwise; never
// more than `limit` bytes.
class FileContent {
public:
    ~FileContent()
    {
        if (m_mapped)
            ::munmap(m_mapped, m_size);
    }
    // `ownCopy`: the bytes are read into memory of this object's own rather
    // than mapped. A mapping follows later writes to the file, so what is
    // parsed and what is hashed could differ, and a file cut short under it
    // faults; a copy is exactly what was read.
    Error open(const std::string &path, size_t limit, bool ownCopy = false)
    {
        // Looked at before opening: opening a pipe waits for a writer, and a
        // device such as /dev/zero never ends.
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return Error::CannotOpen;
        // Non-blocking, in case the name was swapped for a pipe meanwhile;
        // the check below catches that.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            return Error::CannotOpen;
        const Error error = load(fd, limit, ownCopy);
        ::close(fd);
        return error;
    }
    const char *data() const { return m_mapped ? static_cast<const char *>(m_mapped) : m_buffer.data(); }
    size_t size() const { return m_size; }
    // The length and digest of the bytes held: the same bytes the caller
    // turns into an image, not the file as it may lie on disk later.
    void describe(FileDigest *digest) const
    {
        if (!digest)
            return;
        digest->size = static_cast<long long>(m_size);
        digest->sha256 = flashmere::sha256Hex(data(), m_size);
    }

private:
    Error load(int fd, size_t limit, bool ownCopy)
    {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            return Error::CannotOpen;
        if (static_cast<uint64_t>(st.st_size) > limit)
            return Error::TooLarge;
        if (st.st_size > 0 && !ownCopy) {
            m_size = static_cast<size_t>(st.st_size);
            void *mapped = ::mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (mapped != MAP_FAILED) {
                m_mapped = mapped;
                return Error::None;
            }
        }
        // A file that could not be mapped, one whose size the system does
        // not tell (such as those under /proc) or one to be copied: read, up
        // to one byte past the limit to see whether it is passed.
        m_size = 0;
        m_buffer.resize(std::min(limit + 1, std::max(static_cast<size_t>(st.st_size) + 1,
                                                     static_cast<size_t>(64 * 1024))));
        for (;;) {
            if (m_size == m_buffer.size()) {
                if (m_size > limit)
                    return Error::TooLarge;
                m_buffer.resize(std::min(limit + 1, m_buffer.size() * 2));
            }
            const ssize_t got = ::read(fd, m_buffer.data() + m_size, m_buffer.size() - m_size);
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return Error::CannotOpen;
            }
            if (got == 0)
                return m_size > limit ? Error::TooLarge : Error::None;
            m_size += static_cast<size_t>(got);
        }
    }

    void *m_mapped = nullptr;
    size_t m_size = 0;
    std::vector<char> m_buffer;
};

}  // namespace

Result loadFile(const std::string &path, const Profile &profile, uint8_t *image, FileDigest *digest)
{
    Result result;
    FileContent content;
    const Error opened = path.empty() ? Error::NoPath : content.open(path, maxFileBytes(profile), digest != nullptr);
    if (opened != Error::None) {
        // The image is rebuilt on every call, also when nothing can be read
        // (parse() fills it itself otherwise).
        std::memset(image, 0xFF, static_cast<size_t>(profile.capacity));
        result.error = opened;
        return result;
    }
    result = parse(content.data(), content.size(), profile, image);
    if (result.error == Error::None) {
        result.checksum = fillVectorChecksum(image);
        content.describe(digest);
    }
    return result;
}

BinaryResult loadBinary(const std::string &path, uint8_t *buffer, size_t capacity, size_t padTo,
                        FileDigest *digest)
{
    BinaryResult result;
    FileContent content;
    result.error = path.empty() ? Error::NoPath : content.open(path, capacity, digest != nullptr);
    if (result.error == Error::None && content.size() == 0)
        result.error = Error::Empty;
    if (result.error != Error::None)
        return result;
    result.size = content.size();
    std::memcpy(buffer, content.data(), result.size);
    const size_t unit = padTo ? padTo : 1;
    result.padded = std::min(capacity, (result.size + unit - 1) / unit * unit);
    std::memset(buffer + result.size, 0xFF, result.padded - result.size);
    content.describe(digest);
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
