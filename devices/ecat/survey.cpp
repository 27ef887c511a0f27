/*
 * Reads what the slaves on a segment report without configuring them. countSlaves takes the slave
 * count from the working counter of a broadcast read. lookAt then reads each position's AL status
 * and status code by position addressing, and reads the SII identity words and device name while
 * SiiForTheLook holds the SII for the master. surveySlave and surveySegment run either on a given
 * Master or on an adapter name; the adapter forms open a local Master and close it when the survey
 * ends. Failures are reported in the result's error and why fields, not by return codes.
 */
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
    // SII addresses count 16-bit words, so each 4-byte read advances two words. For example, count
    // 4 from word 0x40 takes a single read of words 0x40 and 0x41.
    out.clear();
    while (out.size() < count) {
        uint32_t value = 0;
        // The walk stops with false at kMaxSiiWords or at the first failed read; out then holds
        // only the bytes read so far.
        if (word >= kMaxSiiWords || !master.siiRead(position, uint16_t(word), value))
            return false;
        // Bytes are taken low byte first, the little-endian order of the SII.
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
    // The limit of 64 categories and the kMaxSiiWords bound keep a damaged category chain from
    // looping without end.
    for (int categories = 0; categories < 64 && word < kMaxSiiWords; ++categories) {
        std::vector<uint8_t> head;
        if (!siiBytes(master, position, word, 4, head))
            break;
        // The top bit is masked off for type matching, while the end marker below is compared
        // against the whole word.
        const uint16_t type = le16(head.data()) & 0x7FFF;
        const uint16_t words = le16(head.data() + 2);
        if (le16(head.data()) == kSiiCategoryEnd)
            break;
        std::vector<uint8_t> body;
        // Only the strings and general category bodies are read; every other category is skipped
        // by the length in its header.
        if ((type == kSiiCategoryStrings || type == kSiiCategoryGeneral) &&
            !siiBytes(master, position, word + 2, size_t(words) * 2, body))
            break;
        if (type == kSiiCategoryStrings && !body.empty()) {
            // The strings body is a count byte followed by length-prefixed strings. For example,
            // {2,3,'a','b','c',1,'x'} yields "abc" and "x".
            size_t at = 1;
            for (int n = 0; n < body[0] && at < body.size(); ++n) {
                const size_t length = body[at];
                // A length that runs past the body is clipped to the body's end, so a string can
                // come back truncated.
                const size_t end = std::min(body.size(), at + 1 + length);
                strings.emplace_back(body.begin() + long(at + 1), body.begin() + long(end));
                at = end;
            }
        } else if (type == kSiiCategoryGeneral && body.size() > 3) {
            nameIndex = body[3];
        }
        // The next category starts after this one's two header words plus its data words.
        word += 2 + words;
    }
    // The name index counts from 1. A value of 0, or one beyond the strings read, gives an empty
    // name.
    if (nameIndex < 1 || size_t(nameIndex) > strings.size())
        return std::string();
    return strings[size_t(nameIndex - 1)];
}

}  // namespace

std::string alStateNameOnly(uint16_t alStatus)
{
    // Only the low four bits are named. For example, 0x14 gives "SAFE-OP", which alStateName
    // extends to "SAFE-OP + ERROR", and 0x05 gives "state 5".
    switch (alStatus & 0x0F) {
    case 1:
        return "INIT";
    case 2:
        return "PRE-OP";
    case 3:
        return "BOOT";
    case 4:
        return "SAFE-OP";
    case 8:
        return "OP";
    default:
        return "state " + std::to_string(alStatus & 0x0F);
    }
}

std::string alStateName(uint16_t alStatus)
{
    return alStateNameOnly(alStatus) + ((alStatus & 0x10) ? " + ERROR" : "");
}

int countSlaves(Master &master)
{
    uint8_t type = 0;
    // Every slave that answers the broadcast read raises the working counter once, so the counter
    // is the slave count; EC_NOFRAME means nothing came back.
    return master.BRD(0, kRegType, 1, &type, EC_TIMEOUTSAFE);
}

namespace {

constexpr uint8_t kEepAssignedToPdi = 0x01;  // EEPROM configuration: the application has the SII

// The SII of the slave at `position` is the master's for as long as this
// lives: when the slave's application has it, it is asked for (without
// forcing, so an access of the application in progress ends first) and
// handed back as it was found.
class SiiForTheLook {
public:
    // Auto-increment addressing needs the negated position: position 1 gives ADP 0, and position 3
    // gives 0xFFFE.
    SiiForTheLook(Master &master, uint16_t position) : m_master(master), m_adp(uint16_t(1 - position))
    {
        uint8_t config = 0;
        // The SII is taken only when the read answers and the PDI bit is set. Otherwise nothing is
        // written and the destructor does nothing.
        if (m_master.APRD(m_adp, kRegEepConfig, 1, &config, EC_TIMEOUTRET3) > 0 && (config & kEepAssignedToPdi)) {
            m_found = config;
            // The write clears the PDI bit, and bit 0x02 along with it.
            const uint8_t toMaster = uint8_t(config & ~kEepAssignedToPdi & ~0x02);
            m_taken = m_master.APWR(m_adp, kRegEepConfig, 1, &toMaster, EC_TIMEOUTRET3) > 0;
        }
    }
    ~SiiForTheLook()
    {
        if (!m_taken)
            return;
        // Restores the configuration as it was found, except that bit 0x02 is left cleared.
        const uint8_t back = uint8_t(m_found & ~0x02);
        int wkc = 0;
        // Up to four tries, stopping at the first write a slave acknowledges; a destructor has no
        // way to report a failure.
        for (int tries = 0; tries < 4 && wkc <= 0; ++tries)
            wkc = m_master.APWR(m_adp, kRegEepConfig, 1, &back, EC_TIMEOUTRET3);
    }
    SiiForTheLook(const SiiForTheLook &) = delete;
    SiiForTheLook &operator=(const SiiForTheLook &) = delete;

private:
    Master &m_master;
    const uint16_t m_adp;
    uint8_t m_found = 0;
    bool m_taken = false;
};

// The AL state and the SII's identity of the slave at `position`, which
// answers: reads, and the SII interface's own registers.
SlaveFacts lookAt(Master &master, uint16_t position)
{
    SlaveFacts out;
    out.position = position;
    const uint16_t adp = uint16_t(1 - position);
    // If either read gets no answer, that field keeps its SlaveFacts default.
    uint8_t word[2] = {};
    if (master.APRD(adp, kRegAlStatus, 2, word, EC_TIMEOUTRET3) > 0)
        out.alStatus = le16(word);
    if (master.APRD(adp, kRegAlStatusCode, 2, word, EC_TIMEOUTRET3) > 0)
        out.alStatusCode = le16(word);
    // The SII is held from here until return, which covers all four identity reads and the name
    // walk. The results of siiRead are not checked.
    const SiiForTheLook sii(master, position);
    master.siiRead(position, kSiiVendor, out.vendorId);
    master.siiRead(position, kSiiProduct, out.productCode);
    master.siiRead(position, kSiiRevision, out.revision);
    master.siiRead(position, kSiiSerial, out.serialNumber);
    out.name = siiName(master, position);
    return out;
}

}  // namespace

bool readSiiIdentity(Master &master, uint16_t position, flashmere::DeviceIdentity &identity)
{
    const SiiForTheLook sii(master, position);
    // The reads short-circuit: the first failed read ends the chain, so the later fields are not
    // read.
    return master.siiRead(position, kSiiVendor, identity.vendorId) &&
           master.siiRead(position, kSiiProduct, identity.productCode) &&
           master.siiRead(position, kSiiRevision, identity.revision);
}

namespace {

SlaveSurvey notAnswered(Error error, std::string why)
{
    SlaveSurvey none;
    none.error = error;
    none.why = std::move(why);
    return none;
}

const char *const kNoSlaveText = "No EtherCAT slave answers on this adapter.";

std::string cannotOpen(const std::string &adapter, const std::string &why)
{
    return "Cannot open adapter " + adapter + (why.empty() ? std::string() : ": " + why);
}

}  // namespace

SlaveSurvey surveySlave(Master &master, uint16_t position)
{
    const int count = countSlaves(master);
    if (count <= 0)
        return notAnswered(Error::NoSlave, kNoSlaveText);
    // For example, with 3 slaves found, position 4 gives NoSuchSlave with "There is no slave 4 (3
    // found)." and slaveCount set to 3.
    if (position < 1 || position > count) {
        SlaveSurvey out = notAnswered(Error::NoSuchSlave, "There is no slave " + std::to_string(position) + " (" +
                                                              std::to_string(count) + " found).");
        out.slaveCount = count;
        return out;
    }
    SlaveSurvey out;
    // Assigning through the base class fills in only the SlaveFacts part of out; slaveCount and
    // the state text are set after it.
    static_cast<SlaveFacts &>(out) = lookAt(master, position);
    out.slaveCount = count;
    out.alStateText = alStateName(out.alStatus);
    return out;
}

SegmentSurvey surveySegment(Master &master)
{
    SegmentSurvey out;
    const int count = countSlaves(master);
    if (count <= 0) {
        out.error = Error::NoSlave;
        out.why = kNoSlaveText;
        return out;
    }
    // The bound below EC_MAXSLAVE caps the survey at 199 positions, however many slaves the count
    // reports.
    for (int position = 1; position <= count && position < EC_MAXSLAVE; ++position)
        out.slaves.push_back(lookAt(master, uint16_t(position)));
    return out;
}

SegmentSurvey surveySegment(const std::string &adapter)
{
    Master master;
    std::string why;
    if (master.init(adapter.c_str(), &why) <= 0) {
        SegmentSurvey none;
        none.error = Error::NoAdapter;
        none.why = cannotOpen(adapter, why);
        return none;
    }
    // The result is copied before close, so it does not depend on the Master that is about to be
    // closed.
    const SegmentSurvey seen = surveySegment(master);
    master.close();
    return seen;
}

SlaveSurvey surveySlave(const std::string &adapter, uint16_t position)
{
    Master master;
    std::string why;
    if (master.init(adapter.c_str(), &why) <= 0)
        return notAnswered(Error::NoAdapter, cannotOpen(adapter, why));
    const SlaveSurvey seen = surveySlave(master, position);
    master.close();
    return seen;
}

}  // namespace ecat
