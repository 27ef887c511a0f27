#include "moduleprogrammer.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QProgressDialog>  // completes the type that updateprogress.h refers to
#include <QThread>
#include <cstring>

#include "flashimage.h"
#include "tunnellink.h"
#include "updateprogress.h"

namespace isp {

namespace {

const char kContext[] = "ModuleFirmwareWidget";

constexpr int kSelectSettleMs = 100;
constexpr int kSelectedSettleMs = 1000;
constexpr int kStubSettleMs = 500;

QString tr(const char *text)
{
    return QCoreApplication::translate(kContext, text);
}

QByteArray latin1(const std::string &text)
{
    return QByteArray(text.data(), static_cast<int>(text.size()));
}

}  // namespace

ModuleProgrammer::ModuleProgrammer(TunnelLink &link, ProgressReporter &progress, const uint8_t *image,
                                   int32_t imageSize, uint8_t *readBack, int32_t capacity)
    : link(link), progress(progress), image(image), imageSize(imageSize), readBack(readBack),
      capacity(capacity), sleepFor([](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); })
{
}

void ModuleProgrammer::pause(int ms)
{
    sleepFor(ms);
}

void ModuleProgrammer::exchange(const Bytes &raw, Bytes *reply)
{
    // The reply is emptied first: a response that does not come, or comes
    // cut short, must never leave an earlier exchange's answer in its place.
    Bytes response;
    link.send(raw);
    link.receive(response);
    if (reply)
        *reply = replyText(response.data(), response.size());
}

void ModuleProgrammer::selectModule(int module)
{
    exchange(selectRequest(0), nullptr);
    pause(kSelectSettleMs);
    exchange(selectRequest(static_cast<uint8_t>(module)), nullptr);
    pause(kSelectedSettleMs);
}

Bytes ModuleProgrammer::sendIspText(const std::string &text)
{
    QElapsedTimer timer;
    timer.start();
    const Bytes raw = textRequest(text);
    qDebug() << latin1(text);
    Bytes reply;
    exchange(raw, &reply);
    qDebug().noquote() << QStringLiteral("Cost time %1 microsecond").arg(timer.nsecsElapsed() / 1000);
    return reply;
}

void ModuleProgrammer::sendIspData(const uint8_t *chunk)
{
    // The module takes the data into RAM without a word: nothing is read.
    link.send(dataChunkRequest(chunk));
}

bool ModuleProgrammer::synchronize()
{
    for (int attempt = 0; attempt < kSyncAttempts; ++attempt)
        if (isSynchronized(sendIspText(kSyncProbe)))
            return true;
    return false;
}

void ModuleProgrammer::burnBlock(uint32_t address, FlashLayout layout)
{
    sendIspText(kUnlockLine);
    int sent = 0;
    for (int i = 0; i < kChunksPerBlock; ++i) {
        if (progress.cancelled())
            break;
        sendIspText(writeLine(kRamBuffer + static_cast<uint32_t>(kChunkSize * i), kChunkSize));
        sendIspData(image + address + static_cast<uint32_t>(kChunkSize * i));
        progress.setValue(counter);
        counter += kChunkSize;
        ++sent;
    }
    sendIspText(prepareLine(layout));
    // After "Abort" only the chunks that went into RAM are copied, and block 0
    // not at all: its vector table and checksum would make the module boot
    // an image it never got whole, where an erased block 0 keeps it in its
    // boot loader.
    const bool withheld = address == 0 && progress.cancelled();
    sendIspText(copyLine(address, withheld ? 0 : kChunkSize * sent));
}

bool ModuleProgrammer::readModuleFlash()
{
    bool whole = true;
    for (int32_t offset = 0; offset < imageSize; offset += kReadChunkSize) {
        if (progress.cancelled())
            return false;
        const int count = imageSize - offset < kReadChunkSize ? imageSize - offset : kReadChunkSize;
        // The boot loader reads whole words only: the last chunk of an image
        // of any length asks for its count rounded up, and only the image's
        // bytes are taken.
        const int asked = wordCount(count);
        const Bytes reply = sendIspText(readLine(static_cast<uint32_t>(offset), asked));
        // Only a whole answer counts: a missing or short one leaves the
        // chunk unread, so the comparison fails even where the image holds
        // the erased value.
        if (isReadReply(reply, asked))
            std::memcpy(readBack + offset, reply.data() + 3, static_cast<size_t>(count));
        else
            whole = false;
        progress.setValue(counter);
        counter += count;
    }
    return whole;
}

void ModuleProgrammer::releaseModule()
{
    exchange(releaseRequest(), nullptr);
    exchange(finishRequest(), nullptr);
}

void ModuleProgrammer::startUserProgram()
{
    sendIspText(writeLine(kRamBuffer, kStartStubLength));
    exchange(startStubRequest(), nullptr);
    pause(kStubSettleMs);
    sendIspText(kUnlockLine);
    sendIspText("G 33555200 T\r\n");
    releaseModule();
}

RunOutcome ModuleProgrammer::burnModules(int start, int end)
{
    const int blocks = blockCount(imageSize);
    int module = start;
    for (; module <= end; ++module) {
        counter = 0;
        progress.setMaximum(2 * imageSize + 1);
        progress.setValue(1);
        progress.showLast();
        progress.setLabel(tr("Burning Firmware to module %1...").arg(module));
        // An "Abort" that came while the previous module was being started
        // must not cost the next module its firmware: it is left untouched.
        if (progress.cancelled())
            break;

        selectModule(module);
        if (!synchronize())
            return {RunOutcome::Kind::NotSynchronized, true,
                    tr("Connection failed. Synchronizing baudrate of module failed."), module};

        sendIspText("Synchronized\r\n");
        sendIspText("0\r\n");
        sendIspText("A 0\r\n");
        const FlashLayout layout = layoutFromPartId(sendIspText(kPartIdLine));
        // Selecting, synchronising and identifying block for seconds without
        // a look at the window: the last look before the erase. An "Abort"
        // there leaves the module's flash as it was, so it is released.
        progress.handlePending();
        if (progress.cancelled()) {
            releaseModule();
            break;
        }
        sendIspText(kUnlockLine);
        sendIspText(prepareLine(layout));
        sendIspText(eraseLine(layout));

        QElapsedTimer timer;
        timer.start();
        // Block 0 holds the vector table with its checksum: written last, so
        // the module never holds a valid table in front of a partial image.
        for (int block = 1; block < blocks; ++block) {
            burnBlock(static_cast<uint32_t>(block) * kBlockSize, layout);
            if (progress.cancelled())
                break;
        }
        burnBlock(0, layout);
        progress.setValue(imageSize);
        qDebug().noquote() << QStringLiteral("Cost time %1 second").arg(timer.elapsed() / 1000);

        std::memset(readBack, 0xFF, static_cast<size_t>(capacity));
        timer.restart();
        progress.setLabel(tr("Reading flash data on module %1 ...").arg(module));
        const bool whole = readModuleFlash();
        qDebug().noquote() << QStringLiteral("Cost time %1 second").arg(timer.elapsed() / 1000);
        progress.showLast();
        if (progress.cancelled())
            break;

        progress.setLabel(tr("Comparing data of module %1 ...").arg(module));
        if (!whole || !isFlashEqual(image, readBack, imageSize))
            return {RunOutcome::Kind::NotEqual, true,
                    tr("Burning Firmware to module %1 Failed. Comparison is NOT equal. Content is different "
                       "between local file and flash.")
                        .arg(module),
                    module};
        startUserProgram();
    }

    if (progress.cancelled())
        return {RunOutcome::Kind::Cancelled, false, tr("User cancel the operation."), module > end ? end : module};
    const QString text = start == end
                             ? tr("Burning firmware successful. Firmware of module %1 has been updated.").arg(start)
                             : tr("Burning firmware successful. Firmware of module %1-%2 has been updated.")
                                   .arg(start)
                                   .arg(end);
    return {RunOutcome::Kind::Updated, false, text, end};
}

}  // namespace isp
