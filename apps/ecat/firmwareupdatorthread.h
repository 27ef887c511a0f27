// The EtherCAT firmware update, run on a worker thread: the coupler (the
// first slave on the chosen adapter) is taken to BOOT, the raw image goes to
// it by FoE, PRE-OP is requested and the master closed. Progress goes to
// standard output as text lines.
#pragma once

#include <QString>
#include <QThread>
#include <array>
#include <atomic>
#include <cstdint>

// Largest image the coupler takes.
constexpr int kFirmwareCapacity = 8 * 1024 * 1024;

// One image buffer per process, reused by every run.
extern std::array<uint8_t, kFirmwareCapacity> firmwareBuffer;
// Valid bytes in firmwareBuffer (a multiple of 256) after readFirmwareBin.
extern int firmwareImageLength;
// Result of the current run: 0 at its start, set by the FoE write only.
extern int updateResult;
// Set by the window when it stops waiting; read by the FoE download after
// every data segment it sent.
extern std::atomic<bool> foeStopRequested;

// Why a firmware file is refused before anything is sent.
enum class FirmwareReadError { None, NoFile, CannotOpen, Empty, TooLong };

// Reads the file at `path` into firmwareBuffer and fills it up with 0xFF to a
// multiple of 256; the filled-up size goes to `length`. A file that cannot
// be opened, is empty or is longer than the buffer is refused (false, the
// reason in `why`): the coupler is not taken to its boot loader for a file it
// cannot get whole.
bool readFirmwareBin(const char *path, int *length, FirmwareReadError *why = nullptr);

// The whole sequence on adapter `adapterName` for slave `slave`. Greater than
// 0: the coupler acknowledged the image (or the download was stopped by
// foeStopRequested); 0 or less: failure.
int runFirmwareUpdate(const char *adapterName, uint8_t slave, const char *firmwarePath);

class FirmwareUpdatorThread : public QThread {
    Q_OBJECT
public:
    FirmwareUpdatorThread(const QString &adapterName, uint8_t slavePosition, const QString &firmwarePath,
                          QObject *parent);
    ~FirmwareUpdatorThread() override;

    // 1 when the update failed, else 0; valid once done() has arrived.
    int failed = 0;

signals:
    // Emitted exactly once per run, last thing before run() returns.
    void done();

protected:
    void run() override;

private:
    QString adapterName;
    uint8_t slavePosition;
    QString firmwarePath;
};
