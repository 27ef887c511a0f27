#include "coupler/survey.h"

#include <arpa/inet.h>

#include <algorithm>
#include <unordered_map>

#include "pacer.h"

namespace coupler {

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

std::optional<Failure> readConfirmReply(const uint8_t *reply, int length, bool &inBootMode)
{
    switch (parseConfirmReply(reply, length)) {
    case BootState::BootMode: inBootMode = true; return std::nullopt;
    case BootState::UserMode: inBootMode = false; return std::nullopt;
    case BootState::Invalid: break;
    }
    return Failure(Error::FormatError, {kConfirmCheckName}, 0, length < 0);
}

BootModeSurvey surveyBootMode(DatagramLink &link, int listenSocket, const Target &target,
                              flashmere::UpdateObserver &observer, flashmere::Clock &clock,
                              DroppedDatagramLog *dropped)
{
    BootModeSurvey seen;
    observer.phase(flashmere::Phase::Connect, 0);
    int error = 0;
    if (!sendFirstQuery(link, target.ip, target.listenPort, &error,
                               [&observer](const std::string &line) { observer.trace(line); })) {
        seen.failure = Failure(Error::SocketRefused, {}, error);
        return seen;
    }

    uint8_t reply[kReplyBufferSize];
    const int length = receiveReplyFrom(link, listenSocket, reply, sizeof reply, seen.coupler, addressOf(target.ip),
                                        kFirstReplyWaitMs, clock, dropped);
    if (length < 0) {
        seen.failure = Failure(Error::NoAnswer, {}, 0, true);
        return seen;
    }
    seen.answered = true;
    observer.trace("ip: " + dottedAddress(seen.coupler.sin_addr.s_addr) + " , port: "
                   + std::to_string(ntohs(seen.coupler.sin_port)));
    seen.failure = readConfirmReply(reply, length, seen.inBootMode);
    return seen;
}

flashmere::Outcome surveyOutcome(const BootModeSurvey &seen)
{
    if (seen.failure)
        return outcomeOf(*seen.failure);
    return flashmere::makeOutcome(flashmere::Result::Updated, flashmere::BoxIcon::Information, "",
                                  std::string("The coupler answers; its ")
                                      + (seen.inBootMode ? "boot loader" : "firmware") + " runs.");
}

CouplerScan scanCouplers(DatagramLink &link, int socket, const std::vector<uint32_t> &addresses,
                         uint16_t listenPort, int waitMs, flashmere::Clock &clock,
                         const std::function<bool()> &stop, const std::function<void(const std::string &)> &trace)
{
    CouplerScan scan;
    auto note = [&trace](const std::string &line) {
        if (trace)
            trace(line);
    };
    auto stopping = [&] { return stop && stop(); };
    // Per queried address: where its entry is in `found` (-1: none yet).
    std::unordered_map<uint32_t, int> asked;
    asked.reserve(addresses.size());
    // Takes every datagram already queued, without waiting.
    auto collect = [&] {
        for (;;) {
            uint8_t reply[kReplyBufferSize];
            sockaddr_in from{};
            const long length = link.receiveFrom(socket, reply, sizeof reply, from);
            if (length < 0)
                return;
            const uint32_t sender = ntohl(from.sin_addr.s_addr);
            const std::string who = dottedAddress(from.sin_addr.s_addr);
            const auto entry = asked.find(sender);
            if (entry == asked.end()) {
                note("ignored a datagram from " + who + ", which was not asked");
                continue;
            }
            if (entry->second >= 0)
                continue;  // answered already: a repeat counts once
            bool boot = false;
            if (readConfirmReply(reply, int(length), boot)) {
                // Not a coupler's answer: whatever sent it is not listed.
                note("ignored " + std::to_string(length) + " bytes from " + who +
                     ": not a CONFIRM BOOT MODE reply (" +
                     escapedText(std::string(reinterpret_cast<const char *>(reply), size_t(length))) + ")");
                continue;
            }
            entry->second = int(scan.found.size());
            scan.found.push_back(FoundCoupler{sender, boot});
        }
    };

    const Bytes query = headerRequest(ConfirmBootMode, listenPort);
    flashmere::Pacer pacer(kScanPaceCount, kScanPaceWindowMs, clock);
    for (const uint32_t address : addresses) {
        if (stopping()) {
            scan.stopped = true;
            break;
        }
        if (!asked.emplace(address, -1).second)
            continue;  // named twice: asked once
        pacer.waitTurn();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kBootPort);
        to.sin_addr.s_addr = htonl(address);
        if (link.sendTo(socket, query.data(), query.size(), to) < 0)
            note("the query to " + dottedAddress(to.sin_addr.s_addr) + " did not leave (error " +
                 std::to_string(link.lastError()) + ")");
        else
            ++scan.queried;
        collect();
    }

    // One wait for every answer, counted from the last query.
    const int64_t deadlineUs = clock.nowUs() + int64_t(waitMs) * 1000;
    while (!scan.stopped) {
        collect();
        if (stopping()) {
            scan.stopped = true;
            break;
        }
        const int64_t leftUs = deadlineUs - clock.nowUs();
        if (leftUs <= 0)
            break;
        // In slices, so a stop is seen within a tenth of a second.
        const int sliceMs = int(std::min<int64_t>((leftUs + 999) / 1000, 100));
        link.waitReadable(socket, sliceMs);
    }
    // Listed in the order they were asked.
    std::vector<FoundCoupler> sorted;
    for (const uint32_t address : addresses) {
        const auto entry = asked.find(address);
        if (entry != asked.end() && entry->second >= 0) {
            sorted.push_back(scan.found[size_t(entry->second)]);
            entry->second = -2;
        }
    }
    scan.found = sorted;
    return scan;
}

}  // namespace coupler
