// The serial link to the coupler: one small interface, close to what the
// Win32 communications calls offer, so each platform supplies its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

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

// Makes the (still closed) port an update talks through.
using PortFactory = std::function<std::unique_ptr<SerialPort>()>;

}  // namespace canbus
