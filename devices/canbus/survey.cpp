#include "canbus/survey.h"

#include <algorithm>

namespace canbus {

Survey surveyCoupler(SdoClient &client)
{
    Survey seen;
    if (client.upload(sdo::kStatusIndex, 0, seen.status) != Error::None)
        seen.failure = client.failure();
    return seen;
}

Survey surveyCoupler(SerialPort &port, uint8_t nodeId, flashmere::Clock &clock)
{
    SdoClient client(port, nodeId, clock);
    return surveyCoupler(client);
}

}  // namespace canbus

namespace canbus {

namespace {

// The longest software version taken; a node announcing more is cut off.
constexpr size_t kMaxVersionSize = 255;

// How one upload ended.
enum class Got {
    Answered,  // the data arrived
    Aborted,   // the node refused it (abortCode)
    Silent,    // nothing from this node in the time-out
    Broken,    // the node answered, but the transfer went wrong (given up, and aborted)
    Lost,      // the port stopped working
    Stopped,   // the stop question said yes before the request
};

struct Upload {
    Got got = Got::Silent;
    std::string data;
    uint32_t value = 0;  // an expedited reply's four data bytes, whatever its size says
    uint32_t abortCode = 0;
};

uint32_t littleEndian(const std::string &bytes)
{
    uint32_t value = 0;
    for (size_t i = 0; i < bytes.size() && i < 4; ++i)
        value |= uint32_t(uint8_t(bytes[i])) << (8 * i);
    return value;
}

class Scanner {
public:
    Scanner(SerialPort &port, const NodeScanOptions &options, flashmere::Clock &clock)
        : m_port(port), m_options(options), m_clock(clock)
    {
    }

    Upload upload(uint8_t node, uint16_t index, uint8_t subIndex, size_t maxSize);

    // Drops whatever is pending, unless an abort was just written: on a
    // real port a purge could throw it away before it leaves.
    void purgeIfSafe()
    {
        if (!m_abortSent)
            m_port.purge();
        m_abortSent = false;
    }

private:
    bool stopRequested() const { return m_options.stopRequested && m_options.stopRequested(); }
    void send(const sdo::Frame &frame) { m_port.write(frame.data(), int(frame.size())); }
    void giveUp(uint8_t node, uint16_t index, uint8_t subIndex, uint32_t code)
    {
        send(sdo::abortRequest(node, index, subIndex, code));
        m_abortSent = true;
    }
    bool readUntil(uint8_t *buffer, int length, int64_t deadlineUs);
    bool receiveFrame(sdo::Frame &frame, int64_t deadlineUs);
    sdo::UploadReply await(uint8_t node, uint16_t index, uint8_t subIndex, bool segments, sdo::Frame &frame);
    Got silence() const { return m_port.lost() ? Got::Lost : Got::Silent; }

    SerialPort &m_port;
    const NodeScanOptions &m_options;
    flashmere::Clock &m_clock;
    bool m_abortSent = false;
};

// Fills buffer[0..length) before the deadline; false when the time runs out
// (or the port fails) first. Each read waits only for what is left of the
// time, so a node's time-out is its whole cost.
bool Scanner::readUntil(uint8_t *buffer, int length, int64_t deadlineUs)
{
    int received = 0;
    while (received < length) {
        const int64_t leftUs = deadlineUs - m_clock.nowUs();
        if (leftUs <= 0)
            return false;
        m_port.setReadTimeout(int((leftUs + 999) / 1000));
        const int count = m_port.read(buffer + received, length - received);
        if (count <= 0)
            return false;
        received += count;
    }
    return true;
}

// One frame of any length, as the adapter passes on whatever the bus
// carries (a heartbeat or boot-up frame has one data byte). A length byte
// above eight means the stream is out of step: one byte is dropped until
// it is back.
bool Scanner::receiveFrame(sdo::Frame &frame, int64_t deadlineUs)
{
    frame.fill(0);
    int have = 0;
    for (;;) {
        if (!readUntil(frame.data() + have, sdo::kFrameHeaderSize - have, deadlineUs))
            return false;
        if (frame[2] <= sdo::kMaxDataLength)
            break;
        frame[0] = frame[1];
        frame[1] = frame[2];
        have = 2;
    }
    return readUntil(frame.data() + sdo::kFrameHeaderSize, frame[2], deadlineUs);
}

// The next frame that answers node's request, within one time-out; frames
// that do not answer it are dropped. Foreign: the time-out passed.
sdo::UploadReply Scanner::await(uint8_t node, uint16_t index, uint8_t subIndex, bool segments, sdo::Frame &frame)
{
    const int64_t deadline = m_clock.nowUs() + int64_t(std::max(m_options.timeoutMs, 1)) * 1000;
    while (receiveFrame(frame, deadline)) {
        const sdo::UploadReply reply = sdo::matchUploadReply(frame.data(), node, index, subIndex, segments);
        if (reply != sdo::UploadReply::Foreign)
            return reply;
    }
    return sdo::UploadReply::Foreign;
}

Upload Scanner::upload(uint8_t node, uint16_t index, uint8_t subIndex, size_t maxSize)
{
    Upload result;
    if (stopRequested()) {
        result.got = Got::Stopped;
        return result;
    }
    send(sdo::uploadRequest(node, index, subIndex));
    sdo::Frame frame{};
    const sdo::UploadReply opening = await(node, index, subIndex, false, frame);
    if (opening == sdo::UploadReply::Foreign) {
        result.got = silence();
        return result;
    }
    if (opening == sdo::UploadReply::Abort) {
        result.got = Got::Aborted;
        result.abortCode = sdo::value(frame.data());
        return result;
    }
    const sdo::UploadInitiate initiate = sdo::uploadInitiate(frame.data());
    if (initiate.expedited) {
        result.got = Got::Answered;
        result.value = sdo::value(frame.data());
        result.data.assign(reinterpret_cast<const char *>(frame.data()) + 7, size_t(initiate.size));
        return result;
    }
    if (initiate.size > int(maxSize)) {
        giveUp(node, index, subIndex, sdo::kAbortOutOfMemory);
        result.got = Got::Broken;
        return result;
    }
    bool toggle = false;
    for (;;) {
        if (stopRequested()) {
            giveUp(node, index, subIndex, sdo::kAbortTimedOut);
            result.got = Got::Stopped;
            return result;
        }
        send(sdo::uploadSegmentRequest(node, toggle));
        const sdo::UploadReply reply = await(node, index, subIndex, true, frame);
        if (reply == sdo::UploadReply::Foreign) {
            result.got = silence();
            if (result.got == Got::Silent) {
                // Cut off: the node answered the opening, so it counts.
                giveUp(node, index, subIndex, sdo::kAbortTimedOut);
                result.got = Got::Broken;
            }
            return result;
        }
        if (reply == sdo::UploadReply::Abort) {
            result.got = Got::Aborted;
            result.abortCode = sdo::value(frame.data());
            return result;
        }
        const sdo::UploadSegment segment = sdo::uploadSegment(sdo::command(frame.data()));
        if (segment.toggle != toggle) {
            giveUp(node, index, subIndex, sdo::kAbortToggle);
            result.got = Got::Broken;
            return result;
        }
        result.data.append(reinterpret_cast<const char *>(frame.data()) + 4, size_t(segment.size));
        if (result.data.size() > maxSize) {
            if (!segment.last)
                giveUp(node, index, subIndex, sdo::kAbortOutOfMemory);
            result.got = Got::Broken;
            return result;
        }
        if (segment.last) {
            // A size announced and not kept: the data cannot be trusted.
            const bool sizeKept = initiate.size < 0 || result.data.size() == size_t(initiate.size);
            result.got = sizeKept ? Got::Answered : Got::Broken;
            return result;
        }
        toggle = !toggle;
    }
}

// A visible string holds no NUL; one ends it (a padded value).
std::string visibleString(const std::string &data) { return data.substr(0, data.find('\0')); }

}  // namespace

const char *modeName(NodeMode mode)
{
    switch (mode) {
    case NodeMode::BootLoader:
        return "boot loader";
    case NodeMode::UserFirmware:
        return "user firmware";
    case NodeMode::Unknown:
        break;
    }
    return "unknown";
}

flashmere::DeviceIdentity IdentityRead::identity() const
{
    flashmere::DeviceIdentity identity;
    identity.vendorId = vendorId.value_or(0);
    identity.productCode = productCode.value_or(0);
    identity.revision = revision.value_or(0);
    return identity;
}

std::string IdentityRead::text() const
{
    if (whole())
        return flashmere::identityText(identity());
    std::string text;
    if (vendorId)
        text = "vendor " + flashmere::hex32(*vendorId);
    if (productCode)
        text += " product " + flashmere::hex32(*productCode);
    return text;
}

IdentityRead readIdentity(SerialPort &port, uint8_t nodeId, int timeoutMs, flashmere::Clock &clock)
{
    NodeScanOptions options;
    options.timeoutMs = timeoutMs;
    Scanner scanner(port, options, clock);
    IdentityRead read;
    std::optional<uint32_t> *const parts[] = {&read.vendorId, &read.productCode, &read.revision};
    for (uint8_t sub = 1; sub <= 3; ++sub) {
        const Upload entry = scanner.upload(nodeId, 0x1018, sub, 4);
        if (entry.got != Got::Answered)
            break;
        *parts[sub - 1] = littleEndian(entry.data);
    }
    return read;
}

NodeScan scanNodes(SerialPort &port, const NodeScanOptions &options, flashmere::Clock &clock)
{
    NodeScan scan;
    Scanner scanner(port, options, clock);
    // Ends the scan where an upload did; false when it goes on.
    const auto ends = [&](const Upload &upload) {
        if (upload.got == Got::Stopped)
            scan.stopped = true;
        if (upload.got == Got::Lost) {
            scan.failure.error = Error::PortLost;
            scan.failure.systemError = port.systemError();
        }
        return !scan.complete();
    };
    const int first = std::max(options.firstNode, 1);
    const int last = std::min(options.lastNode, 127);
    for (int id = first; id <= last && scan.complete(); ++id) {
        const uint8_t node = uint8_t(id);
        // Bytes left from before (a reply that came too late) go; the
        // matcher drops any that arrive later still.
        scanner.purgeIfSafe();
        const Upload status = scanner.upload(node, sdo::kStatusIndex, 0, 4);
        if (ends(status) || status.got == Got::Silent)
            continue;
        NodeFound found;
        found.nodeId = node;
        if (status.got == Got::Answered) {
            found.status = status.value;
            found.mode = status.value == sdo::kBootTag ? NodeMode::BootLoader : NodeMode::UserFirmware;
        } else {
            found.abortCode = status.abortCode;
        }

        // The identity: without the vendor ID the object is not there; a
        // silent sub-index leaves the rest unasked.
        const Upload vendor = scanner.upload(node, 0x1018, 1, 4);
        if (vendor.got == Got::Answered) {
            NodeIdentity identity;
            identity.vendorId = littleEndian(vendor.data);
            std::optional<uint32_t> *fields[] = {&identity.productCode, &identity.revision, &identity.serial};
            for (uint8_t sub = 2; sub <= 4; ++sub) {
                const Upload entry = scanner.upload(node, 0x1018, sub, 4);
                if (entry.got == Got::Answered)
                    *fields[sub - 2] = littleEndian(entry.data);
                if (entry.got != Got::Answered && entry.got != Got::Aborted && entry.got != Got::Broken) {
                    ends(entry);
                    break;
                }
            }
            found.identity = identity;
        } else {
            ends(vendor);
        }
        if (scan.complete()) {
            const Upload version = scanner.upload(node, 0x100A, 0, kMaxVersionSize);
            if (version.got == Got::Answered)
                found.softwareVersion = visibleString(version.data);
            ends(version);
        }
        scan.nodes.push_back(found);
    }
    return scan;
}

}  // namespace canbus
