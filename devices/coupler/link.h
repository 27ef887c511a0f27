// Datagram access used by the coupler exchange, behind one small interface so
// the exchange can be driven through a faulty or scripted link in tests.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "clock.h"

namespace coupler {

class DatagramLink {
public:
    virtual ~DatagramLink() = default;
    // A new IPv4 datagram socket; -1 when the socket layer refuses one.
    virtual int openSocket() = 0;
    // A new IPv4 datagram socket bound to all local addresses at `port`
    // (host order; 0: any free port), never shared with another socket; -1
    // when it cannot be made or bound (the port is held by another).
    virtual int openListenSocket(uint16_t port) = 0;
    virtual void closeSocket(int socket) = 0;
    // sendto() without flags; returns what it returned.
    virtual long sendTo(int socket, const uint8_t *data, size_t length, const sockaddr_in &to) = 0;
    // Non-blocking receive of one datagram with its sender; -1 when none is there.
    virtual long receiveFrom(int socket, uint8_t *buffer, size_t capacity, sockaddr_in &from) = 0;
    // Waits at most `timeoutMs` for the socket to become readable.
    virtual bool waitReadable(int socket, int timeoutMs) = 0;
    // The socket layer's error code of the last failed call.
    virtual int lastError() const = 0;
};

// The socket layer itself. One object per thread: the last error is its own.
class PosixDatagramLink : public DatagramLink {
public:
    int openSocket() override;
    int openListenSocket(uint16_t port) override;
    void closeSocket(int socket) override;
    long sendTo(int socket, const uint8_t *data, size_t length, const sockaddr_in &to) override;
    long receiveFrom(int socket, uint8_t *buffer, size_t capacity, sockaddr_in &from) override;
    bool waitReadable(int socket, int timeoutMs) override;
    int lastError() const override { return m_lastError; }

private:
    int m_lastError = 0;
};

// A listen socket of this program's own at `port` (0: a free one, never
// the coupler's boot port), its port (host order) in `bound`; -1 when it
// cannot be had (link.lastError() says why).
int openOwnListenSocket(DatagramLink &link, uint16_t port, uint16_t &bound);

// How long a request waits for its reply: 16 receive attempts 10 ms apart.
constexpr int kReplyBudgetMs = 150;

// How often at most a dropped datagram is written to the trace.
constexpr int kDroppedLogIntervalMs = 250;

// Notes datagrams dropped because they came from another sender. A flood must
// neither flood the trace nor spend the reply budget on writing it: one line
// at most every kDroppedLogIntervalMs, which counts the ones not written
// since. One per exchange.
class DroppedDatagramLog {
public:
    using Sink = std::function<void(const std::string &)>;
    DroppedDatagramLog(flashmere::Clock &clock, Sink sink) : m_clock(clock), m_sink(std::move(sink)) {}
    // `address` in network order, `port` in host order.
    void note(uint32_t address, uint16_t port);

private:
    flashmere::Clock &m_clock;
    Sink m_sink;
    int64_t m_lastLineUs = 0;
    bool m_written = false;
    long m_notWritten = 0;
};

// Dotted text of an address in network order.
std::string dottedAddress(uint32_t address);
// The address (network order) a dotted quad names; INADDR_NONE for any
// other text. No datagram ever comes from the broadcast address, so an
// address that cannot be read matches no sender.
uint32_t addressOf(const std::string &dotted);

// Receives the reply to the request just sent. Only a datagram whose sender
// has the address `expectedAddress` (network order) is taken; any other is
// read, noted in `dropped` (when given) and dropped, and the wait goes on.
// The reply is taken as soon as it arrives; after `budgetMs` without one, -1
// is returned, however many other datagrams keep arriving. On success
// `coupler` is set to the reply's sender and the datagram's length is
// returned.
int receiveReplyFrom(DatagramLink &link, int socket, uint8_t *buffer, size_t capacity, sockaddr_in &coupler,
                     uint32_t expectedAddress, int budgetMs = kReplyBudgetMs,
                     flashmere::Clock &clock = flashmere::steadyClock(), DroppedDatagramLog *dropped = nullptr);

}  // namespace coupler
