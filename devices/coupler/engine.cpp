/*
 * Runs a coupler firmware update through a datagram link. run and probe open a listen socket
 * unless one was set, and surveyBootMode finds the coupler and whether its boot loader runs. burn
 * then enters boot mode if needed, writes every page, exchanges the checksum, reads every page
 * back, compares them with the image and restarts the coupler in user mode, checking it left the
 * boot loader. Each step throws a Failure that fail turns into an Outcome, and m_observer is
 * attached only for the length of a call, so dropped-datagram traces reach the current observer.
 */
#include "coupler/engine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "boxtexts.h"

namespace coupler {

using flashmere::BoxIcon;
using flashmere::makeOutcome;
using flashmere::Outcome;
using flashmere::Phase;
using flashmere::Result;

namespace {

const char kBurningLabel[] = "Burning Firmware to Device...";
const char kComparingLabel[] = "Comparing Data...";

// The most pages one update sends: their numbers must stay 16 bits wide.
constexpr size_t kMaxImageSize = size_t(kPageSize) * 4096;

// Nothing to burn, or more than the image holds. An empty image would be
// "compared" equal and the coupler restarted into whatever its flash holds.
bool refusesImage(const flashmere::ImageRef &image)
{
    // Rounded up to whole pages, since the last page is sent padded: with pages of P bytes, P + 1
    // bytes take 2P of capacity.
    const size_t rounded = (image.size + kPageSize - 1) / kPageSize * kPageSize;
    return image.size == 0 || !image.data || rounded > image.capacity || rounded > kMaxImageSize;
}

// The loader's own words for the same faults of a file.
Outcome imageRefused(const flashmere::ImageRef &image)
{
    if (image.size == 0 || !image.data)
        return outcomeOf(Failure(Error::ImageEmpty));
    // The limit quoted is the smaller of the buffer's capacity and the 4096-page ceiling.
    return outcomeOf(Failure(Error::ImageTooLarge, {std::to_string(std::min(image.capacity, kMaxImageSize))}));
}

}  // namespace

CouplerEngine::CouplerEngine(Target target, DatagramLink &link, flashmere::Clock &clock)
    : m_target(std::move(target)), m_link(link), m_clock(clock),
      m_dropped(clock, [this](const std::string &line) {
          // Trace lines about dropped datagrams go to whichever observer is attached, and are lost
          // between calls.
          if (m_observer)
              m_observer->trace(line);
      })
{
    // Resolved once; every reply is filtered against this address.
    m_couplerAddress = addressOf(m_target.ip);
}

void CouplerEngine::setReadBackBuffer(uint8_t *buffer, size_t capacity)
{
    m_readBack = buffer;
    // A null buffer gets capacity 0, so no stale capacity outlives it.
    m_readBackCapacity = buffer ? capacity : 0;
}

// ---------------------------------------------------------------------------
// First contact

int CouplerEngine::openListenSocket()
{
    const int socket = m_link.openListenSocket(m_target.listenPort);
    if (socket < 0)
        throw Failure(Error::PortBindingFailed, {std::to_string(m_target.listenPort)}, m_link.lastError());
    return socket;
}

Outcome CouplerEngine::run(const flashmere::ImageRef &image, flashmere::UpdateObserver &observer)
{
    // Refused before the coupler hears anything.
    if (refusesImage(image))
        return imageRefused(image);
    // A socket set beforehand is reused and left open; one opened here is closed after the update,
    // whatever its outcome.
    if (m_listenSocket >= 0)
        return connectAndBurn(m_listenSocket, image, observer);
    int socket = -1;
    try {
        socket = openListenSocket();
    } catch (const Failure &f) {
        return fail(f, observer);
    }
    Outcome o = connectAndBurn(socket, image, observer);
    m_link.closeSocket(socket);
    return o;
}

BootModeSurvey CouplerEngine::firstContact(int socket, flashmere::UpdateObserver &observer)
{
    return surveyBootMode(m_link, socket, m_target, observer, m_clock, &m_dropped);
}

Outcome CouplerEngine::connectAndBurn(int socket, const flashmere::ImageRef &image,
                                      flashmere::UpdateObserver &observer)
{
    m_observer = &observer;
    // Clears the observer on every return path, so the trace callback never reaches an observer
    // that has gone.
    struct Detach {
        CouplerEngine *engine;
        ~Detach() { engine->m_observer = nullptr; }
    } detach{this};

    const BootModeSurvey seen = firstContact(socket, observer);
    if (seen.failure)
        return fail(*seen.failure, observer);
    return burn(socket, seen.coupler, seen.inBootMode, image, observer);
}

Outcome CouplerEngine::probe(flashmere::UpdateObserver &observer, bool *inBootMode)
{
    m_observer = &observer;
    struct Detach {
        CouplerEngine *engine;
        ~Detach() { engine->m_observer = nullptr; }
    } detach{this};

    const bool own = m_listenSocket < 0;
    int socket = m_listenSocket;
    try {
        if (own)
            socket = openListenSocket();
    } catch (const Failure &f) {
        return fail(f, observer);
    }
    const BootModeSurvey seen = firstContact(socket, observer);
    // Closed before the survey's failure is looked at, so no path leaves it open.
    if (own)
        m_link.closeSocket(socket);
    if (seen.failure)
        return fail(*seen.failure, observer);
    if (inBootMode)
        *inBootMode = seen.inBootMode;
    return surveyOutcome(seen);
}

// ---------------------------------------------------------------------------
// The update

Outcome CouplerEngine::burn(int socket, sockaddr_in coupler, bool inBootMode, const flashmere::ImageRef &image,
                            flashmere::UpdateObserver &observer)
{
    flashmere::UpdateObserver *previous = m_observer;
    m_observer = &observer;
    // Restores rather than clears: inside connectAndBurn the outer guard keeps the attachment and
    // clears it itself.
    struct Restore {
        CouplerEngine *engine;
        flashmere::UpdateObserver *previous;
        ~Restore() { engine->m_observer = previous; }
    } restore{this, previous};

    // Checked again so burn keeps the rule when entered directly rather than through run.
    if (refusesImage(image))
        return imageRefused(image);
    const int32_t rounded = roundedImageSize(static_cast<int32_t>(image.size));
    // The caller's buffer is used only when it holds the padded image; otherwise an own buffer of
    // that size, filled with 0xFF, takes its place.
    if (!m_readBack || m_readBackCapacity < static_cast<size_t>(rounded)) {
        m_ownReadBack.assign(static_cast<size_t>(rounded), 0xFF);
        m_readBack = m_ownReadBack.data();
        m_readBackCapacity = m_ownReadBack.size();
    }

    // Each page adds kPageSize once when written and once when read, so both passes count 2 *
    // rounded bytes; progress is reported before each addition, starting at 0.
    m_progressTotal = 2 * rounded + 1;
    m_progressCount = 0;
    observer.phase(Phase::Prepare, 0);
    observer.label(kBurningLabel);
    try {
        if (!inBootMode) {
            sendEnterBootMode(socket, coupler);
            // Entering boot mode gets no reply of its own; the settle time passes before the
            // confirmation is asked for.
            m_clock.sleepMs(kEnterBootModeSettleMs);
            // Only that it answers matters here.
            confirmBootMode(socket, coupler);
        }
        observer.phase(Phase::Write, rounded);
        writeDataPages(socket, coupler, image, observer);
        observer.phase(Phase::Verify, rounded);
        // A stop during the writes still lets the coupler close its write
        // with the checksum steps; only the reading is skipped.
        writeChecksum(socket, coupler);
        // After a stop the read pass ends at its first page check, so no page is read.
        readDataPages(socket, coupler, image, observer);
    } catch (const Failure &f) {
        return fail(f, observer);
    }

    // Checked before the comparison, so a stopped read-back is reported as stopped, not as a
    // differing flash.
    if (observer.stopRequested())
        return makeOutcome(Result::Stopped, BoxIcon::None, "", "");
    // Shown now: RUN USER MODE and its wait follow at once.
    observer.label(kComparingLabel);
    // Only image.size bytes are compared; the padding of the last page is not.
    if (!isFlashEqual(image))
        return fail(Failure(Error::FlashDiffers), observer);

    observer.phase(Phase::Start, 0);
    try {
        // RUN USER MODE is sent after the comparison; its send failure is
        // reported like every other one, never as success. The firmware is
        // written, but a coupler still in its boot loader is not updated.
        if (!runUserMode(socket, coupler))
            throw Failure(Error::StillInBootMode);
    } catch (const Failure &f) {
        return fail(f, observer);
    }
    return makeOutcome(Result::Updated, BoxIcon::Information, flashmere::kBurningSucceededTitle,
                       "Firmware of Remote IO has beed updated.");
}

// Only failures whose row quotes the reply add a trace line, headed by the row's title; every
// failure becomes its outcome through outcomeOf.
Outcome CouplerEngine::fail(const Failure &failure, flashmere::UpdateObserver &observer)
{
    // A quoted reply goes whole into the trace.
    if (errorRow(failure.code()).quotesReply)
        observer.trace(std::string(errorRow(failure.code()).title) + " " + failure.text());
    return outcomeOf(failure);
}

bool CouplerEngine::isFlashEqual(const flashmere::ImageRef &image) const
{
    // An empty image compares equal; a read-back buffer shorter than the image counts as a
    // difference.
    if (image.size == 0)
        return true;
    if (!m_readBack || m_readBackCapacity < image.size)
        return false;
    return std::memcmp(image.data, m_readBack, image.size) == 0;
}

// ---------------------------------------------------------------------------
// Boot protocol operations

void CouplerEngine::send(int socket, const sockaddr_in &coupler, const Bytes &request)
{
    const long sent = m_link.sendTo(socket, request.data(), request.size(), coupler);
    // Any count but the full length, -1 included, throws; byte 6 of the request names the command
    // in the text.
    if (sent != static_cast<long>(request.size()))
        throw Failure(Error::SendFailed,
                      {commandName(request[6]), std::to_string(sent), std::to_string(m_link.lastError())},
                      m_link.lastError());
}

int CouplerEngine::receiveReply(int socket, sockaddr_in &coupler, uint8_t *buffer)
{
    // The reply's sender replaces coupler, so later requests go where the last reply came from.
    return receiveReplyFrom(m_link, socket, buffer, kReplyBufferSize, coupler, m_couplerAddress, kReplyBudgetMs,
                            m_clock, &m_dropped);
}

void CouplerEngine::sendEnterBootMode(int socket, const sockaddr_in &coupler)
{
    send(socket, coupler, headerRequest(EnterBootMode, m_target.listenPort));
}

bool CouplerEngine::confirmBootMode(int socket, sockaddr_in &coupler)
{
    send(socket, coupler, headerRequest(ConfirmBootMode, m_target.listenPort));
    uint8_t reply[kReplyBufferSize];
    const int length = receiveReply(socket, coupler, reply);
    bool inBootMode = false;
    // A failure readConfirmReply returns is thrown; otherwise the boot-mode flag it filled in is
    // returned.
    if (std::optional<Failure> refused = readConfirmReply(reply, length, inBootMode))
        throw *refused;
    return inBootMode;
}

void CouplerEngine::transferPages(int socket, sockaddr_in &coupler, uint8_t command,
                                  const flashmere::ImageRef &image, flashmere::UpdateObserver &observer)
{
    // One loop serves both passes: WriteData sends the page's bytes from the image, anything else
    // asks for the page to be read.
    const bool write = command == WriteData;
    const int pages = pageCount(static_cast<int32_t>(image.size));
    uint8_t reply[kReplyBufferSize];
    for (int k = 0; k < pages; ++k) {
        // Asked only between pages, never mid-exchange.
        if (observer.stopRequested())
            break;
        const int64_t startUs = m_clock.nowUs();
        // pageNumber turns the loop index into the number sent; the reply must name the same
        // number, so a late reply to another page fails the check.
        const uint16_t page = pageNumber(k);
        const size_t offset = static_cast<size_t>(k) * kPageSize;
        send(socket, coupler,
             write ? writeDataRequest(m_target.listenPort, page, image.data + offset)
                   : readDataRequest(m_target.listenPort, page));
        const int length = receiveReply(socket, coupler, reply);
        const bool valid = write ? isWriteDataReply(reply, length, page) : isReadDataReply(reply, length, page);
        if (!valid)
            throw Failure(Error::FormatError, {replyDump(pageDumpHead(command, page), reply, length)}, 0, length < 0);
        // Page data starts at byte 11 of the reply and is copied only where the read-back buffer
        // has room.
        if (!write && m_readBack && offset + kPageSize <= m_readBackCapacity)
            std::memcpy(m_readBack + offset, reply + 11, kPageSize);
        // Each page's round trip is traced in microseconds of the engine's clock.
        observer.trace(std::string(write ? "Write Page " : "Read Page ") + std::to_string(page)
                       + ":Cost time " + std::to_string(m_clock.nowUs() - startUs) + " micro second");
        observer.progress(m_progressCount, m_progressTotal);
        m_progressCount += kPageSize;
    }
    // The display skips values to keep its refresh rate; the phase's last
    // one is shown all the same.
    observer.showProgress();
}

void CouplerEngine::writeDataPages(int socket, sockaddr_in &coupler, const flashmere::ImageRef &image,
                                   flashmere::UpdateObserver &observer)
{
    transferPages(socket, coupler, WriteData, image, observer);
}

void CouplerEngine::writeChecksum(int socket, sockaddr_in &coupler)
{
    uint8_t reply[kReplyBufferSize];
    send(socket, coupler, headerRequest(WriteChecksumStep1, m_target.listenPort));
    int length = receiveReply(socket, coupler, reply);
    if (!isChecksumStep1Reply(length))
        throw Failure(Error::FormatError, {replyDump(kChecksumStep1DumpHead, reply, length)}, 0, length < 0);
    // The coupler's own value, handed back byte for byte.
    uint8_t value[4];
    std::memcpy(value, reply + 7, sizeof value);

    // Step 2 carries those four bytes, and isChecksumStep2Reply checks its reply against them.
    send(socket, coupler, checksumStep2Request(m_target.listenPort, value));
    length = receiveReply(socket, coupler, reply);
    if (!isChecksumStep2Reply(reply, length, value))
        throw Failure(Error::FormatError, {replyDump(kChecksumStep2DumpHead, reply, length)}, 0, length < 0);
}

void CouplerEngine::readDataPages(int socket, sockaddr_in &coupler, const flashmere::ImageRef &image,
                                  flashmere::UpdateObserver &observer)
{
    observer.label(flashmere::kReadingFlashLabel);
    transferPages(socket, coupler, ReadData, image, observer);
}

bool CouplerEngine::runUserMode(int socket, sockaddr_in &coupler)
{
    send(socket, coupler, headerRequest(RunUserMode, m_target.listenPort));
    m_clock.sleepMs(kRunUserModeSettleMs);
    // Success means the coupler, asked after the settle time, says it is no longer in boot mode; a
    // missing or refused confirmation throws from confirmBootMode instead.
    return !confirmBootMode(socket, coupler);
}

}  // namespace coupler
