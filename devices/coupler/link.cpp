#include "coupler/link.h"
#include "coupler/wire.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace coupler {

int PosixDatagramLink::openSocket()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    m_lastError = s < 0 ? errno : 0;
    return s;
}

int PosixDatagramLink::openListenSocket(uint16_t port)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        m_lastError = errno;
        return -1;
    }
    // No address reuse: with it the kernel may pick as "free" a port that
    // another such socket holds, and a named port another program listens
    // on would be shared; either way one job would read the other's
    // replies. A UDP port is free again as soon as its socket is closed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        m_lastError = errno;
        ::close(s);
        return -1;
    }
    return s;
}

void PosixDatagramLink::closeSocket(int socket)
{
    ::close(socket);
}

long PosixDatagramLink::sendTo(int socket, const uint8_t *data, size_t length, const sockaddr_in &to)
{
    const ssize_t sent = ::sendto(socket, data, length, 0, reinterpret_cast<const sockaddr *>(&to),
                                  sizeof to);
    m_lastError = sent < 0 ? errno : 0;
    return static_cast<long>(sent);
}

long PosixDatagramLink::receiveFrom(int socket, uint8_t *buffer, size_t capacity, sockaddr_in &from)
{
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    ssize_t received;
    do {
        received = ::recvfrom(socket, buffer, capacity, MSG_DONTWAIT,
                              reinterpret_cast<sockaddr *>(&sender), &senderLength);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
        m_lastError = errno;
        return -1;
    }
    from = sender;
    return static_cast<long>(received);
}

bool PosixDatagramLink::waitReadable(int socket, int timeoutMs)
{
    pollfd descriptor{socket, POLLIN, 0};
    const int ready = ::poll(&descriptor, 1, timeoutMs);
    if (ready < 0)
        m_lastError = errno;
    return ready > 0;
}

int openOwnListenSocket(DatagramLink &link, uint16_t port, uint16_t &bound)
{
    int socket = -1;
    for (int attempt = 0; attempt < 8 && socket < 0; ++attempt) {
        socket = link.openListenSocket(port);
        if (socket < 0)
            break;
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length);
        bound = ntohs(local.sin_port);
        if (bound == kBootPort) {  // the coupler's boot port is never a listen port
            link.closeSocket(socket);
            socket = -1;
        }
    }
    return socket;
}

std::string dottedAddress(uint32_t address)
{
    in_addr in{};
    in.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

uint32_t addressOf(const std::string &dotted)
{
    in_addr typed{};
    return ::inet_pton(AF_INET, dotted.c_str(), &typed) == 1 ? typed.s_addr : INADDR_NONE;
}

void DroppedDatagramLog::note(uint32_t address, uint16_t port)
{
    const int64_t now = m_clock.nowUs();
    if (m_written && now - m_lastLineUs <= int64_t(kDroppedLogIntervalMs) * 1000) {
        ++m_notWritten;
        return;
    }
    std::string line = "discarded datagram from " + dottedAddress(address) + " port " + std::to_string(port);
    if (m_notWritten > 0)
        line += " (and " + std::to_string(m_notWritten) + " more from other senders since the last line)";
    m_notWritten = 0;
    m_written = true;
    m_lastLineUs = now;
    if (m_sink)
        m_sink(line);
}

int receiveReplyFrom(DatagramLink &link, int socket, uint8_t *buffer, size_t capacity, sockaddr_in &coupler,
                     uint32_t expectedAddress, int budgetMs, flashmere::Clock &clock, DroppedDatagramLog *dropped)
{
    const int64_t deadlineUs = clock.nowUs() + int64_t(budgetMs) * 1000;
    for (;;) {
        // Take everything already queued: a stray datagram must not cost the
        // coupler's reply its place.
        sockaddr_in sender{};
        const long received = link.receiveFrom(socket, buffer, capacity, sender);
        if (received >= 0 && sender.sin_addr.s_addr == expectedAddress) {
            coupler = sender;
            return static_cast<int>(received);
        }
        if (received >= 0 && dropped)
            dropped->note(sender.sin_addr.s_addr, ntohs(sender.sin_port));
        // Datagrams from others count against the budget like the wait does:
        // a steady stream of them must not hold the exchange.
        const int64_t leftUs = deadlineUs - clock.nowUs();
        if (leftUs <= 0)
            return -1;
        if (received < 0) {
            // Rounded up: a wait of 0 ms would only spin.
            const int leftMs = static_cast<int>((leftUs + 999) / 1000);
            link.waitReadable(socket, leftMs);
        }
    }
}

}  // namespace coupler
