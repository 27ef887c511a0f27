#include "firmwareupdatorthread.h"

#include <QElapsedTimer>
#include <cstdio>
#include <vector>

#include "ecat/engine.h"
#include "firmwarecheck.h"
#include "hexcore.h"

namespace {

// The worker's observer: trace lines to standard output, flushed at once so
// that a log shows how far a run got even when the program is ended in the
// middle of it; the stop flag the window sets. The window's dialog is a busy
// indicator, so phases and progress are not shown.
class StdoutObserver : public flashmere::UpdateObserver {
public:
    explicit StdoutObserver(const std::atomic<bool> *stop) : m_stop(stop) {}
    void phase(flashmere::Phase, long long) override {}
    void label(const std::string &) override {}
    void progress(long long, long long) override {}
    bool stopRequested() override { return m_stop && m_stop->load(); }
    void trace(const std::string &line) override
    {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

private:
    const std::atomic<bool> *m_stop;
};

}  // namespace

bool readFirmwareBin(const char *path, uint8_t *buffer, int *length, FirmwareReadError *why,
                     hex::FileDigest *loaded)
{
    const hex::BinaryResult read = ecat::loadFirmwareFile(path ? path : "", buffer, loaded);
    FirmwareReadError reason = FirmwareReadError::None;
    switch (read.error) {
    case hex::Error::None:
        break;
    case hex::Error::NoPath:
        reason = FirmwareReadError::NoFile;
        break;
    case hex::Error::Empty:
        reason = FirmwareReadError::Empty;
        break;
    case hex::Error::TooLarge:
        reason = FirmwareReadError::TooLong;
        break;
    case hex::Error::CannotOpen:
    case hex::Error::Format:
        reason = FirmwareReadError::CannotOpen;
        break;
    }
    if (why)
        *why = reason;
    if (reason != FirmwareReadError::None)
        return false;
    if (length)
        *length = int(read.padded);
    return true;
}

int runFirmwareUpdate(const char *adapterName, uint16_t slave, const char *firmwarePath,
                      const std::atomic<bool> *stop, flashmere::Outcome *outcome, bool *engineRan,
                      hex::FileDigest *loaded, const flashmere::Description *description)
{
    if (engineRan)
        *engineRan = false;
    StdoutObserver observer(stop);
    std::vector<uint8_t> image(ecat::kFirmwareCapacity);
    int length = 0;
    FirmwareReadError why = FirmwareReadError::None;
    // The file is checked before the adapter is opened: a coupler must not
    // be taken to its boot loader for an image that cannot be sent whole.
    hex::FileDigest read;
    if (!readFirmwareBin(firmwarePath, image.data(), &length, &why, &read)) {
        observer.trace("Starting firmware update example");
        char line[4200];
        line[0] = 0;
        switch (why) {
        case FirmwareReadError::NoFile:
            std::snprintf(line, sizeof line, "No firmware file chosen.");
            break;
        case FirmwareReadError::CannotOpen:
            std::snprintf(line, sizeof line, "Cannot open firmware file %s.", firmwarePath);
            break;
        case FirmwareReadError::Empty:
            std::snprintf(line, sizeof line, "Firmware file %s is empty.", firmwarePath);
            break;
        case FirmwareReadError::TooLong:
            std::snprintf(line, sizeof line, "Firmware file %s is longer than %zu bytes.", firmwarePath,
                          ecat::kFirmwareCapacity);
            break;
        case FirmwareReadError::None:
            break;
        }
        observer.trace(line);
        observer.trace("File not read OK.");
        if (outcome) {
            *outcome = flashmere::Outcome();
            outcome->result = flashmere::Result::ImageRefused;
            outcome->icon = flashmere::BoxIcon::Critical;
            outcome->text = ecat::kUpdateFailedText;
        }
        return 0;
    }

    if (loaded)
        *loaded = read;
    if (!loadedAsDescribed(description, read)) {
        const std::string text = firmwareChangedText(firmwarePath).toStdString();
        observer.trace(text);
        if (outcome) {
            *outcome = flashmere::Outcome();
            outcome->result = flashmere::Result::ImageRefused;
            outcome->icon = flashmere::BoxIcon::Critical;
            outcome->text = text;
            outcome->plainText = true;
        }
        return 0;
    }

    ecat::FoeUpdateEngine engine({adapterName, slave, firmwarePath});
    // The slave's identity is compared with what the file fits before the
    // engine writes anything.
    if (description)
        engine.setDescription(*description);
    if (engineRan)
        *engineRan = true;
    const flashmere::ImageRef ref{image.data(), size_t(length), image.size()};
    const flashmere::Outcome result = engine.run(ref, observer);
    if (!engine.linkError().empty())
        std::fprintf(stderr, "ec_init: %s: %s\n", adapterName, engine.linkError().c_str());
    if (outcome)
        *outcome = result;
    return engine.lastResult();
}

FirmwareUpdatorThread::FirmwareUpdatorThread(const QString &adapterName, uint16_t slavePosition,
                                             const QString &firmwarePath, QObject *parent)
    : QThread(parent), adapterName(adapterName), slavePosition(slavePosition), firmwarePath(firmwarePath)
{
}

FirmwareUpdatorThread::~FirmwareUpdatorThread()
{
    // Never destroy a running thread: its sequence still holds the adapter.
    if (isRunning()) {
        requestStop();
        wait();
    }
}

void FirmwareUpdatorThread::run()
{
    const QByteArray adapter = adapterName.toUtf8();
    const QByteArray path = firmwarePath.toUtf8();
    QElapsedTimer ran;
    ran.start();
    try {
        runFirmwareUpdate(adapter.constData(), slavePosition, path.constData(), &m_stop, &m_outcome, &m_engineRan,
                          &m_loadedFile, description ? &*description : nullptr);
    } catch (...) {
        // Whatever went wrong, the window is waiting for done().
        m_outcome = flashmere::Outcome();
        m_outcome.text = ecat::kUpdateFailedText;
    }
    m_seconds = ran.elapsed() / 1000.0;
    emit done();
}
