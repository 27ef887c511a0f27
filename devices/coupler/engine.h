// One firmware update of one Ethernet coupler over its UDP boot protocol:
// first contact (the survey, coupler/survey.h), ENTER BOOT MODE when needed,
// the page writes, the coupler's checksum, the read-back and comparison, and
// RUN USER MODE. Plain C++: the Coupler tab, the command line, the benchmark
// and the tests drive the same engine. Every failure is one of the codes of
// coupler/errors.h, reported as its Outcome.
//
//     coupler::PosixDatagramLink link;
//     coupler::CouplerEngine engine(coupler::Target{"10.0.0.5", 23456}, link);
//     flashmere::SilentObserver observer;  // or a progress display
//     const flashmere::Outcome outcome = engine.run(image, observer);
//     if (!outcome.updated())
//         show(outcome.title, outcome.text);
//
// probe() makes the first contact alone and writes nothing.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "coupler/errors.h"
#include "coupler/link.h"
#include "coupler/survey.h"
#include "coupler/wire.h"
#include "update.h"

namespace coupler {

// Pauses the coupler needs after ENTER BOOT MODE and after RUN USER MODE.
constexpr int kEnterBootModeSettleMs = 500;
constexpr int kRunUserModeSettleMs = 1000;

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

private:
    // The update once the coupler's first reply has come from `coupler` on
    // `socket`; `inBootMode`: the reply says its boot loader runs already.
    flashmere::Outcome burn(int socket, sockaddr_in coupler, bool inBootMode, const flashmere::ImageRef &image,
                            flashmere::UpdateObserver &observer);

    // The boot protocol, one command each; every one sends on `socket` to
    // `coupler`, and every receive moves `coupler` to the reply's sender.
    // Each failure is thrown as a Failure.
    int receiveReply(int socket, sockaddr_in &coupler, uint8_t *buffer);
    void sendEnterBootMode(int socket, const sockaddr_in &coupler);
    bool confirmBootMode(int socket, sockaddr_in &coupler);
    // Stop between pages when the observer asks for it.
    void writeDataPages(int socket, sockaddr_in &coupler, const flashmere::ImageRef &image,
                        flashmere::UpdateObserver &observer);
    void writeChecksum(int socket, sockaddr_in &coupler);
    void readDataPages(int socket, sockaddr_in &coupler, const flashmere::ImageRef &image,
                       flashmere::UpdateObserver &observer);
    // Sends RUN USER MODE and confirms; true when the coupler has left its
    // boot loader.
    bool runUserMode(int socket, sockaddr_in &coupler);
    // True when the first `size` bytes read back equal the image's.
    bool isFlashEqual(const flashmere::ImageRef &image) const;
    // The outcome of `failure`, written to the trace when it quotes a reply.
    static flashmere::Outcome fail(const Failure &failure, flashmere::UpdateObserver &observer);

    void send(int socket, const sockaddr_in &coupler, const Bytes &request);
    void transferPages(int socket, sockaddr_in &coupler, uint8_t command, const flashmere::ImageRef &image,
                       flashmere::UpdateObserver &observer);
    // The engine's own listen socket for a run; throws PortBindingFailed
    // when the port cannot be bound.
    int openListenSocket();
    // The survey on `socket` through the engine's link and hooks.
    BootModeSurvey firstContact(int socket, flashmere::UpdateObserver &observer);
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
