// A simulated Ethernet coupler: the boot firmware's side of the UDP boot
// protocol, on port 10275 of a loopback address, with fault injection.
//
// Like the device, it takes the first query on its boot port and answers from
// another UDP port (its session port) to the port named in the query; every
// later request is taken on the session port and answered to its sender.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace coupler_sim {

namespace code {
constexpr uint8_t ConfirmBootMode = 0x00;
constexpr uint8_t ReadData = 0x01;
constexpr uint8_t WriteData = 0x02;
constexpr uint8_t RunUserMode = 0x04;
constexpr uint8_t ChecksumStep2 = 0x05;
constexpr uint8_t ChecksumStep1 = 0x06;
constexpr uint8_t EnterBootMode = 0xAA;
}  // namespace code

// Short name of a command code ("write", "step1", ...) and back; -1 for "any".
const char *commandShortName(int command);
bool parseCommand(const std::string &name, int *command);

// The device model without sockets: one request in, at most one reply out.
class CouplerDevice {
public:
    static constexpr int kPages = 4096;
    static constexpr int kPageSize = 256;
    static constexpr int kFirstPage = 256;
    static constexpr int kFlashSize = kPages * kPageSize;

    explicit CouplerDevice(bool bootMode = false);

    std::optional<std::vector<uint8_t>> handle(const uint8_t *request, size_t length);

    bool bootMode() const { return m_bootMode; }
    // A coupler whose user firmware ignores ENTER BOOT MODE.
    void setRefuseBootMode(bool refuse) { m_refuseBootMode = refuse; }
    const std::vector<uint8_t> &flash() const { return m_flash; }
    // The value reported in checksum step 1: the wrapping sum of the flash's
    // little-endian 32-bit words, sent little-endian.
    uint32_t flashChecksum() const;
    // Step 2 handed back the value of step 1 after the last page write.
    bool checksumConfirmed() const { return m_checksumConfirmed; }

private:
    bool m_bootMode;
    bool m_refuseBootMode = false;
    bool m_checksumConfirmed = false;
    std::vector<uint8_t> m_flash;
};

enum class FaultKind {
    Drop,            // no reply
    Delay,           // reply after `param` ms
    WrongLength,     // `param` bytes added (negative: removed; 0 means 1 added)
    WrongCommand,    // byte 6 of the reply changed
    WrongPage,       // page echo of the reply one higher
    CorruptData,     // data byte `param` of a READ DATA reply changed
    BadChecksumEcho, // bytes 7..10 of the reply changed
    BadBootState,    // byte 7 of a confirm reply is 0x02
    BadIdentifier,   // first byte of the identifier changed
    Stray,           // a copy of the reply first comes from the stray address
    Ignore,          // the request is neither acted on nor answered (RUN USER MODE: stays in boot mode)
};
const char *faultKindName(FaultKind kind);
bool parseFaultKind(const std::string &name, FaultKind *kind);

constexpr int kAnyCommand = -1;

struct Fault {
    FaultKind kind;
    int command = kAnyCommand;  // the request code it applies to
    int occurrence = 1;         // the n-th request with that code (1-based)
    int param = 0;
};

// "kind[:command[:n[:param]]]", e.g. "drop:write:3" or "delay:any:1:300".
bool parseFault(const std::string &text, Fault *fault, std::string *error);

struct Request {
    std::vector<uint8_t> bytes;
    uint32_t senderAddress = 0;  // network order
    uint16_t senderPort = 0;     // host order
    bool onBootPort = false;
    // The reply as it was sent (after any fault), empty when none was sent.
    std::vector<uint8_t> reply;

    int command() const { return bytes.size() > 6 ? bytes[6] : -1; }
    // Page number of READ DATA and WRITE DATA requests.
    int page() const { return bytes.size() >= 11 ? (bytes[9] << 8) | bytes[10] : -1; }
};

class CouplerSimulator {
public:
    struct Options {
        std::string address = "127.0.0.2";
        uint16_t bootPort = 10275;
        bool bootMode = false;
        bool refuseBootMode = false;
        std::vector<Fault> faults;
        // Stray datagrams leave from here (any port).
        std::string strayAddress = "127.0.0.254";
        // Called on the simulator's thread for every request received.
        std::function<void(const Request &)> onRequest;
    };

    explicit CouplerSimulator(Options options);
    ~CouplerSimulator();
    CouplerSimulator(const CouplerSimulator &) = delete;
    CouplerSimulator &operator=(const CouplerSimulator &) = delete;

    // Binds the sockets and starts the thread.
    bool start(std::string *error = nullptr);
    void stop();

    std::vector<Request> requests() const;
    std::vector<int> commands() const;
    std::vector<uint8_t> flash() const;
    bool bootMode() const;
    bool checksumConfirmed() const;
    uint16_t sessionPort() const { return m_sessionPort; }
    // Waits until at least `count` requests have been received.
    bool waitForRequests(size_t count, int timeoutMs) const;

private:
    struct Outgoing {
        std::chrono::steady_clock::time_point due;
        int socket;
        std::vector<uint8_t> bytes;
        uint32_t address;  // network order
        uint16_t port;     // host order
    };
    void run();
    void process(int socket, bool onBootPort);
    void sendDue();

    Options m_options;
    int m_bootSocket = -1;
    int m_sessionSocket = -1;
    int m_straySocket = -1;
    int m_wakePipe[2] = {-1, -1};
    uint16_t m_sessionPort = 0;
    std::thread m_thread;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_requestArrived;
    CouplerDevice m_device;
    std::vector<Request> m_requests;
    std::vector<int> m_faultCounts;
    std::vector<Outgoing> m_pending;  // simulator thread only
};

}  // namespace coupler_sim
