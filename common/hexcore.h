// Intel HEX to flat flash image, without any GUI.
//
// The reading is deliberately narrower than the published format: record
// addresses are ignored and data records are packed one after the other in
// file order, starting at image offset 0. Only data records contribute bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hex {

// The three places that burn an Intel HEX image read it with slightly
// different rules.
struct Profile {
    const char *name;
    int32_t capacity;      // bytes the image can hold
    int maxLineLength;     // longer matching lines are skipped silently; 0 = no limit
    int maxDecodedBytes;   // a line decoding to more bytes is a format error; 0 = no limit
    int maxDataBytes;      // a data record with a larger byte count is a format error; 0 = no limit
};

extern const Profile kCouplerProfile;  // Coupler tab of Flashmere(ETN)
extern const Profile kModuleProfile;   // Module tab of Flashmere(ETN)
extern const Profile kCanbusProfile;   // Flashmere(CANBus)

// Looks a profile up by its name ("coupler", "module", "canbus"); null when unknown.
const Profile *profileByName(const std::string &name);

enum class Error {
    None,
    NoPath,       // nothing chosen
    CannotOpen,   // the file cannot be opened for reading
    Format,       // a record fails decoding, its length limits or its checksum
    TooLarge,     // the data does not fit the image
};

struct Result {
    Error error = Error::None;
    int32_t size = 0;       // image bytes taken from the file (valid when error == None)
    uint32_t checksum = 0;  // vector checksum written by loadFile (valid when error == None)
};

// The user's text for a loader error, untranslated ("%1" stands for the
// capacity in the size message); empty for Error::None.
const char *message(Error error);

// True when the whole line is ':' followed by one or more hex digits.
bool isRecordLine(const char *line, size_t length);

// Parses HEX text held in memory into image[0..profile.capacity). The image is
// filled with 0xFF first. Does not write the vector checksum.
Result parse(const char *text, size_t length, const Profile &profile, uint8_t *image);

// Opens and parses a file (narrow path, passed to the OS as it stands), then
// writes the vector checksum on success. The image is filled with 0xFF first,
// whatever happens.
Result loadFile(const std::string &path, const Profile &profile, uint8_t *image);

// Overwrites image word 7 (bytes 28..31, little-endian) with the two's
// complement of the wrapping sum of words 0..6, so the first eight words sum
// to zero. Returns the value written.
uint32_t fillVectorChecksum(uint8_t *image);

}  // namespace hex
