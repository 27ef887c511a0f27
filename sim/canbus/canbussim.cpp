/*
 * Serves the master side of a pseudo-terminal as a simulated coupler. start opens the terminal and
 * a wake pipe and launches run on its own thread; run polls for bytes, cuts them into 11-byte
 * frames and passes each to handle. handle records the frame, releases held late replies, routes
 * reads of standard objects and of other nodes to handleStandardRead, and otherwise acts on the
 * mode, control and buffer objects, answering through reply or abort, which both leave through
 * send and writeAll. All state that tests set or read is guarded by m_mutex, and the lock is
 * dropped before any write to the terminal or any hold. stop raises m_stop and wakes the poll
 * through the pipe before joining.
 */
#include "canbussim.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace canbus_sim {

namespace {

constexpr uint32_t kModeKey = 0x3B9D6E25;
constexpr uint32_t kProgrammingKey = 0x9C47E1B6;
constexpr uint32_t kBootTag = 0x626F6F74;
constexpr uint32_t kUserTag = 0x6E6F726D;
constexpr int kBlockSize = 256;

// Monotonic milliseconds; only differences and comparisons with m_guardDueMs are used.
long long nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Little-endian: the bytes 01 02 03 04 give 0x04030201.
uint32_t le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// The flash starts erased, every byte 0xFF.
Simulator::Simulator(uint8_t nodeId, Mode mode)
    : m_nodeId(nodeId), m_mode(mode), m_flash(kFlashSize, 0xFF)
{
}

Simulator::~Simulator() { stop(); }

// The master is made non-blocking, so the read in run never stalls and writeAll has to cope with
// EAGAIN.
bool Simulator::start(std::string *error)
{
    char name[256] = {};
    if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) {
        if (error)
            *error = std::string("openpty: ") + std::strerror(errno);
        return false;
    }
    // The slave keeps the terminal's default line mode: the updater has to
    // switch it to raw itself, as it must on a real port.
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
    // If the pipe fails, the terminal's two descriptors stay open until stop, also run by the
    // destructor, closes them.
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error)
            *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    m_devicePath = name;
    m_stop = false;
    // The thread starts last, after the path is set and m_stop cleared.
    m_thread = std::thread(&Simulator::run, this);
    return true;
}

// The thread is signalled only if it runs; the byte on the wake pipe ends a poll that may wait
// without timeout. The descriptors are closed and set to -1 in every case, so a second call does
// nothing.
void Simulator::stop()
{
    if (m_thread.joinable()) {
        m_stop = true;
        const char byte = 0;
        (void)!::write(m_wake[1], &byte, 1);
        m_thread.join();
    }
    for (int *fd : {&m_master, &m_slave, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void Simulator::setFaults(const Faults &faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
}

void Simulator::setRestartDelayMs(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_restartDelayMs = ms;
}

// Also marks boot mode as confirmed, so a simulator put into Boot here can program without first
// sending sub-index 2.
void Simulator::setMode(Mode mode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mode = mode;
    m_bootConfirmed = true;
}

Mode Simulator::mode() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_mode;
}

bool Simulator::finalised() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_finalised;
}

std::vector<uint8_t> Simulator::flash() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flash;
}

std::vector<Frame> Simulator::frames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

int Simulator::frameCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return int(m_frames.size());
}

int Simulator::blocksProgrammed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_blocksProgrammed;
}

// handle notifies m_changed after recording each frame; false when the timeout passes with fewer
// frames.
bool Simulator::waitForFrames(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return int(m_frames.size()) >= count; });
}

void Simulator::run()
{
    std::vector<uint8_t> pending;
    while (!m_stop) {
        // -1 waits until bytes or the wake byte arrive; with a guard due the poll wakes at its
        // time, e.g. at most 800 ms after a user-mode request with the default delay.
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_guardPending)
                timeout = int(std::max(0LL, m_guardDueMs - nowMs()));
        }
        pollfd fds[2] = {{m_master, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        // EINTR just loops again; any other poll error ends the thread.
        if (ready < 0 && errno != EINTR)
            break;

        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The restart completes: frames are heard again and the mode becomes the one chosen at
            // the request.
            if (m_guardPending && nowMs() >= m_guardDueMs) {
                m_guardPending = false;
                m_restarting = false;
                m_mode = m_modeAfterRestart;
                m_bootConfirmed = true;
                if (!m_faults.missingGuard) {
                    // Boot-up message of the restarted node: identifier 0x700 + node, one byte 0.
                    const uint8_t guard[4] = {m_nodeId, 0x07, 0x01, 0x00};
                    // Unlocked before writing so test threads are not blocked by a slow terminal.
                    lock.unlock();
                    writeAll(guard, sizeof guard);
                }
            }
        }

        // Bytes gather in pending across reads since a frame may arrive in pieces: 15 bytes give
        // one frame and keep 4 for the next read. A frame is a little-endian identifier, a length
        // byte and eight data bytes.
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            uint8_t chunk[512];
            const ssize_t n = ::read(m_master, chunk, sizeof chunk);
            if (n > 0)
                pending.insert(pending.end(), chunk, chunk + n);
            while (pending.size() >= 11) {
                Frame frame;
                std::copy(pending.begin(), pending.begin() + 11, frame.begin());
                pending.erase(pending.begin(), pending.begin() + 11);
                handle(frame);
            }
        }
    }
}

// Partial writes are continued; on EAGAIN or EINTR it waits up to 100 ms for room and retries; any
// other failure drops the rest unreported.
void Simulator::writeAll(const uint8_t *data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(m_master, data + done, length - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{m_master, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            return;
        }
    }
}

// The answer identifier is 0x580 plus the node; nodeId 0 means the coupler, e.g. node 1 gives
// 0x581, sent as 0x81 0x05.
void Simulator::reply(uint8_t command, uint16_t index, uint8_t subIndex, uint32_t value, uint8_t nodeId)
{
    const uint16_t cob = uint16_t(0x580 + (nodeId ? nodeId : m_nodeId));
    const uint8_t frame[11] = {uint8_t(cob), uint8_t(cob >> 8), 0x08, command,
                               uint8_t(index), uint8_t(index >> 8), subIndex,
                               uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    send(frame);
}

// The split fault is read under the lock and applied without it; splitAt outside 1 to 10 sends the
// frame whole. With splitAt 3: three bytes, a 30 ms gap, then eight.
void Simulator::send(const uint8_t (&frame)[11])
{
    int splitAt = 0;
    int gap = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        splitAt = m_faults.splitAt;
        gap = m_faults.splitGapMs;
    }
    if (splitAt > 0 && splitAt < 11) {
        writeAll(frame, size_t(splitAt));
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        writeAll(frame + splitAt, size_t(11 - splitAt));
    } else {
        writeAll(frame, sizeof frame);
    }
}

// Command 0x80, with the abort code in the value bytes.
void Simulator::abort(uint16_t index, uint8_t subIndex, uint32_t code, uint8_t nodeId)
{
    reply(0x80, index, subIndex, code, nodeId);
}

void Simulator::setIdentity(std::optional<Identity> identity)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_facts.identity = identity;
}

void Simulator::setSilentIdentity(bool silent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_facts.silentIdentity = silent;
}

void Simulator::setSoftwareVersion(std::string version)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_facts.softwareVersion = std::move(version);
}

void Simulator::addNode(uint8_t nodeId, const NodeFacts &facts)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_others[nodeId] = facts;
}

// Called with the lock held. On true it has answered (lock released), queued the answer in m_late
// (lock still held) or stayed silent (lock held); on false it has touched nothing and handle goes
// on.
bool Simulator::handleStandardRead(const Frame &frame, uint8_t nodeId, const NodeFacts &facts,
                                   std::unique_lock<std::mutex> &lock)
{
    const uint8_t command = frame[3];
    const uint16_t index = uint16_t(frame[4] | frame[5] << 8);
    const uint8_t sub = frame[6];
    const uint16_t cob = uint16_t(0x580 + nodeId);
    uint8_t out[11] = {uint8_t(cob), uint8_t(cob >> 8), 0x08};
    // The eight data bytes: command, index, sub-index, value; a segment
    // carries seven bytes of data after its command byte instead.
    auto answer = [&](uint8_t replyCommand, uint32_t value) {
        out[3] = replyCommand;
        out[4] = uint8_t(index);
        out[5] = uint8_t(index >> 8);
        out[6] = sub;
        for (int b = 0; b < 4; ++b)
            out[7 + b] = uint8_t(value >> (8 * b));
    };
    const bool upload = command == 0x40;
    // Upload segment requests have 011 in the command's top three bits.
    if ((command & 0xE0) == 0x60) {
        // Upload segment request; the toggle bit alternates from 0.
        auto it = m_uploads.find(nodeId);
        if (it == m_uploads.end()) {
            answer(0x80, kAbortCommandUnknown);
        } else if (bool(command & 0x10) != it->second.toggle) {
            m_uploads.erase(it);
            answer(0x80, kAbortToggle);
        } else {
            Upload &transfer = it->second;
            // Up to seven bytes a segment. A 10-byte version: first segment 7 bytes, command 0x00;
            // second 3 bytes with toggle set, (7-3)<<1 = 8 and the last bit, command 0x19, after
            // which the transfer is removed.
            const size_t n = std::min<size_t>(7, transfer.data.size() - transfer.offset);
            const bool last = transfer.offset + n == transfer.data.size();
            out[3] = uint8_t((transfer.toggle ? 0x10 : 0) | (7 - n) << 1 | (last ? 1 : 0));
            for (size_t b = 0; b < n; ++b)
                out[4 + b] = uint8_t(transfer.data[transfer.offset + b]);
            transfer.offset += n;
            transfer.toggle = !transfer.toggle;
            if (last)
                m_uploads.erase(it);
        }
    } else if (upload && index == 0x1018) {
        if (facts.silentIdentity)
            return true;
        if (!facts.identity)
            answer(0x80, kAbortNoObject);
        else if (sub == 0)
            answer(0x4F, 4);  // one byte: the highest sub-index
        else if (sub >= 1 && sub <= 4)
            answer(0x43, sub == 1 ? facts.identity->vendorId
                         : sub == 2 ? facts.identity->productCode
                         : sub == 3 ? facts.identity->revision
                                    : facts.identity->serial);
        else
            answer(0x80, kAbortNoSubIndex);
    } else if (upload && index == 0x100A) {
        const std::string &version = facts.softwareVersion;
        if (facts.silentIdentity)
            return true;
        if (version.empty()) {
            answer(0x80, kAbortNoObject);
        } else if (sub != 0) {
            answer(0x80, kAbortNoSubIndex);
        } else if (version.size() <= 4) {
            // Expedited, with the count of unused bytes in the command.
            uint32_t value = 0;
            for (size_t b = 0; b < version.size(); ++b)
                value |= uint32_t(uint8_t(version[b])) << (8 * b);
            // E.g. a three-character version gives 0x43 | 1<<2 = 0x47, its bytes little-endian
            // with the top byte zero.
            answer(uint8_t(0x43 | (4 - version.size()) << 2), value);
        } else {
            // Segmented, the size indicated.
            m_uploads[nodeId] = Upload{version, 0, false};
            answer(0x41, uint32_t(version.size()));
        }
    } else if (nodeId != m_nodeId) {
        // Another node takes part in no update: it tells its mode and
        // refuses the rest.
        if (upload && index == 0x5101 && sub == 0 && facts.statusAbort == 0)
            answer(0x43, facts.mode == Mode::Boot ? kBootTag : kUserTag);
        else if (upload && index == 0x5101 && sub == 0)
            answer(0x80, facts.statusAbort);
        else
            answer(0x80, kAbortNoObject);
    } else {
        return false;
    }
    // Queued with the lock still held; handle sends it when the next frame arrives.
    if (facts.lateReplies) {
        std::array<uint8_t, 11> held;
        std::copy(std::begin(out), std::end(out), held.begin());
        m_late.push_back(held);
        return true;
    }
    lock.unlock();
    send(out);
    return true;
}

// The address must lie at or above the flash base, be 256-byte aligned and leave a whole block
// inside: 0x8100 gives offset 0x100, 0x8080 fails, 0x27F00 is the last block.
bool Simulator::blockOffset(uint32_t address, uint32_t &offset) const
{
    if (address < kFlashBase)
        return false;
    offset = address - kFlashBase;
    return offset % kBlockSize == 0 && offset + kBlockSize <= uint32_t(kFlashSize);
}

void Simulator::handle(const Frame &frame)
{
    const uint16_t cob = uint16_t(frame[0] | frame[1] << 8);
    const uint8_t command = frame[3];
    const uint16_t index = uint16_t(frame[4] | frame[5] << 8);
    const uint8_t sub = frame[6];
    const uint32_t value = le32(&frame[7]);

    std::unique_lock<std::mutex> lock(m_mutex);
    // Every frame is recorded and numbered before any check, so fault numbers count frames for
    // every node, malformed ones included.
    m_frames.push_back(frame);
    const int number = int(m_frames.size());
    m_changed.notify_all();

    // What a node answered late leaves now, before this frame is heard.
    if (!m_late.empty()) {
        std::vector<std::array<uint8_t, 11>> late;
        late.swap(m_late);
        lock.unlock();
        for (const std::array<uint8_t, 11> &held : late) {
            uint8_t out[11];
            std::copy(held.begin(), held.end(), out);
            send(out);
        }
        lock.lock();
    }

    // A length byte other than 8 is recorded but not answered.
    if (frame[2] != 0x08)
        return;
    const auto other = m_others.find(uint8_t(cob - 0x600));
    // Requests to another node, 0x600 plus its id, answer from its facts; an entry under the
    // coupler's own id is passed over here.
    if (cob > 0x600 && other != m_others.end() && other->first != m_nodeId) {
        handleStandardRead(frame, other->first, other->second, lock);
        return;
    }
    // Frames for nodes that are not there, and anything sent while the
    // coupler restarts, go unheard on a CAN bus.
    if (cob != 0x600 + m_nodeId || m_restarting)
        return;
    // The lost request changes nothing and gets no answer.
    if (number == m_faults.noReplyTo)
        return;
    // The aborted request is not acted on either.
    if (number == m_faults.abortReplyTo) {
        const uint32_t code = m_faults.abortCode;
        lock.unlock();
        abort(index, sub, code);
        return;
    }

    // The coupler's identity and version reads are answered in either mode, before the mode and
    // control objects.
    if (handleStandardRead(frame, m_nodeId, m_facts, lock))
        return;

    const bool boot = m_mode == Mode::Boot;
    const bool download = command == 0x23;
    const bool upload = command == 0x40;
    // Only four-byte downloads (0x23) and upload requests (0x40) go further.
    if (!download && !upload) {
        lock.unlock();
        abort(index, sub, kAbortCommandUnknown);
        return;
    }

    uint32_t abortCode = 0;
    uint8_t replyCommand = download ? 0x60 : 0x43;
    uint32_t replyValue = 0;
    bool answer = true;
    // A hold delays only the answer: the request's effect on the state happens at once.
    const int holdMs = number == m_faults.holdReplyTo ? m_faults.holdMs : 0;
    const std::function<void()> holdUntil = number == m_faults.holdReplyTo ? m_faults.holdUntil : nullptr;

    if (index == 0x5101 && sub == 0 && upload) {
        replyValue = boot ? kBootTag : kUserTag;
    } else if (index == 0x5101) {
        abortCode = upload ? kAbortNoSubIndex : kAbortCannotStore;
    } else if (index == 0x5100 && download) {
        switch (sub) {
        case 1:  // boot request: the coupler restarts without answering
        case 3:  // user-mode request: likewise
            if (value != kModeKey) {
                abortCode = kAbortCannotStore;
                break;
            }
            answer = false;
            // With the right key neither request is answered. A boot request from user mode
            // switches to boot at once but unconfirmed, so programming waits for sub-index 2;
            // refuseBootMode leaves the mode as it is.
            if (sub == 1) {
                if (!boot && !m_faults.refuseBootMode) {
                    m_mode = Mode::Boot;
                    m_bootConfirmed = false;
                    m_programming = false;
                }
            } else {
                // Frames go unheard until run fires the guard after the restart delay; with
                // refuseUserMode the node comes back in boot mode.
                m_restarting = true;
                m_guardPending = true;
                m_guardDueMs = nowMs() + m_restartDelayMs;
                m_modeAfterRestart = m_faults.refuseUserMode ? Mode::Boot : Mode::User;
                m_programming = false;
            }
            break;
        case 2:
            if (value != kModeKey)
                abortCode = kAbortCannotStore;
            else if (boot)
                m_bootConfirmed = true;
            break;
        case 4:
        case 6:
        case 7:
        case 8:
            // Finalise, program, read-back and programming start all need boot mode confirmed.
            if (!boot || !m_bootConfirmed) {
                abortCode = kAbortDeviceState;
            } else if (sub == 8) {
                if (value != kProgrammingKey) {
                    abortCode = kAbortCannotStore;
                } else {
                    m_programming = true;  // erases the application flash
                    std::fill(m_flash.begin(), m_flash.end(), 0xFF);
                }
            } else if (sub == 4) {
                if (value != kModeKey)
                    abortCode = kAbortCannotStore;
                else
                    m_finalised = true;
            } else {
                uint32_t offset = 0;
                if (!blockOffset(value, offset)) {
                    abortCode = kAbortValueRange;
                } else if (sub == 6) {
                    if (!m_programming) {
                        abortCode = kAbortDeviceState;
                    } else {
                        // The 64 buffer words go into the block little-endian: word 0 = 0x04030201
                        // at offset 0x100 puts 01 02 03 04 at flash bytes 0x100 to 0x103.
                        for (int k = 0; k < 64; ++k)
                            for (int b = 0; b < 4; ++b)
                                m_flash[offset + 4 * uint32_t(k) + uint32_t(b)] = uint8_t(m_buffer[size_t(k)] >> (8 * b));
                        // The low bit of that byte flips only when the block written contains it.
                        const int bad = m_faults.corruptFlashOffset;
                        if (bad >= 0 && uint32_t(bad) >= offset && uint32_t(bad) < offset + kBlockSize)
                            m_flash[size_t(bad)] ^= 0x01;
                        ++m_blocksProgrammed;
                        // Programming a block clears the finalised flag, so finalising must follow
                        // the last block.
                        m_finalised = false;
                    }
                } else {
                    // Sub-index 7 reads a block back into the buffer, where 0x5102 uploads can
                    // read it word by word.
                    for (int k = 0; k < 64; ++k)
                        m_buffer[size_t(k)] = le32(&m_flash[offset + 4 * uint32_t(k)]);
                }
            }
            break;
        default:
            abortCode = kAbortNoSubIndex;
        }
    } else if (index == 0x5100) {
        abortCode = kAbortCommandUnknown;
    } else if (index == 0x5102) {
        // The buffer object exists only in boot mode; sub-indices 0 to 63 each address one word.
        if (!boot)
            abortCode = kAbortNoObject;
        else if (sub >= 64)
            abortCode = kAbortNoSubIndex;
        else if (download)
            m_buffer[sub] = value;
        else
            replyValue = m_buffer[sub];
    } else {
        abortCode = kAbortNoObject;
    }
    // Released before the hold, so a holdUntil that waits on a test can let the test read the
    // simulator's state meanwhile.
    lock.unlock();

    if (holdUntil)
        holdUntil();
    else if (holdMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    if (abortCode != 0)
        abort(index, sub, abortCode);
    else if (answer)
        reply(replyCommand, index, sub, replyValue);
}

}  // namespace canbus_sim
