#include "ecat/master.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ecat/wire.h"
#include "ecat/link.h"
#include "ecat/escmap.h"

namespace {

using ecat::le16;
using ecat::le32;
using namespace ecat::esc;

constexpr uint16_t kNodeOffset = 0x1000;

constexpr uint8_t kMailboxFull = 0x08;
constexpr uint16_t kEepBusy = 0x8000;
constexpr uint16_t kEepNack = 0x2000;
constexpr uint16_t kEepErrors = 0x7800;
constexpr uint16_t kEepEightBytes = 0x0040;

// Pause between polls of a status that has not changed yet.
constexpr int kPollPauseUs = 200;
// Frames still read once a datagram's window has passed.
constexpr int kLateLooks = 8;
// A packet the slave answered with BUSY goes again after a pause that starts
// short (a slave that needs a moment) and grows to tens of milliseconds (a
// slave erasing megabytes of flash, which must not be flooded with
// requests); the download gives up after this long of BUSY without progress
// (no packet acknowledged, no rise of the done count in the BUSY replies).
constexpr int kBusyFirstPauseUs = 1000;
constexpr int kBusyLongestPauseUs = 50000;
constexpr int kBusyPatienceUs = 10000000;

}  // namespace

// Frame buffers and mailbox buffers, sized for the largest frame.
struct ecat::Master::Buffers {
    uint8_t tx[ecat::kMaxFrameSize];
    uint8_t rx[ecat::kMaxFrameSize + 64];
    uint8_t mbxOut[ecat::kMaxDatagramData];
    uint8_t mbxIn[ecat::kMaxDatagramData];
};

ecat::Master::Master(flashmere::Clock &clock) : m_clock(clock), m_buffers(std::make_unique<Buffers>()) {}

ecat::Master::~Master() = default;

namespace ecat {

// Sends one datagram and waits for it to come back: the same index, command
// and length. Resends the identical frame every EC_TIMEOUTRET until
// `timeout`. Returns the working counter, or EC_NOFRAME. Read data is copied
// to `in` only when the working counter shows the slave answered.
int Master::exchange(uint8_t commandByte, uint16_t adp, uint16_t ado, uint16_t length, const void *out, void *in,
             int timeout)
{
    if (!m_link)
        return EC_NOFRAME;
    const auto command = ecat::Command(commandByte);
    uint8_t *const g_tx = m_buffers->tx;
    uint8_t *const g_rx = m_buffers->rx;
    const size_t rxSize = sizeof m_buffers->rx;
    const uint8_t index = m_index++;
    const size_t size = ecat::buildFrame(g_tx, command, index, adp, ado, out, length);
    if (size == 0)
        return EC_NOFRAME;
    const int64_t deadline = m_clock.nowUs() + timeout;
    do {
        if (!m_link->send(g_tx, size))
            return EC_NOFRAME;
        ++m_framesSent;
        const int64_t retry = std::min(deadline, m_clock.nowUs() + EC_TIMEOUTRET);
        // A few looks even when the window has already passed: a thread held
        // up by the scheduler after sending must still take a reply that
        // came back in time (queued behind a few others, perhaps), yet a
        // stream of foreign frames must not keep it here.
        int lateLooks = 0;
        for (;;) {
            const int64_t left = usLeft(retry);
            if (left <= 0 && ++lateLooks > kLateLooks)
                break;
            const int got = m_link->receive(g_rx, rxSize, int(std::max<int64_t>(left, 0)));
            if (got < 0)
                return EC_NOFRAME;
            if (got == 0)
                break;
            ecat::Datagram reply;
            // A late reply to an earlier datagram carries another index.
            if (!ecat::parseFrame(g_rx, size_t(got), reply) || reply.index != index || reply.command != command ||
                reply.length != length)
                continue;
            if (in && reply.wkc > 0)
                std::memcpy(in, reply.data, length);
            return reply.wkc;
        }
    } while (usLeft(deadline) > 0);
    return EC_NOFRAME;
}

bool Master::validSlave(uint16_t slave) const
{
    return slave >= 1 && slave <= m_slaveCount;
}

// --- SII -------------------------------------------------------------------

// Waits until the SII interface is idle; its status word goes to `status`.
bool Master::eepromIdle(uint16_t configadr, int timeout, uint16_t &status, bool positional)
{
    const int64_t deadline = m_clock.nowUs() + timeout;
    for (;;) {
        uint8_t word[2] = {};
        const int wkc = positional ? APRD(configadr, kRegEepControl, 2, word, EC_TIMEOUTRET)
                                  : FPRD(configadr, kRegEepControl, 2, word, EC_TIMEOUTRET);
        status = le16(word);
        if (wkc > 0 && !(status & kEepBusy))
            return true;
        if (usLeft(deadline) <= 0)
            return false;
        m_clock.sleepUs(kPollPauseUs);
    }
}

// One SII read at word address `address`: 4 bytes, or 8 when `eightBytes`
// and the slave offers them (only the first 4 are returned).
bool Master::eepromRead(uint16_t configadr, uint16_t address, int timeout, uint32_t &value, bool positional)
{
    auto write = [&](uint16_t ado, uint16_t length, const void *data) {
        return positional ? APWR(configadr, ado, length, data, EC_TIMEOUTRET)
                          : FPWR(configadr, ado, length, data, EC_TIMEOUTRET);
    };
    uint16_t status = 0;
    if (!eepromIdle(configadr, timeout, status, positional))
        return false;
    if (status & kEepErrors) {
        const uint8_t clear[2] = {0, 0};
        write(kRegEepControl, 2, clear);
    }
    for (int nacks = 0; nacks < 3; ++nacks) {
        uint8_t command[6] = {0x00, 0x01, 0, 0, 0, 0};  // read, then the word address
        ecat::putLe16(command + 2, address);
        int wkc = 0;
        for (int tries = 0; tries < 4 && wkc <= 0; ++tries)
            wkc = write(kRegEepControl, sizeof command, command);
        if (wkc <= 0)
            return false;
        if (!eepromIdle(configadr, timeout, status, positional))
            return false;
        if (status & kEepNack) {
            m_clock.sleepUs(1000);
            continue;
        }
        uint8_t data[8] = {};
        const uint16_t length = (status & kEepEightBytes) ? 8 : 4;
        // Reading the data register again changes nothing: a lost frame is
        // asked again, as the writes are, rather than losing the word.
        wkc = 0;
        for (int tries = 0; tries < 4 && wkc <= 0; ++tries)
            wkc = positional ? APRD(configadr, kRegEepData, length, data, EC_TIMEOUTRET)
                             : FPRD(configadr, kRegEepData, length, data, EC_TIMEOUTRET);
        if (wkc <= 0)
            return false;
        value = le32(data);
        return true;
    }
    return false;
}

bool Master::siiRead(uint16_t position, uint16_t address, uint32_t &value)
{
    return eepromRead(uint16_t(1 - position), address, EC_TIMEOUTEEP, value, true);
}

// Takes the SII back from the slave's application when it holds it.
void Master::eepromToMaster(uint16_t slave)
{
    if (!m_slaves[slave].eep_pdi)
        return;
    const uint16_t configadr = m_slaves[slave].configadr;
    for (uint8_t value : {uint8_t(2), uint8_t(0)}) {
        int wkc = 0;
        for (int tries = 0; tries < 4 && wkc <= 0; ++tries)
            wkc = FPWR(configadr, kRegEepConfig, 1, &value, EC_TIMEOUTRET);
    }
    m_slaves[slave].eep_pdi = false;
}

// The SyncManager category of the SII, when present, sets SM0 and SM1.
void Master::readSyncManagerCategory(uint16_t slave)
{
    const uint16_t configadr = m_slaves[slave].configadr;
    uint32_t word = kSiiFirstCategory;
    for (int categories = 0; categories < 64 && word < 0x8000; ++categories) {
        uint32_t head = 0;
        if (!eepromRead(configadr, uint16_t(word), EC_TIMEOUTEEP, head))
            return;
        const uint16_t type = uint16_t(head & 0xFFFF);
        const uint16_t words = uint16_t(head >> 16);
        if (type == kSiiCategoryEnd)
            return;
        if (type == kSiiCategorySyncManager && words >= 8) {
            for (int sm = 0; sm < 2; ++sm) {
                uint32_t where = 0, how = 0;
                const uint32_t at = word + 2 + 4 * uint32_t(sm);
                if (!eepromRead(configadr, uint16_t(at), EC_TIMEOUTEEP, where) ||
                    !eepromRead(configadr, uint16_t(at + 2), EC_TIMEOUTEEP, how))
                    return;
                ec_smt &record = m_slaves[slave].SM[sm];
                record.StartAddr = uint16_t(where & 0xFFFF);
                record.SMlength = uint16_t(where >> 16);
                // Control byte and enable byte; status and type are not registers.
                record.SMflags = (how & 0xFF) | (((how >> 16) & 0xFF) << 16);
            }
            return;
        }
        word += 2 + uint32_t(words);
    }
}

// --- Mailbox ---------------------------------------------------------------

namespace {

// The code of a mailbox exchange that ended with working counter `wkc` below 1.
Error notExchanged(int wkc)
{
    return wkc < 0 ? Error::NoFrame : Error::NoAnswer;
}

}  // namespace

// Writes a whole mailbox (the SM0 length) into the slave's receive mailbox.
// A working counter of 0 means SM0 is still full: wait until the slave has
// taken its contents and write again. The last write's working counter goes
// to `wkc`.
Error Master::mailboxSend(uint16_t slave, const uint8_t *mailbox, int timeout, int &wkc)
{
    wkc = 0;
    const ec_slavet &s = m_slaves[slave];
    if (s.mbx_l == 0 || s.mbx_l > ecat::kMaxDatagramData)
        return Error::NoMailbox;
    wkc = FPWR(s.configadr, s.mbx_wo, s.mbx_l, mailbox, EC_TIMEOUTRET3);
    if (wkc > 0)
        return Error::None;
    const int64_t deadline = m_clock.nowUs() + timeout;
    while (usLeft(deadline) > 0) {
        uint8_t status = 0;
        if (FPRD(s.configadr, kRegSm0Status, 1, &status, EC_TIMEOUTRET) > 0 && !(status & kMailboxFull)) {
            wkc = FPWR(s.configadr, s.mbx_wo, s.mbx_l, mailbox, EC_TIMEOUTRET3);
            if (wkc > 0)
                return Error::None;
        }
        m_clock.sleepUs(kPollPauseUs);
    }
    return wkc < 0 ? Error::NoFrame : Error::MailboxFull;
}

// Asks the slave to put its last reply into SM1 again (after a read that came
// back empty, the reply having been lost on the way) and waits for its
// acknowledge.
void Master::mailboxRepeat(const ec_slavet &s, int64_t deadline)
{
    uint8_t statusActivate[2] = {};
    if (FPRD(s.configadr, kRegSm1Status, 2, statusActivate, EC_TIMEOUTRET) <= 0)
        return;
    statusActivate[1] ^= 0x02;
    const uint8_t wanted = statusActivate[1] & 0x02;
    if (FPWR(s.configadr, kRegSm1Status, 2, statusActivate, EC_TIMEOUTRET) <= 0)
        return;
    while (usLeft(deadline) > 0) {
        uint8_t pdi = 0;
        if (FPRD(s.configadr, kRegSm1PdiControl, 1, &pdi, EC_TIMEOUTRET) > 0 && (pdi & 0x02) == wanted)
            return;
        m_clock.sleepUs(kPollPauseUs);
    }
}

// Waits for the slave's next mailbox (skipping mailbox error replies and CoE
// emergencies) and reads the whole SM1 area into `mailbox`. Returns the
// working counter of the read (in `wkc`); Error::Timeout when the slave
// answered but posted nothing in time; NoFrame or NoAnswer by the last status
// read when it never answered. `timeout` 0 looks once.
Error Master::mailboxReceive(uint16_t slave, uint8_t *mailbox, int timeout, int &wkc)
{
    wkc = 0;
    const ec_slavet &s = m_slaves[slave];
    if (s.mbx_rl == 0 || s.mbx_rl > ecat::kMaxDatagramData)
        return Error::NoMailbox;
    const int64_t deadline = m_clock.nowUs() + timeout;
    bool answered = false;
    int idlePolls = 0;
    for (;;) {
        uint8_t status = 0;
        const int statusWkc = FPRD(s.configadr, kRegSm1Status, 1, &status, EC_TIMEOUTRET);
        if (statusWkc > 0) {
            answered = true;
            if (status & kMailboxFull) {
                idlePolls = 0;
                wkc = FPRD(s.configadr, s.mbx_ro, s.mbx_rl, mailbox, EC_TIMEOUTRET);
                if (wkc > 0) {
                    ecat::MailboxHeader header;
                    ecat::readMailboxHeader(mailbox, s.mbx_rl, header);
                    // Mailbox errors and emergencies are not the answer.
                    if (header.type != ecat::MbxError && !ecat::isCoeEmergency(mailbox, s.mbx_rl))
                        return Error::None;
                } else {
                    // Full, yet the read found nothing: the reply was lost.
                    mailboxRepeat(s, deadline);
                }
                if (usLeft(deadline) <= 0)
                    break;
                continue;
            }
        } else {
            wkc = statusWkc;
        }
        if (usLeft(deadline) <= 0)
            break;
        // A prompt slave has its reply ready at the first or second look.
        if (++idlePolls > 1)
            m_clock.sleepUs(kPollPauseUs);
    }
    if (answered)
        return Error::Timeout;
    return notExchanged(wkc);
}

uint8_t Master::nextCounter(uint16_t slave)
{
    m_slaves[slave].mbx_cnt = ecat::nextMailboxCounter(m_slaves[slave].mbx_cnt);
    return m_slaves[slave].mbx_cnt;
}


int Master::FPWR(uint16_t ADP, uint16_t ADO, uint16_t length, const void *data, int timeout)
{
    return exchange(ecat::FPWR, ADP, ADO, length, data, nullptr, timeout);
}

int Master::FPRD(uint16_t ADP, uint16_t ADO, uint16_t length, void *data, int timeout)
{
    return exchange(ecat::FPRD, ADP, ADO, length, nullptr, data, timeout);
}

int Master::APWR(uint16_t ADP, uint16_t ADO, uint16_t length, const void *data, int timeout)
{
    return exchange(ecat::APWR, ADP, ADO, length, data, nullptr, timeout);
}

int Master::APRD(uint16_t ADP, uint16_t ADO, uint16_t length, void *data, int timeout)
{
    return exchange(ecat::APRD, ADP, ADO, length, nullptr, data, timeout);
}

int Master::BWR(uint16_t ADP, uint16_t ADO, uint16_t length, const void *data, int timeout)
{
    return exchange(ecat::BWR, ADP, ADO, length, data, nullptr, timeout);
}

int Master::BRD(uint16_t ADP, uint16_t ADO, uint16_t length, void *data, int timeout)
{
    return exchange(ecat::BRD, ADP, ADO, length, nullptr, data, timeout);
}

int Master::init(const char *ifname, std::string *error)
{
    close();
    std::memset(m_slaves, 0, sizeof m_slaves);
    m_slaveCount = 0;
    std::string why;
    std::unique_ptr<Link> link = openAdapterLink(ifname ? ifname : "", &why);
    if (!link) {
        if (error)
            *error = why;
        return 0;
    }
    useLink(std::move(link));
    return 1;
}

void Master::useLink(std::unique_ptr<Link> link)
{
    close();
    m_link = std::move(link);
    m_framesSent = 0;
}

void Master::close()
{
    m_link.reset();
}

int Master::configInit()
{
    std::memset(m_slaves, 0, sizeof m_slaves);
    m_slaveCount = 0;

    // Detect: station aliases off, everybody to INIT, then count.
    const uint8_t zero8 = 0;
    BWR(0, kRegDlControlAlias, 1, &zero8, EC_TIMEOUTRET3);
    uint8_t initAck[2] = {EC_STATE_INIT | EC_STATE_ACK, 0};
    BWR(0, kRegAlControl, 2, initAck, EC_TIMEOUTRET3);
    BWR(0, kRegAlControl, 2, initAck, EC_TIMEOUTRET3);
    uint8_t type[2] = {};
    const int count = BRD(0, kRegType, 2, type, EC_TIMEOUTSAFE);
    if (count <= 0)
        return count;
    if (count >= EC_MAXSLAVE)
        return EC_SLAVECOUNTEXCEEDED;
    m_slaveCount = count;

    // Defaults: no loops, DL-status events, error counters, FMMUs and
    // SyncManagers cleared, clocks reset, INIT, SII to the master.
    const uint8_t zeros[48] = {};
    uint8_t word[2];
    BWR(0, kRegDlControlLoops, 1, zeros, EC_TIMEOUTRET3);
    ecat::putLe16(word, 0x0004);
    BWR(0, kRegEventMask, 2, word, EC_TIMEOUTRET3);
    BWR(0, kRegRxErrorCounters, 8, zeros, EC_TIMEOUTRET3);
    BWR(0, kRegFmmu0, 48, zeros, EC_TIMEOUTRET3);
    BWR(0, kRegSm0, 32, zeros, EC_TIMEOUTRET3);
    BWR(0, kRegDcActivation, 1, zeros, EC_TIMEOUTRET3);
    BWR(0, kRegDcSystemTime, 4, zeros, EC_TIMEOUTRET3);
    ecat::putLe16(word, 0x1000);
    BWR(0, kRegDcSpeedCounterStart, 2, word, EC_TIMEOUTRET3);
    ecat::putLe16(word, 0x0C00);
    BWR(0, kRegDcTimeFilterDepth, 2, word, EC_TIMEOUTRET3);
    BWR(0, kRegDlControlAlias, 1, zeros, EC_TIMEOUTRET3);
    BWR(0, kRegAlControl, 2, initAck, EC_TIMEOUTRET3);
    const uint8_t eepToMaster[2] = {2, 0};
    BWR(0, kRegEepConfig, 1, &eepToMaster[0], EC_TIMEOUTRET3);
    BWR(0, kRegEepConfig, 1, &eepToMaster[1], EC_TIMEOUTRET3);

    for (int n = 1; n <= m_slaveCount; ++n) {
        ec_slavet &s = m_slaves[n];
        const uint16_t adp = uint16_t(1 - n);
        APRD(adp, kRegPdiControl, 2, word, EC_TIMEOUTRET3);
        s.Itype = le16(word);
        ecat::putLe16(word, uint16_t(kNodeOffset + n));
        APWR(adp, kRegStationAddress, 2, word, EC_TIMEOUTRET3);
        // The first slave drops non-EtherCAT frames.
        ecat::putLe16(word, n == 1 ? 1 : 0);
        APWR(adp, kRegDlControl, 2, word, EC_TIMEOUTRET3);
        // The address read back is the one the slave really took.
        std::memset(word, 0, sizeof word);
        APRD(adp, kRegStationAddress, 2, word, EC_TIMEOUTRET3);
        s.configadr = le16(word);
        std::memset(word, 0, sizeof word);
        FPRD(s.configadr, kRegAlias, 2, word, EC_TIMEOUTRET3);
        s.aliasadr = le16(word);
        std::memset(word, 0, sizeof word);
        FPRD(s.configadr, kRegEepControl, 2, word, EC_TIMEOUTRET3);
        s.eep_8byte = (le16(word) & kEepEightBytes) != 0;

        uint32_t value = 0;
        if (eepromRead(s.configadr, kSiiVendor, EC_TIMEOUTEEP, value))
            s.eep_man = value;
        if (eepromRead(s.configadr, kSiiProduct, EC_TIMEOUTEEP, value))
            s.eep_id = value;
        if (eepromRead(s.configadr, kSiiRevision, EC_TIMEOUTEEP, value))
            s.eep_rev = value;
        if (eepromRead(s.configadr, kSiiStandardMailbox, EC_TIMEOUTEEP, value)) {
            s.mbx_wo = uint16_t(value & 0xFFFF);
            s.mbx_l = uint16_t(value >> 16);
        }
        if (s.mbx_l > 0) {
            if (eepromRead(s.configadr, kSiiStandardSendMailbox, EC_TIMEOUTEEP, value)) {
                s.mbx_ro = uint16_t(value & 0xFFFF);
                s.mbx_rl = uint16_t(value >> 16);
            }
            if (s.mbx_rl == 0)
                s.mbx_rl = s.mbx_l;
            if (eepromRead(s.configadr, kSiiProtocols, EC_TIMEOUTEEP, value))
                s.mbx_proto = uint16_t(value & 0xFFFF);
        }

        statecheck(uint16_t(n), EC_STATE_INIT, EC_TIMEOUTSTATE);
        if (s.mbx_l > 0) {
            s.SM[0] = {s.mbx_wo, s.mbx_l, EC_DEFAULTMBXSM0};
            s.SM[1] = {s.mbx_ro, s.mbx_rl, EC_DEFAULTMBXSM1};
        }
        readSyncManagerCategory(uint16_t(n));
        if (s.mbx_l > 0) {
            if (s.SM[0].StartAddr == 0 || s.SM[1].StartAddr == 0) {
                s.SM[0] = {0x1000, 0x0080, EC_DEFAULTMBXSM0};
                s.SM[1] = {0x1080, 0x0080, EC_DEFAULTMBXSM1};
                s.mbx_wo = 0x1000;
                s.mbx_l = 0x0080;
                s.mbx_ro = 0x1080;
                s.mbx_rl = 0x0080;
            }
            FPWR(s.configadr, kRegSm0, 2 * sizeof(ec_smt), &s.SM[0], EC_TIMEOUTRET3);
        }
        // The SII back to the slave's application, then PRE-OP (not awaited).
        const uint8_t toPdi = 1;
        FPWR(s.configadr, kRegEepConfig, 1, &toPdi, EC_TIMEOUTRET3);
        s.eep_pdi = true;
        const uint8_t preOpAck[2] = {EC_STATE_PRE_OP | EC_STATE_ACK, 0};
        FPWR(s.configadr, kRegAlControl, 2, preOpAck, EC_TIMEOUTRET3);
    }
    return m_slaveCount;
}

uint16_t Master::statecheck(uint16_t slave, uint16_t reqstate, int timeout)
{
    if (slave > m_slaveCount)
        return 0;
    const int64_t deadline = m_clock.nowUs() + timeout;
    uint16_t status = 0;
    uint16_t state = 0;
    for (;;) {
        uint8_t block[6] = {};
        int wkc;
        if (slave < 1)
            wkc = BRD(0, kRegAlStatus, 2, block, EC_TIMEOUTRET);
        else
            wkc = FPRD(m_slaves[slave].configadr, kRegAlStatus, 6, block, EC_TIMEOUTRET);
        status = wkc > 0 ? le16(block) : 0;
        if (wkc > 0 && slave >= 1)
            m_slaves[slave].ALstatuscode = le16(block + 4);
        state = status & 0x0F;
        if (state == reqstate || usLeft(deadline) <= 0)
            break;
        m_clock.sleepUs(1000);
    }
    m_slaves[slave].state = status;
    return state;
}

int Master::writestate(uint16_t slave)
{
    if (slave > m_slaveCount)
        return 0;
    uint8_t word[2];
    ecat::putLe16(word, m_slaves[slave].state);
    if (slave == 0)
        return BWR(0, kRegAlControl, 2, word, EC_TIMEOUTRET3);
    return FPWR(m_slaves[slave].configadr, kRegAlControl, 2, word, EC_TIMEOUTRET3);
}

uint32_t Master::readeeprom(uint16_t slave, uint16_t eeproma, int timeout)
{
    if (!validSlave(slave))
        return 0;
    eepromToMaster(slave);
    uint32_t value = 0;
    return eepromRead(m_slaves[slave].configadr, eeproma, timeout, value) ? value : 0;
}

Error Master::SDOwrite(uint16_t slave, uint16_t index, uint8_t subindex, bool CA, int psize, const void *p,
                       int Timeout)
{
    if (!validSlave(slave))
        return Error::NoSuchSlave;
    if (!p)
        return Error::BadRequest;
    const ec_slavet &s = m_slaves[slave];
    if (s.mbx_l == 0 || s.mbx_rl == 0)
        return Error::NoMailbox;
    // A stale reply left in SM1 must not be taken for this one's answer.
    int wkc = 0;
    mailboxReceive(slave, m_buffers->mbxIn, 0, wkc);
    if (!ecat::buildSdoDownloadExpedited(m_buffers->mbxOut, s.mbx_l, nextCounter(slave), index, subindex, CA, p, psize))
        return Error::BadRequest;
    if (const Error error = mailboxSend(slave, m_buffers->mbxOut, EC_TIMEOUTTXM, wkc); error != Error::None)
        return error;
    if (const Error error = mailboxReceive(slave, m_buffers->mbxIn, Timeout, wkc); error != Error::None)
        return error;
    return ecat::classifySdoDownloadReply(m_buffers->mbxIn, s.mbx_rl, index, subindex) == ecat::SdoReply::Confirmed
               ? Error::None
               : Error::SdoRefused;
}

Error Master::FOEwrite(uint16_t slave, const char *filename, uint32_t password, int psize, const void *p, int timeout,
                       int *wkcOut)
{
    int wkc = 0;
    const Error error = foeWrite(slave, filename, password, psize, p, timeout, wkc);
    if (wkcOut)
        *wkcOut = error == Error::None ? wkc : 0;
    return error;
}

Error Master::foeWrite(uint16_t slave, const char *filename, uint32_t password, int psize, const void *p, int timeout,
                       int &wkc)
{
    wkc = 0;
    if (!validSlave(slave))
        return Error::NoSuchSlave;
    if (psize < 0 || (psize > 0 && !p))
        return Error::BadRequest;
    const ec_slavet &s = m_slaves[slave];
    const size_t maxData = ecat::foeMaxData(s.mbx_l);
    if (maxData == 0 || s.mbx_rl == 0)
        return Error::NoMailbox;
    const uint8_t *data = static_cast<const uint8_t *>(p);
    const size_t total = size_t(psize);
    m_foeError = 0;
    // A write request makes the slave erase its firmware: none once a stop
    // has been asked for.
    if (foeStopRequested())
        return Error::None;

    mailboxReceive(slave, m_buffers->mbxIn, 0, wkc);
    wkc = 0;

    // What was sent last: packet 0 is the write request.
    uint32_t packet = 0;
    size_t offset = 0;        // file bytes sent before the last packet
    size_t segment = 0;       // bytes in the last packet
    auto sendPacket = [&]() -> Error {
        if (packet == 0) {
            const size_t nameLength = filename ? std::strlen(filename) : 0;
            ecat::buildFoeWriteRequest(m_buffers->mbxOut, s.mbx_l, nextCounter(slave), password, filename, nameLength);
        } else {
            ecat::buildFoeData(m_buffers->mbxOut, s.mbx_l, nextCounter(slave), packet, data + offset, segment);
        }
        return mailboxSend(slave, m_buffers->mbxOut, EC_TIMEOUTTXM, wkc);
    };

    if (const Error error = sendPacket(); error != Error::None)
        return error;
    // BUSY answers since the last acknowledge or the last rise of the done
    // count they carry: since when, the highest count, and the next pause.
    bool busy = false;
    int64_t busySince = 0;
    uint16_t busyDone = 0;
    int busyPauseUs = kBusyFirstPauseUs;
    for (;;) {
        if (const Error error = mailboxReceive(slave, m_buffers->mbxIn, timeout, wkc); error != Error::None)
            return error;
        ecat::FoeReply reply;
        if (!ecat::parseFoeReply(m_buffers->mbxIn, s.mbx_rl, reply))
            return Error::FoeUnexpected;
        switch (reply.opcode) {
        case ecat::FoeAck: {
            if (reply.value != packet)
                return Error::FoePacketNumber;
            busy = false;
            busyPauseUs = kBusyFirstPauseUs;
            const bool lastWasFull = packet == 0 || segment == maxData;
            offset += segment;
            if (m_foeProgress)
                m_foeProgress(offset);
            if (offset >= total && !lastWasFull)
                return Error::None;  // the short last segment is acknowledged
            ++packet;
            segment = std::min(maxData, total - offset);
            if (const Error error = sendPacket(); error != Error::None)
                return error;
            if (foeStopRequested())
                return Error::None;
            break;
        }
        case ecat::FoeBusy: {
            // Not ready yet (erasing, most often): the same packet again
            // after a pause, for as long as the slave keeps saying so, up to
            // the patience. Never a success by itself.
            // A slave that reports a rising done count (an erase of many
            // sectors, say) is making progress however long it takes.
            const int64_t now = m_clock.nowUs();
            const uint16_t done = uint16_t(reply.value & 0xFFFF);
            if (!busy || done > busyDone) {
                busy = true;
                busySince = now;
                busyDone = done;
            } else if (now - busySince >= kBusyPatienceUs) {
                return Error::Timeout;
            }
            m_clock.sleepUs(busyPauseUs);
            busyPauseUs = std::min(2 * busyPauseUs, kBusyLongestPauseUs);
            // The write request is not sent again once a stop was asked for.
            const bool stop = foeStopRequested();
            if (packet == 0 && stop) {
                wkc = 0;
                return Error::None;
            }
            if (const Error error = sendPacket(); error != Error::None)
                return error;
            if (stop)
                return Error::None;
            break;
        }
        case ecat::FoeErr:
            m_foeError = reply.value;
            return reply.value == ecat::kFoeNotFound ? Error::FoeFileNotFound : Error::FoeError;
        default:
            return Error::FoeUnexpected;
        }
    }
}

}  // namespace ecat
