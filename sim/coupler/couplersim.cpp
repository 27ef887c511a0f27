/*
 * Implements the simulated coupler: name tables and parsers that turn fault texts into Fault
 * records, a socket-free CouplerDevice that maps one request datagram to an optional reply while
 * changing boot mode, flash and checksum state, and CouplerSimulator, which owns the UDP sockets
 * and one thread. That thread polls a wake pipe and the boot and session sockets; process records
 * each request under m_mutex, counts fault matches, asks the device for a reply, alters it by the
 * active faults and queues it in m_pending, which sendDue sends once due. The public accessors
 * copy state under the same mutex; stop wakes the thread through the pipe, joins it and closes
 * every descriptor.
 */
#include "couplersim.h"
#include "simsupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace coupler_sim {

namespace {

// The identifier is compared and copied as exactly kIdentifierLength bytes, never as a terminated
// string.
const char kIdentifier[] = "Qm-COP";
constexpr size_t kIdentifierLength = 6;
// Identifier (bytes 0..5), command (byte 6) and two more bytes: the shortest request any command
// accepts.
constexpr size_t kHeaderLength = 9;

// Returns a zero-filled reply of the requested length with the identifier and command already in
// place; callers fill bytes from 7 on.
std::vector<uint8_t> replyHead(uint8_t command, size_t length)
{
    std::vector<uint8_t> reply(length, 0);
    std::memcpy(reply.data(), kIdentifier, kIdentifierLength);
    reply[6] = command;
    return reply;
}

struct Name {
    const char *text;
    int value;
};
const Name kCommandNames[] = {
    {"any", kAnyCommand},
    {"confirm", code::ConfirmBootMode},
    {"read", code::ReadData},
    {"write", code::WriteData},
    {"run", code::RunUserMode},
    {"step2", code::ChecksumStep2},
    {"step1", code::ChecksumStep1},
    {"enter", code::EnterBootMode},
};
const Name kFaultNames[] = {
    {"drop", static_cast<int>(FaultKind::Drop)},
    {"delay", static_cast<int>(FaultKind::Delay)},
    {"wrong-length", static_cast<int>(FaultKind::WrongLength)},
    {"wrong-command", static_cast<int>(FaultKind::WrongCommand)},
    {"wrong-page", static_cast<int>(FaultKind::WrongPage)},
    {"corrupt-data", static_cast<int>(FaultKind::CorruptData)},
    {"bad-checksum-echo", static_cast<int>(FaultKind::BadChecksumEcho)},
    {"bad-boot-state", static_cast<int>(FaultKind::BadBootState)},
    {"bad-identifier", static_cast<int>(FaultKind::BadIdentifier)},
    {"stray", static_cast<int>(FaultKind::Stray)},
    {"ignore", static_cast<int>(FaultKind::Ignore)},
};

// Port 0 lets the kernel choose a free port; start reads that choice back with getsockname. On
// failure the socket is closed and -1 returned with the reason in *error.
int udpSocket(const std::string &address, uint16_t port, std::string *error)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1) {
        if (error)
            *error = "not an IPv4 address: " + address;
        return -1;
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        if (error)
            *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (::bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        if (error)
            *error = "bind " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        ::close(s);
        return -1;
    }
    return s;
}

}  // namespace

const char *commandShortName(int command)
{
    for (const Name &name : kCommandNames)
        if (name.value == command)
            return name.text;
    return "unknown";
}

// On no match *command is left unchanged and false is returned; parseFaultKind below behaves the
// same.
bool parseCommand(const std::string &text, int *command)
{
    for (const Name &name : kCommandNames)
        if (text == name.text) {
            *command = name.value;
            return true;
        }
    return false;
}

const char *faultKindName(FaultKind kind)
{
    for (const Name &name : kFaultNames)
        if (name.value == static_cast<int>(kind))
            return name.text;
    return "unknown";
}

bool parseFaultKind(const std::string &text, FaultKind *kind)
{
    for (const Name &name : kFaultNames)
        if (text == name.text) {
            *kind = static_cast<FaultKind>(name.value);
            return true;
        }
    return false;
}

bool parseFault(const std::string &text, Fault *fault, std::string *error)
{
    const std::vector<std::string> fields = sim_support::splitFields(text, ':');
    Fault parsed{FaultKind::Drop};
    // splitFields always returns at least one field, so fields[0] exists; more than four fields
    // fail at once.
    bool ok = fields.size() <= 4 && parseFaultKind(fields[0], &parsed.kind);
    if (ok && fields.size() > 1)
        ok = parseCommand(fields[1], &parsed.command);
    if (ok && fields.size() > 2)
        ok = sim_support::parseInt(fields[2], &parsed.occurrence) && parsed.occurrence >= 1;
    if (ok && fields.size() > 3)
        ok = sim_support::parseInt(fields[3], &parsed.param);
    if (!ok) {
        if (error)
            *error = "bad fault '" + text + "' (kind[:command[:n[:param]]])";
        return false;
    }
    *fault = parsed;
    return true;
}

// ---------------------------------------------------------------------------

CouplerDevice::CouplerDevice(bool bootMode) : m_bootMode(bootMode), m_flash(kFlashSize, 0xFF) {}

// kFlashSize is a multiple of 4, so i + 3 stays in range. Bytes 01 02 03 04 form the word
// 0x04030201; an erased flash of 262144 words of 0xFFFFFFFF sums to 0xFFFC0000 after wrapping.
uint32_t CouplerDevice::flashChecksum() const
{
    uint32_t sum = 0;
    for (size_t i = 0; i < m_flash.size(); i += 4)
        sum += static_cast<uint32_t>(m_flash[i]) | static_cast<uint32_t>(m_flash[i + 1]) << 8
               | static_cast<uint32_t>(m_flash[i + 2]) << 16 | static_cast<uint32_t>(m_flash[i + 3]) << 24;
    return sum;
}

std::optional<std::vector<uint8_t>> CouplerDevice::handle(const uint8_t *request, size_t length)
{
    // Anything shorter than the header or without the identifier is dropped without a reply.
    if (length < kHeaderLength || std::memcmp(request, kIdentifier, kIdentifierLength) != 0)
        return std::nullopt;
    const uint8_t command = request[6];

    if (command == code::ConfirmBootMode && length == kHeaderLength) {
        std::vector<uint8_t> reply = replyHead(command, 8);
        // The confirm reply is 8 bytes long, and byte 7 is 1 in boot mode and 0 in user mode.
        reply[7] = m_bootMode ? 0x01 : 0x00;
        return reply;
    }
    if (command == code::EnterBootMode && length == kHeaderLength) {
        // A refusing or already-booted device keeps its state; either way ENTER BOOT MODE gets no
        // reply, and entering boot mode clears any earlier checksum confirmation.
        if (!m_refuseBootMode && !m_bootMode) {
            m_bootMode = true;
            m_checksumConfirmed = false;
        }
        return std::nullopt;
    }
    // The user firmware knows only the two commands above.
    if (!m_bootMode)
        return std::nullopt;

    switch (command) {
    case code::WriteData:
    case code::ReadData: {
        const bool write = command == code::WriteData;
        // WRITE DATA must be 11 + 256 = 267 bytes and READ DATA exactly 11 bytes; any other length
        // is ignored.
        if (length != (write ? 11u + kPageSize : 11u))
            return std::nullopt;
        // The page is big-endian in bytes 9..10, and only pages 256..4351 are accepted: page 256
        // maps to flash offset 0 and page 4351 to offset 4095 * 256 = 1048320.
        const int page = (request[9] << 8) | request[10];
        if (page < kFirstPage || page >= kFirstPage + kPages)
            return std::nullopt;
        uint8_t *flashPage = m_flash.data() + static_cast<size_t>(page - kFirstPage) * kPageSize;
        std::vector<uint8_t> reply = replyHead(command, write ? 11 : 11 + kPageSize);
        // The reply echoes bytes 7..10 of the request, including the page number.
        reply[7] = request[7];
        reply[8] = request[8];
        reply[9] = request[9];
        reply[10] = request[10];
        if (write) {
            std::memcpy(flashPage, request + 11, kPageSize);
            // Any page write invalidates the confirmation, so RUN USER MODE needs a new step 2
            // after the last write.
            m_checksumConfirmed = false;
        } else {
            std::memcpy(reply.data() + 11, flashPage, kPageSize);
        }
        return reply;
    }
    case code::ChecksumStep1: {
        if (length != kHeaderLength)
            return std::nullopt;
        const uint32_t sum = flashChecksum();
        std::vector<uint8_t> reply = replyHead(command, 11);
        // The checksum goes out little-endian in bytes 7..10: 0xFFFC0000 is sent as 00 00 FC FF.
        for (int i = 0; i < 4; ++i)
            reply[7 + i] = static_cast<uint8_t>(sum >> (8 * i));
        return reply;
    }
    case code::ChecksumStep2: {
        // A 9-byte header plus the 4 checksum bytes at 9..12.
        if (length != 13)
            return std::nullopt;
        const uint32_t sum = flashChecksum();
        uint32_t received = 0;
        for (int i = 0; i < 4; ++i)
            received |= static_cast<uint32_t>(request[9 + i]) << (8 * i);
        // A mismatch also clears a confirmation won earlier, while the reply below echoes the
        // received bytes either way.
        m_checksumConfirmed = received == sum;
        std::vector<uint8_t> reply = replyHead(command, 11);
        std::memcpy(reply.data() + 7, request + 9, 4);
        return reply;
    }
    case code::RunUserMode:
        // Without a confirmed checksum the boot firmware keeps control.
        if (length == kHeaderLength && m_checksumConfirmed)
            m_bootMode = false;
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

// ---------------------------------------------------------------------------

CouplerSimulator::CouplerSimulator(Options options)
    : m_options(std::move(options)), m_device(m_options.bootMode)
{
    m_device.setRefuseBootMode(m_options.refuseBootMode);
    // One match counter for each configured fault, at the same index as in m_options.faults.
    m_faultCounts.assign(m_options.faults.size(), 0);
}

CouplerSimulator::~CouplerSimulator()
{
    stop();
}

bool CouplerSimulator::start(std::string *error)
{
    m_bootSocket = udpSocket(m_options.address, m_options.bootPort, error);
    if (m_bootSocket < 0)
        return false;
    m_sessionSocket = udpSocket(m_options.address, 0, error);
    m_straySocket = udpSocket(m_options.strayAddress, 0, error);
    // On any failure stop closes whatever was opened; the thread has not started yet, so stop only
    // closes descriptors.
    if (m_sessionSocket < 0 || m_straySocket < 0 || ::pipe2(m_wakePipe, O_CLOEXEC) != 0) {
        stop();
        return false;
    }
    sockaddr_in bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(m_sessionSocket, reinterpret_cast<sockaddr *>(&bound), &boundLength);
    m_sessionPort = ntohs(bound.sin_port);
    // The thread starts only after every descriptor exists, since run polls them without locking.
    m_thread = std::thread(&CouplerSimulator::run, this);
    return true;
}

void CouplerSimulator::stop()
{
    if (m_thread.joinable()) {
        const char wake = 'q';
        // A single byte in the pipe makes run return; the write is retried only when a signal
        // interrupted it.
        while (::write(m_wakePipe[1], &wake, 1) < 0 && errno == EINTR) {
        }
        m_thread.join();
    }
    // Every descriptor is reset to -1, so the destructor calling stop after an explicit stop
    // closes nothing twice.
    for (int *fd : {&m_bootSocket, &m_sessionSocket, &m_straySocket, &m_wakePipe[0], &m_wakePipe[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

std::vector<Request> CouplerSimulator::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<int> CouplerSimulator::commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<int> out;
    for (const Request &request : m_requests)
        out.push_back(request.command());
    return out;
}

std::vector<uint8_t> CouplerSimulator::flash() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_device.flash();
}

bool CouplerSimulator::bootMode() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_device.bootMode();
}

bool CouplerSimulator::checksumConfirmed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_device.checksumConfirmed();
}

bool CouplerSimulator::waitForRequests(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked before waiting and after every wakeup, so a count already reached
    // returns true at once; false means the timeout ran out.
    return m_requestArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [&] { return m_requests.size() >= count; });
}

void CouplerSimulator::run()
{
    for (;;) {
        int timeoutMs = -1;
        if (!m_pending.empty()) {
            const auto next = std::min_element(m_pending.begin(), m_pending.end(),
                                               [](const Outgoing &a, const Outgoing &b) { return a.due < b.due; });
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                next->due - std::chrono::steady_clock::now());
            // duration_cast truncates, so 1 ms is added to avoid waking just before the earliest
            // reply is due: 2.4 ms left becomes 2 + 1 = 3. An overdue reply gives 0, and an empty
            // queue keeps -1, which waits without limit.
            timeoutMs = static_cast<int>(std::max<long long>(0, left.count() + 1));
        }
        pollfd fds[3] = {{m_wakePipe[0], POLLIN, 0}, {m_bootSocket, POLLIN, 0}, {m_sessionSocket, POLLIN, 0}};
        const int ready = ::poll(fds, 3, timeoutMs);
        if (ready < 0 && errno != EINTR)
            return;
        // Any event on the wake pipe ends the thread, and replies still in m_pending are never
        // sent.
        if (fds[0].revents)
            return;
        if (fds[1].revents & POLLIN)
            process(m_bootSocket, true);
        if (fds[2].revents & POLLIN)
            process(m_sessionSocket, false);
        sendDue();
    }
}

void CouplerSimulator::process(int socket, bool onBootPort)
{
    uint8_t buffer[2048];
    sockaddr_in sender{};
    socklen_t senderLength = sizeof sender;
    // A UDP datagram longer than the 2048-byte buffer is cut to the buffer size.
    const ssize_t length = ::recvfrom(socket, buffer, sizeof buffer, MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr *>(&sender), &senderLength);
    if (length < 0)
        return;

    Request request;
    request.bytes.assign(buffer, buffer + length);
    request.senderAddress = sender.sin_addr.s_addr;
    request.senderPort = ntohs(sender.sin_port);
    request.onBootPort = onBootPort;

    std::optional<std::vector<uint8_t>> reply;
    std::vector<const Fault *> active;
    size_t requestIndex = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The index lets the reply be attached to this record later, after the lock has been
        // released and taken again.
        requestIndex = m_requests.size();
        m_requests.push_back(request);
        for (size_t i = 0; i < m_options.faults.size(); ++i) {
            const Fault &fault = m_options.faults[i];
            if (fault.command == kAnyCommand || fault.command == request.command()) {
                // Each fault fires once, when its own match count equals its occurrence:
                // "drop:write:3" hits only the third WRITE DATA request, and the count then passes
                // 3 and never matches again.
                if (++m_faultCounts[i] == fault.occurrence)
                    active.push_back(&fault);
            }
        }
        const bool ignored = std::any_of(active.begin(), active.end(),
                                         [](const Fault *fault) { return fault->kind == FaultKind::Ignore; });
        // The device is called under the lock, so the accessors never see its flash or mode
        // halfway through a change; an Ignore fault skips it entirely, leaving the device state
        // unchanged.
        if (!ignored)
            reply = m_device.handle(buffer, static_cast<size_t>(length));
    }
    // The waiters are notified and onRequest is called without the lock held, on this thread.
    m_requestArrived.notify_all();
    if (m_options.onRequest)
        m_options.onRequest(request);
    // Without a device reply nothing is queued, even when faults fired.
    if (!reply)
        return;

    // The first query names the port the reply goes to; later requests are
    // answered to their sender.
    uint16_t port = request.senderPort;
    // A query on the boot port names its reply port big-endian in bytes 7..8: 0x27 0x24 sends the
    // reply to port 10020.
    if (onBootPort && length >= 9)
        port = static_cast<uint16_t>((buffer[7] << 8) | buffer[8]);

    auto due = std::chrono::steady_clock::now();
    bool drop = false;
    bool stray = false;
    std::vector<uint8_t> &bytes = *reply;
    // Faults apply in the order they were configured, and two Delay faults add their delays.
    for (const Fault *fault : active) {
        switch (fault->kind) {
        case FaultKind::Drop: drop = true; break;
        case FaultKind::Delay: due += std::chrono::milliseconds(fault->param); break;
        case FaultKind::WrongLength:
            // A negative param removes that many bytes, but never more than the reply holds, so
            // -20 on an 8-byte confirm reply leaves it empty; zero adds one 0x00 byte and a
            // positive param adds that many.
            if (fault->param < 0)
                bytes.resize(bytes.size() - std::min<size_t>(bytes.size(), static_cast<size_t>(-fault->param)));
            else
                bytes.resize(bytes.size() + static_cast<size_t>(fault->param == 0 ? 1 : fault->param), 0x00);
            break;
        case FaultKind::WrongCommand:
            if (bytes.size() > 6)
                bytes[6] = bytes[6] == code::ReadData ? code::WriteData : code::ReadData;
            break;
        case FaultKind::WrongPage:
            if (bytes.size() > 10) {
                // The echoed page is raised by one across both bytes: 0x01 0xFF becomes 0x02 0x00.
                const int page = ((bytes[9] << 8) | bytes[10]) + 1;
                bytes[9] = static_cast<uint8_t>(page >> 8);
                bytes[10] = static_cast<uint8_t>(page);
            }
            break;
        case FaultKind::CorruptData: {
            // A negative param counts as 0; since data begins at byte 11, only replies longer than
            // 11 bytes, in practice READ DATA, can be changed.
            const size_t at = 11 + static_cast<size_t>(std::max(0, fault->param));
            if (at < bytes.size())
                bytes[at] ^= 0x5A;
            break;
        }
        case FaultKind::BadChecksumEcho:
            if (bytes.size() > 10)
                bytes[10] ^= 0x01;
            break;
        case FaultKind::BadBootState:
            if (bytes.size() > 7)
                bytes[7] = 0x02;
            break;
        case FaultKind::BadIdentifier:
            // Flips bit 5 of the first identifier byte, which changes the case of an ASCII letter.
            bytes[0] ^= 0x20;
            break;
        case FaultKind::Stray: stray = true; break;
        case FaultKind::Ignore: break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A dropped reply leaves the record's reply empty, although a Stray copy is still queued
        // below.
        if (!drop)
            m_requests[requestIndex].reply = bytes;
    }
    if (stray)
        m_pending.push_back({std::chrono::steady_clock::now(), m_straySocket, bytes, sender.sin_addr.s_addr, port});
    if (!drop)
        m_pending.push_back({due, m_sessionSocket, bytes, sender.sin_addr.s_addr, port});
}

void CouplerSimulator::sendDue()
{
    const auto now = std::chrono::steady_clock::now();
    // In order of their due time, the stray copy first when both are due.
    std::stable_sort(m_pending.begin(), m_pending.end(),
                     [](const Outgoing &a, const Outgoing &b) { return a.due < b.due; });
    size_t sent = 0;
    // After the sort the due entries form a prefix; each one is sent, the result of sendto is not
    // checked, and the whole prefix is erased below whether or not it went out.
    for (; sent < m_pending.size() && m_pending[sent].due <= now; ++sent) {
        const Outgoing &out = m_pending[sent];
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = out.address;
        to.sin_port = htons(out.port);
        ::sendto(out.socket, out.bytes.data(), out.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                 sizeof to);
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(sent));
}

}  // namespace coupler_sim
