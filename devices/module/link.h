// The Modbus TCP connection to an Ethernet coupler, seen by the module
// update as a tunnel to one module at a time, behind one small interface so
// the update can run against a scripted tunnel in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "module/wire.h"

typedef struct _modbus modbus_t;

namespace module {

class TunnelLink {
public:
    virtual ~TunnelLink() = default;
    // Connects unless already connected; true when connected.
    virtual bool connect() = 0;
    // Sends one raw tunnel request (unit identifier onwards); true when the
    // whole request was written.
    virtual bool send(const Bytes &raw) = 0;
    // Reads one tunnel response into `response` (whole ADU). On a response
    // that does not come in time, comes cut short or is refused, `response`
    // is left empty and false is returned.
    virtual bool receive(Bytes &response) = 0;
    // Reads one holding register (function 3, unit 255); false when it failed.
    virtual bool readRegister(int address, uint16_t &value) = 0;
    // The errno of the last connection attempt that failed; 0 when none
    // failed or the failure had no system error.
    virtual int lastError() const { return 0; }
};

// The tunnel over libmodbus. The library writes the requests and does the
// ordinary register reads; tunnel responses are read from its socket here,
// because the library stops reading one byte after a function code it does
// not know.
class ModbusTunnel : public TunnelLink {
public:
    // Both the connection attempt and the wait for a response give up after
    // this; fragments of one response may be this far apart.
    static constexpr int kResponseTimeoutMs = 500;
    static constexpr int kByteTimeoutMs = 500;

    ModbusTunnel(const std::string &address, int port);
    ~ModbusTunnel() override;
    ModbusTunnel(const ModbusTunnel &) = delete;
    ModbusTunnel &operator=(const ModbusTunnel &) = delete;

    bool connect() override;
    bool send(const Bytes &raw) override;
    bool receive(Bytes &response) override;
    bool readRegister(int address, uint16_t &value) override;
    int lastError() const override { return m_error; }

    // Closes the connection and releases the context; later calls fail.
    void close();

private:
    modbus_t *m_context = nullptr;
    bool m_connected = false;
    int m_error = 0;
};

// Makes the connection to the coupler at an address and port (not yet connected).
using TunnelFactory = std::function<std::unique_ptr<TunnelLink>(const std::string &address, int port)>;
// The Modbus TCP connection (ModbusTunnel).
std::unique_ptr<TunnelLink> modbusTunnel(const std::string &address, int port);

// Reads one tunnel response from `socket`: waits up to `responseTimeoutMs`
// for its first byte and up to `byteTimeoutMs` between fragments. Returns the
// response's length, or -1 when it did not come whole, when the peer closed
// the connection, or when it was refused (a length field below 3, more than
// kMaxResponseLength bytes in all).
int readTunnelResponse(int socket, uint8_t *buffer, int responseTimeoutMs, int byteTimeoutMs);

// Throws away whatever has arrived on `socket` and was not read, without
// waiting, so a late or refused response cannot pass for the next one.
void discardPendingInput(int socket);

}  // namespace module
