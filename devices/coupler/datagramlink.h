// Datagram access used by the coupler exchange, behind one small interface so
// the exchange can be driven through a faulty link in tests.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace coupler {

class DatagramLink {
public:
    virtual ~DatagramLink() = default;
    // A new IPv4 datagram socket; -1 when the socket layer refuses one.
    virtual int openSocket() = 0;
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

class PosixDatagramLink : public DatagramLink {
public:
    int openSocket() override;
    void closeSocket(int socket) override;
    long sendTo(int socket, const uint8_t *data, size_t length, const sockaddr_in &to) override;
    long receiveFrom(int socket, uint8_t *buffer, size_t capacity, sockaddr_in &from) override;
    bool waitReadable(int socket, int timeoutMs) override;
    int lastError() const override { return m_lastError; }

private:
    int m_lastError = 0;
};

// The link used when nobody has installed another one.
DatagramLink &defaultDatagramLink();

// How long a request waits for its reply: 16 receive attempts 10 ms apart.
constexpr int kReplyBudgetMs = 150;

// Receives the reply to the request just sent. Only a datagram whose sender
// has the address `expectedAddress` (network order) is taken; any other is
// read and dropped, and the wait goes on. The reply is taken as soon as it
// arrives; after `budgetMs` without one, -1 is returned, however many other
// datagrams keep arriving. On success `coupler` is set to the reply's sender
// and the datagram's length is returned.
int receiveReplyFrom(DatagramLink &link, int socket, uint8_t *buffer, size_t capacity,
                     sockaddr_in &coupler, uint32_t expectedAddress, int budgetMs = kReplyBudgetMs);

// How often at most a dropped datagram is written to the debug log.
constexpr int kDroppedLogIntervalMs = 250;

// Notes a datagram dropped because it came from another sender (`address`
// in network order, `port` in host order). A flood must neither flood the
// debug log nor spend the reply budget on writing it: one line at most every
// kDroppedLogIntervalMs, which counts the ones not written since. GUI thread
// only.
void noteDroppedDatagram(uint32_t address, uint16_t port);

}  // namespace coupler
