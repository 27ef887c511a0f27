/*
 * Takes a read-only look at one slave on the segment: a broadcast read counts the slaves, then the
 * slave's AL status and status code are read by auto-increment address, its vendor, product,
 * revision and serial words come from its SII, and its name comes from a walk over the SII
 * categories. siiName uses siiBytes to read each category header and the bodies it needs. The
 * adapter overload opens its own master, runs the master overload and closes the master again.
 */
#include "ecatsurvey.h"

#include <vector>

namespace ecat {

namespace {

constexpr uint16_t kRegType = 0x0000;
constexpr uint16_t kRegAlStatus = 0x0130;
constexpr uint16_t kRegAlStatusCode = 0x0134;
constexpr uint16_t kSiiVendor = 0x0008;
constexpr uint16_t kSiiProduct = 0x000A;
constexpr uint16_t kSiiRevision = 0x000C;
constexpr uint16_t kSiiSerial = 0x000E;
constexpr uint16_t kSiiFirstCategory = 0x0040;
constexpr uint16_t kCategoryStrings = 10;
constexpr uint16_t kCategoryGeneral = 30;
constexpr uint16_t kCategoryEnd = 0xFFFF;
// An SII of a coupler is a few KiB; a longer walk is a damaged one.
constexpr int kMaxSiiWords = 0x4000;

// Little-endian: p[0] is the low byte, so {0x34, 0x12} gives 0x1234.
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

// Bytes of the SII from word `word` on (an even count), by 4-byte reads.
bool siiBytes(Master &master, uint16_t position, uint32_t word, size_t count, std::vector<uint8_t> &out)
{
    // Each siiRead yields 32 bits, two SII words, taken low byte first; so `word` steps by 2. A
    // count of 6 takes two reads and keeps only 2 bytes of the second. On a failed read, or once
    // `word` reaches kMaxSiiWords, this returns false with the bytes read so far in `out`.
    out.clear();
    while (out.size() < count) {
        uint32_t value = 0;
        if (word >= kMaxSiiWords || !master.siiRead(position, uint16_t(word), value))
            return false;
        for (int i = 0; i < 4 && out.size() < count; ++i)
            out.push_back(uint8_t(value >> (8 * i)));
        word += 2;
    }
    return true;
}

// The device name: the general category's name index into the strings
// category. Empty when the SII has neither.
std::string siiName(Master &master, uint16_t position)
{
    std::vector<std::string> strings;
    int nameIndex = 0;
    uint32_t word = kSiiFirstCategory;
    // The 64-category cap and the word limit end the walk when no end marker comes.
    for (int categories = 0; categories < 64 && word < kMaxSiiWords; ++categories) {
        std::vector<uint8_t> head;
        if (!siiBytes(master, position, word, 4, head))
            break;
        // A header is two words: the type, with its top bit masked off here, then the body length
        // in words.
        const uint16_t type = le16(head.data()) & 0x7FFF;
        const uint16_t words = le16(head.data() + 2);
        // The end marker is compared unmasked.
        if (le16(head.data()) == kCategoryEnd)
            break;
        std::vector<uint8_t> body;
        // Only the strings and general bodies are read; any other category is skipped by its
        // length alone.
        if ((type == kCategoryStrings || type == kCategoryGeneral) &&
            !siiBytes(master, position, word + 2, size_t(words) * 2, body))
            break;
        if (type == kCategoryStrings && !body.empty()) {
            // One count byte, then length-prefixed strings: {2, 3,'a','b','c', 1,'x'} gives "abc"
            // and "x". A length that runs past the body is clipped at its end.
            size_t at = 1;
            for (int n = 0; n < body[0] && at < body.size(); ++n) {
                const size_t length = body[at];
                const size_t end = std::min(body.size(), at + 1 + length);
                strings.emplace_back(body.begin() + long(at + 1), body.begin() + long(end));
                at = end;
            }
        } else if (type == kCategoryGeneral && body.size() > 3) {
            // Byte 3 of the general body is taken as the name index.
            nameIndex = body[3];
        }
        // The next header follows the 2 header words and the `words` body words.
        word += 2 + words;
    }
    // The index is 1-based and is resolved after the walk, so the strings may come after the
    // general category; 0 or an index past the strings gives an empty name.
    if (nameIndex < 1 || size_t(nameIndex) > strings.size())
        return std::string();
    return strings[size_t(nameIndex - 1)];
}

}  // namespace

std::string alStateName(uint16_t alStatus)
{
    std::string name;
    // The low four bits select the state and bit 0x10 adds the error suffix: 0x14 gives "SAFE-OP +
    // ERROR" and 0x06 gives "state 6".
    switch (alStatus & 0x0F) {
    case 1:
        name = "INIT";
        break;
    case 2:
        name = "PRE-OP";
        break;
    case 3:
        name = "BOOT";
        break;
    case 4:
        name = "SAFE-OP";
        break;
    case 8:
        name = "OP";
        break;
    default:
        name = "state " + std::to_string(alStatus & 0x0F);
    }
    if (alStatus & 0x10)
        name += " + ERROR";
    return name;
}

bool surveySlave(Master &master, uint16_t position, SlaveSurvey &out, std::string *error)
{
    uint8_t type = 0;
    // The working counter of the broadcast read is how many slaves took part.
    const int count = master.BRD(0, kRegType, 1, &type, EC_TIMEOUTSAFE);
    if (count <= 0) {
        if (error)
            *error = "No EtherCAT slave answers on this adapter.";
        return false;
    }
    out.slaveCount = count;
    if (position < 1 || position > count) {
        if (error)
            *error = "There is no slave " + std::to_string(position) + " (" + std::to_string(count) + " found).";
        return false;
    }
    // Position 1 gives address 0, position 2 gives 0xFFFF.
    const uint16_t adp = uint16_t(1 - position);
    uint8_t word[2] = {};
    // A failed read leaves the field as the caller passed it in.
    if (master.APRD(adp, kRegAlStatus, 2, word, EC_TIMEOUTRET3) > 0)
        out.alStatus = le16(word);
    if (master.APRD(adp, kRegAlStatusCode, 2, word, EC_TIMEOUTRET3) > 0)
        out.alStatusCode = le16(word);
    out.alStateText = alStateName(out.alStatus);
    master.siiRead(position, kSiiVendor, out.vendorId);
    master.siiRead(position, kSiiProduct, out.productCode);
    master.siiRead(position, kSiiRevision, out.revision);
    master.siiRead(position, kSiiSerial, out.serialNumber);
    out.name = siiName(master, position);
    return true;
}

bool surveySlave(const std::string &adapter, uint16_t position, SlaveSurvey &out, std::string *error)
{
    Master master;
    std::string why;
    // A reason from init is appended only when it is not empty.
    if (master.init(adapter.c_str(), &why) <= 0) {
        if (error)
            *error = "Cannot open adapter " + adapter + (why.empty() ? std::string() : ": " + why);
        return false;
    }
    const bool ok = surveySlave(master, position, out, error);
    // The master is closed whether or not the survey succeeded.
    master.close();
    return ok;
}

}  // namespace ecat
