/*
 * Builds the coupler's request datagrams byte by byte, checks replies against the expected length,
 * identifier, command and page, and turns a refused reply into dump text that can be escaped and
 * shortened for display. Every request begins with headerRequest: the identifier in bytes 0..5,
 * the command in byte 6 and the listen port, most significant byte first, in bytes 7..8. Page
 * requests add the page number at 9..10, and WRITE DATA adds the page's bytes from 11 on. The
 * page-reply checks read the same offsets.
 */
#include "coupler/wire.h"

#include <algorithm>
#include <cstring>

namespace coupler {

const char kIdentifier[kIdentifierLength + 1] = "Qm-COP";
const char kChecksumStep1DumpHead[] = "WRITE CHECKSUM Step 1";
const char kChecksumStep2DumpHead[] = "WRITE CHECKSUM Step 2";
const char kConfirmCheckName[] = "confirm_boot_mode_command";

// Unknown codes give "", so pageDumpHead then yields just " page:N".
const char *commandName(uint8_t command)
{
    switch (command) {
    case ConfirmBootMode: return "CONFIRM BOOT MODE";
    case ReadData: return "READ DATA";
    case WriteData: return "WRITE DATA";
    case RunUserMode: return "RUN USER MODE";
    case WriteChecksumStep2: return "WRITE CHECKSUM Step 2";
    case WriteChecksumStep1: return "WRITE CHECKSUM Step 1";
    case EnterBootMode: return "ENTER BOOT MODE";
    default: return "";
    }
}

// The caller must already have sized `out` to at least offset + 2 bytes.
static void putBigEndian16(Bytes &out, size_t offset, uint16_t value)
{
    out[offset] = static_cast<uint8_t>(value >> 8);
    out[offset + 1] = static_cast<uint8_t>(value & 0xFF);
}

static uint16_t bigEndian16(const uint8_t *bytes)
{
    // Example: bytes 0x01, 0x00 give 256, the number image offset 0 travels as.
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

Bytes headerRequest(uint8_t command, uint16_t listenPort)
{
    // The vector starts zero-filled; memcpy copies only the identifier's six bytes, never its
    // terminating zero.
    Bytes out(kHeaderLength);
    std::memcpy(out.data(), kIdentifier, kIdentifierLength);
    out[6] = command;
    putBigEndian16(out, 7, listenPort);
    return out;
}

Bytes readDataRequest(uint16_t listenPort, uint16_t page)
{
    Bytes out = headerRequest(ReadData, listenPort);
    // resize keeps the header and appends zero bytes, which the page number then fills at offsets
    // 9..10.
    out.resize(kReadRequestLength);
    putBigEndian16(out, 9, page);
    return out;
}

Bytes writeDataRequest(uint16_t listenPort, uint16_t page, const uint8_t *pageData)
{
    Bytes out = headerRequest(WriteData, listenPort);
    out.resize(kWriteRequestLength);
    putBigEndian16(out, 9, page);
    // `pageData` must hold kPageSize bytes; they land at 11..266, filling all 267 bytes of
    // kWriteRequestLength.
    std::memcpy(out.data() + 11, pageData, kPageSize);
    return out;
}

Bytes checksumStep2Request(uint16_t listenPort, const uint8_t value[4])
{
    Bytes out = headerRequest(WriteChecksumStep2, listenPort);
    out.resize(kChecksumStep2RequestLength);
    // The value goes back exactly as the coupler reported it: its byte order
    // is the coupler's business.
    std::memcpy(out.data() + 9, value, 4);
    return out;
}

int pageCount(int32_t imageSize)
{
    if (imageSize <= 0)
        return 0;
    // Rounds up: 257 bytes give (257 + 255) / 256 = 2 pages; 256 bytes give 1.
    return static_cast<int>((imageSize + kPageSize - 1) / kPageSize);
}

int32_t roundedImageSize(int32_t imageSize)
{
    // Example: 257 becomes 2 * 256 = 512; zero or negative sizes become 0.
    return static_cast<int32_t>(pageCount(imageSize)) * kPageSize;
}

bool hasIdentifier(const uint8_t *reply, int length)
{
    return length >= static_cast<int>(kIdentifierLength)
           && std::memcmp(reply, kIdentifier, kIdentifierLength) == 0;
}

BootState parseConfirmReply(const uint8_t *reply, int length)
{
    // Byte 6 is not looked at: couplers differ in what they put there.
    if (length != kConfirmReplyLength || !hasIdentifier(reply, length))
        return BootState::Invalid;
    // Byte 7 is the state; any value other than 0 or 1 makes the whole reply Invalid.
    switch (reply[7]) {
    case 0x00: return BootState::UserMode;
    case 0x01: return BootState::BootMode;
    default: return BootState::Invalid;
    }
}

static bool isPageReply(const uint8_t *reply, int length, int expectedLength, uint8_t command,
                        uint16_t page)
{
    // A reply for another page or command fails here, so a late answer to an earlier request is
    // never taken for the current one.
    return length == expectedLength && hasIdentifier(reply, length) && reply[6] == command
           && bigEndian16(reply + 9) == page;
}

bool isWriteDataReply(const uint8_t *reply, int length, uint16_t page)
{
    return isPageReply(reply, length, kWriteReplyLength, WriteData, page);
}

bool isReadDataReply(const uint8_t *reply, int length, uint16_t page)
{
    return isPageReply(reply, length, kReadReplyLength, ReadData, page);
}

bool isChecksumStep1Reply(int length)
{
    return length == kChecksumReplyLength;
}

bool isChecksumStep2Reply(const uint8_t *reply, int length, const uint8_t value[4])
{
    // Bytes 7..10 must echo the exact value sent in step 2, which came from step 1's reply.
    return length == kChecksumReplyLength && std::memcmp(reply + 7, value, 4) == 0;
}

std::string pageDumpHead(uint8_t command, uint16_t page)
{
    return std::string(commandName(command)) + " page:" + std::to_string(page);
}

std::string replyDump(const std::string &head, const uint8_t *reply, int length)
{
    std::string text = head + ", bytes_received:" + std::to_string(length) + ", data:";
    // A length of -1 skips the loop, leaving the dump ending in "data:"; bytes go in raw, control
    // characters included.
    for (int i = 0; i < length; ++i) {
        text += "[" + std::to_string(i) + "]=";
        text += static_cast<char>(reply[i]);
    }
    return text;
}

std::string escapedText(const std::string &text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is doubled so that a literal "\x" in the reply cannot be read as an
        // escape; byte 0x0A becomes \x0A.
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        }
    }
    return out;
}

std::string shortenedText(const std::string &text, size_t width, size_t maxLines, bool *cut)
{
    // Length of the character or escape starting at `at`.
    auto unit = [&](size_t at) -> size_t {
        if (text[at] != '\\' || at + 1 >= text.size())
            return 1;
        return text[at + 1] == 'x' ? std::min<size_t>(4, text.size() - at) : 2;
    };
    std::vector<std::string> lines(1);
    size_t at = 0;
    while (at < text.size()) {
        const size_t length = unit(at);
        // A unit that would pass `width` starts a new line, so no escape is ever split across two
        // lines.
        if (lines.back().size() + length > width) {
            if (lines.size() == maxLines)
                break;
            lines.emplace_back();
        }
        lines.back().append(text, at, length);
        at += length;
    }
    const bool left = at < text.size();
    if (cut)
        *cut = left;
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += lines[i];
    }
    if (left)
        out += "...";
    return out;
}

}  // namespace coupler
