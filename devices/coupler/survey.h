// A look at one coupler that changes nothing: the first query, CONFIRM BOOT
// MODE, and what its answer says (whether the user firmware or the boot
// loader runs). The command line's dry run is this survey; the engine makes
// its first contact through it too.
//
//     coupler::PosixDatagramLink link;
//     const int socket = link.openListenSocket(port);
//     flashmere::SilentObserver observer;
//     const coupler::BootModeSurvey seen =
//         coupler::surveyBootMode(link, socket, coupler::Target{"10.0.0.5", port}, observer);
//     if (seen.failure)
//         report(coupler::outcomeOf(*seen.failure));
//     else
//         report(seen.inBootMode ? "boot loader" : "user firmware");
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "coupler/errors.h"
#include "coupler/link.h"
#include "coupler/wire.h"
#include "update.h"

namespace coupler {

// The coupler: the address the first query goes to (dotted text; anything
// else reaches no coupler) and the PC's listen port the replies come back
// to (host order).
struct Target {
    std::string ip;
    uint16_t listenPort = kDefaultListenPort;
};

// How long the coupler has to answer the first query.
constexpr int kFirstReplyWaitMs = 1500;

// What the answer to the first query said.
struct BootModeSurvey {
    // Empty when the coupler answered with a valid CONFIRM BOOT MODE reply.
    std::optional<Failure> failure;
    // A datagram came from the coupler (valid or not); `coupler` is its sender.
    bool answered = false;
    sockaddr_in coupler{};
    // The reply says the boot loader runs (else the user firmware).
    bool inBootMode = false;
};

// The first CONFIRM BOOT MODE query to the coupler at `ipText` (dotted quad),
// port 10275, from a socket of its own opened through `link`, naming the
// listen port (host order) the replies are to come to. False, with the
// system's error in `error`, when the socket layer refused the socket. A
// text that names no IPv4 address sends nothing (`note` is told).
bool sendFirstQuery(DatagramLink &link, const std::string &ipText, uint16_t listenPort, int *error,
                    const std::function<void(const std::string &)> &note = {});

// The state a reply to CONFIRM BOOT MODE names (`length` -1: none came):
// true when the boot loader runs. A reply that is none is a FormatError.
std::optional<Failure> readConfirmReply(const uint8_t *reply, int length, bool &inBootMode);

// The survey of `target`: phase Connect, the first query, up to
// kFirstReplyWaitMs for the reply on `listenSocket` (bound to the target's
// listen port), and what it says. Only a reply from the target's address
// counts; others go to `dropped` when given. The observer gets the phase and
// the trace lines; nothing is written to the coupler.
BootModeSurvey surveyBootMode(DatagramLink &link, int listenSocket, const Target &target,
                              flashmere::UpdateObserver &observer,
                              flashmere::Clock &clock = flashmere::steadyClock(),
                              DroppedDatagramLog *dropped = nullptr);

// The outcome a survey is reported with: its failure's, or Result::Updated
// with the sentence naming what runs.
flashmere::Outcome surveyOutcome(const BootModeSurvey &seen);

// A coupler that answered a scan's first query.
struct FoundCoupler {
    uint32_t address = 0;     // host order
    bool inBootMode = false;  // the boot loader runs (else the user firmware)
};

// What a scan of many addresses found, in the order they were queried.
struct CouplerScan {
    std::vector<FoundCoupler> found;
    int queried = 0;       // queries that left (or were handed to the socket layer)
    bool stopped = false;  // `stop` said so before the scan was done
};

// How many first queries leave at most in any window of kScanPaceWindowMs:
// a scan of a /22 must not flood a plant network or its switches.
constexpr int kScanPaceCount = 100;
constexpr int kScanPaceWindowMs = 50;

// Asks every address of `addresses` (host order, each once) the first query,
// CONFIRM BOOT MODE, from `socket` (bound to `listenPort`, host order, which
// the query names), paced by kScanPaceCount per kScanPaceWindowMs, and
// collects replies on that socket until `waitMs` after the last query. A
// reply counts only from an address that was queried, only once, and only
// when it is a valid CONFIRM BOOT MODE reply; anything else goes to `trace`.
// Nothing else is ever sent: the scan only reads. `stop` (when given) is
// asked between queries and while waiting; it ends the scan with what was
// found so far.
CouplerScan scanCouplers(DatagramLink &link, int socket, const std::vector<uint32_t> &addresses,
                         uint16_t listenPort, int waitMs, flashmere::Clock &clock = flashmere::steadyClock(),
                         const std::function<bool()> &stop = {},
                         const std::function<void(const std::string &)> &trace = {});

}  // namespace coupler
