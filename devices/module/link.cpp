#include "module/link.h"

#include <errno.h>
#include <modbus.h>
#include <poll.h>
#include <sys/socket.h>

#include "clock.h"

namespace module {

namespace {

constexpr int64_t kSpinUs = 200;

// Reads until `buffer` holds `wanted` bytes. The first byte may take
// `firstWaitMs`, every later fragment `byteTimeoutMs`.
bool readFully(int socket, uint8_t *buffer, int have, int wanted, int firstWaitMs, int byteTimeoutMs)
{
    flashmere::Clock &clock = flashmere::steadyClock();
    int waitMs = firstWaitMs;
    while (have < wanted) {
        const int64_t waited = clock.nowUs();
        pollfd entry{socket, POLLIN, 0};
        int ready;
        // The coupler often answers within microseconds; sleeping on the
        // first poll would add the scheduler's wake-up delay (tens of
        // microseconds on an idle machine) to every exchange, so look again
        // without sleeping for a short while before blocking.
        do {
            ready = ::poll(&entry, 1, 0);
        } while (ready == 0 && clock.nowUs() - waited < kSpinUs);
        // A signal must not cut the wait short; what is left of it goes on.
        while (ready == 0 || (ready < 0 && errno == EINTR)) {
            const int64_t spentMs = (clock.nowUs() - waited) / 1000;
            const int left = waitMs - static_cast<int>(spentMs);
            ready = ::poll(&entry, 1, left > 0 ? left : 0);
            if (ready == 0)
                break;
        }
        if (ready <= 0)
            return false;
        ssize_t got;
        do {
            got = ::recv(socket, buffer + have, static_cast<size_t>(wanted - have), 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            return false;
        have += static_cast<int>(got);
        waitMs = byteTimeoutMs;
    }
    return true;
}

}  // namespace

int readTunnelResponse(int socket, uint8_t *buffer, int responseTimeoutMs, int byteTimeoutMs)
{
    if (socket < 0)
        return -1;
    if (!readFully(socket, buffer, 0, kResponseHeadLength, responseTimeoutMs, byteTimeoutMs))
        return -1;
    const int total = tunnelResponseLength(buffer);
    if (total < 0)
        return -1;
    if (!readFully(socket, buffer, kResponseHeadLength, total, byteTimeoutMs, byteTimeoutMs))
        return -1;
    return total;
}

void discardPendingInput(int socket)
{
    if (socket < 0)
        return;
    uint8_t scrap[512];
    for (;;) {
        const ssize_t got = ::recv(socket, scrap, sizeof scrap, MSG_DONTWAIT);
        if (got > 0)
            continue;
        if (got < 0 && errno == EINTR)
            continue;
        return;
    }
}

ModbusTunnel::ModbusTunnel(const std::string &address, int port)
{
    // An address the library cannot hold leaves no context; connect() then
    // fails like any unreachable address.
    m_context = modbus_new_tcp(address.c_str(), port);
    if (m_context)
        modbus_set_response_timeout(m_context, 0, kResponseTimeoutMs * 1000);
}

ModbusTunnel::~ModbusTunnel()
{
    close();
}

void ModbusTunnel::close()
{
    if (!m_context)
        return;
    modbus_close(m_context);
    modbus_free(m_context);
    m_context = nullptr;
    m_connected = false;
}

bool ModbusTunnel::connect()
{
    if (!m_context)
        return false;
    if (!m_connected) {
        errno = 0;
        m_connected = modbus_connect(m_context) == 0;
        m_error = m_connected ? 0 : errno;
    }
    return m_connected;
}

bool ModbusTunnel::send(const Bytes &raw)
{
    if (!m_connected)
        return false;
    discardPendingInput(modbus_get_socket(m_context));
    const int length = static_cast<int>(raw.size());
    return modbus_send_raw_request(m_context, raw.data(), length) == length + kMbapLength - 1;
}

bool ModbusTunnel::receive(Bytes &response)
{
    response.clear();
    if (!m_connected)
        return false;
    uint8_t buffer[kMaxResponseLength];
    const int socket = modbus_get_socket(m_context);
    const int length = readTunnelResponse(socket, buffer, kResponseTimeoutMs, kByteTimeoutMs);
    if (length < 0) {
        // The rest of a refused response would be read as the next one.
        discardPendingInput(socket);
        return false;
    }
    response.assign(buffer, buffer + length);
    return true;
}

bool ModbusTunnel::readRegister(int address, uint16_t &value)
{
    if (!m_connected)
        return false;
    discardPendingInput(modbus_get_socket(m_context));
    return modbus_read_registers(m_context, address, 1, &value) == 1;
}

std::unique_ptr<TunnelLink> modbusTunnel(const std::string &address, int port)
{
    return std::make_unique<ModbusTunnel>(address, port);
}

}  // namespace module
