/*
 * Carries SDO requests and replies between the updater and one node over a SerialPort.
 * receiveExact gathers a fixed-size frame from as many reads as it takes. SdoClient builds each
 * request with the sdo helpers, writes it, and reads back a fixed-size reply or guard frame,
 * tracing both. A failed exchange stores its detail through fail() and returns the code, so
 * callers work one exchange at a time and read failure() after any code other than None.
 */
#include "canbus/link.h"

#include <cstdio>

namespace canbus {

bool receiveExact(SerialPort &port, uint8_t *buffer, int length, long long &failedReadMs, flashmere::Clock &clock)
{
    int received = 0;
    // Short reads accumulate. Any read that returns nothing ends the frame at once, even if part
    // of it already came.
    while (received < length) {
        const long long started = clock.nowMs();
        const int count = port.read(buffer + received, length - received);
        if (count <= 0) {
            // Only that last read's wait is reported. For example, 5 bytes arrive, then a silent
            // read waits about 4000 ms, so about 4000 is reported, not the total time.
            failedReadMs = clock.nowMs() - started;
            return false;
        }
        received += count;
    }
    return true;
}

namespace {

template <typename... Args>
std::string format(const char *pattern, Args... args)
{
    char text[256];
    // Text longer than 255 characters is cut off by snprintf rather than overflowing the buffer.
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

}  // namespace

SdoClient::SdoClient(SerialPort &port, uint8_t nodeId, flashmere::Clock &clock, Trace trace)
    : m_port(port), m_nodeId(nodeId), m_clock(clock), m_trace(std::move(trace))
{
}

void SdoClient::trace(std::string_view line)
{
    if (m_trace)
        m_trace(line);
}

Error SdoClient::fail(Error error, bool download, uint16_t index, uint8_t subIndex, uint32_t abortCode)
{
    // Starts from a blank Failure so that fields of an earlier failure, such as systemError, do
    // not carry over.
    m_failure = Failure();
    m_failure.error = error;
    m_failure.download = download;
    m_failure.index = index;
    m_failure.subIndex = subIndex;
    m_failure.abortCode = abortCode;
    // The port's errno is copied only for a lost port; every other code leaves systemError at 0.
    if (error == Error::PortLost)
        m_failure.systemError = m_port.systemError();
    return error;
}

void SdoClient::write(const sdo::Frame &frame)
{
    // A lost request shows as a missing reply; the write result adds nothing.
    m_port.write(frame.data(), int(frame.size()));
}

void SdoClient::sendDownload(uint16_t index, uint8_t subIndex, uint32_t value)
{
    const sdo::Frame frame = sdo::downloadRequest(m_nodeId, index, subIndex, value);
    sdo::LogLine line;
    line.text("Download request Index:").hex(index).text(" SubIndex:").hex(subIndex);
    // Only the frame bytes from position 7 onward are appended after the index and sub-index.
    for (int i = 7; i < sdo::kFrameSize; ++i)
        line.hex(frame[size_t(i)]).text(" ");
    trace(line.view());
    write(frame);
}

void SdoClient::sendUpload(uint16_t index, uint8_t subIndex)
{
    const sdo::Frame frame = sdo::uploadRequest(m_nodeId, index, subIndex);
    sdo::LogLine line;
    line.text("Upload request Index:").hex(index).text(" SubIndex:").hex(subIndex).text(" Data:");
    for (uint8_t byte : frame)
        line.hex(byte).text(" ");
    trace(line.view());
    write(frame);
}

Error SdoClient::receiveReply(bool download, uint16_t index, uint8_t subIndex, uint32_t *value)
{
    sdo::Frame frame{};
    const Error error = receive(download, index, subIndex, frame);
    // `value` is written only on success; after a failure it keeps what the caller had.
    if (error == Error::None && value)
        *value = sdo::value(frame.data());
    return error;
}

Error SdoClient::receive(bool download, uint16_t index, uint8_t subIndex, sdo::Frame &frame)
{
    long long waited = 0;
    if (!receiveExact(m_port, frame.data(), sdo::kFrameSize, waited, m_clock)) {
        // lost() is checked first, because a read of 0 bytes from a vanished device would
        // otherwise be reported as a coupler timeout.
        if (m_port.lost()) {
            sdo::LogLine line;
            line.text("Serial port lost waiting for the reply to index").hex(index).text("sub-index").hex(subIndex);
            trace(line.view());
            return fail(Error::PortLost, download, index, subIndex);
        }
        trace(format(download ? "SDO download response timeout:  %lld  milli-second"
                              : "SDO upload response timeout:  %lld  milli-second",
                     waited));
        return fail(Error::Timeout, download, index, subIndex);
    }
    sdo::LogLine line;
    for (uint8_t byte : frame)
        line.hex(byte).text(" ");
    trace(line.view());
    return Error::None;
}

Error SdoClient::downloadAccepted(uint16_t index, uint8_t subIndex, uint32_t value)
{
    sendDownload(index, subIndex, value);
    sdo::Frame reply{};
    if (const Error error = receive(true, index, subIndex, reply); error != Error::None)
        return error;
    // Taken as an ordinary reply, a refused block or finalise would end in
    // the success box with the coupler not holding the firmware.
    if (sdo::command(reply.data()) == sdo::kAbortCommand)
        return fail(Error::Refused, true, index, subIndex, sdo::value(reply.data()));
    return Error::None;
}

Error SdoClient::upload(uint16_t index, uint8_t subIndex, uint32_t &value)
{
    sendUpload(index, subIndex);
    // receiveReply does not look at the command, so an abort's code comes back as the value with
    // Error::None.
    return receiveReply(false, index, subIndex, &value);
}

Error SdoClient::receiveGuard()
{
    sdo::GuardFrame frame{};
    long long waited = 0;
    if (!receiveExact(m_port, frame.data(), sdo::kGuardFrameSize, waited, m_clock)) {
        if (m_port.lost())
            return fail(Error::PortLost, false, 0, 0);
        trace(format("Receive guard timeout: cost  %lld  milli-second", waited));
        return fail(Error::GuardTimeout, false, 0, 0);
    }
    trace("Receive guide");
    sdo::LogLine line;
    // Only byte 3 of the guard frame is logged.
    line.hex(frame[3]);
    trace(line.view());
    return Error::None;
}

}  // namespace canbus
