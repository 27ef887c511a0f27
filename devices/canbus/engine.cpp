/*
 * Runs one firmware update of a serial-attached coupler as a chain of SDO exchanges. run() checks
 * the image, opens and purges the port, lets identityRefusal() compare the identity object with
 * the target's description, then hands over to transfer(). transfer() drives the private Steps
 * class through boot-loader entry, programming start, block writes, block read-back, comparison,
 * finalise and the restart into user firmware. It reports phases and progress to the observer and
 * stops between blocks on request. Each step returns a canbus::Error, which Steps::failure() pairs
 * with the SDO client's detail before Failure::outcome() turns it into the user's box.
 */
#include "canbus/engine.h"

#include <algorithm>

#include "boxtexts.h"
#include "canbus/survey.h"

#include <cstdio>
#include <cstring>

namespace canbus {

namespace {

// Pause, timed by the engine's clock, between the unanswered boot request and its confirmation.
constexpr int kBootRequestWaitMs = 500;
// Wait after the user-mode request before the guard frame is read; the label shown during it
// speaks of five seconds, so the two go together.
constexpr int kRestartWaitMs = 5000;

using flashmere::BoxIcon;
using flashmere::makeOutcome;
using flashmere::Outcome;
using flashmere::Phase;
using flashmere::Result;

// Formats into a 256-byte buffer; snprintf cuts longer text short and keeps the terminator.
template <typename... Args>
std::string format(const char *pattern, Args... args)
{
    char text[256];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// A failure carrying only its error, with every other detail left at its default.
Failure failureOf(Error error)
{
    Failure failure;
    failure.error = error;
    return failure;
}

// The update's transactions on the boot-loader objects, one exchange at a
// time through the SDO client; each returns Error::None or why it failed.
class Steps {
public:
    Steps(SdoClient &client, flashmere::Clock &clock) : m_client(client), m_clock(clock) {}

    // The failure that `error` (returned by a step) stands for, with the
    // detail of the exchange that failed.
    Failure failure(Error error) const
    {
        // The client keeps the detail of its last failed exchange; that detail is used only when
        // its error is the one returned, otherwise a bare failure of that error is made.
        const Failure &last = m_client.failure();
        return last.error == error ? last : failureOf(error);
    }

    Error isBootMode(bool &boot, const SdoClient::Trace &trace)
    {
        trace("Check is boot mode");
        const Survey seen = surveyCoupler(m_client);
        if (!seen.answered())
            return seen.failure.error;
        const uint32_t tag = seen.status;
        sdo::LogLine line;
        // The status tag is traced byte by byte from its lowest byte up.
        line.hex(tag & 0xFF).hex((tag >> 8) & 0xFF).hex((tag >> 16) & 0xFF).hex(tag >> 24);
        trace(line.view());
        boot = seen.bootLoader();
        return Error::None;
    }

    Error enterBootMode(const SdoClient::Trace &trace)
    {
        bool boot = false;
        // Already in the boot loader, or no answer: nothing is sent, and the returned error is
        // None in the first case.
        if (const Error error = isBootMode(boot, trace); error != Error::None || boot)
            return error;
        // The coupler restarts into its boot loader without answering.
        m_client.sendDownload(sdo::kControlIndex, sdo::kBootRequest, sdo::kModeKey);
        m_clock.sleepMs(kBootRequestWaitMs);
        // Only the confirmation's reply is awaited, never the request's.
        m_client.sendDownload(sdo::kControlIndex, sdo::kBootConfirm, sdo::kModeKey);
        if (const Error error = m_client.receiveReply(true, sdo::kControlIndex, sdo::kBootConfirm);
            error != Error::None)
            return error;
        // A second survey decides: a coupler still not in its boot loader gives BootModeRefused.
        if (const Error error = isBootMode(boot, trace); error != Error::None)
            return error;
        return boot ? Error::None : Error::BootModeRefused;
    }

    Error programStart()
    {
        return m_client.downloadAccepted(sdo::kControlIndex, sdo::kProgramStart, sdo::kProgrammingKey);
    }

    // `bytesSent`: image bytes sent once this block is through (for the trace).
    Error writeBlock(uint32_t address, const uint8_t *blockBytes, int bytesSent, const SdoClient::Trace &trace)
    {
        // Fills the coupler's buffer object word by word (sub-index k takes bytes 4k to 4k+3 read
        // little-endian), then commands the block programmed at `address`. The traced time covers
        // the buffer fill only, not the program command.
        const long long started = m_clock.nowUs();
        for (int k = 0; k < sdo::kWordsPerBlock; ++k)
            if (const Error error =
                    m_client.downloadAccepted(sdo::kBufferIndex, uint8_t(k), sdo::readLe32(blockBytes + 4 * k));
                error != Error::None)
                return error;
        trace(format("Byte index %d Cost time %lld microsecond", bytesSent, m_clock.nowUs() - started));
        return m_client.downloadAccepted(sdo::kControlIndex, sdo::kProgramBlock, address);
    }

    Error readBlock(uint32_t address, uint8_t *blockBytes)
    {
        // The reverse of writeBlock: the block at `address` is loaded into the buffer object
        // first, then its words are uploaded and stored little-endian at their byte offsets.
        if (const Error error = m_client.downloadAccepted(sdo::kControlIndex, sdo::kLoadBlock, address);
            error != Error::None)
            return error;
        for (int k = 0; k < sdo::kWordsPerBlock; ++k) {
            uint32_t word = 0;
            if (const Error error = m_client.upload(sdo::kBufferIndex, uint8_t(k), word); error != Error::None)
                return error;
            sdo::writeLe32(blockBytes + 4 * k, word);
        }
        return Error::None;
    }

    Error finaliseUpdate() { return m_client.downloadAccepted(sdo::kControlIndex, sdo::kFinalise, sdo::kModeKey); }

    Error enterUserMode()
    {
        // The request's reply is not awaited, since the coupler restarts.
        m_client.sendDownload(sdo::kControlIndex, sdo::kUserModeRequest, sdo::kModeKey);
        m_clock.sleepMs(kRestartWaitMs);
        // The restarted coupler announces itself with a short frame; reading it
        // keeps the following reply aligned.
        if (const Error error = m_client.receiveGuard(); error != Error::None)
            return error;
        // Only the user-firmware tag in the status object counts as success; any other tag gives
        // UserModeRefused.
        uint32_t tag = 0;
        if (const Error error = m_client.upload(sdo::kStatusIndex, 0, tag); error != Error::None)
            return error;
        return tag == sdo::kUserTag ? Error::None : Error::UserModeRefused;
    }

private:
    SdoClient &m_client;
    flashmere::Clock &m_clock;
};

}  // namespace

CouplerEngine::CouplerEngine(Target target, PortFactory openPort, flashmere::Clock &clock)
    : m_target(std::move(target)), m_makePort(std::move(openPort)), m_clock(clock)
{
}

// The port is closed when the engine goes.
CouplerEngine::~CouplerEngine() { close(); }

std::string CouplerEngine::portName() const
{
    // A positive COM number wins (3 gives "COM3"); otherwise the device path names the port in box
    // titles.
    return m_target.comNumber > 0 ? "COM" + std::to_string(m_target.comNumber) : m_target.devicePath;
}

bool CouplerEngine::open(Outcome *failure)
{
    // Any port already held is closed first, so a second open() starts from a fresh port made by
    // the factory.
    close();
    m_port = m_makePort();
    const bool opened = m_port && (m_target.comNumber > 0 ? m_port->open(m_target.comNumber)
                                                          : m_port->openDevice(m_target.devicePath));
    // The read time-out is set on any port the factory made, whether or not it opened.
    if (m_port)
        m_port->setReadTimeout(kSerialReadTimeoutMs);
    if (opened)
        return true;
    // The failure outcome is written only when a place is given; the port is dropped either way,
    // leaving the engine closed.
    if (failure) {
        Failure notOpened = failureOf(Error::PortNotOpened);
        notOpened.systemError = m_port ? m_port->systemError() : 0;
        *failure = notOpened.outcome(portName());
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

Survey CouplerEngine::probe()
{
    // Without an open port no exchange is tried: the survey carries only PortNotOpened.
    if (!m_port) {
        Survey none;
        none.failure = failureOf(Error::PortNotOpened);
        return none;
    }
    return surveyCoupler(*m_port, m_target.nodeId, m_clock);
}

// ---------------------------------------------------------------------------
// The update

Outcome CouplerEngine::run(const flashmere::ImageRef &image, flashmere::UpdateObserver &observer)
{
    // Nothing to burn, or more than the flash holds: refused before the
    // coupler is touched.
    if (image.size == 0)
        return failureOf(Error::ImageEmpty).outcome(portName());
    // transfer() reads blockCount times kBlockSize bytes from `data`, so a smaller capacity is
    // refused. A null pointer and an image above the flash capacity are refused the same way, all
    // as ImageTooLarge.
    const size_t rounded = size_t(sdo::blockCount(int32_t(image.size))) * sdo::kBlockSize;
    if (!image.data || image.size > size_t(kImageCapacity) || image.capacity < rounded)
        return failureOf(Error::ImageTooLarge).outcome(portName());

    Outcome failure;
    // The port is opened here only when open() was not called; a failed open returns its outcome
    // as it is.
    if (!m_port && !open(&failure))
        return failure;
    // Bytes left over from earlier traffic are dropped before the first request.
    m_port->purge();
    observer.phase(Phase::Connect, 0);
    bool identityChecked = false;
    // A refusal replaces the transfer entirely, so nothing is written to the coupler.
    const std::optional<Outcome> refused = identityRefusal(observer, identityChecked);
    Outcome result = refused ? *refused : transfer(image, observer);
    result.identityChecked = identityChecked;
    // A refusal always sets checked, so the note marks only a coupler that went on to the transfer
    // without its identity compared, and only when a description was given.
    if (m_target.description && !identityChecked)
        result.identityNote = kIdentityNotCheckedNote;
    // The port is closed on every way out once it is open, so the next run() reopens it.
    close();
    return result;
}

const char *const CouplerEngine::kIdentityNotCheckedNote =
    "The coupler did not answer its identity object (0x1018); its identity was not checked.";

std::optional<Outcome> CouplerEngine::identityRefusal(flashmere::UpdateObserver &observer, bool &checked)
{
    // Reset first, so every return without a comparison reports unchecked.
    checked = false;
    if (!m_target.description || !m_port)
        return std::nullopt;
    // Each identity read waits kIdentityTimeoutMs; the port's update read time-out is set again
    // afterwards for the exchanges that follow.
    const IdentityRead read = readIdentity(*m_port, m_target.nodeId, kIdentityTimeoutMs, m_clock);
    m_port->setReadTimeout(kSerialReadTimeoutMs);
    const flashmere::Description &fits = *m_target.description;
    // The refusal quotes what was read and what the file fits, whether the read was whole or
    // partial.
    const auto refusal = [&] {
        return makeOutcome(Result::ImageRefused, BoxIcon::Critical, "Firmware does not fit",
                           flashmere::misfitText("the coupler at node " + std::to_string(m_target.nodeId),
                                                 "it is " + read.text(), fits.fitsText()));
    };
    // A whole read is compared in full, and a match lets the update go on with checked set.
    if (read.whole()) {
        checked = true;
        observer.trace("Identity: " + read.text());
        if (fits.fitsIdentity(read.identity()))
            return std::nullopt;
        return refusal();
    }
    // A reply that came after its time-out must not be taken for the
    // answer to the update's first request.
    m_port->purge();
    // The vendor ID every node has (and a product code, when it came) may
    // already show the coupler is none the file fits: that much is enough
    // to refuse. Whether it is one of them cannot be told from a part.
    if (read.vendorId) {
        // A partial read refuses only when no fitting identity shares the vendor ID and, if one
        // came, the product code. For example, vendor 5 against fits of vendors 5 and 7 could fit,
        // so the update goes on unchecked.
        const bool couldFit = std::any_of(fits.identities.begin(), fits.identities.end(), [&](const auto &fit) {
            return fit.vendorId == *read.vendorId && (!read.productCode || fit.productCode == *read.productCode);
        });
        if (!couldFit) {
            checked = true;
            observer.trace("Identity (in part): " + read.text());
            return refusal();
        }
    }
    // No vendor ID, or one that could fit: the update goes on with checked false, which gives the
    // outcome its note.
    observer.trace("The identity object was not answered whole: the identity is not checked");
    return std::nullopt;
}

Outcome CouplerEngine::transfer(const flashmere::ImageRef &image, flashmere::UpdateObserver &observer)
{
    // Engine trace lines go to the observer, and the SDO client writes its exchange lines through
    // the same sink.
    const SdoClient::Trace trace = [&observer](std::string_view line) { observer.trace(std::string(line)); };
    SdoClient client(*m_port, m_target.nodeId, m_clock, trace);
    Steps steps(client, m_clock);
    // Every failure below goes through Steps::failure, so the outcome carries the failed
    // exchange's detail.
    const auto failed = [&](Error error) { return steps.failure(error).outcome(portName()); };

    const int32_t imageSize = int32_t(image.size);
    const int blocks = sdo::blockCount(imageSize);
    const long long rounded = (long long)blocks * sdo::kBlockSize;
    // Write and read-back each advance the counter by one block per block, reaching 2 × rounded,
    // and the extra 1 keeps the bar short of full until the final progress(1, 1). With 3 blocks of
    // B bytes the bar gets 0, B, 2B while writing and 3B, 4B, 5B while reading, out of 6B + 1.
    const long long barTotal = 2 * rounded + 1;
    long long counter = 0;

    if (const Error error = steps.enterBootMode(trace); error != Error::None)
        return failed(error);

    observer.phase(Phase::Prepare, 0);
    if (const Error error = steps.programStart(); error != Error::None)
        return failed(error);

    observer.phase(Phase::Write, rounded);
    const long long writeStarted = m_clock.nowUs();
    int written = 0;
    // A stop request ends the loop between blocks. The read loop then sees the request too, and
    // the run ends Stopped before comparing, without finalise or the user-mode restart.
    for (int j = 0; j < blocks; ++j) {
        if (observer.stopRequested())
            break;
        if (const Error error = steps.writeBlock(sdo::blockAddress(j), image.data + j * sdo::kBlockSize,
                                                 sdo::kBlockSize * (j + 1), trace);
            error != Error::None)
            return failed(error);
        ++written;
        // Progress is reported before the counter advances, so each value counts only the blocks
        // before this one.
        observer.progress(counter, barTotal);
        counter += sdo::kBlockSize;
    }
    observer.showProgress();
    // The traced byte count covers the whole blocks actually written, which after a stop can be
    // fewer than `blocks`.
    trace(format("Write %d Bytes, Cost time %lld microsecond", sdo::kBlockSize * written,
                 m_clock.nowUs() - writeStarted));

    observer.phase(Phase::Verify, rounded);
    observer.label(flashmere::kReadingFlashLabel);
    // Refilled with 0xFF over the whole flash capacity on each run, so any block not read back
    // holds 0xFF.
    m_readBack.assign(size_t(kImageCapacity), 0xFF);
    const long long readStarted = m_clock.nowUs();
    int read = 0;
    for (int j = 0; j < blocks; ++j) {
        if (observer.stopRequested())
            break;
        if (const Error error = steps.readBlock(sdo::blockAddress(j), m_readBack.data() + j * sdo::kBlockSize);
            error != Error::None)
            return failed(error);
        ++read;
        observer.progress(counter, barTotal);
        counter += sdo::kBlockSize;
    }
    observer.showProgress();
    trace(format("Read %d Bytes, Cost time %lld microsecond", sdo::kBlockSize * read,
                 m_clock.nowUs() - readStarted));

    // Asked again here, so a stop during read-back ends Stopped rather than comparing a partial
    // read.
    if (observer.stopRequested())
        return makeOutcome(Result::Stopped, BoxIcon::None, "", "");
    // Only the file's bytes count: the fill of the last block may read
    // back otherwise.
    if (std::memcmp(image.data, m_readBack.data(), image.size) != 0)
        return failed(Error::VerifyFailed);

    observer.phase(Phase::Start, 0);
    // A refused finalise leaves the coupler in its boot loader: no user-mode
    // request follows.
    if (const Error error = steps.finaliseUpdate(); error != Error::None)
        return failed(error);
    // Shown before the restart's wait, during which nothing else is.
    observer.label("Enter user mode...(wait 5 second)");
    // The bar is set full below only after the coupler reports its user firmware.
    if (const Error error = steps.enterUserMode(); error != Error::None)
        return failed(error);

    observer.progress(1, 1);
    observer.showProgress();
    // Success is the Error::None row's outcome: Updated, with an information box.
    return failureOf(Error::None).outcome(portName());
}

}  // namespace canbus
