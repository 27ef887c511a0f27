// A serial port that plays a transcript (enginerig.h): each frame written is
// checked against the script and its reply becomes readable; a read with
// nothing pending lets the whole read time-out pass on the test's clock.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "canbus/link.h"
#include "enginerig.h"

namespace canbustest {

using enginetest::Bytes;

// Frames written out field by field, independently of the engine's builders.
inline std::string hex8(unsigned value)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02x ", value & 0xFF);
    return text;
}

inline std::string le32(uint32_t value)
{
    return hex8(value) + hex8(value >> 8) + hex8(value >> 16) + hex8(value >> 24);
}

inline std::string frame(unsigned cobId, unsigned command, unsigned index, unsigned sub, uint32_t value)
{
    return hex8(cobId) + hex8(cobId >> 8) + "08 " + hex8(command) + hex8(index) + hex8(index >> 8) + hex8(sub) +
           le32(value);
}

// What the scripted port and the test share.
struct Link {
    enginetest::Transcript transcript;
    Bytes pending;           // reply bytes not yet read
    enginetest::ScriptedClock clock;  // the engine's clock and sleeps
    int openError = 0;       // the open fails with this errno
    bool losesDevice = false;  // silence means the device is gone
    bool lost = false;
    bool open = false;
    int purges = 0;
};

class ScriptedPort : public canbus::SerialPort {
public:
    explicit ScriptedPort(Link &link) : m_link(link) {}
    bool open(int) override { return m_link.open = m_link.openError == 0; }
    bool isOpen() const override { return m_link.open; }
    void setReadTimeout(int ms) override { m_timeoutMs = ms; }
    bool purge() override
    {
        ++m_link.purges;
        m_link.pending.clear();
        return true;
    }
    bool write(const uint8_t *data, int length) override
    {
        if (auto reply = m_link.transcript.onRequest(Bytes(data, data + length)))
            m_link.pending.insert(m_link.pending.end(), reply->begin(), reply->end());
        return true;
    }
    int read(uint8_t *data, int length) override
    {
        if (m_link.pending.empty()) {
            // The whole read time-out passes with nothing received.
            m_link.clock.now += 1000LL * m_timeoutMs;
            m_link.lost = m_link.losesDevice;
            return 0;
        }
        const int n = std::min(length, int(m_link.pending.size()));
        std::copy_n(m_link.pending.begin(), n, data);
        m_link.pending.erase(m_link.pending.begin(), m_link.pending.begin() + n);
        return n;
    }
    void close() override { m_link.open = false; }
    bool lost() const override { return m_link.lost; }
    int systemError() const override { return m_link.lost ? EIO : m_link.openError; }

private:
    Link &m_link;
    int m_timeoutMs = 0;
};

}  // namespace canbustest
