#include "ecat/engine.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "ecat/escmap.h"
#include "ecat/survey.h"

namespace ecat {

namespace {

constexpr uint32_t kFoePassword = 0x4E2B7C19;
constexpr uint32_t kBootRequestValue = 0x63A1D5F0;
constexpr uint16_t kBootRequestIndex = 0x5000;
constexpr uint8_t kBootRequestSubIndex = 3;
constexpr int kQuickTimeoutUs = 2000000;
constexpr int kLongTimeoutUs = 8000000;
constexpr int kEepromTimeoutUs = 20000;
constexpr int kSmWriteTimeoutUs = 2000;

std::string format(const char *text, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *text, ...)
{
    char line[512];
    va_list args;
    va_start(args, text);
    std::vsnprintf(line, sizeof line, text, args);
    va_end(args);
    return line;
}

uint16_t low16(uint32_t value)
{
    return uint16_t(value & 0xFFFF);
}

uint16_t high16(uint32_t value)
{
    return uint16_t(value >> 16);
}

// A slave's mailbox as the master uses it: SyncManagers 0 and 1 as they are
// written to the slave, and the master's own record of where and how long
// the two mailboxes are (the receive length sets the FoE segment size).
struct Mailbox {
    ec_smt sm[2];
    uint16_t wo, l, ro, rl;
};

Mailbox mailboxOf(const ec_slavet &s)
{
    return {{s.SM[0], s.SM[1]}, s.mbx_wo, s.mbx_l, s.mbx_ro, s.mbx_rl};
}

bool sameArea(const Mailbox &a, const Mailbox &b)
{
    return a.wo == b.wo && a.l == b.l && a.ro == b.ro && a.rl == b.rl;
}

flashmere::Outcome stopped()
{
    return flashmere::makeOutcome(flashmere::Result::Stopped, flashmere::BoxIcon::None, "", "");
}

// The update of one slave on a configured master, from the state the
// configuration left it in.
class SlaveUpdate {
public:
    SlaveUpdate(Master &master, uint16_t slave, const std::string &fileName, flashmere::UpdateObserver &observer)
        : m_master(master), m_slave(slave), m_fileName(fileName), m_observer(observer),
          m_standard(mailboxOf(master.slave(slave)))
    {
    }

    flashmere::Outcome run(const flashmere::ImageRef &image, int &result)
    {
        flashmere::Outcome outcome;
        const Reached reached = takeToBoot();
        if (reached == Reached::Untouched)
            return stopped();
        if (reached == Reached::Stopped) {
            outcome = stopped();
        } else if (check(EC_STATE_BOOT, kLongTimeoutUs) != EC_STATE_BOOT) {
            outcome = outcomeOf(Error::BootNotReached);
        } else {
            request(EC_STATE_BOOT);
            say(format("Slave %d state to BOOT.", m_slave));
            if (stopRequested()) {
                // Nothing that erases goes out: the coupler keeps the
                // firmware it has.
                say(format("Update stopped before the download; nothing written to slave %d.", m_slave));
                outcome = stopped();
            } else {
                outcome = download(image, result);
            }
        }
        leaveBoot();
        return outcome;
    }

    // True once the observer asked to stop; asked once more only until then.
    bool stopRequested()
    {
        if (!m_stopped)
            m_stopped = m_observer.stopRequested();
        return m_stopped;
    }

private:
    enum class Reached {
        Untouched,  // stopped before any state request
        Stopped,    // stopped after INIT was requested, before BOOT
        BootAsked,  // in BOOT, or asked to go there
    };

    void say(const std::string &line) { m_observer.trace(line); }

    flashmere::Outcome download(const flashmere::ImageRef &image, int &result)
    {
        say(format("File read OK, %d bytes.", int(image.size)));
        m_observer.phase(flashmere::Phase::Write, (long long)image.size);
        m_master.setFoeStopCheck([this] { return stopRequested(); });
        m_master.setFoeProgress([this, &image](size_t acknowledged) {
            m_observer.progress((long long)std::min(acknowledged, image.size), (long long)image.size);
        });
        int wkc = 0;
        const Error error = m_master.FOEwrite(m_slave, m_fileName.c_str(), kFoePassword, int(image.size), image.data,
                                              kQuickTimeoutUs, &wkc);
        m_master.setFoeStopCheck(nullptr);
        m_master.setFoeProgress(nullptr);
        result = error == Error::None ? wkc : traceNumber(error);
        say(format("FoE write....result %d.", result));
        if (m_stopped)
            return stopped();
        if (error != Error::None)
            return outcomeOf(error, int(m_master.lastFoeError()));
        // Nothing acknowledged, though no stop was asked for.
        return outcomeOf(wkc > 0 ? Error::None : Error::NoAnswer);
    }

    // The bootstrap mailbox from SII words 0x0014..0x0017; false when the SII
    // gives none (an offset or a size of 0).
    bool readBootstrapMailbox(Mailbox &boot)
    {
        const uint32_t receive = m_master.readeeprom(m_slave, esc::kSiiBootstrapMailbox, kEepromTimeoutUs);
        const uint32_t send = m_master.readeeprom(m_slave, esc::kSiiBootstrapSendMailbox, kEepromTimeoutUs);
        boot.wo = low16(receive);
        boot.l = high16(receive);
        boot.ro = low16(send);
        boot.rl = high16(send);
        boot.sm[0] = {boot.wo, boot.l, EC_DEFAULTMBXSM0};
        boot.sm[1] = {boot.ro, boot.rl, EC_DEFAULTMBXSM1};
        return boot.wo && boot.l && boot.ro && boot.rl;
    }

    void saySyncManagers()
    {
        const ec_smt &sm0 = m_master.slave(m_slave).SM[0];
        const ec_smt &sm1 = m_master.slave(m_slave).SM[1];
        say(format(" SM0 A:%4.4x L:%4d F:%8.8x", sm0.StartAddr, sm0.SMlength, sm0.SMflags));
        say(format(" SM1 A:%4.4x L:%4d F:%8.8x", sm1.StartAddr, sm1.SMlength, sm1.SMflags));
    }

    // Writes SyncManagers 0 and 1 of the slave from its record, one at a time.
    void writeMailboxSyncManagers(int timeout)
    {
        const ec_slavet &s = m_master.slave(m_slave);
        m_master.FPWR(s.configadr, esc::kRegSm0, sizeof(ec_smt), &s.SM[0], timeout);
        m_master.FPWR(s.configadr, esc::kRegSm1, sizeof(ec_smt), &s.SM[1], timeout);
    }

    // Makes `mailbox` the slave's mailbox, on the slave and in the master's record.
    void switchMailbox(const Mailbox &mailbox, const char *which)
    {
        ec_slavet &s = m_master.slave(m_slave);
        s.SM[0] = mailbox.sm[0];
        s.SM[1] = mailbox.sm[1];
        s.mbx_wo = mailbox.wo;
        s.mbx_l = mailbox.l;
        s.mbx_ro = mailbox.ro;
        s.mbx_rl = mailbox.rl;
        say(format("%s mailbox for slave %d:", which, m_slave));
        saySyncManagers();
        writeMailboxSyncManagers(EC_TIMEOUTRET3);
        m_switched = !sameArea(mailbox, m_standard);
    }

    // Brings the slave to its boot loader, or asks it to go there, unless a
    // stop is asked for first.
    Reached takeToBoot()
    {
        if (check(EC_STATE_BOOT, kQuickTimeoutUs) == EC_STATE_BOOT) {
            // Left in its boot loader by a download that ended early. The
            // configuration has just set the standard mailbox; the boot
            // loader serves the bootstrap one.
            Mailbox boot;
            if (readBootstrapMailbox(boot) && !sameArea(boot, m_standard))
                switchMailbox(boot, "Bootstrap");
            return Reached::BootAsked;
        }
        if (stopRequested()) {
            say(format("Update stopped before slave %d was asked for BOOT; its state is left as it is.", m_slave));
            return Reached::Untouched;
        }
        // INIT, with the standard mailbox armed again for the boot request
        // that follows in PRE-OP.
        say(format("Request init state for slave %d", m_slave));
        request(EC_STATE_INIT);
        check(EC_STATE_INIT, kLongTimeoutUs);
        say(format("Slave %d state to INIT.", m_slave));
        Mailbox boot;
        const bool ownBoot = readBootstrapMailbox(boot) && !sameArea(boot, m_standard);
        saySyncManagers();
        writeMailboxSyncManagers(kSmWriteTimeoutUs);

        if (check(EC_STATE_BOOT, kQuickTimeoutUs) != EC_STATE_BOOT) {
            if (stopRequested()) {
                say(format("Update stopped before slave %d was asked for BOOT.", m_slave));
                return Reached::Stopped;
            }
            // The user firmware goes to its boot loader when asked through
            // its boot request object, in PRE-OP.
            request(EC_STATE_PRE_OP);
            const uint32_t value = kBootRequestValue;
            m_master.SDOwrite(m_slave, kBootRequestIndex, kBootRequestSubIndex, false, sizeof value, &value,
                              kQuickTimeoutUs);
            if (ownBoot) {
                // The boot loader takes BOOT only with its bootstrap mailbox
                // set, which may be changed in INIT only.
                request(EC_STATE_INIT);
                check(EC_STATE_INIT, kQuickTimeoutUs);
                switchMailbox(boot, "Bootstrap");
            }
            request(EC_STATE_BOOT);
        }
        return Reached::BootAsked;
    }

    // PRE-OP, which starts a new image; the standard mailbox back first
    // (in INIT) when the bootstrap one was in use.
    void leaveBoot()
    {
        m_observer.phase(flashmere::Phase::Start, 0);
        if (m_switched) {
            request(EC_STATE_INIT);
            // A boot loader without a complete image stays in BOOT: it
            // keeps the mailbox it serves.
            if (check(EC_STATE_INIT, kQuickTimeoutUs) == EC_STATE_INIT)
                switchMailbox(m_standard, "Standard");
        }
        say(format("Request Pre-OP state for slave %d", m_slave));
        // With the error acknowledge: a coupler found in its boot loader has
        // refused the configuration's INIT request and shows the error bit,
        // and would ignore a plain request, staying in BOOT with the new
        // image not started.
        request(EC_STATE_PRE_OP | EC_STATE_ACK);
    }

    uint16_t check(uint16_t state, int timeout)
    {
        const uint16_t reached = m_master.statecheck(m_slave, state, timeout);
        m_status = m_master.slave(m_slave).state;
        return reached;
    }

    // A slave that shows its error indication ignores a request without the
    // error acknowledge; it gets one then.
    void request(uint16_t state)
    {
        if (m_status & EC_STATE_ERROR)
            state |= EC_STATE_ACK;
        m_master.slave(m_slave).state = state;
        m_master.writestate(m_slave);
    }

    Master &m_master;
    const uint16_t m_slave;
    const std::string &m_fileName;
    flashmere::UpdateObserver &m_observer;
    const Mailbox m_standard;
    uint16_t m_status = 0;     // AL status as last read
    bool m_switched = false;   // the bootstrap mailbox is in use
    bool m_stopped = false;    // the observer asked to stop
};

}  // namespace

hex::BinaryResult loadFirmwareFile(const std::string &path, uint8_t *buffer, hex::FileDigest *digest)
{
    return hex::loadBinary(path, buffer, kFirmwareCapacity, kFirmwarePage, digest);
}

FoeUpdateEngine::FoeUpdateEngine(Target target, LinkFactory openLink, flashmere::Clock &clock)
    : m_target(std::move(target)), m_openLink(std::move(openLink)), m_clock(clock)
{
}

flashmere::Outcome FoeUpdateEngine::run(const flashmere::ImageRef &image, flashmere::UpdateObserver &observer)
{
    m_result = 0;
    m_linkError.clear();
    const char *adapter = m_target.adapter.c_str();
    observer.trace("Starting firmware update example");
    observer.phase(flashmere::Phase::Connect, 0);
    if (observer.stopRequested()) {
        observer.trace("Update stopped before the adapter was opened.");
        return stopped();
    }
    std::unique_ptr<Link> link = m_openLink ? m_openLink(m_target.adapter, &m_linkError) : nullptr;
    if (!link) {
        observer.trace(format("No socket connection on %s", adapter));
        observer.trace("Excecute as root");
        // What to do about it (the group, the helper's capability) goes
        // with the outcome, for the box to unfold.
        flashmere::Outcome outcome = outcomeOf(Error::NoAdapter);
        outcome.details = m_linkError;
        return outcome;
    }
    // A master per run: the slave table and the mailbox counters start
    // afresh, as on a newly opened adapter.
    auto master = std::make_unique<Master>(m_clock);
    master->useLink(std::move(link));
    observer.trace(format("ec_init on %s succeeded.", adapter));

    flashmere::Outcome outcome;
    // A slave past the first may be past the end of the segment: the slaves
    // are counted first, by a read alone, so a position that is not there is
    // refused before the configuration writes to any slave. (A segment that
    // answers at all has a first slave: its update counts as configInit does.)
    // The identity gate reads the slave by its position too, before the
    // configuration writes anything.
    const bool gate = m_description.has_value();
    const int present = m_target.slave > 1 || gate ? countSlaves(*master) : 1;
    bool identityChecked = false;
    flashmere::DeviceIdentity identity;
    // A slave whose identity cannot be read is not known to fit.
    const auto misfit = [&] {
        identityChecked = readSiiIdentity(*master, m_target.slave, identity);
        return !identityChecked || !m_description->fitsIdentity(identity);
    };
    if (present >= 1 && m_target.slave > present) {
        observer.trace(format("%d slaves found; there is no slave %d.", present, m_target.slave));
        outcome = noSuchSlave(m_target.adapter, m_target.slave, present);
    } else if (present >= 1 && gate && misfit()) {
        observer.trace(identityChecked ? format("Slave %d is %s: the firmware does not fit it.", m_target.slave,
                                                flashmere::identityText(identity).c_str())
                                       : format("The SII identity of slave %d could not be read.", m_target.slave));
        outcome = identityRefusal(m_target.slave, identityChecked ? &identity : nullptr,
                                  m_description->fitsText());
    } else if (present < 1 || master->configInit() < 1) {
        observer.trace("No slaves found!");
        outcome = outcomeOf(Error::NoSlave);
    } else {
        observer.trace(format("%d slaves found and configured.", master->slaveCount()));
        observer.phase(flashmere::Phase::Prepare, 0);
        if (m_target.slave < 1 || m_target.slave > master->slaveCount()) {
            // No such slave on the segment: the master has nothing to talk to.
            outcome = noSuchSlave(m_target.adapter, m_target.slave, master->slaveCount(), false);
        } else {
            outcome = SlaveUpdate(*master, m_target.slave, m_target.fileName, observer).run(image, m_result);
        }
    }
    observer.trace("End firmware update example, close socket");
    master->close();
    outcome.identityChecked = identityChecked;
    return outcome;
}

}  // namespace ecat
