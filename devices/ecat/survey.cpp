#include "ecat/survey.h"

#include <vector>

#include "ecat/wire.h"
#include "ecat/escmap.h"

namespace ecat {

namespace {

using namespace esc;

// An SII of a coupler is a few KiB; a longer walk is a damaged one.
constexpr int kMaxSiiWords = 0x4000;

// Bytes of the SII from word `word` on (an even count), by 4-byte reads.
bool siiBytes(Master &master, uint16_t position, uint32_t word, size_t count, std::vector<uint8_t> &out)
{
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
    for (int categories = 0; categories < 64 && word < kMaxSiiWords; ++categories) {
        std::vector<uint8_t> head;
        if (!siiBytes(master, position, word, 4, head))
            break;
        const uint16_t type = le16(head.data()) & 0x7FFF;
        const uint16_t words = le16(head.data() + 2);
        if (le16(head.data()) == kSiiCategoryEnd)
            break;
        std::vector<uint8_t> body;
        if ((type == kSiiCategoryStrings || type == kSiiCategoryGeneral) &&
            !siiBytes(master, position, word + 2, size_t(words) * 2, body))
            break;
        if (type == kSiiCategoryStrings && !body.empty()) {
            size_t at = 1;
            for (int n = 0; n < body[0] && at < body.size(); ++n) {
                const size_t length = body[at];
                const size_t end = std::min(body.size(), at + 1 + length);
                strings.emplace_back(body.begin() + long(at + 1), body.begin() + long(end));
                at = end;
            }
        } else if (type == kSiiCategoryGeneral && body.size() > 3) {
            nameIndex = body[3];
        }
        word += 2 + words;
    }
    if (nameIndex < 1 || size_t(nameIndex) > strings.size())
        return std::string();
    return strings[size_t(nameIndex - 1)];
}

}  // namespace

std::string alStateName(uint16_t alStatus)
{
    std::string name;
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

namespace {

SlaveSurvey notAnswered(Error error, std::string why)
{
    SlaveSurvey none;
    none.error = error;
    none.why = std::move(why);
    return none;
}

}  // namespace

SlaveSurvey surveySlave(Master &master, uint16_t position)
{
    uint8_t type = 0;
    const int count = master.BRD(0, kRegType, 1, &type, EC_TIMEOUTSAFE);
    if (count <= 0)
        return notAnswered(Error::NoSlave, "No EtherCAT slave answers on this adapter.");
    if (position < 1 || position > count) {
        SlaveSurvey out = notAnswered(Error::NoSuchSlave, "There is no slave " + std::to_string(position) + " (" +
                                                              std::to_string(count) + " found).");
        out.slaveCount = count;
        return out;
    }
    SlaveSurvey out;
    out.slaveCount = count;
    const uint16_t adp = uint16_t(1 - position);
    uint8_t word[2] = {};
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
    return out;
}

SlaveSurvey surveySlave(const std::string &adapter, uint16_t position)
{
    Master master;
    std::string why;
    if (master.init(adapter.c_str(), &why) <= 0)
        return notAnswered(Error::NoAdapter,
                           "Cannot open adapter " + adapter + (why.empty() ? std::string() : ": " + why));
    const SlaveSurvey seen = surveySlave(master, position);
    master.close();
    return seen;
}

}  // namespace ecat
