/*
 * Simulates a segment of one or more EtherCAT slaves on a Linux network interface. A background
 * thread reads raw frames from a packet socket, passes each one through every SimSlave in order,
 * and sends the processed frame back. Each SimSlave models the controller's memory, the AL state
 * machine, the SII EEPROM, two mailbox SyncManagers and an application that accepts a CoE boot
 * request and an FoE file download. Faults from the options change, delay, hold or drop frames and
 * mailbox replies. Delayed actions go into Shared::events, and a pipe wakes the thread to run
 * them. The public accessors read the slaves under one mutex and use a condition variable to wait
 * for changes.
 */
#include "ecatsim.h"
#include "simsupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <stdexcept>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ecat_sim {

namespace {

using Clock = std::chrono::steady_clock;

// All multi-byte fields are little-endian, with byte 0 the least significant. For example, bytes
// {0x34, 0x12} read as 0x1234.
uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// One byte down the wake-up pipe: 1 has the thread look at its timed events
// again, 0 stops it. The pipe does not block; when it is full a wake-up is
// already waiting, so that failure needs no handling, but an interrupted
// write is made again.
void sendWake(int fd, char c)
{
    while (::write(fd, &c, 1) < 0 && errno == EINTR) {
    }
}

// Datagram command codes.
enum Cmd : uint8_t {
    // The values run from 0 in the order listed, so each name's position is its command code. For
    // example, FPRD is 4, BRD 7, ARMW 13 and FRMW 14.
    NOP = 0, APRD, APWR, APRW, FPRD, FPWR, FPRW, BRD, BWR, BRW, LRD, LWR, LRW, ARMW, FRMW
};

// Registers.
constexpr uint16_t RegStation = 0x0010;
constexpr uint16_t RegAlias = 0x0012;
constexpr uint16_t RegDlStatus = 0x0110;
constexpr uint16_t RegAlControl = 0x0120;
constexpr uint16_t RegAlStatus = 0x0130;
constexpr uint16_t RegAlCode = 0x0134;
constexpr uint16_t RegPdiControl = 0x0140;
constexpr uint16_t RegEepConfig = 0x0500;
constexpr uint16_t RegEepPdiState = 0x0501;
constexpr uint16_t RegEepControl = 0x0502;
constexpr uint16_t RegEepAddress = 0x0504;
constexpr uint16_t RegEepData = 0x0508;
constexpr uint16_t RegSm = 0x0800;

// A single 64 KiB address space per slave. Datagram bytes whose address reaches this size are
// neither read nor written.
constexpr size_t kMemSize = 0x10000;

// A bytewise CRC, most significant bit first, starting at 0xFF. buildEepromImage uses it over the
// first seven EEPROM words, laid out as 14 bytes.
uint8_t crc8(const uint8_t *data, size_t n)
{
    uint8_t crc = 0xFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b)
            crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// A write to any of these addresses still counts toward the working counter, but memory keeps its
// value. The SyncManager area covers 16 blocks of 8 bytes each. For example, 0x080D is 13 bytes
// in, and 13 % 8 = 5, so it is a status byte and read-only.
bool readOnlyRegister(uint32_t a)
{
    if (a < 0x0010)
        return true;  // type, revision, build, features, port descriptor
    if (a >= RegDlStatus && a < RegDlStatus + 2)
        return true;
    if (a >= RegAlStatus && a < RegAlStatus + 6)
        return true;
    if (a >= RegPdiControl && a < RegPdiControl + 2)
        return true;
    if (a == RegEepPdiState)
        return true;
    if (a >= RegSm && a < RegSm + 8 * 16) {
        int off = int((a - RegSm) % 8);
        return off == 5 || off == 7;  // status, PDI control
    }
    return false;
}

// The one table for both directions: faultKindName looks up by kind and parseFaultKind by name. A
// kind missing here can be neither printed nor parsed.
struct FaultKindName {
    FaultKind kind;
    const char *name;
};
const FaultKindName kFaultNames[] = {
    {FaultKind::NoSlave, "no-slave"},
    {FaultKind::NeverBoot, "never-boot"},
    {FaultKind::DropFrame, "drop-frame"},
    {FaultKind::LoseReply, "lose-reply"},
    {FaultKind::LateFrame, "late-frame"},
    {FaultKind::MailboxDelay, "mailbox-delay"},
    {FaultKind::FoeBusyWrq, "foe-busy-wrq"},
    {FaultKind::FoeBusyData, "foe-busy-data"},
    {FaultKind::FoeError, "foe-error"},
    {FaultKind::FoeNotFound, "foe-not-found"},
    {FaultKind::FoeWrongAck, "foe-wrong-ack"},
    {FaultKind::WrongPassword, "wrong-password"},
    {FaultKind::FoeUnexpected, "foe-unexpected"},
    {FaultKind::FoeCoeReply, "foe-coe-reply"},
    {FaultKind::FoeBusyDataFor, "foe-busy-data-ms"},
    {FaultKind::HoldMailbox, "hold-mailbox"},
    {FaultKind::HoldStateRead, "hold-state-read"},
    {FaultKind::AlError, "al-error"},
    {FaultKind::MailboxFull, "mailbox-full"},
};

// strtol with base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal. The whole text must be
// used up, and overflow sets errno and is rejected. A negative value passes here; parseFault
// rejects it.
bool parseNumber(const std::string &text, long *value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 0);
    if (errno || *end)
        return false;
    *value = v;
    return true;
}

}  // namespace

// A linear scan of kFaultNames. Any kind not in the table comes out as "?".
const char *faultKindName(FaultKind kind)
{
    for (const auto &f : kFaultNames)
        if (f.kind == kind)
            return f.name;
    return "?";
}

bool parseFaultKind(const std::string &name, FaultKind *kind)
{
    for (const auto &f : kFaultNames)
        if (name == f.name) {
            *kind = f.kind;
            return true;
        }
    return false;
}

// Parses kind[:n[:count[:param]]]. Missing numbers default to n = 1, count = 1 and param = 0. For
// example, "foe-busy-data:3:2" gives n = 3, count = 2, param = 0. The kind is checked before the
// field count, so an unknown kind is reported first. `*fault` is written only on success.
bool parseFault(const std::string &text, Fault *fault, std::string *error)
{
    const std::vector<std::string> parts = sim_support::splitFields(text, ':');
    Fault f{};
    if (!parseFaultKind(parts[0], &f.kind)) {
        if (error)
            *error = "unknown fault kind '" + parts[0] + "'";
        return false;
    }
    if (parts.size() > 4) {
        if (error)
            *error = "too many fields in '" + text + "'";
        return false;
    }
    // Field i of the text goes to values[i - 1], so the defaults above hold only for the fields
    // left out.
    long values[3] = {1, 1, 0};
    for (size_t i = 1; i < parts.size(); ++i) {
        if (!parseNumber(parts[i], &values[i - 1]) || values[i - 1] < 0) {
            if (error)
                *error = "bad number '" + parts[i] + "' in '" + text + "'";
            return false;
        }
    }
    f.n = int(values[0]);
    f.count = int(values[1]);
    f.param = int(values[2]);
    *fault = f;
    return true;
}

// Builds a 128-word image. Word 7 holds the CRC of words 0 to 6. The identity values sit at 0x08
// to 0x0F as low-word-first pairs, the mailbox offsets and sizes at 0x14 to 0x1B, and the protocol
// mask at 0x1C. The categories begin at word 0x40 and end with 0xFFFF. Every word after them is
// 0xFFFF, and the image grows past 128 words when the categories need more room.
std::vector<uint16_t> buildEepromImage(const EepromConfig &c)
{
    std::vector<uint16_t> w(128, 0);
    w[0] = 0x0C80;  // PDI control: informative
    w[4] = c.alias;
    // The CRC covers the words as little-endian bytes. The alias in word 4 must be set before this
    // loop, or the checksum would not cover it.
    uint8_t area[14];
    for (int i = 0; i < 7; ++i)
        put16(area + 2 * i, w[i]);
    w[7] = crc8(area, sizeof area);
    // Stores a 32-bit value as two words, low word first.
    auto put32w = [&](size_t at, uint32_t v) {
        w[at] = uint16_t(v);
        w[at + 1] = uint16_t(v >> 16);
    };
    put32w(0x08, c.vendorId);
    put32w(0x0A, c.productCode);
    put32w(0x0C, c.revision);
    put32w(0x0E, c.serial);
    w[0x14] = c.bootRxOffset;
    w[0x15] = c.bootRxSize;
    w[0x16] = c.bootTxOffset;
    w[0x17] = c.bootTxSize;
    w[0x18] = c.stdRxOffset;
    w[0x19] = c.stdRxSize;
    w[0x1A] = c.stdTxOffset;
    w[0x1B] = c.stdTxSize;
    w[0x1C] = c.mailboxProtocols;
    w[0x3E] = 1;  // (1 + 1) kbit
    w[0x3F] = 1;

    std::vector<uint8_t> cat;
    // Appends a type word and a length counted in words, then the data padded to an even size. For
    // example, the name "ab" gives strings {1, 2, 'a', 'b'}: 4 bytes, so a length of 2 words.
    auto category = [&](uint16_t type, std::vector<uint8_t> data) {
        if (data.size() % 2)
            data.push_back(0);
        cat.push_back(uint8_t(type));
        cat.push_back(uint8_t(type >> 8));
        uint16_t words = uint16_t(data.size() / 2);
        cat.push_back(uint8_t(words));
        cat.push_back(uint8_t(words >> 8));
        cat.insert(cat.end(), data.begin(), data.end());
    };
    // The name's length is stored in one byte, so longer names are cut to 255 characters.
    std::string name = c.name.substr(0, 255);
    // A string table holding one entry: a count of 1, then the name with a length byte in front.
    std::vector<uint8_t> strings{1, uint8_t(name.size())};
    strings.insert(strings.end(), name.begin(), name.end());
    category(10, strings);
    std::vector<uint8_t> general(32, 0);
    general[3] = 1;                                        // name: string 1
    general[5] = (c.mailboxProtocols & 0x04) ? 0x01 : 0;   // CoE: SDO
    general[6] = (c.mailboxProtocols & 0x08) ? 0x01 : 0;   // FoE
    category(30, general);
    category(40, {0x01, 0x02, 0x03, 0x00});
    // Two 8-byte SyncManager entries, one for the standard mailbox out (master to slave) and one
    // for the mailbox in, using the standard offsets and sizes.
    std::vector<uint8_t> sm(16, 0);
    put16(&sm[0], c.stdRxOffset);
    put16(&sm[2], c.stdRxSize);
    sm[4] = 0x26;
    sm[6] = 0x01;
    sm[7] = 1;  // mailbox out
    put16(&sm[8], c.stdTxOffset);
    put16(&sm[10], c.stdTxSize);
    sm[12] = 0x22;
    sm[14] = 0x01;
    sm[15] = 2;  // mailbox in
    category(41, sm);
    cat.push_back(0xFF);
    cat.push_back(0xFF);
    if (cat.size() % 2)
        cat.push_back(0xFF);
    // The categories start at word 0x40. When they run past the 128 words, the image is extended
    // and the new words are filled with 0xFFFF.
    size_t at = 0x40;
    if (at + cat.size() / 2 > w.size())
        w.resize(at + cat.size() / 2, 0xFFFF);
    for (size_t i = 0; i < cat.size(); i += 2)
        w[at + i / 2] = uint16_t(cat[i] | (cat[i + 1] << 8));
    // Replaces the zero-filled remainder of the initial vector with 0xFFFF after the last
    // category.
    for (size_t i = at + cat.size() / 2; i < w.size(); ++i)
        w[i] = 0xFFFF;
    return w;
}

// ---------------------------------------------------------------------------

namespace {

// A delayed action that runDueEvents carries out once `due` has passed. `bytes` holds the frame to
// send or the mailbox reply to post, and the other fields say where it belongs.
struct Event {
    enum Kind { SendFrame, PostMailbox, Restart } kind;
    Clock::time_point due;
    std::vector<uint8_t> bytes;
    size_t record = 0;  // SendFrame: index into frames
    size_t slave = 0;   // PostMailbox, Restart: index into the slaves
};

// What the slaves of a segment share (under the segment's mutex).
struct Shared {
    // Notified on every state, error, hold, file and event change. waitForState, waitForFrames and
    // waitForHold wait on it together with the segment's mutex.
    std::condition_variable changed;
    std::vector<Event> events;  // thread only
    // Holds (HoldMailbox, HoldStateRead): release() spends them all.
    bool holdSpent = false;
};

// One slave of the segment: its ESC and its application.
struct SimSlave {
    // `shared` is a reference into the owning Impl, which also owns the slaves, so it lives as
    // long as they do. initialise runs last, once the options are stored.
    SimSlave(SlaveOptions o, Shared &shared, size_t index) : options(std::move(o)), shared(shared), index(index)
    {
        initialise();
    }

    // One SyncManager's mailbox state.
    struct Mailbox {
        // Mirrors bit 0x08 of the SyncManager's status byte. setFull changes both together, so
        // nothing else should write either one alone.
        bool full = false;
    };

    SlaveOptions options;
    Shared &shared;
    size_t index;  // position - 1
    // Built from options.eeprom by initialise. SII commands read it by word address, and writes
    // outside its size are ignored.
    std::vector<uint16_t> eeprom;

    // ESC
    std::vector<uint8_t> mem = std::vector<uint8_t>(kMemSize, 0);
    // Only SyncManager 0 (master to slave) and SyncManager 1 (slave to master) are modelled as
    // mailboxes.
    Mailbox sm[2];

    // Application
    Firmware fw = Firmware::User;
    // Cleared when an FoE write request is accepted and set again only when a file completes. The
    // boot loader refuses to leave while it is false.
    bool validImage = true;
    std::deque<std::vector<uint8_t>> outbox;  // replies waiting for SM1
    std::vector<uint8_t> lastReply;           // for the repeat request
    // True while SyncManager 1 holds the reply that answers the boot request. When the master
    // reads it, sm1Read restarts into the boot loader.
    bool lastReplyIsBootAck = false;
    // The counter of the last accepted mailbox, used to detect repeats. It goes back to 0 on INIT,
    // so the next counter after INIT is always accepted.
    uint8_t lastRxCounter = 0;
    // The counter for outgoing mailboxes. mailboxHeader steps it through 1 to 7, and a restart
    // sets it back to 0.
    uint8_t txCounter = 0;
    bool bootRequested = false;
    uint32_t bootObject = 0;
    // Set while a delayed boot restart is scheduled. Any restart clears it, so a Restart event
    // that is still waiting afterwards does nothing.
    bool restartPending = false;
    // FoE write
    bool foeWriting = false;
    // The DATA packet number expected next, starting at 1 after each accepted write request.
    uint32_t foeExpected = 0;
    std::vector<uint8_t> file;
    std::string fileName;
    bool fileComplete = false;
    int wrqCount = 0;
    int completeCount = 0;
    int mailboxCount = 0;
    // Runs parallel to options.faults: entry i counts how often fault i has fired through
    // useFault.
    std::vector<int> faultUses;  // per fault: how often it has fired
    // HoldMailbox: the reply held back until release().
    bool holdingReply = false;
    std::vector<uint8_t> heldReply;
    // MailboxFull: SM0 status reads left before SM0 is freed (-1: never).
    int sm0FullReadsLeft = 0;
    // Counts every datagram that reads SyncManager 0's status byte. sm0StatusReads reports it.
    int sm0StatusReadCount = 0;
    // The number of complete mailboxes taken from SyncManager 0. The MailboxFull fault is matched
    // against the next one.
    int sm0Taken = 0;
    // FoeBusyDataFor: when its packet was first answered BUSY.
    bool busyStarted = false;
    Clock::time_point busySince;
    // Records for the test API. clearRecords empties them, but no counters.
    std::vector<StateChange> changes;
    std::vector<MailboxRecord> mailboxes;

    // --- helpers -----------------------------------------------------------
    uint8_t &alStatusByte() { return mem[RegAlStatus]; }
    // The low four bits of the AL status are the state; the bits above hold the error flag.
    uint8_t state() const { return mem[RegAlStatus] & 0x0F; }

    // Matches any fault of the kind, whatever its n and count.
    bool hasFault(FaultKind kind) const
    {
        for (const auto &f : options.faults)
            if (f.kind == kind)
                return true;
        return false;
    }
    // The fault of `kind` whose range [n, n + count) holds `value`.
    const Fault *faultAt(FaultKind kind, long value) const
    {
        // A count of 0 is treated as 1. For example, n = 3 with count = 2 covers the values 3 and
        // 4.
        for (const auto &f : options.faults)
            if (f.kind == kind && value >= f.n && value < long(f.n) + std::max(f.count, 1))
                return &f;
        return nullptr;
    }
    // A fault that fires `count` times at `n` (BUSY replies): true while it
    // has uses left.
    bool useFault(FaultKind kind, long value, const Fault **which = nullptr)
    {
        // Unlike faultAt, only a value equal to n matches, and each fault fires at most count
        // times. For example, foe-busy-data:5:3 answers packet 5 with BUSY three times, and the
        // fourth try goes through.
        for (size_t i = 0; i < options.faults.size(); ++i) {
            const Fault &f = options.faults[i];
            if (f.kind == kind && value == f.n && faultUses[i] < std::max(f.count, 1)) {
                ++faultUses[i];
                if (which)
                    *which = &f;
                return true;
            }
        }
        return false;
    }

    // Each SyncManager has an 8-byte block from 0x0800: start at +0, length at +2, control at +4,
    // status at +5, bit 0 of +6 to enable it, and PDI control at +7.
    uint16_t smStart(int n) const { return get16(&mem[RegSm + 8 * n]); }
    uint16_t smLength(int n) const { return get16(&mem[RegSm + 8 * n + 2]); }
    uint8_t smControl(int n) const { return mem[RegSm + 8 * n + 4]; }
    bool smMailbox(int n) const
    {
        // A SyncManager is a mailbox only when it is enabled, has a nonzero length and its mode
        // bits in the control byte are 0x02.
        return (mem[RegSm + 8 * n + 6] & 1) && smLength(n) > 0 && (smControl(n) & 0x03) == 0x02;
    }
    // ECAT writes into this SM's buffer (master -> slave).
    bool smEcatWrites(int n) const { return (smControl(n) & 0x0C) == 0x04; }
    void setFull(int n, bool full)
    {
        sm[n].full = full;
        uint8_t &status = mem[RegSm + 8 * n + 5];
        status = uint8_t(full ? (status | 0x08) : (status & ~0x08));
    }
    // Only mailbox SyncManagers take part. SyncManager 0 is tested first, so an address inside
    // both buffers belongs to it.
    int smAt(uint32_t a) const
    {
        for (int n = 0; n < 2; ++n)
            if (smMailbox(n) && a >= smStart(n) && a < uint32_t(smStart(n)) + smLength(n))
                return n;
        return -1;
    }

    // Records each real change, tagged with whether the boot loader is running. Entering INIT
    // drops the mailbox exchange. An AlError fault whose n equals the new state value still lets
    // the state change, but also sets the error flag with the fault's param, or 0x0001 when param
    // is 0.
    void setState(uint8_t to)
    {
        uint8_t from = state();
        alStatusByte() = uint8_t((alStatusByte() & ~0x0F) | to);
        if (from != to)
            changes.push_back({from, to, fw == Firmware::BootLoader});
        if (to == al::Init)
            resetMailboxProtocols();
        const Fault *f = nullptr;
        if (from != to && useFault(FaultKind::AlError, to, &f))
            refuse(f->param ? uint16_t(f->param) : uint16_t(0x0001));
        shared.changed.notify_all();
    }
    // Sets the error flag and the status code only; the state itself stays as it was.
    void refuse(uint16_t code)
    {
        alStatusByte() |= al::ErrorBit;
        put16(&mem[RegAlCode], code);
        shared.changed.notify_all();
    }
    // Drops the queued replies, forgets the last counter so the next mailbox is not taken as a
    // repeat, and ends any FoE write.
    void resetMailboxProtocols()
    {
        outbox.clear();
        lastRxCounter = 0;
        foeWriting = false;
    }

    // True only when both mailboxes are set up in the right directions and sit at exactly the
    // given offsets and sizes.
    bool smMatches(uint16_t rxOff, uint16_t rxSize, uint16_t txOff, uint16_t txSize) const
    {
        return smMailbox(0) && smMailbox(1) && smEcatWrites(0) && !smEcatWrites(1) && smStart(0) == rxOff &&
               smLength(0) == rxSize && smStart(1) == txOff && smLength(1) == txSize;
    }

    // --- AL state machine ----------------------------------------------------
    void alControlWritten()
    {
        // While the error flag is set, a request without the acknowledge bit is ignored. With the
        // bit, the error flag and the code are cleared and the request is then handled like any
        // other.
        uint16_t control = get16(&mem[RegAlControl]);
        if ((alStatusByte() & al::ErrorBit) && !(control & al::ErrorBit))
            return;  // an error must be acknowledged first
        if (control & al::ErrorBit) {
            alStatusByte() &= uint8_t(~al::ErrorBit);
            put16(&mem[RegAlCode], 0);
        }
        requestState(uint8_t(control & 0x0F));
    }

    // Any value other than the five states is refused. In the boot loader, BOOT is checked against
    // the bootstrap mailbox, and any other request restarts into the user firmware (if there is a
    // valid image) and is then handled again. The second pass cannot loop back, because the
    // firmware is then User.
    void requestState(uint8_t req)
    {
        uint8_t cur = state();
        if (req != al::Init && req != al::PreOp && req != al::Boot && req != al::SafeOp && req != al::Op) {
            refuse(alcode::UnknownState);
            return;
        }
        if (fw == Firmware::BootLoader) {
            if (req == al::Boot) {
                if (cur == al::Boot)
                    return;
                if (hasFault(FaultKind::NeverBoot)) {
                    refuse(alcode::BootstrapNotSupported);
                    return;
                }
                const EepromConfig &e = options.eeprom;
                if (!smMatches(e.bootRxOffset, e.bootRxSize, e.bootTxOffset, e.bootTxSize)) {
                    refuse(alcode::InvalidMailboxBoot);
                    return;
                }
                setState(al::Boot);
                return;
            }
            if (req == al::Init && cur == al::Init)
                return;
            // Leaving the boot loader: only with an image to start.
            if (!validImage) {
                refuse(alcode::NoValidFirmware);
                return;
            }
            restart(Firmware::User);
            requestState(req);
            return;
        }
        if (req == cur)
            return;
        switch (req) {
        case al::Init:
            setState(al::Init);
            return;
        case al::PreOp:
            // The standard mailbox is checked only when coming from INIT. Going back from SAFEOP
            // or OP to PREOP needs no check.
            if (cur == al::Init) {
                const EepromConfig &e = options.eeprom;
                if (!smMatches(e.stdRxOffset, e.stdRxSize, e.stdTxOffset, e.stdTxSize)) {
                    refuse(alcode::InvalidMailboxPreOp);
                    return;
                }
            }
            setState(al::PreOp);
            return;
        case al::Boot:
            // The user firmware never enters BOOT directly. It gets there through the CoE boot
            // request and a restart into the boot loader.
            refuse(cur == al::Init ? alcode::BootstrapNotSupported : alcode::InvalidStateChange);
            return;
        case al::SafeOp:
            if (cur == al::Init) {
                refuse(alcode::InvalidStateChange);
                return;
            }
            setState(al::SafeOp);
            return;
        case al::Op:
            if (cur != al::SafeOp) {
                refuse(alcode::InvalidStateChange);
                return;
            }
            setState(al::Op);
            return;
        }
    }

    // A local restart of the application: the ESC keeps its registers.
    void restart(Firmware to)
    {
        // The change is recorded as going to INIT even when the state was INIT already. AL control
        // is left as the master wrote it, which the BOOT check below relies on.
        uint8_t from = state();
        fw = to;
        restartPending = false;
        alStatusByte() = al::Init;
        put16(&mem[RegAlCode], 0);
        changes.push_back({from, al::Init, to == Firmware::BootLoader});
        resetMailboxProtocols();
        txCounter = 0;
        lastReply.clear();
        lastReplyIsBootAck = false;
        if (to == Firmware::User)
            bootRequested = false;
        shared.changed.notify_all();
        // The boot loader acts on a BOOT request already waiting for it.
        if (to == Firmware::BootLoader && (mem[RegAlControl] & 0x0F) == al::Boot)
            requestState(al::Boot);
    }

    // --- SII -----------------------------------------------------------------
    void eepromControlWritten(uint16_t before)
    {
        // Combines the master's bits with the read-only bits from before the write. Every command
        // finishes at once, so busy is never seen. If the configuration gives the EEPROM to the
        // PDI (bit 0 set and bit 1 clear), only the command bits are cleared and nothing else
        // happens.
        uint16_t written = get16(&mem[RegEepControl]);
        // Bits 5-7 and 11-15 are read-only for the master.
        uint16_t value = uint16_t((written & 0x071F) | (before & 0xF8E0));
        uint8_t config = mem[RegEepConfig];
        bool ecatOwns = !(config & 0x01) || (config & 0x02);
        uint16_t command = (value >> 8) & 0x07;
        if (!ecatOwns) {
            put16(&mem[RegEepControl], uint16_t(before & ~0x0700));
            return;
        }
        uint32_t address = get32(&mem[RegEepAddress]);
        // A word past the end of the image reads as 0xFFFF, so reads that run off the end look
        // like empty EEPROM.
        auto word = [&](uint32_t a) -> uint16_t { return a < eeprom.size() ? eeprom[a] : 0xFFFF; };
        switch (command) {
        case 0:  // clear errors
            value &= uint16_t(~0x6000);
            break;
        case 1: {  // read
            // The read size follows bit 0x0040. The master cannot change that bit, because
            // initialise sets it from eightByteReads. With it set, 4 words fill 0x0508 to 0x050F.
            int words = (value & 0x0040) ? 4 : 2;
            for (int i = 0; i < words; ++i)
                put16(&mem[RegEepData + 2 * i], word(address + uint32_t(i)));
            value &= uint16_t(~0x6000);
            break;
        }
        case 2:  // write one word
            // A write succeeds only if bit 0 is set in the same control write. Otherwise bit
            // 0x4000 reports an error and the EEPROM keeps its value.
            if (!(value & 0x0001)) {
                value |= 0x4000;
            } else {
                if (address < eeprom.size())
                    eeprom[address] = get16(&mem[RegEepData]);
                value &= uint16_t(~0x6000);
            }
            break;
        case 4:  // reload
            value &= uint16_t(~0x6000);
            break;
        default:
            value |= 0x2000;  // invalid command
            break;
        }
        value &= uint16_t(~0x8700);  // done at once: not busy, command cleared
        put16(&mem[RegEepControl], value);
    }

    // --- SyncManagers ----------------------------------------------------------
    void smWritten(int n, const uint8_t *before)
    {
        const uint8_t *now = &mem[RegSm + 8 * n];
        // A change in bytes 0 to 4, or in the enable bit, counts as a new configuration: the
        // buffer is marked empty, and for SyncManager 1 the repeat bit is copied into +7 so no
        // repeat is pending. A newly enabled SyncManager 1 is handed the next reply at once.
        bool configChanged = std::memcmp(before, now, 5) != 0 || ((before[6] ^ now[6]) & 0x01);
        if (configChanged) {
            setFull(n, false);
            if (n == 1)
                mem[RegSm + 8 + 7] = uint8_t((mem[RegSm + 8 + 7] & ~0x02) | (now[6] & 0x02));
            if (n == 1 && smMailbox(1))
                postNext();
            return;
        }
        // Toggling bit 1 of SyncManager 1's byte +6 requests a repeat. The last reply is put back
        // first, then the toggle is copied into +7 as the acknowledgement.
        if (n == 1 && ((before[6] ^ now[6]) & 0x02)) {
            // Repeat request: put the last reply back, then acknowledge.
            if (!lastReply.empty() && smMailbox(1)) {
                fillSm1(lastReply);
                setFull(1, true);
            }
            mem[RegSm + 8 + 7] = uint8_t((mem[RegSm + 8 + 7] & ~0x02) | (now[6] & 0x02));
        }
    }

    // Zeroes the whole buffer first, so a short reply leaves no bytes of the one before. A reply
    // longer than the buffer is cut at its length.
    void fillSm1(const std::vector<uint8_t> &reply)
    {
        uint16_t start = smStart(1), len = smLength(1);
        std::fill(mem.begin() + start, mem.begin() + start + len, 0);
        std::copy_n(reply.begin(), std::min<size_t>(reply.size(), len), mem.begin() + start);
    }

    // Hands over one reply at a time, and only while SyncManager 1 is an empty mailbox. The
    // boot-ack flag goes with the last queued reply once the boot request has been accepted.
    void postNext()
    {
        if (sm[1].full || outbox.empty() || !smMailbox(1))
            return;
        lastReply = outbox.front();
        outbox.pop_front();
        lastReplyIsBootAck = bootAckPending && outbox.empty();
        fillSm1(lastReply);
        setFull(1, true);
    }
    // Set by coe when the boot request value arrives. Cleared when the boot acknowledgement is
    // read and the restart goes ahead.
    bool bootAckPending = false;

    // Runs when the master reads the last byte of SyncManager 1. If that was the boot
    // acknowledgement, the restart happens now, or after bootRestartDelayMs through a Restart
    // event. After an immediate restart the outbox is empty, so nothing is posted.
    void sm1Read()
    {
        setFull(1, false);
        if (lastReplyIsBootAck && bootRequested && !restartPending && !hasFault(FaultKind::NeverBoot)) {
            bootAckPending = false;
            lastReplyIsBootAck = false;
            if (options.bootRestartDelayMs <= 0) {
                // At once, so that the master's next frame already meets the
                // boot loader.
                restart(Firmware::BootLoader);
                return;
            }
            restartPending = true;
            shared.events.push_back(
                {Event::Restart, Clock::now() + std::chrono::milliseconds(options.bootRestartDelayMs), {}, 0, index});
        }
        postNext();
    }

    // --- mailbox protocols -------------------------------------------------------
    std::vector<uint8_t> mailboxHeader(uint8_t type, size_t payload)
    {
        // Steps through 1 to 7 and skips 0. For example, 0 becomes 1, 6 becomes 7 and 7 wraps to
        // 1.
        txCounter = uint8_t(txCounter % 7 + 1);
        // A 6-byte header: the payload length at 0, and at byte 5 the type in the low nibble with
        // the counter in bits 4 to 6.
        std::vector<uint8_t> m(6 + payload, 0);
        put16(&m[0], uint16_t(payload));
        m[5] = uint8_t(type | (txCounter << 4));
        return m;
    }
    // Every reply is counted, and the count selects the faults. HoldMailbox keeps the reply back
    // until release, but only before any release. MailboxDelay posts it after `param` ms through
    // an event. Otherwise it is queued and posted if SyncManager 1 is free.
    void reply(std::vector<uint8_t> m)
    {
        ++mailboxCount;
        if (!shared.holdSpent && faultAt(FaultKind::HoldMailbox, mailboxCount)) {
            holdingReply = true;
            heldReply = std::move(m);
            shared.changed.notify_all();
            return;
        }
        if (const Fault *f = faultAt(FaultKind::MailboxDelay, mailboxCount)) {
            shared.events.push_back(
                {Event::PostMailbox, Clock::now() + std::chrono::milliseconds(f->param), std::move(m), 0, index});
            return;
        }
        outbox.push_back(std::move(m));
        postNext();
    }
    // A mailbox of type 0 with a 4-byte payload: the word 0x0001, then the error detail.
    void mailboxError(uint16_t detail)
    {
        auto m = mailboxHeader(0, 4);
        put16(&m[6], 0x0001);
        put16(&m[8], detail);
        reply(std::move(m));
    }
    void sdoAbort(uint16_t index, uint8_t sub, uint32_t code)
    {
        // The abort carries command 0x80, the object index and subindex, and a 32-bit abort code.
        auto m = mailboxHeader(3, 10);
        put16(&m[6], 0x2000);  // service 2, as an abort must be
        m[8] = 0x80;
        put16(&m[9], index);
        m[11] = sub;
        put32(&m[12], code);
        reply(std::move(m));
    }
    // The FoE payload is an opcode byte, a spare byte, a 32-bit field, then any text.
    void foeReply(uint8_t opcode, uint32_t field, const std::string &text = {})
    {
        auto m = mailboxHeader(4, 6 + text.size());
        m[6] = opcode;
        put32(&m[8], field);
        std::copy(text.begin(), text.end(), m.begin() + 12);
        reply(std::move(m));
    }

    // Runs once the master has written the last byte of SyncManager 0. MailboxFull is checked
    // against the next mailbox number. With param > 0, SyncManager 0 stays full for that many
    // status reads; with param 0 it stays full (-1). For example, mailbox-full:3:1:2 keeps it full
    // after mailbox 2 is taken, until two status reads have been made.
    void sm0Complete()
    {
        uint16_t start = smStart(0), len = smLength(0);
        std::vector<uint8_t> box(mem.begin() + start, mem.begin() + start + len);
        // The application takes it at once, and frees SM0 at once unless
        // the next write is to find it still full.
        ++sm0Taken;
        const Fault *full = faultAt(FaultKind::MailboxFull, sm0Taken + 1);
        setFull(0, full != nullptr);
        sm0FullReadsLeft = full ? (full->param > 0 ? full->param : -1) : 0;
        if (box.size() < 6)
            return;
        uint16_t length = get16(&box[0]);
        MailboxRecord rec;
        rec.type = box[5] & 0x0F;
        rec.counter = (box[5] >> 4) & 0x07;
        size_t total = std::min<size_t>(box.size(), size_t(6) + length);
        rec.bytes.assign(box.begin(), box.begin() + total);
        // A repeated nonzero counter is recorded as a duplicate and not served. Counter 0 is never
        // treated as a repeat.
        if (rec.counter != 0 && rec.counter == lastRxCounter) {
            rec.duplicate = true;
            mailboxes.push_back(std::move(rec));
            return;
        }
        lastRxCounter = rec.counter;
        mailboxes.push_back(rec);
        uint8_t st = state();
        // The boot loader serves its bootstrap mailbox only: SyncManagers
        // moved elsewhere in BOOT (the standard mailbox, say) reach nobody.
        const EepromConfig &e = options.eeprom;
        // The boot loader serves mailboxes only in BOOT with the bootstrap SyncManagers in place.
        // The user firmware serves them in every state except INIT.
        bool running = fw == Firmware::BootLoader
                           ? st == al::Boot && smMatches(e.bootRxOffset, e.bootRxSize, e.bootTxOffset, e.bootTxSize)
                           : st != al::Init;
        if (!running)
            return;  // no mailbox service in INIT
        if (size_t(6) + length > box.size()) {
            mailboxError(8);  // inconsistent length
            return;
        }
        const uint8_t *p = rec.bytes.data() + 6;
        // CoE is served only by the user firmware and only when protocol bit 0x04 is set. FoE
        // needs bit 0x08, and foe itself refuses everything outside the boot loader.
        if (rec.type == 3 && fw == Firmware::User && (options.eeprom.mailboxProtocols & 0x04))
            coe(p, length);
        else if (rec.type == 4 && (options.eeprom.mailboxProtocols & 0x08))
            foe(p, length);
        else
            mailboxError(2);  // unsupported protocol
    }

    // Only an expedited 4-byte download to 0x5000 subindex 3 is accepted; every other request is
    // answered with an abort. Any accepted value is stored in bootObject, but only
    // bootRequestValue sets the boot flags.
    void coe(const uint8_t *p, size_t n)
    {
        if (n < 10) {
            mailboxError(6);
            return;
        }
        // The CoE service number sits in the top four bits of the first word.
        uint16_t service = get16(p) >> 12;
        if (service != 2) {
            mailboxError(4);
            return;
        }
        uint8_t command = p[2];
        uint16_t index = get16(p + 3);
        uint8_t sub = p[5];
        if ((command >> 5) != 1) {  // only the initiate download is served
            sdoAbort(index, sub, 0x05040001);
            return;
        }
        if (index != 0x5000) {
            sdoAbort(index, sub, 0x06020000);
            return;
        }
        if (sub != 3) {
            sdoAbort(index, sub, sub > 3 ? 0x06090011 : 0x06010002);
            return;
        }
        bool expedited = command & 0x02, sized = command & 0x01;
        if (!expedited) {
            sdoAbort(index, sub, 0x05040001);
            return;
        }
        // In a sized request, bits 2 and 3 give 4 minus the size. For example, command 0x23 gives
        // 4 and is accepted, while 0x2F gives 1 and is aborted.
        int size = sized ? 4 - ((command >> 2) & 0x03) : 4;
        if (size != 4) {
            sdoAbort(index, sub, 0x06070010);
            return;
        }
        bootObject = get32(p + 6);
        // The download response: service 3 and command 0x60, echoing the index and subindex.
        auto m = mailboxHeader(3, 10);
        put16(&m[6], 0x3000);
        m[8] = 0x60;
        put16(&m[9], index);
        m[11] = sub;
        if (bootObject == options.bootRequestValue) {
            bootRequested = true;
            bootAckPending = true;
        }
        reply(std::move(m));
    }

    // The opcode is at byte 0 and the 32-bit field at byte 2. Opcode 2 starts a write (the field
    // holds the password, the rest is the file name), opcode 3 carries data, opcode 1 is answered
    // with not found, and any other opcode is illegal.
    void foe(const uint8_t *p, size_t n)
    {
        if (n < 6) {
            mailboxError(6);
            return;
        }
        uint8_t opcode = p[0];
        uint32_t field = get32(p + 2);
        if (fw != Firmware::BootLoader) {
            foeReply(5, foeerr::BootstrapOnly);
            return;
        }
        // Each write request ends any write in progress. The faults are checked in this order:
        // unexpected reply, busy, not found, error (n = 0), then wrong password. validImage is
        // cleared as soon as the request is accepted.
        if (opcode == 2) {
            ++wrqCount;
            foeWriting = false;
            const Fault *f = nullptr;
            if (answeredUnexpectedly(0))
                return;
            if (faultAt(FaultKind::FoeBusyWrq, wrqCount)) {
                foeReply(6, 0);  // done 0 of entire 0
                return;
            }
            if (faultAt(FaultKind::FoeNotFound, wrqCount)) {
                foeReply(5, foeerr::NotFound, "file not found");
                return;
            }
            // A FoeError fault whose range includes 0 targets the write request; ranges that start
            // at 1 or above hit DATA packets instead.
            if ((f = faultAt(FaultKind::FoeError, 0)) != nullptr) {
                foeReply(5, f->param ? uint32_t(f->param) : foeerr::NotDefined);
                return;
            }
            uint32_t expected = options.foePassword;
            if (hasFault(FaultKind::WrongPassword))
                expected = ~expected;
            if (field != expected) {
                foeReply(5, foeerr::AccessDenied, "access denied");
                return;
            }
            foeWriting = true;
            foeExpected = 1;
            validImage = false;  // the flash is being rewritten
            file.clear();
            fileName.assign(reinterpret_cast<const char *>(p + 6), n - 6);
            fileComplete = false;
            foeAck(0);
            return;
        }
        if (opcode == 3) {
            if (!foeWriting) {
                foeReply(5, foeerr::Illegal);
                return;
            }
            // A packet number other than the one expected ends the write, so the master has to
            // start again with a new write request.
            if (field != foeExpected) {
                foeWriting = false;
                foeReply(5, foeerr::PacketNumberWrong);
                return;
            }
            if (answeredUnexpectedly(field))
                return;
            // Answers BUSY from the first time packet n arrives until `param` ms have passed. For
            // example, with param 1000 and a retry after 350 ms: done = 3 and entire = 10.
            const Fault *busyFor = faultAt(FaultKind::FoeBusyDataFor, field);
            if (busyFor && field == uint32_t(busyFor->n)) {
                if (!busyStarted) {
                    busyStarted = true;
                    busySince = Clock::now();
                }
                const auto busyMs =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - busySince).count();
                if (busyMs < busyFor->param) {
                    // An erase in progress: done rises every 100 ms towards entire.
                    const uint32_t done = uint32_t(std::min<long long>(busyMs / 100, 0xFFFF));
                    const uint32_t entire = uint32_t(std::min(std::max(busyFor->param / 100, 1), 0xFFFF));
                    foeReply(6, done | (entire << 16), "busy");
                    return;
                }
            }
            // Each use answers BUSY, with `done` set to the KiB received so far and `entire` set
            // to 0.
            if (useFault(FaultKind::FoeBusyData, field)) {
                uint32_t done = uint32_t(std::min<size_t>(file.size() / 1024, 0xFFFF));
                foeReply(6, done | (0u << 16), "busy");
                return;
            }
            if (const Fault *f = faultAt(FaultKind::FoeError, field)) {
                foeWriting = false;
                foeReply(5, f->param ? uint32_t(f->param) : foeerr::NotDefined);
                return;
            }
            // Data space is the SyncManager 0 length minus the 6-byte mailbox and 6-byte FoE
            // headers. A packet shorter than that ends the file. For example, with a length of
            // 128, a 116-byte packet means more will follow, while 40 bytes, or an empty packet,
            // completes the file.
            size_t maxData = smLength(0) > 12 ? smLength(0) - 12u : 0;
            size_t len = n - 6;
            if (len > maxData) {
                foeWriting = false;
                foeReply(5, foeerr::Illegal);
                return;
            }
            if (file.size() + len > options.maxFileSize) {
                foeWriting = false;
                foeReply(5, foeerr::DiskFull);
                return;
            }
            file.insert(file.end(), p + 6, p + n);
            ++foeExpected;
            if (len < maxData) {
                foeWriting = false;
                fileComplete = true;
                validImage = true;
                ++completeCount;
                shared.changed.notify_all();
            }
            foeAck(field);
            return;
        }
        if (opcode == 1) {
            foeReply(5, foeerr::NotFound);
            return;
        }
        foeReply(5, foeerr::Illegal);
    }

    // The faults that answer packet `number` with something a master does not
    // expect there; true when one did.
    bool answeredUnexpectedly(uint32_t number)
    {
        // FoeUnexpected answers with the opcode given in param (3 when param is 0) and the packet
        // number. FoeCoeReply sends a CoE download response in place of an FoE answer.
        const Fault *f = nullptr;
        if (useFault(FaultKind::FoeUnexpected, long(number), &f)) {
            foeReply(uint8_t(f->param ? f->param : 3), number);
            return true;
        }
        if (useFault(FaultKind::FoeCoeReply, long(number))) {
            auto m = mailboxHeader(3, 10);
            put16(&m[6], 0x3000);
            m[8] = 0x60;
            put16(&m[9], 0x5000);
            m[11] = 3;
            reply(std::move(m));
            return true;
        }
        return false;
    }

    void foeAck(uint32_t number)
    {
        // A FoeWrongAck whose n equals the packet acknowledges number + 1 + param; when several
        // match, the last one wins. For example, foe-wrong-ack:2:1:3 acknowledges packet 2 as 6.
        uint32_t sent = number;
        for (const auto &f : options.faults)
            if (f.kind == FaultKind::FoeWrongAck && long(number) == f.n)
                sent = number + 1 + uint32_t(f.param);
        foeReply(4, sent);
    }

    // --- frames -------------------------------------------------------------------
    // `writeData`: the datagram's data as it arrived at this slave.
    void datagram(uint8_t *d, size_t len, const uint8_t *writeData)
    {
        // Datagram layout: command at 0, position or address at 2, offset at 4, data from 10, and
        // the working counter right after the data.
        uint8_t cmd = d[0];
        uint16_t adp = get16(d + 2);
        uint16_t ado = get16(d + 4);
        uint8_t *data = d + 10;
        uint16_t wkc = get16(d + 10 + len);
        bool read = false, write = false;
        switch (cmd) {
        case APRD: case APWR: case APRW: case ARMW: {
            // Every slave increments the position, and the slave that sees 0 is the one addressed.
            // For example, the master sends 0xFFFF: slave 1 passes on 0x0000, and slave 2 is
            // addressed.
            bool addressed = adp == 0;
            put16(d + 2, uint16_t(adp + 1));
            // For ARMW, the addressed slave reads into the data, and every other slave writes the
            // data as it arrived.
            if (cmd == ARMW) {
                read = addressed;
                write = !addressed;
            } else if (addressed) {
                read = cmd != APWR;
                write = cmd != APRD;
            }
            break;
        }
        case FPRD: case FPWR: case FPRW: case FRMW: {
            // A slave matches its station address, or its alias when bit 0 of byte 0x0103 is set.
            bool addressed = adp == get16(&mem[RegStation]) ||
                             ((mem[0x0103] & 0x01) && adp == get16(&mem[RegAlias]));
            if (cmd == FRMW) {
                read = addressed;
                write = !addressed;
            } else if (addressed) {
                read = cmd != FPWR;
                write = cmd != FPRD;
            }
            break;
        }
        // Every slave takes part. BRD and BRW OR their memory into the data, so the master sees
        // the combined bits of all slaves.
        case BRD: case BWR: case BRW:
            put16(d + 2, uint16_t(adp + 1));
            read = cmd != BWR;
            write = cmd != BRD;
            break;
        default:
            return;  // NOP, logical commands (no FMMU mapped): untouched
        }
        // The working counter step: 1 for a read, 1 for a write, and 2 for the write half of APRW,
        // FPRW and BRW. A read/write that touches both halves adds 3 per slave.
        int add = 0;
        // Read first (the read of a read/write command sees the old memory).
        if (read) {
            bool any = false;
            bool sm1Emptied = false;
            bool sm0StatusRead = false;
            for (size_t i = 0; i < len; ++i) {
                uint32_t a = uint32_t(ado) + uint32_t(i);
                if (a >= kMemSize)
                    break;
                int n = smAt(a);
                // Mailbox bytes can be read only from a full slave-to-master buffer. Other bytes
                // in a mailbox area are skipped, leave the data as it is and do not count.
                if (n >= 0 && (smEcatWrites(n) || !sm[n].full))
                    continue;
                if (a == RegSm + 5u)
                    sm0StatusRead = true;
                if (cmd == BRD || cmd == BRW)
                    data[i] |= mem[a];
                else
                    data[i] = mem[a];
                any = true;
                // Reading the last byte of SyncManager 1 empties it. A read that stops short
                // leaves the reply in place.
                if (n == 1 && a == uint32_t(smStart(1)) + smLength(1) - 1)
                    sm1Emptied = true;
            }
            if (any)
                add += 1;
            if (sm1Emptied)
                sm1Read();
            if (sm0StatusRead) {
                ++sm0StatusReadCount;
                // The application frees SM0 after the master has looked
                // at its status often enough.
                if (sm0FullReadsLeft > 0 && --sm0FullReadsLeft == 0)
                    setFull(0, false);
            }
        }
        if (write) {
            bool any = false;
            bool sm0Filled = false;
            bool alControl = false, eepControl = false;
            // Snapshots taken before any byte changes, so the handlers below can compare old and
            // new values.
            uint16_t eepBefore = get16(&mem[RegEepControl]);
            uint8_t smBefore[2][8];
            std::memcpy(smBefore, &mem[RegSm], sizeof smBefore);
            bool smTouched[2] = {false, false};
            // For read/write commands the data field now holds what was read;
            // the write takes the data as it arrived (writeData).
            for (size_t i = 0; i < len; ++i) {
                uint32_t a = uint32_t(ado) + uint32_t(i);
                if (a >= kMemSize)
                    break;
                int n = smAt(a);
                if (n >= 0) {
                    // SyncManager 0 accepts bytes only while it is empty. Writing its last byte
                    // completes the mailbox.
                    if (!smEcatWrites(n) || sm[n].full)
                        continue;
                    mem[a] = writeData[i];
                    any = true;
                    if (n == 0 && a == uint32_t(smStart(0)) + smLength(0) - 1)
                        sm0Filled = true;
                    continue;
                }
                // Read-only registers still count toward the working counter even though their
                // memory is not changed.
                any = true;
                if (readOnlyRegister(a))
                    continue;
                mem[a] = writeData[i];
                if (a == RegAlControl || a == RegAlControl + 1)
                    alControl = true;
                if (a == RegEepControl || a == RegEepControl + 1)
                    eepControl = true;
                // Only the blocks of the first two SyncManagers are watched. Writes to the others
                // change memory, but nothing reacts to them.
                if (a >= RegSm && a < RegSm + 16)
                    smTouched[(a - RegSm) / 8] = true;
            }
            if (any)
                add += (cmd == APRW || cmd == FPRW || cmd == BRW) ? 2 : 1;
            // Order matters: SyncManager setup is handled before AL control, so one frame can
            // configure the mailboxes and request PREOP. The mailbox is handled last.
            for (int n = 0; n < 2; ++n)
                if (smTouched[n])
                    smWritten(n, smBefore[n]);
            if (eepControl)
                eepromControlWritten(eepBefore);
            if (alControl)
                alControlWritten();
            if (sm0Filled) {
                setFull(0, true);
                sm0Complete();
            }
        }
        put16(d + 10 + len, uint16_t(wkc + add));
    }

    void initialise()
    {
        // Sets up the EEPROM, the fault counters and the identity registers. PDI control is copied
        // from EEPROM word 0. startInBoot decides the firmware, the image flag and the starting AL
        // status and control.
        eeprom = buildEepromImage(options.eeprom);
        faultUses.assign(options.faults.size(), 0);
        mem[0x0000] = 0x04;  // type
        mem[0x0001] = 0x02;  // revision
        mem[0x0004] = 3;     // FMMUs
        mem[0x0005] = 4;     // SyncManagers
        mem[0x0006] = 8;     // RAM in KB
        mem[0x0007] = 0x0F;  // ports 0 and 1: MII
        put16(&mem[0x0008], 0x0000);  // no DC
        put16(&mem[RegAlias], options.eeprom.alias);
        put16(&mem[RegDlStatus], 0x5611);
        put16(&mem[RegPdiControl], eeprom[0]);
        put16(&mem[RegEepControl], options.eeprom.eightByteReads ? 0x0040 : 0x0000);
        if (options.startInBoot) {
            fw = Firmware::BootLoader;
            validImage = false;
            mem[RegAlStatus] = al::Boot;
            mem[RegAlControl] = al::Boot;
        } else {
            fw = Firmware::User;
            validImage = true;
            mem[RegAlStatus] = al::Init;
            mem[RegAlControl] = al::Init;
        }
    }
};

}  // namespace

// Owns the socket, the wake pipe, the thread and all the slaves. Every slave shares the same
// Shared, and the same mutex guards all of them.
struct EcatSlaveSimulator::Impl {
    explicit Impl(Options o) : options(std::move(o))
    {
        // Slave 1 is built from the top-level options and the others from furtherSlaves in order,
        // so each index is its position minus 1.
        slaves.emplace_back(new SimSlave(options, shared, 0));
        for (const SlaveOptions &further : options.furtherSlaves)
            slaves.emplace_back(new SimSlave(further, shared, slaves.size()));
    }

    Options options;
    int sock = -1;
    // The thread polls wake[0]; wakeUp and stop write to wake[1].
    int wake[2] = {-1, -1};
    std::thread thread;
    bool running = false;

    // Guards the slaves, the records, holdingFrames and the events. It is mutable so that const
    // accessors can lock it.
    mutable std::mutex mutex;
    Shared shared;
    std::vector<std::unique_ptr<SimSlave>> slaves;
    // HoldStateRead: frames go unanswered until release().
    bool holdingFrames = false;

    // Records
    std::vector<FrameRecord> frames;
    // Counts every frame received, dropped or not. clearRecords leaves it alone, so the n of frame
    // faults always refers to this count.
    size_t framesSeen = 0;

    // The segment's faults are slave 1's.
    SimSlave &first() const { return *slaves.front(); }
    bool holding() const
    {
        if (holdingFrames)
            return true;
        for (const auto &s : slaves)
            if (s->holdingReply)
                return true;
        return false;
    }

    // Under the lock the frame is recorded, then checked in order: NoSlave or DropFrame (the
    // slaves never see it), a hold, passSegment, LoseReply (the slaves act but nothing is sent
    // back), then LateFrame (sent by an event). Otherwise the reply is sent after unlocking.
    void runFrame(std::vector<uint8_t> frame)
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++framesSeen;
        size_t record = frames.size();
        frames.push_back({Clock::now(), frame, {}});
        auto finish = [&] {
            shared.changed.notify_all();
        };
        if (first().hasFault(FaultKind::NoSlave) || first().faultAt(FaultKind::DropFrame, long(framesSeen))) {
            finish();
            return;
        }
        // A hold starts at most once: after release, holdSpent stops new ones. While held, every
        // frame goes unanswered and leaves the slaves untouched.
        if (!holdingFrames && !shared.holdSpent && readsAlStatusIn(frame)) {
            holdingFrames = true;
            shared.changed.notify_all();
        }
        if (holdingFrames) {
            finish();
            return;
        }
        std::vector<uint8_t> replyFrame = frame;
        if (!passSegment(replyFrame)) {
            finish();
            return;
        }
        if (first().faultAt(FaultKind::LoseReply, long(framesSeen))) {
            finish();
            return;
        }
        if (const Fault *f = first().faultAt(FaultKind::LateFrame, long(framesSeen))) {
            // The record index lets runDueEvents store the reply when the late frame is finally
            // sent.
            shared.events.push_back(
                {Event::SendFrame, Clock::now() + std::chrono::milliseconds(f->param), replyFrame, record, 0});
            wakeUp();
            finish();
            return;
        }
        frames[record].reply = replyFrame;
        finish();
        lock.unlock();
        sendFrame(replyFrame);
    }

    // HoldStateRead: the frame's first datagram reads the AL status while
    // slave 1's application is in the fault's state.
    bool readsAlStatusIn(const std::vector<uint8_t> &f) const
    {
        // Only the first datagram is looked at: its command at byte 16 and its offset at byte 20.
        // If several HoldStateRead faults exist, the last one in the list is used, and its n is
        // compared with the state value.
        const Fault *hold = nullptr;
        for (const auto &fault : first().options.faults)
            if (fault.kind == FaultKind::HoldStateRead)
                hold = &fault;
        if (!hold || f.size() < 26 || f[12] != 0x88 || f[13] != 0xA4 || first().state() != hold->n)
            return false;
        const uint8_t cmd = f[16];
        return (cmd == APRD || cmd == FPRD || cmd == BRD) && get16(&f[20]) == RegAlStatus;
    }

    // The frame on its way through slave 1, 2, ... and back, processed in
    // place; false when it is no EtherCAT frame (nothing comes back).
    bool passSegment(std::vector<uint8_t> &f)
    {
        // The header gives an 11-bit length and a type in its top four bits. A frame of another
        // type is sent back unchanged. Datagrams are chained by bit 0x8000 of each length word,
        // and a truncated datagram ends the list.
        if (f.size() < 16 || f[12] != 0x88 || f[13] != 0xA4)
            return false;
        uint16_t header = get16(&f[14]);
        size_t length = header & 0x07FF;
        if ((header >> 12) != 1)
            return true;
        // Where each datagram starts, and its data length.
        std::vector<std::pair<size_t, size_t>> datagrams;
        size_t end = std::min(f.size(), 16 + length);
        size_t at = 16;
        while (at + 12 <= end) {
            uint16_t lenWord = get16(&f[at + 6]);
            size_t dlen = lenWord & 0x07FF;
            if (at + 12 + dlen > end)
                break;
            datagrams.emplace_back(at, dlen);
            at += 12 + dlen;
            if (!(lenWord & 0x8000))
                break;
        }
        for (auto &slave : slaves) {
            // A slave writes a datagram's data as it arrived from the slave
            // before it (for one slave: as the master sent it), while the
            // data field it passes on already holds what it read.
            const std::vector<uint8_t> arrived = f;
            for (const auto &dg : datagrams)
                slave->datagram(&f[dg.first], dg.second, &arrived[dg.first + 10]);
        }
        f[6] |= 0x02;
        return true;
    }

    void sendFrame(const std::vector<uint8_t> &f)
    {
        // Send errors are ignored: to the master, a failed send looks like a lost reply.
        if (sock >= 0)
            (void)::send(sock, f.data(), f.size(), 0);
    }
    void wakeUp()
    {
        if (wake[1] >= 0) {
            sendWake(wake[1], 1);
        }
    }

    // Sorts the events by due time, then runs every due one under the lock. Frames are sent after
    // unlocking. A Restart runs only if the slave still has it pending.
    void runDueEvents()
    {
        std::vector<std::vector<uint8_t>> toSend;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto now = Clock::now();
            std::vector<Event> &events = shared.events;
            std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) { return a.due < b.due; });
            while (!events.empty() && events.front().due <= now) {
                Event e = std::move(events.front());
                events.erase(events.begin());
                SimSlave &slave = *slaves[e.slave];
                switch (e.kind) {
                case Event::SendFrame:
                    if (e.record < frames.size())
                        frames[e.record].reply = e.bytes;
                    toSend.push_back(std::move(e.bytes));
                    break;
                case Event::PostMailbox:
                    slave.outbox.push_back(std::move(e.bytes));
                    slave.postNext();
                    break;
                case Event::Restart:
                    if (slave.restartPending)
                        slave.restart(Firmware::BootLoader);
                    break;
                }
            }
            shared.changed.notify_all();
        }
        for (const auto &f : toSend)
            sendFrame(f);
    }

    // Returns the milliseconds until the earliest event, clamped to 0 to 200. With no events the
    // loop still wakes every 200 ms.
    int pollTimeoutMs()
    {
        std::lock_guard<std::mutex> lock(mutex);
        const std::vector<Event> &events = shared.events;
        if (events.empty())
            return 200;
        auto next = std::min_element(events.begin(), events.end(), [](const Event &a, const Event &b) { return a.due < b.due; })->due;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        return int(std::clamp<long long>(ms, 0, 200));
    }

    // After each frame the thread spins for 200 µs before it sleeps in poll. A zero byte from the
    // pipe ends the loop. The socket is drained without blocking, and due events run after every
    // wake-up.
    void loop()
    {
        std::vector<uint8_t> buffer(2048);
        Clock::time_point spinUntil = Clock::now();
        for (;;) {
            pollfd fds[2] = {{sock, POLLIN, 0}, {wake[0], POLLIN, 0}};
            // A slave controller is never asleep: right after a frame the
            // next one is looked for without sleeping for a short while, so
            // the scheduler's wake-up delay is not added to every datagram.
            int r = 0;
            // `r` keeps the last poll result, so the spin ends on a ready descriptor or at the
            // deadline.
            while (Clock::now() < spinUntil && (r = ::poll(fds, 2, 0)) == 0) {
            }
            if (r == 0)
                r = ::poll(fds, 2, pollTimeoutMs());
            // An interrupted poll goes round again; any other error ends the thread.
            if (r < 0 && errno != EINTR)
                break;
            if (fds[1].revents & POLLIN) {
                char c[64];
                ssize_t got = ::read(wake[0], c, sizeof c);
                bool stopping = false;
                for (ssize_t i = 0; i < got; ++i)
                    stopping = stopping || c[i] == 0;
                if (stopping)
                    break;
            }
            if (fds[0].revents & POLLIN) {
                for (;;) {
                    sockaddr_ll from{};
                    socklen_t fromLen = sizeof from;
                    ssize_t n = ::recvfrom(sock, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr *>(&from), &fromLen);
                    if (n < 0)
                        break;
                    if (from.sll_pkttype == PACKET_OUTGOING)
                        continue;  // our own replies
                    runFrame(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
                    spinUntil = Clock::now() + std::chrono::microseconds(200);
                }
            }
            runDueEvents();
        }
    }
};

// ---------------------------------------------------------------------------

bool writePcap(const std::string &path, const std::vector<FrameRecord> &frames)
{
    // Writes a little-endian pcap file: version 2.4, snap length 65535, link type 1. Each reply is
    // stamped 1 µs after its request. The timestamps come from steady_clock, not wall time. Any
    // open, write or close failure returns false.
    FILE *out = std::fopen(path.c_str(), "wb");
    if (!out)
        return false;
    uint8_t header[24] = {};
    put32(header, 0xA1B2C3D4);
    put16(header + 4, 2);
    put16(header + 6, 4);
    put32(header + 16, 65535);
    put32(header + 20, 1);  // Ethernet
    bool ok = std::fwrite(header, sizeof header, 1, out) == 1;
    auto record = [&](Clock::time_point when, const std::vector<uint8_t> &bytes) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
        uint8_t h[16];
        put32(h, uint32_t(us / 1000000));
        put32(h + 4, uint32_t(us % 1000000));
        put32(h + 8, uint32_t(bytes.size()));
        put32(h + 12, uint32_t(bytes.size()));
        ok = ok && std::fwrite(h, sizeof h, 1, out) == 1 && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    };
    for (const auto &f : frames) {
        record(f.when, f.request);
        if (!f.reply.empty())
            record(f.when + std::chrono::microseconds(1), f.reply);
    }
    return std::fclose(out) == 0 && ok;
}

EcatSlaveSimulator::EcatSlaveSimulator(Options options) : d(new Impl(std::move(options))) {}

EcatSlaveSimulator::~EcatSlaveSimulator()
{
    stop();
}

// Returns true at once if already running. The socket only sees EtherCAT frames and is put in
// promiscuous mode, and the pipe does not block. On failure, errno is added to the message and the
// socket is closed.
bool EcatSlaveSimulator::start(std::string *error)
{
    auto fail = [&](const std::string &what) {
        if (error)
            *error = what + ": " + std::strerror(errno);
        if (d->sock >= 0)
            ::close(d->sock);
        d->sock = -1;
        return false;
    };
    if (d->running)
        return true;
    unsigned ifindex = if_nametoindex(d->options.interfaceName.c_str());
    if (!ifindex)
        return fail("interface " + d->options.interfaceName);
    // Only this interface's EtherCAT frames, from the first one on: the
    // frame count and the replies are this slave's alone.
    d->sock = sim_support::openPacketSocket(d->options.interfaceName, kEtherTypeEcat);
    if (d->sock < 0)
        return fail("raw socket on " + d->options.interfaceName);
    packet_mreq mr{};
    mr.mr_ifindex = int(ifindex);
    mr.mr_type = PACKET_MR_PROMISC;
    if (::setsockopt(d->sock, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mr, sizeof mr) < 0)
        return fail("promiscuous mode on " + d->options.interfaceName);
    if (::pipe2(d->wake, O_CLOEXEC | O_NONBLOCK) < 0)
        return fail("pipe");
    d->running = true;
    d->thread = std::thread([this] {
        sim_support::answerLikeHardware();
        d->loop();
    });
    return true;
}

void EcatSlaveSimulator::stop()
{
    if (!d->running)
        return;
    // Byte 0 tells the loop to stop. The thread is joined before the descriptors it polls are
    // closed.
    sendWake(d->wake[1], 0);
    d->thread.join();
    d->running = false;
    ::close(d->sock);
    ::close(d->wake[0]);
    ::close(d->wake[1]);
    d->sock = d->wake[0] = d->wake[1] = -1;
}

int EcatSlaveSimulator::slaveCount() const
{
    return int(d->slaves.size());
}
EcatSlaveSimulator::Slave EcatSlaveSimulator::slave(int position) const
{
    // Positions start at 1, as on the bus. Anything outside 1 to slaveCount throws.
    if (position < 1 || position > slaveCount())
        throw std::out_of_range("no slave at position " + std::to_string(position));
    return Slave(this, size_t(position - 1));
}

// `f` applied to this slave's state, under the segment's lock.
template <class F> auto EcatSlaveSimulator::Slave::with(F f) const
{
    // Every accessor below goes through here, so each reads one consistent snapshot under the
    // segment's mutex.
    std::lock_guard<std::mutex> lock(sim->d->mutex);
    return f(static_cast<const SimSlave &>(*sim->d->slaves[index]));
}
uint8_t EcatSlaveSimulator::Slave::alStatus() const
{
    return with([](const SimSlave &s) { return s.mem[RegAlStatus]; });
}
uint16_t EcatSlaveSimulator::Slave::alStatusCode() const
{
    return with([](const SimSlave &s) { return get16(&s.mem[RegAlCode]); });
}
Firmware EcatSlaveSimulator::Slave::firmware() const
{
    return with([](const SimSlave &s) { return s.fw; });
}
uint16_t EcatSlaveSimulator::Slave::stationAddress() const
{
    return with([](const SimSlave &s) { return get16(&s.mem[RegStation]); });
}
std::vector<StateChange> EcatSlaveSimulator::Slave::stateChanges() const
{
    return with([](const SimSlave &s) { return s.changes; });
}
bool EcatSlaveSimulator::Slave::bootRequested() const
{
    // Also true once the boot loader is running, even after a restart has cleared the flag.
    return with([](const SimSlave &s) { return s.bootRequested || s.fw == Firmware::BootLoader; });
}
uint32_t EcatSlaveSimulator::Slave::bootRequestObject() const
{
    return with([](const SimSlave &s) { return s.bootObject; });
}
std::vector<uint8_t> EcatSlaveSimulator::Slave::storedFile() const
{
    return with([](const SimSlave &s) { return s.file; });
}
std::string EcatSlaveSimulator::Slave::storedFileName() const
{
    return with([](const SimSlave &s) { return s.fileName; });
}
bool EcatSlaveSimulator::Slave::storedFileComplete() const
{
    return with([](const SimSlave &s) { return s.fileComplete; });
}
int EcatSlaveSimulator::Slave::foeWriteRequests() const
{
    return with([](const SimSlave &s) { return s.wrqCount; });
}
int EcatSlaveSimulator::Slave::completeDownloads() const
{
    return with([](const SimSlave &s) { return s.completeCount; });
}
std::vector<MailboxRecord> EcatSlaveSimulator::Slave::mailboxes() const
{
    return with([](const SimSlave &s) { return s.mailboxes; });
}
int EcatSlaveSimulator::Slave::sm0StatusReads() const
{
    return with([](const SimSlave &s) { return s.sm0StatusReadCount; });
}
bool EcatSlaveSimulator::Slave::waitForState(uint8_t state, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(sim->d->mutex);
    const SimSlave &s = *sim->d->slaves[index];
    // Returns whether the state (without the error flag) matched before the timeout. setState,
    // refuse and restart notify the condition variable.
    return sim->d->shared.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return s.state() == state; });
}

std::vector<FrameRecord> EcatSlaveSimulator::frames() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->frames;
}
size_t EcatSlaveSimulator::frameCount() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->framesSeen;
}
// Only the records are emptied; framesSeen and every counter stay, so fault numbering goes on.
void EcatSlaveSimulator::clearRecords()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->frames.clear();
    for (auto &s : d->slaves) {
        s->mailboxes.clear();
        s->changes.clear();
    }
}
bool EcatSlaveSimulator::waitForFrames(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(d->mutex);
    // Counts every frame received, including those that were dropped or held.
    return d->shared.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return d->framesSeen >= count; });
}
bool EcatSlaveSimulator::holding() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->holding();
}
bool EcatSlaveSimulator::waitForHold(int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(d->mutex);
    return d->shared.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return d->holding(); });
}
// Spends the holds for good: frames are answered again, and each held reply is queued and posted
// if SyncManager 1 is free.
void EcatSlaveSimulator::release()
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->shared.holdSpent = true;
    d->holdingFrames = false;
    for (auto &s : d->slaves) {
        if (s->holdingReply) {
            s->holdingReply = false;
            s->outbox.push_back(std::move(s->heldReply));
            s->heldReply.clear();
            s->postNext();
        }
    }
    d->shared.changed.notify_all();
}

}  // namespace ecat_sim
