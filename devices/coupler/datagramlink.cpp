/*
 * Implements the datagram link over POSIX sockets, keeping errno in m_lastError for lastError, and
 * builds the reply wait on that interface. receiveReplyFrom drains queued datagrams without
 * blocking, takes the first from the expected address, hands the others to noteDroppedDatagram and
 * waits in waitReadable only when the queue is empty, all against one deadline.
 */
#include "datagramlink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDebug>
#include <QElapsedTimer>
#include <QHostAddress>
#include <cerrno>
#include <chrono>

namespace coupler {

int PosixDatagramLink::openSocket()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    // openSocket and sendTo clear the error on success; receiveFrom and waitReadable only set it
    // on failure.
    m_lastError = s < 0 ? errno : 0;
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
    // A signal interruption is retried; an empty queue under MSG_DONTWAIT returns -1.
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

DatagramLink &defaultDatagramLink()
{
    static PosixDatagramLink link;
    return link;
}

void noteDroppedDatagram(uint32_t address, uint16_t port)
{
    static QElapsedTimer lastLine;
    static long notWritten = 0;
    // Example: a drop at 0 ms is written; drops at 100 and 200 ms only raise the count; one at 300
    // ms is written with "(and 2 more ...)" and resets it.
    if (lastLine.isValid() && !lastLine.hasExpired(kDroppedLogIntervalMs)) {
        ++notWritten;
        return;
    }
    QDebug line = qDebug().noquote();
    line << "discarded datagram from" << QHostAddress(ntohl(address)).toString() << "port" << port;
    if (notWritten > 0)
        line << QStringLiteral("(and %1 more from other senders since the last line)").arg(notWritten);
    notWritten = 0;
    lastLine.start();
}

int receiveReplyFrom(DatagramLink &link, int socket, uint8_t *buffer, size_t capacity,
                     sockaddr_in &coupler, uint32_t expectedAddress, int budgetMs)
{
    using Clock = std::chrono::steady_clock;
    // Fixed once, so passes that only drop datagrams spend the same budget as waiting.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(budgetMs);
    for (;;) {
        // Take everything already queued: a stray datagram must not cost the
        // coupler's reply its place.
        sockaddr_in sender{};
        const long received = link.receiveFrom(socket, buffer, capacity, sender);
        // Both addresses are in network order, so no conversion is needed.
        if (received >= 0 && sender.sin_addr.s_addr == expectedAddress) {
            coupler = sender;
            return static_cast<int>(received);
        }
        if (received >= 0)
            noteDroppedDatagram(sender.sin_addr.s_addr, ntohs(sender.sin_port));
        // Datagrams from others count against the budget like the wait does:
        // a steady stream of them must not hold the exchange.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return -1;
        // Only an empty queue waits; after a dropped datagram the loop reads on at once. The
        // wait's result is not needed: the next pass reads and rechecks the deadline.
        if (received < 0)
            link.waitReadable(socket, static_cast<int>(left.count()));
    }
}

}  // namespace coupler
