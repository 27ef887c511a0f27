#include "coupler/engine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "boxtexts.h"
#include "hexcore.h"

namespace coupler {

using flashmere::BoxIcon;
using flashmere::makeOutcome;
using flashmere::Outcome;
using flashmere::Phase;
using flashmere::Result;

const char kConnectionFailedText[] = "Connection failed. Please check field of IP is correct.";
const char kFormatErrorTitle[] = "Format error exception";
const char kSendFailedTitle[] = "Sending failed exception";

namespace {

const char kBurningLabel[] = "Burning Firmware to Device...";
const char kComparingLabel[] = "Comparing Data...";

// The format-error box shows this much of a reply dump; the rest is in its
// details.
constexpr size_t kBoxLineWidth = 64;
constexpr size_t kBoxLines = 4;

// The most pages one update sends: their numbers must stay 16 bits wide.
constexpr size_t kMaxImageSize = size_t(kPageSize) * 4096;

// Nothing to burn, or more than the image holds. An empty image would be
// "compared" equal and the coupler restarted into whatever its flash holds.
bool refusesImage(const flashmere::ImageRef &image)
{
    const size_t rounded = (image.size + kPageSize - 1) / kPageSize * kPageSize;
    return image.size == 0 || !image.data || rounded > image.capacity || rounded > kMaxImageSize;
}

// The loader's own words for the same faults of a file.
Outcome imageRefused(const flashmere::ImageRef &image)
{
    if (image.size == 0 || !image.data)
        return makeOutcome(Result::ImageRefused, BoxIcon::Critical, hex::kLoadErrorTitle,
                           hex::message(hex::Error::Empty));
    return makeOutcome(Result::ImageRefused, BoxIcon::Critical, hex::kLoadErrorTitle,
                       flashmere::arg(hex::message(hex::Error::TooLarge),
                                      static_cast<long long>(std::min(image.capacity, kMaxImageSize))));
}

}  // namespace

SendFailedException::SendFailedException(const char *name, int32_t bytesSent, int32_t error)
    : m_name(name), m_bytesSent(bytesSent), m_error(error),
      m_text("function:" + m_name + ",bytes_seneded=" + std::to_string(bytesSent) + ",error=" + std::to_string(error))
{
}

CouplerEngine::CouplerEngine(Target target, DatagramLink &link, flashmere::Clock &clock)
    : m_target(std::move(target)), m_link(link), m_clock(clock),
      m_dropped(clock, [this](const std::string &line) {
          if (m_observer)
              m_observer->trace(line);
      })
{
    in_addr typed{};
    // No datagram ever comes from the broadcast address, so an address that
    // cannot be read matches no sender.
    m_couplerAddress = ::inet_pton(AF_INET, m_target.ip.c_str(), &typed) == 1 ? typed.s_addr : INADDR_NONE;
}

void CouplerEngine::setReadBackBuffer(uint8_t *buffer, size_t capacity)
{
    m_readBack = buffer;
    m_readBackCapacity = buffer ? capacity : 0;
}

// ---------------------------------------------------------------------------
// First contact

bool sendFirstQuery(DatagramLink &link, const std::string &ipText, uint16_t listenPort, int *error,
                    const std::function<void(const std::string &)> &note)
{
    const Bytes query = headerRequest(ConfirmBootMode, listenPort);
    // The query leaves from a socket of its own, not from the listen port:
    // the coupler learns the listen port from the query's bytes.
    const int s = link.openSocket();
    if (s < 0) {
        if (error)
            *error = link.lastError();
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kBootPort);
    if (::inet_pton(AF_INET, ipText.c_str(), &to.sin_addr) == 1) {
        // Whether it left is not looked at: the reply, or its absence, tells.
        link.sendTo(s, query.data(), query.size(), to);
    } else if (note) {
        // A text that is not a dotted quad (an empty octet field) names no
        // coupler: nothing is sent rather than a datagram to a fallback address.
        note("not a dotted IPv4 address: " + ipText);
    }
    link.closeSocket(s);
    return true;
}

bool CouplerEngine::sendQuery(flashmere::UpdateObserver &observer, int *error)
{
    return sendFirstQuery(m_link, m_target.ip, m_target.listenPort, error,
                          [&observer](const std::string &line) { observer.trace(line); });
}

int CouplerEngine::openListenSocket(Outcome &refused)
{
    const int socket = m_link.openListenSocket(m_target.listenPort);
    if (socket < 0) {
        refused = makeOutcome(Result::NoConnection, BoxIcon::Critical, flashmere::kPortBindingFailedTitle,
                              flashmere::arg(flashmere::kPortOccupiedText, m_target.listenPort));
        refused.systemError = m_link.lastError();
    }
    return socket;
}

Outcome CouplerEngine::run(const flashmere::ImageRef &image, flashmere::UpdateObserver &observer)
{
    // Refused before the coupler hears anything.
    if (refusesImage(image))
        return imageRefused(image);
    if (m_listenSocket >= 0)
        return connectAndBurn(m_listenSocket, image, observer);
    Outcome refused;
    const int socket = openListenSocket(refused);
    if (socket < 0)
        return refused;
    Outcome o = connectAndBurn(socket, image, observer);
    m_link.closeSocket(socket);
    return o;
}

std::optional<Outcome> CouplerEngine::firstContact(int socket, flashmere::UpdateObserver &observer,
                                                  sockaddr_in &coupler, bool &inBootMode)
{
    observer.phase(Phase::Connect, 0);
    int error = 0;
    if (!sendQuery(observer, &error)) {
        Outcome o = makeOutcome(Result::NoConnection, BoxIcon::Critical, "", "socket() error");
        o.systemError = error;
        return o;
    }

    uint8_t reply[kReplyBufferSize];
    const int length = receiveReplyFrom(m_link, socket, reply, sizeof reply, coupler, m_couplerAddress,
                                        kFirstReplyWaitMs, m_clock, &m_dropped);
    if (length < 0) {
        Outcome o = makeOutcome(Result::NoConnection, BoxIcon::Critical, "", kConnectionFailedText);
        o.timedOut = true;
        return o;
    }
    observer.trace("ip: " + dottedAddress(coupler.sin_addr.s_addr) + " , port: "
                   + std::to_string(ntohs(coupler.sin_port)));
    try {
        inBootMode = checkConfirmReply(reply, length);
    } catch (const FormatErrorException &e) {
        return formatErrorOutcome(e, observer);
    }
    return std::nullopt;
}

Outcome CouplerEngine::connectAndBurn(int socket, const flashmere::ImageRef &image,
                                      flashmere::UpdateObserver &observer)
{
    m_observer = &observer;
    struct Detach {
        CouplerEngine *engine;
        ~Detach() { engine->m_observer = nullptr; }
    } detach{this};

    sockaddr_in coupler{};
    bool inBootMode = false;
    if (std::optional<Outcome> failed = firstContact(socket, observer, coupler, inBootMode))
        return *failed;
    return burn(socket, coupler, inBootMode, image, observer);
}

Outcome CouplerEngine::probe(flashmere::UpdateObserver &observer, bool *inBootMode)
{
    m_observer = &observer;
    struct Detach {
        CouplerEngine *engine;
        ~Detach() { engine->m_observer = nullptr; }
    } detach{this};

    const bool own = m_listenSocket < 0;
    Outcome refused;
    const int socket = own ? openListenSocket(refused) : m_listenSocket;
    if (socket < 0)
        return refused;
    sockaddr_in coupler{};
    bool boot = false;
    std::optional<Outcome> failed = firstContact(socket, observer, coupler, boot);
    if (own)
        m_link.closeSocket(socket);
    if (failed)
        return *failed;
    if (inBootMode)
        *inBootMode = boot;
    return makeOutcome(Result::Updated, BoxIcon::Information, "",
                       std::string("The coupler answers; its ") + (boot ? "boot loader" : "firmware") + " runs.");
}

// ---------------------------------------------------------------------------
// The update

Outcome CouplerEngine::burn(int socket, sockaddr_in coupler, bool inBootMode, const flashmere::ImageRef &image,
                            flashmere::UpdateObserver &observer)
{
    flashmere::UpdateObserver *previous = m_observer;
    m_observer = &observer;
    struct Restore {
        CouplerEngine *engine;
        flashmere::UpdateObserver *previous;
        ~Restore() { engine->m_observer = previous; }
    } restore{this, previous};

    if (refusesImage(image))
        return imageRefused(image);
    const int32_t rounded = roundedImageSize(static_cast<int32_t>(image.size));
    if (!m_readBack || m_readBackCapacity < static_cast<size_t>(rounded)) {
        m_ownReadBack.assign(static_cast<size_t>(rounded), 0xFF);
        m_readBack = m_ownReadBack.data();
        m_readBackCapacity = m_ownReadBack.size();
    }

    m_progressTotal = 2 * rounded + 1;
    m_progressCount = 0;
    observer.phase(Phase::Prepare, 0);
    observer.label(kBurningLabel);
    try {
        if (!inBootMode) {
            sendEnterBootMode(socket, coupler);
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
        readDataPages(socket, coupler, image, observer);
    } catch (const FormatErrorException &e) {
        return formatErrorOutcome(e, observer);
    } catch (const SendFailedException &e) {
        return sendFailedOutcome(e);
    }

    if (observer.stopRequested())
        return makeOutcome(Result::Stopped, BoxIcon::None, "", "");
    // Shown now: RUN USER MODE and its wait follow at once.
    observer.label(kComparingLabel);
    if (!isFlashEqual(image))
        return makeOutcome(Result::VerificationFailed, BoxIcon::Critical, flashmere::kBurningFailedTitle,
                           "Flash data is different from file content");

    observer.phase(Phase::Start, 0);
    bool started = false;
    try {
        started = runUserMode(socket, coupler);
    } catch (const FormatErrorException &e) {
        return formatErrorOutcome(e, observer);
    } catch (const SendFailedException &e) {
        // RUN USER MODE is sent after the comparison; its send failure is
        // reported like every other one, never as success.
        return sendFailedOutcome(e);
    }
    if (!started) {
        // The firmware is written, but a coupler still in its boot loader
        // is not updated.
        return makeOutcome(Result::DeviceFailed, BoxIcon::Critical, flashmere::kBurningFailedTitle,
                           "The coupler did not start its new firmware; it is still in boot mode.");
    }
    return makeOutcome(Result::Updated, BoxIcon::Information, flashmere::kBurningSucceededTitle,
                       "Firmware of Remote IO has beed updated.");
}

Outcome CouplerEngine::formatErrorOutcome(const FormatErrorException &e, flashmere::UpdateObserver &observer)
{
    // A reply dump holds any byte the coupler sent, and a read reply makes it
    // some 1,900 characters long: escaped and cut to a few lines for the box,
    // whole in its details and in the trace.
    const std::string whole = "In function: " + escapedText(e.text());
    observer.trace(std::string(kFormatErrorTitle) + " " + whole);
    bool cut = false;
    Outcome o = makeOutcome(Result::DeviceFailed, BoxIcon::Critical, kFormatErrorTitle,
                            shortenedText(whole, kBoxLineWidth, kBoxLines, &cut));
    if (cut)
        o.details = whole;
    o.plainText = true;
    o.timedOut = e.missing();
    return o;
}

Outcome CouplerEngine::sendFailedOutcome(const SendFailedException &e)
{
    Outcome o = makeOutcome(Result::DeviceFailed, BoxIcon::Critical, kSendFailedTitle, e.what());
    o.systemError = e.error();
    return o;
}

bool CouplerEngine::isFlashEqual(const flashmere::ImageRef &image) const
{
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
    if (sent != static_cast<long>(request.size()))
        throw SendFailedException(commandName(request[6]), static_cast<int32_t>(sent), m_link.lastError());
}

int CouplerEngine::receiveReply(int socket, sockaddr_in &coupler, uint8_t *buffer)
{
    return receiveReplyFrom(m_link, socket, buffer, kReplyBufferSize, coupler, m_couplerAddress, kReplyBudgetMs,
                            m_clock, &m_dropped);
}

bool CouplerEngine::checkConfirmReply(const uint8_t *reply, int length)
{
    switch (parseConfirmReply(reply, length)) {
    case BootState::BootMode: return true;
    case BootState::UserMode: return false;
    case BootState::Invalid: break;
    }
    throw FormatErrorException(kConfirmCheckName, length < 0);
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
    return checkConfirmReply(reply, length);
}

void CouplerEngine::transferPages(int socket, sockaddr_in &coupler, uint8_t command,
                                  const flashmere::ImageRef &image, flashmere::UpdateObserver &observer)
{
    const bool write = command == WriteData;
    const int pages = pageCount(static_cast<int32_t>(image.size));
    uint8_t reply[kReplyBufferSize];
    for (int k = 0; k < pages; ++k) {
        // Asked only between pages, never mid-exchange.
        if (observer.stopRequested())
            break;
        const int64_t startUs = m_clock.nowUs();
        const uint16_t page = pageNumber(k);
        const size_t offset = static_cast<size_t>(k) * kPageSize;
        send(socket, coupler,
             write ? writeDataRequest(m_target.listenPort, page, image.data + offset)
                   : readDataRequest(m_target.listenPort, page));
        const int length = receiveReply(socket, coupler, reply);
        const bool valid = write ? isWriteDataReply(reply, length, page) : isReadDataReply(reply, length, page);
        if (!valid)
            throw FormatErrorException(replyDump(pageDumpHead(command, page), reply, length), length < 0);
        if (!write && m_readBack && offset + kPageSize <= m_readBackCapacity)
            std::memcpy(m_readBack + offset, reply + 11, kPageSize);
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
        throw FormatErrorException(replyDump(kChecksumStep1DumpHead, reply, length), length < 0);
    // The coupler's own value, handed back byte for byte.
    uint8_t value[4];
    std::memcpy(value, reply + 7, sizeof value);

    send(socket, coupler, checksumStep2Request(m_target.listenPort, value));
    length = receiveReply(socket, coupler, reply);
    if (!isChecksumStep2Reply(reply, length, value))
        throw FormatErrorException(replyDump(kChecksumStep2DumpHead, reply, length), length < 0);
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
    return !confirmBootMode(socket, coupler);
}

}  // namespace coupler
