#include "coupler/survey.h"

#include <arpa/inet.h>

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

}  // namespace coupler
