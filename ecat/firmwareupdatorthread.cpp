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

void requestState(uint8_t slave, uint16_t state)
{
    ec_slave[slave].state = state;
    ec_writestate(slave);
}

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

    if (!ec_init(adapterName)) {
        say("No socket connection on %s\nExcecute as root\n", adapterName);
        return updateResult;
    }
    say("ec_init on %s succeeded.\n", adapterName);

    if (ec_config_init(0) < 1) {
        say("No slaves found!\n");
    } else {
        say("%d slaves found and configured.\n", ec_slavecount);

        if (ec_statecheck(slave, EC_STATE_BOOT, kQuickTimeoutUs) != EC_STATE_BOOT) {
            // INIT, with the standard mailbox armed again for the boot
            // request that follows in PRE-OP.
            say("Request init state for slave %d\n", slave);
            requestState(slave, EC_STATE_INIT);
            ec_statecheck(slave, EC_STATE_INIT, kLongTimeoutUs);
            say("Slave %d state to INIT.\n", slave);
            ec_readeeprom(slave, kSiiBootReceiveMailbox, kEepromTimeoutUs);
            ec_readeeprom(slave, kSiiBootSendMailbox, kEepromTimeoutUs);
            const ec_smt &sm0 = ec_slave[slave].SM[0];
            const ec_smt &sm1 = ec_slave[slave].SM[1];
            say(" SM0 A:%4.4x L:%4d F:%8.8x\n", sm0.StartAddr, sm0.SMlength, sm0.SMflags);
            say(" SM1 A:%4.4x L:%4d F:%8.8x\n", sm1.StartAddr, sm1.SMlength, sm1.SMflags);
            ec_FPWR(ec_slave[slave].configadr, 0x0800, sizeof(ec_smt), &ec_slave[slave].SM[0], kSmWriteTimeoutUs);
            ec_FPWR(ec_slave[slave].configadr, 0x0808, sizeof(ec_smt), &ec_slave[slave].SM[1], kSmWriteTimeoutUs);

            if (ec_statecheck(slave, EC_STATE_BOOT, kQuickTimeoutUs) != EC_STATE_BOOT) {
                // The user firmware goes to its boot loader when asked
                // through its boot request object, in PRE-OP.
                requestState(slave, EC_STATE_PRE_OP);
                const uint32_t request = kBootRequestValue;
                ec_SDOwrite(slave, kBootRequestIndex, kBootRequestSubIndex, false, sizeof request, &request,
                            kQuickTimeoutUs);
                requestState(slave, EC_STATE_BOOT);
            }
        }

        if (ec_statecheck(slave, EC_STATE_BOOT, kLongTimeoutUs) == EC_STATE_BOOT) {
            requestState(slave, EC_STATE_BOOT);
            say("Slave %d state to BOOT.\n", slave);
            say("File read OK, %d bytes.\n", firmwareImageLength);
            say("FoE write....");
            ec_setFOEstopcheck(&stopRequested);
            updateResult = ec_FOEwrite(slave, firmwarePath, kFoePassword, firmwareImageLength,
                                       firmwareBuffer.data(), kQuickTimeoutUs);
            ec_setFOEstopcheck(nullptr);
            say("result %d.\n", updateResult);
        }

        say("Request Pre-OP state for slave %d\n", slave);
        // With the error acknowledge: a coupler found in its boot loader has
        // refused the configuration's INIT request and shows the error bit,
        // and would ignore a plain request, staying in BOOT with the new
        // image not started.
        requestState(slave, EC_STATE_PRE_OP | EC_STATE_ACK);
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
