// The EtherCAT firmware update, run on a worker thread: the coupler (a
// slave on the chosen adapter, the first unless another is picked) is taken to BOOT, the raw image goes to
// it by FoE, PRE-OP is requested and the master closed (ecat::FoeUpdateEngine).
// Progress goes to standard output as text lines.
#pragma once

#include <QString>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <optional>

#include "firmwareinfo.h"
#include "hexcore.h"
#include "update.h"

// Why a firmware file is refused before anything is sent.
enum class FirmwareReadError { None, NoFile, CannotOpen, Empty, TooLong };

// Reads the file at `path` into `buffer` (ecat::kFirmwareCapacity bytes) and
// fills it up with 0xFF to a multiple of 256 (ecat::loadFirmwareFile); the
// filled-up size goes to `length`.
// A file that cannot be opened (or is no regular file), is empty or is
// longer than the buffer is refused (false, the reason in `why`): the
// coupler is not taken to its boot loader for a file it cannot get whole.
// With `loaded`, the length and SHA-256 of the bytes read go there.
bool readFirmwareBin(const char *path, uint8_t *buffer, int *length, FirmwareReadError *why = nullptr,
                     hex::FileDigest *loaded = nullptr);

// The whole sequence on adapter `adapterName` for slave `slave`, with the
// file read first. Greater than 0: the coupler acknowledged the image (or
// the download was stopped); 0 or less: failure. `stop`, when given, is
// looked at where the sequence may stop; the outcome goes to `outcome`.
// `engineRan`, when given, tells whether the file was read and the update
// went on to the adapter; `loaded`, what was read of it. With the file's
// `description` (as checked when the update was asked for), bytes that are
// not those it stands for (the file was replaced since) are refused before
// the adapter is opened.
int runFirmwareUpdate(const char *adapterName, uint16_t slave, const char *firmwarePath,
                      const std::atomic<bool> *stop = nullptr, flashmere::Outcome *outcome = nullptr,
                      bool *engineRan = nullptr, hex::FileDigest *loaded = nullptr,
                      const flashmere::Description *description = nullptr);

class FirmwareUpdatorThread : public QThread {
    Q_OBJECT
public:
    FirmwareUpdatorThread(const QString &adapterName, uint16_t slavePosition, const QString &firmwarePath,
                          QObject *parent);
    ~FirmwareUpdatorThread() override;

    // How the run ended; valid once done() has arrived.
    const flashmere::Outcome &outcome() const { return m_outcome; }
    // Whether the run went on to the adapter (the file was read), and how
    // long it took; valid once done() has arrived.
    bool engineRan() const { return m_engineRan; }
    // What was read of the file for the image (valid when engineRan()).
    const hex::FileDigest &loadedFile() const { return m_loadedFile; }
    double seconds() const { return m_seconds; }
    const QString &adapter() const { return adapterName; }
    int slave() const { return slavePosition; }
    const QString &firmware() const { return firmwarePath; }
    // The window has written the run's history line.
    bool recorded = false;
    // The file as checked at "Update" (before start()): its description
    // is what the loaded bytes and the slave's identity are compared with.
    void setCheck(const flashmere::FirmwareCheck &checked)
    {
        check = checked;
        description = checked.description;
    }
    const flashmere::FirmwareCheck &firmwareCheck() const { return check; }
    // The download ends after the segment in flight, or none starts; the
    // rest of the sequence still runs. Any thread may ask.
    void requestStop() { m_stop = true; }

signals:
    // Emitted exactly once per run, last thing before run() returns.
    void done();

protected:
    void run() override;

private:
    QString adapterName;
    uint16_t slavePosition;
    QString firmwarePath;
    flashmere::FirmwareCheck check;
    std::optional<flashmere::Description> description;
    std::atomic<bool> m_stop{false};
    flashmere::Outcome m_outcome;
    bool m_engineRan = false;
    hex::FileDigest m_loadedFile;
    double m_seconds = 0;
};
