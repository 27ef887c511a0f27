// One firmware update of one Ethernet coupler over its UDP boot protocol:
// first contact, ENTER BOOT MODE when needed, the page writes, the coupler's
// checksum, the read-back and comparison, and RUN USER MODE. Plain C++: the
// Coupler tab, the benchmark and the tests drive the same engine.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "coupler/wire.h"
#include "coupler/link.h"
#include "update.h"

namespace coupler {

// A reply that is missing or fails its check. The text is the name of the
// check or a dump of the refused reply; a dump may hold any byte, so text()
// gives it whole where what() stops at the first zero byte.
class FormatErrorException : public std::exception {
public:
    explicit FormatErrorException(std::string text, bool missing = false)
        : m_text(std::move(text)), m_missing(missing)
    {
    }
    const char *what() const noexcept override { return m_text.c_str(); }
    const std::string &text() const noexcept { return m_text; }
    // No reply came at all.
    bool missing() const noexcept { return m_missing; }

private:
    std::string m_text;
    bool m_missing;
};

// A request the socket layer did not take whole.
class SendFailedException : public std::exception {
public:
    SendFailedException(const char *name, int32_t bytesSent, int32_t error);
    const char *what() const noexcept override { return m_text.c_str(); }
    const std::string &name() const noexcept { return m_name; }
    int32_t bytesSent() const noexcept { return m_bytesSent; }
    int32_t error() const noexcept { return m_error; }

private:
    std::string m_name;
    int32_t m_bytesSent;
    int32_t m_error;
    std::string m_text;
};

// The coupler to update: the address the first query goes to (dotted text;
// anything else reaches no coupler) and the PC's listen port the replies come
// back to (host order).
struct Target {
    std::string ip;
    uint16_t listenPort = kDefaultListenPort;
};

// How long the coupler has to answer the first query.
constexpr int kFirstReplyWaitMs = 1500;
// Pauses the coupler needs after ENTER BOOT MODE and after RUN USER MODE.
constexpr int kEnterBootModeSettleMs = 500;
constexpr int kRunUserModeSettleMs = 1000;

// The box texts of the outcomes, untranslated.
extern const char kConnectionFailedText[];
extern const char kFormatErrorTitle[];
extern const char kSendFailedTitle[];

// The first CONFIRM BOOT MODE query to the coupler at `ipText` (dotted quad),
// port 10275, from a socket of its own opened through `link`, naming the
// listen port (host order) the replies are to come to. False, with the
// system's error in `error`, when the socket layer refused the socket. A
// text that names no IPv4 address sends nothing (`note` is told).
bool sendFirstQuery(DatagramLink &link, const std::string &ipText, uint16_t listenPort, int *error,
                    const std::function<void(const std::string &)> &note = {});

class CouplerEngine : public flashmere::UpdateEngine {
public:
    // `link` carries every exchange and `clock` times every wait; both must
    // outlive the engine, and neither may be used by another thread while
    // the engine runs.
    CouplerEngine(Target target, DatagramLink &link, flashmere::Clock &clock = flashmere::steadyClock());

    // The socket, already bound to the listen port, on which the replies
    // arrive (not owned). Without one, run() binds its own through the link
    // for the run.
    void setListenSocket(int socket) { m_listenSocket = socket; }
    // Where the pages read back go (at least the image's whole pages long);
    // default: a buffer of the engine's own.
    void setReadBackBuffer(uint8_t *buffer, size_t capacity);

    // The whole update: the first query to the coupler's boot port, the wait
    // for its reply, then burn().
    flashmere::Outcome run(const flashmere::ImageRef &image, flashmere::UpdateObserver &observer) override;
    // The first query alone, which changes nothing in the coupler: whether it
    // answers and whether its boot loader runs (Result::Updated when it
    // answered; nothing is written).
    flashmere::Outcome probe(flashmere::UpdateObserver &observer, bool *inBootMode = nullptr);

    // The update once the coupler's first reply has come from `coupler` on
    // `socket`; `inBootMode`: the reply says its boot loader runs already.
    flashmere::Outcome burn(int socket, sockaddr_in coupler, bool inBootMode, const flashmere::ImageRef &image,
                            flashmere::UpdateObserver &observer);

    // The boot protocol, one command each; every one sends on `socket` to
    // `coupler`, and every receive moves `coupler` to the reply's sender.
    // Failures are thrown as FormatErrorException or SendFailedException.
    int receiveReply(int socket, sockaddr_in &coupler, uint8_t *buffer);
    void sendEnterBootMode(int socket, const sockaddr_in &coupler);
    bool confirmBootMode(int socket, sockaddr_in &coupler);
    // True when the reply says the boot loader runs; throws on a reply that
    // is no CONFIRM BOOT MODE reply.
    static bool checkConfirmReply(const uint8_t *reply, int length);
    // Stop between pages when the observer asks for it.
    void writeDataPages(int socket, sockaddr_in &coupler, const flashmere::ImageRef &image,
                        flashmere::UpdateObserver &observer);
    void writeChecksum(int socket, sockaddr_in &coupler);
    void readDataPages(int socket, sockaddr_in &coupler, const flashmere::ImageRef &image,
                       flashmere::UpdateObserver &observer);
    // Sends RUN USER MODE and confirms; true when the coupler has left its
    // boot loader.
    bool runUserMode(int socket, sockaddr_in &coupler);

    // The progress value the next page reports (the display's value).
    int32_t progressCount() const { return m_progressCount; }
    const uint8_t *readBack() const { return m_readBack; }
    // True when the first `size` bytes read back equal the image's.
    bool isFlashEqual(const flashmere::ImageRef &image) const;

    // The outcomes of the two failures of an exchange.
    static flashmere::Outcome formatErrorOutcome(const FormatErrorException &e, flashmere::UpdateObserver &observer);
    static flashmere::Outcome sendFailedOutcome(const SendFailedException &e);

private:
    void send(int socket, const sockaddr_in &coupler, const Bytes &request);
    void transferPages(int socket, sockaddr_in &coupler, uint8_t command, const flashmere::ImageRef &image,
                       flashmere::UpdateObserver &observer);
    // Sends the first CONFIRM BOOT MODE (see sendFirstQuery) through the
    // engine's link; false when the socket layer refused the socket.
    bool sendQuery(flashmere::UpdateObserver &observer, int *error);
    // The engine's own listen socket for a run; -1 with the outcome in
    // `refused` when the port cannot be bound.
    int openListenSocket(flashmere::Outcome &refused);
    std::optional<flashmere::Outcome> firstContact(int socket, flashmere::UpdateObserver &observer,
                                                   sockaddr_in &coupler, bool &inBootMode);
    flashmere::Outcome connectAndBurn(int socket, const flashmere::ImageRef &image,
                                      flashmere::UpdateObserver &observer);

    const Target m_target;
    DatagramLink &m_link;
    flashmere::Clock &m_clock;
    int m_listenSocket = -1;
    // The typed coupler address (network order); replies from any other
    // address are not the coupler's.
    uint32_t m_couplerAddress = INADDR_NONE;
    std::vector<uint8_t> m_ownReadBack;
    uint8_t *m_readBack = nullptr;
    size_t m_readBackCapacity = 0;
    int32_t m_progressCount = 0;
    int32_t m_progressTotal = 0;
    // Trace of the exchange in progress (for dropped datagrams).
    flashmere::UpdateObserver *m_observer = nullptr;
    DroppedDatagramLog m_dropped;
};

}  // namespace coupler
