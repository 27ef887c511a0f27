#include "firmwareupdatorthread.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "ethercat.h"

std::array<uint8_t, kFirmwareCapacity> firmwareBuffer;
int firmwareImageLength = 0;
int updateResult = 0;
std::atomic<bool> foeStopRequested{false};

namespace {

constexpr uint32_t kFoePassword = 0x4E2B7C19;
constexpr uint32_t kBootRequestValue = 0x63A1D5F0;
constexpr uint16_t kBootRequestIndex = 0x5000;
constexpr uint8_t kBootRequestSubIndex = 3;
constexpr uint16_t kSiiBootReceiveMailbox = 0x0014;
constexpr uint16_t kSiiBootSendMailbox = 0x0016;
constexpr int kQuickTimeoutUs = 2000000;
constexpr int kLongTimeoutUs = 8000000;
constexpr int kEepromTimeoutUs = 20000;
constexpr int kSmWriteTimeoutUs = 2000;
constexpr int kPageSize = 256;

// Progress lines are flushed at once, so that a log shows how far a run got
// even when the program is ended in the middle of it.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

bool stopRequested()
{
    return foeStopRequested.load();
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

// The bootstrap mailbox from SII words 0x0014..0x0017; false when the SII
// gives none (an offset or a size of 0).
bool readBootstrapMailbox(uint8_t slave, Mailbox &boot)
{
    const uint32_t receive = ec_readeeprom(slave, kSiiBootReceiveMailbox, kEepromTimeoutUs);
    const uint32_t send = ec_readeeprom(slave, kSiiBootSendMailbox, kEepromTimeoutUs);
    boot.wo = low16(receive);
    boot.l = high16(receive);
    boot.ro = low16(send);
    boot.rl = high16(send);
    boot.sm[0] = {boot.wo, boot.l, EC_DEFAULTMBXSM0};
    boot.sm[1] = {boot.ro, boot.rl, EC_DEFAULTMBXSM1};
    return boot.wo && boot.l && boot.ro && boot.rl;
}

void saySyncManagers(uint8_t slave)
{
    const ec_smt &sm0 = ec_slave[slave].SM[0];
    const ec_smt &sm1 = ec_slave[slave].SM[1];
    say(" SM0 A:%4.4x L:%4d F:%8.8x\n", sm0.StartAddr, sm0.SMlength, sm0.SMflags);
    say(" SM1 A:%4.4x L:%4d F:%8.8x\n", sm1.StartAddr, sm1.SMlength, sm1.SMflags);
}

// Writes SyncManagers 0 and 1 of the slave from its record, one at a time.
void writeMailboxSyncManagers(uint8_t slave, int timeout)
{
    ec_FPWR(ec_slave[slave].configadr, 0x0800, sizeof(ec_smt), &ec_slave[slave].SM[0], timeout);
    ec_FPWR(ec_slave[slave].configadr, 0x0808, sizeof(ec_smt), &ec_slave[slave].SM[1], timeout);
}

// Makes `mailbox` the slave's mailbox, on the slave and in the master's record.
void useMailbox(uint8_t slave, const Mailbox &mailbox, const char *which)
{
    ec_slavet &s = ec_slave[slave];
    s.SM[0] = mailbox.sm[0];
    s.SM[1] = mailbox.sm[1];
    s.mbx_wo = mailbox.wo;
    s.mbx_l = mailbox.l;
    s.mbx_ro = mailbox.ro;
    s.mbx_rl = mailbox.rl;
    say("%s mailbox for slave %d:\n", which, slave);
    saySyncManagers(slave);
    writeMailboxSyncManagers(slave, EC_TIMEOUTRET3);
}

// The update of one slave, from the state the configuration left it in.
class SlaveUpdate {
public:
    SlaveUpdate(uint8_t slave, const char *firmwarePath)
        : m_slave(slave), m_path(firmwarePath), m_standard(mailboxOf(ec_slave[slave]))
    {
    }

    void run()
    {
        const Reached reached = takeToBoot();
        if (reached == Reached::Untouched)
            return;
        if (reached == Reached::BootAsked && check(EC_STATE_BOOT, kLongTimeoutUs) == EC_STATE_BOOT) {
            request(EC_STATE_BOOT);
            say("Slave %d state to BOOT.\n", m_slave);
            if (stopRequested()) {
                // Nothing that erases goes out: the coupler keeps the
                // firmware it has.
                say("Update stopped before the download; nothing written to slave %d.\n", m_slave);
            } else {
                say("File read OK, %d bytes.\n", firmwareImageLength);
                say("FoE write....");
                ec_setFOEstopcheck(&stopRequested);
                updateResult = ec_FOEwrite(m_slave, m_path, kFoePassword, firmwareImageLength,
                                           firmwareBuffer.data(), kQuickTimeoutUs);
                ec_setFOEstopcheck(nullptr);
                say("result %d.\n", updateResult);
            }
        }
        leaveBoot();
    }

private:
    enum class Reached {
        Untouched,  // stopped before any state request
        Stopped,    // stopped after INIT was requested, before BOOT
        BootAsked,  // in BOOT, or asked to go there
    };

    // Brings the slave to its boot loader, or asks it to go there, unless a
    // stop is asked for first.
    Reached takeToBoot()
    {
        if (check(EC_STATE_BOOT, kQuickTimeoutUs) == EC_STATE_BOOT) {
            // Left in its boot loader by a download that ended early. The
            // configuration has just set the standard mailbox; the boot
            // loader serves the bootstrap one.
            Mailbox boot;
            if (readBootstrapMailbox(m_slave, boot) && !sameArea(boot, m_standard))
                switchMailbox(boot, "Bootstrap");
            return Reached::BootAsked;
        }
        if (stopRequested()) {
            say("Update stopped before slave %d was asked for BOOT; its state is left as it is.\n", m_slave);
            return Reached::Untouched;
        }
        // INIT, with the standard mailbox armed again for the boot request
        // that follows in PRE-OP.
        say("Request init state for slave %d\n", m_slave);
        request(EC_STATE_INIT);
        check(EC_STATE_INIT, kLongTimeoutUs);
        say("Slave %d state to INIT.\n", m_slave);
        Mailbox boot;
        const bool ownBoot = readBootstrapMailbox(m_slave, boot) && !sameArea(boot, m_standard);
        saySyncManagers(m_slave);
        writeMailboxSyncManagers(m_slave, kSmWriteTimeoutUs);

        if (check(EC_STATE_BOOT, kQuickTimeoutUs) != EC_STATE_BOOT) {
            if (stopRequested()) {
                say("Update stopped before slave %d was asked for BOOT.\n", m_slave);
                return Reached::Stopped;
            }
            // The user firmware goes to its boot loader when asked through
            // its boot request object, in PRE-OP.
            request(EC_STATE_PRE_OP);
            const uint32_t value = kBootRequestValue;
            ec_SDOwrite(m_slave, kBootRequestIndex, kBootRequestSubIndex, false, sizeof value, &value,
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
        if (m_switched) {
            request(EC_STATE_INIT);
            // A boot loader without a complete image stays in BOOT: it
            // keeps the mailbox it serves.
            if (check(EC_STATE_INIT, kQuickTimeoutUs) == EC_STATE_INIT)
                switchMailbox(m_standard, "Standard");
        }
        say("Request Pre-OP state for slave %d\n", m_slave);
        // With the error acknowledge: a coupler found in its boot loader has
        // refused the configuration's INIT request and shows the error bit,
        // and would ignore a plain request, staying in BOOT with the new
        // image not started.
        request(EC_STATE_PRE_OP | EC_STATE_ACK);
    }

    void switchMailbox(const Mailbox &mailbox, const char *which)
    {
        useMailbox(m_slave, mailbox, which);
        m_switched = !sameArea(mailbox, m_standard);
    }

    uint16_t check(uint16_t state, int timeout)
    {
        const uint16_t reached = ec_statecheck(m_slave, state, timeout);
        m_status = ec_slave[m_slave].state;
        return reached;
    }

    // A slave that shows its error indication ignores a request without the
    // error acknowledge; it gets one then.
    void request(uint16_t state)
    {
        if (m_status & EC_STATE_ERROR)
            state |= EC_STATE_ACK;
        ec_slave[m_slave].state = state;
        ec_writestate(m_slave);
    }

    const uint8_t m_slave;
    const char *const m_path;
    const Mailbox m_standard;
    uint16_t m_status = 0;     // AL status as last read
    bool m_switched = false;   // the bootstrap mailbox is in use
};

}  // namespace

bool readFirmwareBin(const char *path, int *length, FirmwareReadError *why)
{
    auto refuse = [&](FirmwareReadError reason) {
        if (why)
            *why = reason;
        return false;
    };
    if (!path || !*path)
        return refuse(FirmwareReadError::NoFile);
    std::FILE *file = std::fopen(path, "rb");
    if (!file)
        return refuse(FirmwareReadError::CannotOpen);
    const size_t count = std::fread(firmwareBuffer.data(), 1, firmwareBuffer.size(), file);
    const bool more = count == firmwareBuffer.size() && std::fgetc(file) != EOF;
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (readError)
        return refuse(FirmwareReadError::CannotOpen);
    if (more)
        return refuse(FirmwareReadError::TooLong);
    if (count == 0)
        return refuse(FirmwareReadError::Empty);
    const size_t filled = (count + kPageSize - 1) / kPageSize * kPageSize;
    std::fill(firmwareBuffer.begin() + long(count), firmwareBuffer.begin() + long(filled), uint8_t(0xFF));
    if (length)
        *length = int(filled);
    if (why)
        *why = FirmwareReadError::None;
    return true;
}

int runFirmwareUpdate(const char *adapterName, uint8_t slave, const char *firmwarePath)
{
    updateResult = 0;
    say("Starting firmware update example\n");

    // The file is checked before the adapter is opened: a coupler must not
    // be taken to its boot loader for an image that cannot be sent whole.
    FirmwareReadError why = FirmwareReadError::None;
    if (!readFirmwareBin(firmwarePath, &firmwareImageLength, &why)) {
        switch (why) {
        case FirmwareReadError::NoFile:
            say("No firmware file chosen.\n");
            break;
        case FirmwareReadError::CannotOpen:
            say("Cannot open firmware file %s.\n", firmwarePath);
            break;
        case FirmwareReadError::Empty:
            say("Firmware file %s is empty.\n", firmwarePath);
            break;
        case FirmwareReadError::TooLong:
            say("Firmware file %s is longer than %d bytes.\n", firmwarePath, kFirmwareCapacity);
            break;
        case FirmwareReadError::None:
            break;
        }
        say("File not read OK.\n");
        return updateResult;
    }

    if (stopRequested()) {
        say("Update stopped before the adapter was opened.\n");
        return updateResult;
    }
    if (!ec_init(adapterName)) {
        say("No socket connection on %s\nExcecute as root\n", adapterName);
        return updateResult;
    }
    say("ec_init on %s succeeded.\n", adapterName);

    if (ec_config_init(0) < 1) {
        say("No slaves found!\n");
    } else {
        say("%d slaves found and configured.\n", ec_slavecount);
        SlaveUpdate(slave, firmwarePath).run();
    }

    say("End firmware update example, close socket\n");
    ec_close();
    return updateResult;
}

FirmwareUpdatorThread::FirmwareUpdatorThread(const QString &adapterName, uint8_t slavePosition,
                                             const QString &firmwarePath, QObject *parent)
    : QThread(parent), adapterName(adapterName), slavePosition(slavePosition), firmwarePath(firmwarePath)
{
}

FirmwareUpdatorThread::~FirmwareUpdatorThread()
{
    // Never destroy a running thread: its sequence still holds the master.
    if (isRunning()) {
        foeStopRequested = true;
        wait();
    }
}

void FirmwareUpdatorThread::run()
{
    const QByteArray adapter = adapterName.toUtf8();
    const QByteArray path = firmwarePath.toUtf8();
    int result = 0;
    try {
        result = runFirmwareUpdate(adapter.constData(), slavePosition, path.constData());
    } catch (...) {
        // Whatever went wrong, the window is waiting for done().
        result = 0;
    }
    failed = result <= 0 ? 1 : 0;
    emit done();
}
