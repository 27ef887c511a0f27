// One update of a Qm-COP coupler over its serial port: the SDO exchanges on
// the boot-loader objects, the mode changes with their guard frame, writing,
// reading back and comparing. No Qt: the window, a command line and the
// tests drive the same engine.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "canbus/wire.h"
#include "canbus/link.h"
#include "update.h"

namespace canbus {

// Which coupler: a COM number (looked up by the port) or a device path, and
// the node ID used in every request.
struct Target {
    int comNumber = 0;        // 0: the port is named by devicePath
    std::string devicePath;
    uint8_t nodeId = 1;
};

// A reply (or the coupler's guard frame) that did not come.
class TimeoutException : public std::exception {
public:
    explicit TimeoutException(std::string text) : m_text(std::move(text)) {}
    ~TimeoutException() override;
    const char *what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

// A download the coupler answered with an SDO abort: it refused the
// transfer, and the update cannot go on.
class TransferRefusedException : public std::exception {
public:
    TransferRefusedException(uint16_t index, uint8_t subIndex, uint32_t abortCode);
    ~TransferRefusedException() override;
    const char *what() const noexcept override { return m_text.c_str(); }
    uint16_t index() const noexcept { return m_index; }
    uint8_t subIndex() const noexcept { return m_subIndex; }
    uint32_t abortCode() const noexcept { return m_abortCode; }

private:
    uint16_t m_index;
    uint8_t m_subIndex;
    uint32_t m_abortCode;
    std::string m_text;
};

// The serial port stopped working in the middle of an exchange (adapter
// removed, terminal hung up): no reply will ever come.
class PortLostException : public std::exception {
public:
    explicit PortLostException(int systemError = 0) : m_systemError(systemError) {}
    const char *what() const noexcept override { return "serial port lost"; }
    int systemError() const noexcept { return m_systemError; }

private:
    int m_systemError;
};

class CouplerEngine : public flashmere::UpdateEngine {
public:
    static constexpr int kImageCapacity = 131072;

    // `clock` times the fixed sleeps around the mode changes and the times in
    // the trace; tests give a scripted one so that no wait costs real time.
    CouplerEngine(Target target, PortFactory openPort, flashmere::Clock &clock = flashmere::steadyClock());
    ~CouplerEngine() override;
    CouplerEngine(const CouplerEngine &) = delete;
    CouplerEngine &operator=(const CouplerEngine &) = delete;

    // Opens the port and sets its read time-out. False: the outcome of a port
    // that does not open is in `failure`. run() opens it itself when this
    // was not called.
    bool open(flashmere::Outcome *failure = nullptr);
    // Closes the port if it is open (run() does so whenever it ends).
    void close();
    bool isOpen() const { return m_port != nullptr; }

    // The whole update: purge, boot loader, programming, writing, reading
    // back, comparing, finalising, restart into the user firmware.
    flashmere::Outcome run(const flashmere::ImageRef &image, flashmere::UpdateObserver &observer) override;

    // The outcome of a port that does not open.
    flashmere::Outcome openFailed() const;

    // What the coupler returned while reading back (0xFF where nothing was
    // read), for the image size of the last run.
    const std::vector<uint8_t> &readBack() const { return m_readBack; }

    // Frames and transactions, one exchange at a time; they throw the
    // exceptions above.
    void sendDownloadRequest(uint16_t index, uint8_t subIndex, uint32_t value);
    void sendUploadRequest(uint16_t index, uint8_t subIndex);
    uint32_t receiveDownloadResponse(uint16_t index, uint8_t subIndex);
    uint32_t receiveUploadResponse(uint16_t index, uint8_t subIndex);
    void receiveGuard();
    bool isBootMode();
    bool enterBootMode();
    void programStart();
    // `bytesSent`: image bytes sent once this block is through (for the trace).
    void writeBlock(uint32_t address, const uint8_t *blockBytes, int bytesSent);
    void readBlock(uint32_t address, uint8_t *blockBytes);
    void finaliseUpdate();
    bool enterUserMode();

private:
    sdo::Frame receiveResponse(bool download, uint16_t index, uint8_t subIndex);
    // Sends a download and reads its reply, which must not be an SDO abort.
    void downloadAccepted(uint16_t index, uint8_t subIndex, uint32_t value);
    void writeFrame(const sdo::Frame &frame);
    void trace(std::string_view line);
    long long elapsedMs(long long sinceUs) const;
    std::string portName() const;
    flashmere::Outcome transfer(const flashmere::ImageRef &image, flashmere::UpdateObserver &observer);

    Target m_target;
    PortFactory m_makePort;
    flashmere::Clock &m_clock;
    std::unique_ptr<SerialPort> m_port;
    flashmere::UpdateObserver *m_observer = nullptr;
    std::vector<uint8_t> m_readBack;
};

}  // namespace canbus
