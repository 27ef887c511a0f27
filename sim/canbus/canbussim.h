// A simulated Qm-COP CANopen coupler on a pseudo-terminal.
//
// The program under test opens the pseudo-terminal's slave side as if it were
// the coupler's serial port; the simulator serves the master side on its own
// thread. It models the user firmware and the boot loader (the mode tag of
// object 0x5101), the control object 0x5100 with its keys, the 256-byte
// buffer object 0x5102, a 128 KiB flash from 0x8000 that programming start
// erases, and the guard frame the coupler sends after restarting into its
// user firmware. Every frame it receives is recorded. Beside the coupler,
// further nodes can sit on the same bus: they answer reads of the mode tag
// and of the standard identity and software version objects (0x1018, 0x100A,
// the version by segmented upload when it is longer than four bytes), enough
// for an inventory of the bus.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace canbus_sim {

constexpr int kFlashSize = 131072;
constexpr uint32_t kFlashBase = 0x8000;

// SDO abort codes the coupler answers with.
constexpr uint32_t kAbortCommandUnknown = 0x05040001;
constexpr uint32_t kAbortNoObject = 0x06020000;
constexpr uint32_t kAbortNoSubIndex = 0x06090011;
constexpr uint32_t kAbortValueRange = 0x06090030;
constexpr uint32_t kAbortCannotStore = 0x08000020;
constexpr uint32_t kAbortDeviceState = 0x08000022;
constexpr uint32_t kAbortToggle = 0x05030000;

// Object 0x1018 sub-indices 1 to 4.
struct Identity {
    uint32_t vendorId = 0;
    uint32_t productCode = 0;
    uint32_t revision = 0;
    uint32_t serial = 0;
};

enum class Mode { User, Boot };

// Fault injection. Request numbers count every frame received, from 1.
struct Faults {
    int noReplyTo = 0;            // this request is lost: neither acted on nor answered
    int abortReplyTo = 0;         // this request is answered with an SDO abort
    uint32_t abortCode = kAbortCannotStore;
    int splitAt = 0;              // > 0: every reply leaves in two pieces, the first this long
    int splitGapMs = 30;          // pause between the pieces
    int holdReplyTo = 0;          // this request is answered only after holdMs
    int holdMs = 0;
    // When set, the reply to holdReplyTo waits until this returns instead
    // (called on the simulator's thread): a test ends the hold itself.
    std::function<void()> holdUntil;
    bool refuseBootMode = false;  // the boot request is ignored; the user firmware keeps running
    bool refuseUserMode = false;  // the restart comes back into the boot loader
    bool missingGuard = false;    // no guard frame after the restart
    int corruptFlashOffset = -1;  // flash offset (from 0x8000) whose byte changes when programmed
};

using Frame = std::array<uint8_t, 11>;

// What a node answers to reads, besides its part in an update.
struct NodeFacts {
    Mode mode = Mode::User;
    std::optional<Identity> identity;  // none: 0x1018 is answered with an abort
    std::string softwareVersion;       // "": 0x100A is answered with an abort
    bool silentIdentity = false;       // 0x1018 and 0x100A go unanswered
    uint32_t statusAbort = 0;          // not 0: the mode tag read is answered with this abort
    // Its replies leave only once the next frame (for any node) has arrived,
    // as a node answering after the asker has given up on it.
    bool lateReplies = false;
};

class Simulator {
public:
    explicit Simulator(uint8_t nodeId = 1, Mode mode = Mode::User);
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Creates the pseudo-terminal and starts serving it. False (with a
    // reason) when the pseudo-terminal cannot be made.
    bool start(std::string *error = nullptr);
    void stop();

    // Path of the slave side: what the updater opens.
    std::string devicePath() const { return m_devicePath; }

    void setFaults(const Faults &faults);
    // Time from the user-mode request to the guard frame.
    void setRestartDelayMs(int ms);
    void setMode(Mode mode);
    // The coupler's own identity and software version.
    void setIdentity(std::optional<Identity> identity);
    // The coupler leaves reads of 0x1018 and 0x100A unanswered (an older
    // firmware that knows neither and says nothing).
    void setSilentIdentity(bool silent);
    void setSoftwareVersion(std::string version);
    // Another node on the same bus (not the coupler being updated).
    void addNode(uint8_t nodeId, const NodeFacts &facts);

    Mode mode() const;
    bool finalised() const;
    std::vector<uint8_t> flash() const;
    std::vector<Frame> frames() const;
    int frameCount() const;
    int blocksProgrammed() const;
    // Waits until at least `count` frames have been received or `timeoutMs` passed.
    bool waitForFrames(int count, int timeoutMs) const;

private:
    void run();
    void handle(const Frame &frame);
    // Reads of the standard objects and of another node's mode tag; true when
    // the frame was such a read (answered or deliberately not).
    bool handleStandardRead(const Frame &frame, uint8_t nodeId, const NodeFacts &facts,
                            std::unique_lock<std::mutex> &lock);
    void send(const uint8_t (&frame)[11]);
    void reply(uint8_t command, uint16_t index, uint8_t subIndex, uint32_t value, uint8_t nodeId = 0);
    void abort(uint16_t index, uint8_t subIndex, uint32_t code, uint8_t nodeId = 0);
    void writeAll(const uint8_t *data, size_t length);
    bool blockOffset(uint32_t address, uint32_t &offset) const;

    const uint8_t m_nodeId;
    int m_master = -1;
    int m_slave = -1;  // kept open so the terminal lives between the updater's opens
    int m_wake[2] = {-1, -1};
    std::string m_devicePath;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    Faults m_faults;
    int m_restartDelayMs = 800;
    Mode m_mode;
    bool m_bootConfirmed = true;
    bool m_programming = false;
    bool m_finalised = false;
    bool m_restarting = false;
    bool m_guardPending = false;
    Mode m_modeAfterRestart = Mode::User;
    long long m_guardDueMs = 0;
    std::vector<uint8_t> m_flash;
    std::array<uint32_t, 64> m_buffer{};
    std::vector<Frame> m_frames;
    int m_blocksProgrammed = 0;
    NodeFacts m_facts;  // the coupler's identity and version (its mode is m_mode)
    std::map<uint8_t, NodeFacts> m_others;
    // A segmented upload in progress, per node.
    struct Upload {
        std::string data;
        size_t offset = 0;
        bool toggle = false;
    };
    std::map<uint8_t, Upload> m_uploads;
    // Replies held until the next frame arrives.
    std::vector<std::array<uint8_t, 11>> m_late;
};

}  // namespace canbus_sim
