// The serial link to the coupler: one small interface, close to what the
// Win32 communications calls offer, so each platform supplies its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "canbus/errors.h"
#include "canbus/wire.h"
#include "clock.h"

namespace canbus {

class SerialPort {
public:
    virtual ~SerialPort() = default;

    // Opens COM port `comNumber` for reading and writing, exclusively, as an
    // existing device. False when the port is missing or held by someone else.
    virtual bool open(int comNumber) = 0;
    // The same for a device named by its path; false where the platform
    // names its ports by number only.
    virtual bool openDevice(const std::string &devicePath)
    {
        (void)devicePath;
        return false;
    }
    virtual bool isOpen() const = 0;
    // Total time one read() may wait, however many bytes it asks for.
    virtual void setReadTimeout(int totalMilliseconds) = 0;
    // Drops everything pending in both directions.
    virtual bool purge() = 0;
    // Writes the whole buffer; false when it could not.
    virtual bool write(const uint8_t *data, int length) = 0;
    // Waits until `length` bytes have arrived or the read time-out has passed
    // and returns how many were read: 0 after a time-out with nothing received
    // or a failure of the port.
    virtual int read(uint8_t *data, int length) = 0;
    // Closes the port if it is open.
    virtual void close() = 0;
    // True once the device has gone (adapter removed, terminal hung up): a
    // read of 0 bytes then means no more will ever come, not a silent
    // coupler.
    virtual bool lost() const { return false; }
    // The system's error code of the last open that failed or of the loss
    // of the device; 0 when there is none to tell.
    virtual int systemError() const { return 0; }
    // Why the last open failed, in a sentence, when the port knows more than
    // its errno says (a COM number whose device has gone); "" otherwise.
    virtual std::string errorText() const { return std::string(); }
};

// The read time-out the updater uses.
constexpr int kSerialReadTimeoutMs = 4000;


// Fills buffer[0..length) by as many reads as it takes. Returns true when the
// frame is complete; false as soon as one read brings nothing, with the time
// that read waited (by `clock`) in `failedReadMs`.
bool receiveExact(SerialPort &port, uint8_t *buffer, int length, long long &failedReadMs,
                  flashmere::Clock &clock = flashmere::steadyClock());

// SDO requests to one node over an open port, one exchange at a time. Every
// request and reply goes to the trace (when one is given) as the program's
// log has always shown it. A failed exchange returns its code and keeps the
// detail in failure().
class SdoClient {
public:
    using Trace = std::function<void(std::string_view)>;

    SdoClient(SerialPort &port, uint8_t nodeId, flashmere::Clock &clock = flashmere::steadyClock(),
              Trace trace = Trace());

    // A request without reading its reply (one the coupler does not answer,
    // or whose reply is read by the next call).
    void sendDownload(uint16_t index, uint8_t subIndex, uint32_t value);
    void sendUpload(uint16_t index, uint8_t subIndex);
    // The reply to the download or upload of index:subIndex just sent,
    // whatever its command; its value goes to `value` when given.
    Error receiveReply(bool download, uint16_t index, uint8_t subIndex, uint32_t *value = nullptr);
    // A download whose reply must not be an SDO abort (Error::Refused).
    Error downloadAccepted(uint16_t index, uint8_t subIndex, uint32_t value);
    // An upload; an abort's code is taken as the value, as the coupler's
    // data would be.
    Error upload(uint16_t index, uint8_t subIndex, uint32_t &value);
    // The short frame a restarted coupler announces itself with.
    Error receiveGuard();

    // The detail of the last failed exchange.
    const Failure &failure() const { return m_failure; }

private:
    Error receive(bool download, uint16_t index, uint8_t subIndex, sdo::Frame &frame);
    void write(const sdo::Frame &frame);
    void trace(std::string_view line);
    Error fail(Error error, bool download, uint16_t index, uint8_t subIndex, uint32_t abortCode = 0);

    SerialPort &m_port;
    uint8_t m_nodeId;
    flashmere::Clock &m_clock;
    Trace m_trace;
    Failure m_failure;
};

// Makes the (still closed) port an update talks through.
using PortFactory = std::function<std::unique_ptr<SerialPort>()>;

}  // namespace canbus
