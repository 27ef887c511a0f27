// Serial port on a POSIX terminal device.
#pragma once

#include "canbus/link.h"

#include <string>
#include <termios.h>

namespace canbus {

class PosixSerialPort : public SerialPort {
public:
    // COM numbers are looked up in `mappingFile` (see portmap.h).
    explicit PosixSerialPort(std::string mappingFile = std::string());
    ~PosixSerialPort() override;
    PosixSerialPort(const PosixSerialPort &) = delete;
    PosixSerialPort &operator=(const PosixSerialPort &) = delete;

    // Resolves the COM number through the per-user port mapping.
    bool open(int comNumber) override;
    // Opens a terminal device by path: exclusive (TIOCEXCL and an advisory
    // lock, so a second open fails while we hold it), raw 8-bit, speed as the
    // driver holds it.
    bool openDevice(const std::string &devicePath) override;
    bool isOpen() const override { return m_fd >= 0; }
    void setReadTimeout(int totalMilliseconds) override { m_readTimeoutMs = totalMilliseconds; }
    bool purge() override;
    bool write(const uint8_t *data, int length) override;
    int read(uint8_t *data, int length) override;
    void close() override;
    bool lost() const override { return m_lost; }
    int systemError() const override { return m_error; }
    std::string errorText() const override { return m_errorText; }

    int descriptor() const { return m_fd; }

    // The raw 8-bit mode applied to the port, keeping the speed and any
    // bits it does not concern.
    static void makeRaw(termios &settings);

private:
    std::string m_mappingFile;
    int m_fd = -1;
    int m_error = 0;
    std::string m_errorText;
    int m_readTimeoutMs = kSerialReadTimeoutMs;
    bool m_lost = false;
};

// Ports of this platform for an engine; COM numbers are looked up in
// `mappingFile` ("": the per-user file).
PortFactory posixPorts(std::string mappingFile = std::string());

}  // namespace canbus
