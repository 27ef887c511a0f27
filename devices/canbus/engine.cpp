#include "canbus/engine.h"

#include "boxtexts.h"
#include "hexcore.h"

#include <cstdio>
#include <cstring>

namespace canbus {

namespace {

constexpr int kBootRequestWaitMs = 500;
constexpr int kRestartWaitMs = 5000;

using flashmere::BoxIcon;
using flashmere::makeOutcome;
using flashmere::Outcome;
using flashmere::Phase;
using flashmere::Result;

template <typename... Args>
std::string format(const char *pattern, Args... args)
{
    char text[256];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

}  // namespace

TimeoutException::~TimeoutException() = default;

TransferRefusedException::TransferRefusedException(uint16_t index, uint8_t subIndex, uint32_t abortCode)
    : m_index(index), m_subIndex(subIndex), m_abortCode(abortCode),
      m_text(sdo::refusedText(index, subIndex, abortCode))
{
}

TransferRefusedException::~TransferRefusedException() = default;

CouplerEngine::CouplerEngine(Target target, PortFactory openPort, flashmere::Clock &clock)
    : m_target(std::move(target)), m_makePort(std::move(openPort)), m_clock(clock)
{
}

CouplerEngine::~CouplerEngine() { close(); }

std::string CouplerEngine::portName() const
{
    return m_target.comNumber > 0 ? "COM" + std::to_string(m_target.comNumber) : m_target.devicePath;
}

Outcome CouplerEngine::openFailed() const
{
    return makeOutcome(Result::NoConnection, BoxIcon::Critical, "Open Serial " + portName() + " failed",
                       "Does there has other application lock the COM port?");
}

bool CouplerEngine::open(Outcome *failure)
{
    close();
    m_port = m_makePort();
    const bool opened = m_port && (m_target.comNumber > 0 ? m_port->open(m_target.comNumber)
                                                          : m_port->openDevice(m_target.devicePath));
    if (m_port)
        m_port->setReadTimeout(kSerialReadTimeoutMs);
    if (opened)
        return true;
    if (failure) {
        *failure = openFailed();
        failure->systemError = m_port ? m_port->systemError() : 0;
        // Behind the box's unfold: which device the number had, and why it
        // is not opened.
        failure->details = m_port ? m_port->errorText() : std::string();
    }
    m_port.reset();
    return false;
}

void CouplerEngine::close()
{
    if (m_port)
        m_port->close();
    m_port.reset();
}

long long CouplerEngine::elapsedMs(long long sinceUs) const { return (m_clock.nowUs() - sinceUs) / 1000; }

void CouplerEngine::trace(std::string_view line)
{
    if (m_observer)
        m_observer->trace(std::string(line));
}

// ---------------------------------------------------------------------------
// Frames

void CouplerEngine::writeFrame(const sdo::Frame &frame)
{
    // A lost request shows as a missing reply; the write result adds nothing.
    m_port->write(frame.data(), int(frame.size()));
}

void CouplerEngine::sendDownloadRequest(uint16_t index, uint8_t subIndex, uint32_t value)
{
    const sdo::Frame frame = sdo::downloadRequest(m_target.nodeId, index, subIndex, value);
    sdo::LogLine line;
    line.text("Download request Index:").hex(index).text(" SubIndex:").hex(subIndex);
    for (int i = 7; i < sdo::kFrameSize; ++i)
        line.hex(frame[size_t(i)]).text(" ");
    trace(line.view());
    writeFrame(frame);
}

void CouplerEngine::sendUploadRequest(uint16_t index, uint8_t subIndex)
{
    const sdo::Frame frame = sdo::uploadRequest(m_target.nodeId, index, subIndex);
    sdo::LogLine line;
    line.text("Upload request Index:").hex(index).text(" SubIndex:").hex(subIndex).text(" Data:");
    for (uint8_t byte : frame)
        line.hex(byte).text(" ");
    trace(line.view());
    writeFrame(frame);
}

sdo::Frame CouplerEngine::receiveResponse(bool download, uint16_t index, uint8_t subIndex)
{
    sdo::Frame frame{};
    long long waited = 0;
    if (!receiveExact(*m_port, frame.data(), sdo::kFrameSize, waited, m_clock)) {
        if (m_port->lost()) {
            sdo::LogLine line;
            line.text("Serial port lost waiting for the reply to index").hex(index).text("sub-index").hex(subIndex);
            trace(line.view());
            throw PortLostException(m_port->systemError());
        }
        if (download) {
            trace(format("SDO download response timeout:  %lld  milli-second", waited));
            throw TimeoutException(sdo::downloadTimeoutText(index, subIndex));
        }
        trace(format("SDO upload response timeout:  %lld  milli-second", waited));
        throw TimeoutException(sdo::uploadTimeoutText(index, subIndex));
    }
    sdo::LogLine line;
    for (uint8_t byte : frame)
        line.hex(byte).text(" ");
    trace(line.view());
    return frame;
}

uint32_t CouplerEngine::receiveDownloadResponse(uint16_t index, uint8_t subIndex)
{
    return sdo::value(receiveResponse(true, index, subIndex).data());
}

uint32_t CouplerEngine::receiveUploadResponse(uint16_t index, uint8_t subIndex)
{
    return sdo::value(receiveResponse(false, index, subIndex).data());
}

void CouplerEngine::downloadAccepted(uint16_t index, uint8_t subIndex, uint32_t value)
{
    sendDownloadRequest(index, subIndex, value);
    const sdo::Frame reply = receiveResponse(true, index, subIndex);
    // Taken as an ordinary reply, a refused block or finalise would end in
    // the success box with the coupler not holding the firmware.
    if (sdo::command(reply.data()) == sdo::kAbortCommand)
        throw TransferRefusedException(index, subIndex, sdo::value(reply.data()));
}

void CouplerEngine::receiveGuard()
{
    sdo::GuardFrame frame{};
    long long waited = 0;
    if (!receiveExact(*m_port, frame.data(), sdo::kGuardFrameSize, waited, m_clock)) {
        if (m_port->lost())
            throw PortLostException(m_port->systemError());
        trace(format("Receive guard timeout: cost  %lld  milli-second", waited));
        throw TimeoutException(sdo::guardTimeoutText());
    }
    trace("Receive guide");
    sdo::LogLine line;
    line.hex(frame[3]);
    trace(line.view());
}

// ---------------------------------------------------------------------------
// Transactions

bool CouplerEngine::isBootMode()
{
    trace("Check is boot mode");
    sendUploadRequest(sdo::kStatusIndex, 0);
    const uint32_t tag = receiveUploadResponse(sdo::kStatusIndex, 0);
    sdo::LogLine line;
    line.hex(tag & 0xFF).hex((tag >> 8) & 0xFF).hex((tag >> 16) & 0xFF).hex(tag >> 24);
    trace(line.view());
    return tag == sdo::kBootTag;
}

bool CouplerEngine::enterBootMode()
{
    if (isBootMode())
        return true;
    // The coupler restarts into its boot loader without answering.
    sendDownloadRequest(sdo::kControlIndex, sdo::kBootRequest, sdo::kModeKey);
    m_clock.sleepMs(kBootRequestWaitMs);
    sendDownloadRequest(sdo::kControlIndex, sdo::kBootConfirm, sdo::kModeKey);
    receiveDownloadResponse(sdo::kControlIndex, sdo::kBootConfirm);
    return isBootMode();
}

void CouplerEngine::programStart()
{
    downloadAccepted(sdo::kControlIndex, sdo::kProgramStart, sdo::kProgrammingKey);
}

void CouplerEngine::writeBlock(uint32_t address, const uint8_t *blockBytes, int bytesSent)
{
    const long long started = m_clock.nowUs();
    for (int k = 0; k < sdo::kWordsPerBlock; ++k)
        downloadAccepted(sdo::kBufferIndex, uint8_t(k), sdo::readLe32(blockBytes + 4 * k));
    trace(format("Byte index %d Cost time %lld microsecond", bytesSent, m_clock.nowUs() - started));
    downloadAccepted(sdo::kControlIndex, sdo::kProgramBlock, address);
}

void CouplerEngine::readBlock(uint32_t address, uint8_t *blockBytes)
{
    downloadAccepted(sdo::kControlIndex, sdo::kLoadBlock, address);
    for (int k = 0; k < sdo::kWordsPerBlock; ++k) {
        sendUploadRequest(sdo::kBufferIndex, uint8_t(k));
        sdo::writeLe32(blockBytes + 4 * k, receiveUploadResponse(sdo::kBufferIndex, uint8_t(k)));
    }
}

void CouplerEngine::finaliseUpdate()
{
    downloadAccepted(sdo::kControlIndex, sdo::kFinalise, sdo::kModeKey);
}

bool CouplerEngine::enterUserMode()
{
    sendDownloadRequest(sdo::kControlIndex, sdo::kUserModeRequest, sdo::kModeKey);
    m_clock.sleepMs(kRestartWaitMs);
    // The restarted coupler announces itself with a short frame; reading it
    // keeps the following reply aligned.
    receiveGuard();
    sendUploadRequest(sdo::kStatusIndex, 0);
    return receiveUploadResponse(sdo::kStatusIndex, 0) == sdo::kUserTag;
}

// ---------------------------------------------------------------------------
// The update

Outcome CouplerEngine::run(const flashmere::ImageRef &image, flashmere::UpdateObserver &observer)
{
    // Nothing to burn, or more than the flash holds: refused before the
    // coupler is touched.
    if (image.size == 0)
        return makeOutcome(Result::ImageRefused, BoxIcon::Critical, hex::kLoadErrorTitle,
                           hex::message(hex::Error::Empty));
    const size_t rounded = size_t(sdo::blockCount(int32_t(image.size))) * sdo::kBlockSize;
    if (!image.data || image.size > size_t(kImageCapacity) || image.capacity < rounded)
        return makeOutcome(Result::ImageRefused, BoxIcon::Critical, hex::kLoadErrorTitle,
                           flashmere::arg(hex::message(hex::Error::TooLarge), kImageCapacity));

    Outcome failure;
    if (!m_port && !open(&failure))
        return failure;
    m_observer = &observer;
    Outcome result = transfer(image, observer);
    m_observer = nullptr;
    close();
    return result;
}

Outcome CouplerEngine::transfer(const flashmere::ImageRef &image, flashmere::UpdateObserver &observer)
{
    m_port->purge();

    const int32_t imageSize = int32_t(image.size);
    const int blocks = sdo::blockCount(imageSize);
    const long long rounded = (long long)blocks * sdo::kBlockSize;
    const long long barTotal = 2 * rounded + 1;
    long long counter = 0;

    try {
        observer.phase(Phase::Connect, 0);
        if (!enterBootMode())
            return makeOutcome(Result::DeviceFailed, BoxIcon::Critical, "", "Enter Boot Mode Failed");

        observer.phase(Phase::Prepare, 0);
        programStart();

        observer.phase(Phase::Write, rounded);
        const long long writeStarted = m_clock.nowUs();
        int written = 0;
        for (int j = 0; j < blocks; ++j) {
            if (observer.stopRequested())
                break;
            writeBlock(sdo::blockAddress(j), image.data + j * sdo::kBlockSize, sdo::kBlockSize * (j + 1));
            ++written;
            observer.progress(counter, barTotal);
            counter += sdo::kBlockSize;
        }
        observer.showProgress();
        trace(format("Write %d Bytes, Cost time %lld microsecond", sdo::kBlockSize * written,
                     m_clock.nowUs() - writeStarted));

        observer.phase(Phase::Verify, rounded);
        observer.label(flashmere::kReadingFlashLabel);
        m_readBack.assign(size_t(kImageCapacity), 0xFF);
        const long long readStarted = m_clock.nowUs();
        int read = 0;
        for (int j = 0; j < blocks; ++j) {
            if (observer.stopRequested())
                break;
            readBlock(sdo::blockAddress(j), m_readBack.data() + j * sdo::kBlockSize);
            ++read;
            observer.progress(counter, barTotal);
            counter += sdo::kBlockSize;
        }
        observer.showProgress();
        trace(format("Read %d Bytes, Cost time %lld microsecond", sdo::kBlockSize * read,
                     m_clock.nowUs() - readStarted));

        if (observer.stopRequested())
            return makeOutcome(Result::Stopped, BoxIcon::None, "", "");
        // Only the file's bytes count: the fill of the last block may read
        // back otherwise.
        if (std::memcmp(image.data, m_readBack.data(), image.size) != 0)
            return makeOutcome(Result::VerificationFailed, BoxIcon::Critical, flashmere::kBurningFailedTitle,
                               "File is different");

        observer.phase(Phase::Start, 0);
        finaliseUpdate();
        // Shown before the restart's wait, during which nothing else is.
        observer.label("Enter user mode...(wait 5 second)");
        if (!enterUserMode())
            return makeOutcome(Result::DeviceFailed, BoxIcon::Critical, "", "Enter User Mode Failed");

        observer.progress(1, 1);
        observer.showProgress();
        return makeOutcome(Result::Updated, BoxIcon::Information, flashmere::kBurningSucceededTitle,
                           "Firmware of remote IO has beed updated.");
    } catch (const TimeoutException &e) {
        Outcome out = makeOutcome(Result::NoConnection, BoxIcon::Critical, "Read timeout", e.what());
        out.timedOut = true;
        return out;
    } catch (const TransferRefusedException &e) {
        // The coupler stays in its boot loader: no user-mode request follows.
        Outcome out = makeOutcome(Result::DeviceFailed, BoxIcon::Critical, flashmere::kBurningFailedTitle, e.what());
        out.sdoAbort = e.abortCode();
        return out;
    } catch (const PortLostException &e) {
        Outcome out = makeOutcome(Result::NoConnection, BoxIcon::Critical, "Serial " + portName() + " lost",
                                  "The serial port stopped working during the update; the device was probably "
                                  "removed. The coupler may be left in its boot loader.");
        out.systemError = e.systemError();
        return out;
    }
}

}  // namespace canbus
