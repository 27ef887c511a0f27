// Firmware files to flat flash images, without any GUI: Intel HEX files for
// the Ethernet coupler, the modules and the CANopen coupler, raw binary files
// for the EtherCAT coupler. One error family serves both.
//
// Intel HEX:
// The image starts with the first data record, wherever the file places it.
// Records that follow on from each other are packed one after the other; a
// record further on (a gap between sections) keeps its distance from the
// first record, the gap holding the fill value 0xFF. Data that goes back or
// overlaps earlier data is an error, as is any line that starts like a record
// but is none the profile takes: a byte is never dropped or moved silently.
// Only data records contribute bytes; extended segment and extended linear
// address records (types 02 and 04) place the data records after them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hex {

// The three places that burn an Intel HEX image read it with slightly
// different rules.
struct Profile {
    const char *name;
    int32_t capacity;    // bytes the image can hold
    int maxRecordBytes;  // bytes of the longest record taken (count, address, type, data, checksum)
};

extern const Profile kCouplerProfile;  // Coupler tab of Flashmere(ETN)
extern const Profile kModuleProfile;   // Module tab of Flashmere(ETN)
extern const Profile kCanbusProfile;   // Flashmere(CANBus)

// Looks a profile up by its name ("coupler", "module", "canbus"); null when unknown.
const Profile *profileByName(const std::string &name);

// Most bytes a record of any profile can decode to: 255 data bytes and five more.
constexpr int kLongestRecord = 260;

enum class Error {
    None,
    NoPath,       // nothing chosen
    CannotOpen,   // not a regular file (or a link to one), or it cannot be opened for reading
    Format,       // a line is no record the profile takes, or its data goes back
    TooLarge,     // the data (with the gaps) does not fit the image, or the file is too long to hold it
    Empty,        // a raw binary file without a byte
};

struct Result {
    Error error = Error::None;
    int32_t size = 0;       // image bytes taken from the file, gaps included (valid when error == None)
    uint32_t checksum = 0;  // vector checksum written by loadFile (valid when error == None)
};

// The title of the box that shows a loader error, or an image an engine
// refuses for the same faults.
inline constexpr char kLoadErrorTitle[] = "Load hex file error";

// The user's text for a loader error, untranslated ("%1" stands for the
// capacity in the size message); empty for Error::None.
const char *message(Error error);

// The line check parse() uses. `line` is one line without its terminator.
// Trailing blanks (space, tab, CR) do not count. Returns kIgnoredLine when the
// line does not begin with ':', kMalformedLine when it does but the rest is
// not an even number of hex digits decoding to 5..profile.maxRecordBytes
// bytes, else the number of bytes decoded into `out` (which holds
// kLongestRecord bytes). The line's length is checked before any decoding.
constexpr int kIgnoredLine = -1;
constexpr int kMalformedLine = -2;
int decodeRecordLine(const char *line, size_t length, const Profile &profile, uint8_t *out);

// Parses HEX text held in memory into image[0..profile.capacity). The image is
// filled with 0xFF first. A UTF-8 byte-order mark at the start is skipped.
// Does not write the vector checksum.
Result parse(const char *text, size_t length, const Profile &profile, uint8_t *image);

// The longest file loadFile() reads for `profile`: the full image written as
// one-byte data records with CR LF (15 characters each; the sixteenth leaves
// room for address and end records and a byte-order mark), plus one longest
// line. A longer file cannot be firmware for the profile and is not read.
size_t maxFileBytes(const Profile &profile);

// What a loader read, for the update history: the length and the SHA-256
// (lower-case hex) of exactly the bytes the image was made from, so a file
// replaced after the load is not taken for the one burnt. Filled only when
// the load succeeds.
struct FileDigest {
    long long size = 0;
    std::string sha256;
};

// Opens and parses a regular file, or a link to one (narrow path, passed to
// the OS as it stands), then writes the vector checksum on success. Devices,
// pipes and directories are refused before they are opened, so nothing can
// block or stream without end. The image is filled with 0xFF first, whatever
// happens. With `digest`, the bytes read are also hashed.
Result loadFile(const std::string &path, const Profile &profile, uint8_t *image, FileDigest *digest = nullptr);

// Overwrites image word 7 (bytes 28..31, little-endian) with the two's
// complement of the wrapping sum of words 0..6, so the first eight words sum
// to zero. Returns the value written.
uint32_t fillVectorChecksum(uint8_t *image);

// A raw binary image: the whole file, byte for byte, into buffer[0..capacity).
// A regular file (or a link to one) only, as for loadFile. Refused: no path,
// a file that cannot be opened or read (CannotOpen), an empty one (Empty) and
// one longer than `capacity` (TooLarge), so a device is never sent part of a
// file. On success `size` holds the file's length and the buffer is filled
// with 0xFF from there up to the next multiple of `padTo` (at most capacity).
// With `digest`, the bytes read are also hashed.
struct BinaryResult {
    Error error = Error::None;
    size_t size = 0;    // bytes of the file
    size_t padded = 0;  // size rounded up to a multiple of padTo
};
BinaryResult loadBinary(const std::string &path, uint8_t *buffer, size_t capacity, size_t padTo,
                        FileDigest *digest = nullptr);

}  // namespace hex
