// A simulated Ethernet coupler with I/O modules behind it: a Modbus TCP server
// (port 502 of a loopback address) that serves the module-model registers and
// the private tunnel function 0x6D, and up to 16 modules, each with an
// LPC-ISP-like serial boot loader reached through the tunnel.
//
// How the simulated coupler behaves on the tunnel:
// - select (sub-function 1, data n 0xAA): n = 0 routes the tunnel to no
//   module; n = 1..16 routes it to module n and resets that module into its
//   boot loader (unsynchronised, echo on, locked). Answered by the coupler.
// - text/data (sub-function 2, count n, n bytes): the bytes go to the routed
//   module's serial line. The coupler answers with whatever the module sent
//   back; when the module sent nothing (raw data taken by a W command, a
//   silent module, no module routed) no response is sent at all.
// - release (sub-function 1, data 0x01 0x55) and finish (sub-function 3, data
//   0x55 0xAA): end the module's turn; answered by the coupler.
// A tunnel response is: transaction id (echoed), protocol 0, length N, unit,
// 0x6D, the sub-function (2 bytes), the reply's byte count, the reply bytes;
// N = 5 + reply length. Malformed tunnel requests get a Modbus exception.
//
// The boot loader follows the NXP LPC serial ISP command set as far as the
// updater uses it, with raw binary data in place of UU-encoding.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace module_sim {

constexpr int kMaxModules = 16;
constexpr uint8_t kTunnelFunction = 0x6D;
constexpr uint8_t kTunnelUnit = 1;
constexpr uint8_t kModelUnit = 255;
constexpr uint32_t kRamBase = 0x02000000;
constexpr uint32_t kRamSize = 36 * 1024;
constexpr uint32_t kUnlockCode = 8988;

// PDU address of module n's model register (n = 1 -> 30000).
constexpr int modelRegisterAddress(int module) { return 29900 + 100 * module; }

// The two kinds of module: part identification, sectors and default flash.
enum class ModuleKind {
    Sectors64,  // part id "5449", 64 sectors, 256 KiB by default
    Sectors16,  // part id "5447", 16 sectors, 64 KiB by default
};
const char *partIdOf(ModuleKind kind);
int sectorCountOf(ModuleKind kind);
uint32_t defaultFlashSizeOf(ModuleKind kind);

// ISP status codes (the numbers sent as ASCII).
namespace status {
constexpr int Success = 0;
constexpr int InvalidCommand = 1;
constexpr int SrcAddrError = 2;
constexpr int DstAddrError = 3;
constexpr int SrcAddrNotMapped = 4;
constexpr int DstAddrNotMapped = 5;
constexpr int CountError = 6;
constexpr int InvalidSector = 7;
constexpr int SectorNotPrepared = 9;
constexpr int ParamError = 12;
constexpr int CmdLocked = 15;
constexpr int InvalidCode = 16;
}  // namespace status

// What the coupler does when asked for a module's model register.
enum class ModelRead {
    Answer,     // the module's model code
    Silent,     // no response at all
    Exception,  // Modbus exception 0x0B (gateway target failed to respond)
};

// A flash cell that does not keep what is programmed: every copy that covers
// `address` leaves the byte XORed with `xorMask`.
struct FlashDefect {
    uint32_t address = 0;
    uint8_t xorMask = 0x01;
};

struct ModuleConfig {
    uint16_t modelCode = 1062;  // Qm-AN4T-01
    ModuleKind kind = ModuleKind::Sectors64;
    uint32_t flashSize = 0;     // 0: the kind's default; sectors are flashSize / sector count
    // The probe ("?") that first gets "Synchronized": 1 = the first one;
    // 0 = never. Probes before it are answered with `unsyncedReply`
    // (empty: not answered at all).
    int syncAfterProbes = 1;
    std::string unsyncedReply;
    ModelRead modelRead = ModelRead::Answer;
    // Flash as delivered: a deterministic "old firmware" pattern, or erased.
    bool blankFlash = false;
    std::vector<FlashDefect> defects;
};

enum class FaultKind {
    NoAnswer,     // the matching request gets no response
    Delay,        // response after `param` ms
    Cut,          // only the first `param` bytes of the response (default: half)
    WrongLength,  // length field plus `param` (default +1)
    LengthField,  // length field set to `param`
    CorruptReply, // reply byte `param` (ADU offset 11 + param) XORed with 0x5A
};
const char *faultKindName(FaultKind kind);
bool parseFaultKind(const std::string &name, FaultKind *kind);

// Which requests a fault applies to.
namespace match {
constexpr const char *Any = "";            // every request
constexpr const char *Select = "select";   // sub-function 1, select
constexpr const char *Release = "release"; // sub-function 1, release
constexpr const char *Finish = "finish";   // sub-function 3
constexpr const char *Model = "model";     // function 3
constexpr const char *Data = "data";       // sub-function 2 taken as raw data (see Request::kind)
constexpr const char *Text = "text";       // sub-function 2 taken as ISP text
// Anything else: a "text" request whose bytes begin with that text (e.g. "?",
// "J", "R ", "W ", "C ").
}  // namespace match

struct Fault {
    FaultKind kind = FaultKind::NoAnswer;
    std::string match;  // see namespace match
    int occurrence = 1; // the n-th matching request (1-based)
    int module = 0;     // only while this module is routed (0: any)
    int param = 0;
};

// "kind[:match[:n[:param[:module]]]]", e.g. "no-answer:?:1", "cut:R :3:20",
// "wrong-length:any:5:-2". The match "any" stands for every request.
bool parseFault(const std::string &text, Fault *fault, std::string *error);

// One Modbus request as the simulator received it.
struct Request {
    uint64_t sequence = 0;
    int connection = 0;            // accepted connections are numbered from 1
    std::vector<uint8_t> adu;      // the whole request
    int routedModule = 0;          // module the tunnel was routed to on receipt
    std::vector<uint8_t> response; // as sent (after faults); empty: none sent
    std::chrono::steady_clock::time_point received;

    uint16_t transaction() const { return adu.size() >= 2 ? uint16_t(adu[0] << 8 | adu[1]) : 0; }
    int unit() const { return adu.size() > 6 ? adu[6] : -1; }
    int function() const { return adu.size() > 7 ? adu[7] : -1; }
    int subFunction() const { return adu.size() > 9 ? adu[8] << 8 | adu[9] : -1; }
    // "select", "release", "finish", "data" (sub-function 2 arriving while
    // the routed module awaits the raw data of a W command), "text" (any
    // other sub-function 2), "model" (function 3) or "other".
    std::string kind;

    // Data of a sub-function 2 request (after the count byte).
    std::string text() const;
    bool isTunnel() const { return function() == kTunnelFunction; }
};

// One ISP command line a module's boot loader executed.
struct IspCommand {
    std::string line;  // without CR LF
    int status = -1;   // status sent back; -1 for lines without one ("?", sync words)
};

// One copy RAM to flash that was accepted.
struct CopyRecord {
    uint32_t flashAddress = 0;
    uint32_t count = 0;
};

// What became of a module, for comparisons in tests.
struct ModuleState {
    int selects = 0;          // times routed to (select n)
    int releases = 0;         // release requests while routed to it
    int finishes = 0;         // finish requests right after its release
    bool synchronised = false;
    bool echo = true;
    bool unlocked = false;
    bool inBootLoader = true;
    bool running = false;     // started its firmware by the start stub and "G"
    uint32_t startedResetVector = 0;  // flash word 1 when it was started
    int probes = 0;           // "?" probes since the last select
};

class ModuleSimulator {
public:
    struct Options {
        std::string address = "127.0.6.1";
        uint16_t port = 502;  // 0: any free port (see port())
        std::vector<ModuleConfig> modules = std::vector<ModuleConfig>(1);  // [0] is module 1
        std::vector<Fault> faults;
        bool recordRequests = true;  // off for long benchmark runs
        // Called on the simulator's thread for every request, after its response.
        std::function<void(const Request &)> onRequest;
    };

    explicit ModuleSimulator(Options options);
    ~ModuleSimulator();
    ModuleSimulator(const ModuleSimulator &) = delete;
    ModuleSimulator &operator=(const ModuleSimulator &) = delete;

    // Binds the listening socket and starts the thread.
    bool start(std::string *error = nullptr);
    void stop();
    uint16_t port() const { return m_port; }
    const std::string &address() const { return m_options.address; }
    int moduleCount() const;

    // Fault injection while running (modules numbered from 1).
    void addFault(const Fault &fault);
    void clearFaults();
    void setModelCode(int module, uint16_t code);
    void setModelRead(int module, ModelRead behaviour);
    void setSyncAfterProbes(int module, int probes, const std::string &unsyncedReply = std::string());
    void addFlashDefect(int module, FlashDefect defect);

    // What the modules hold and did.
    std::vector<uint8_t> flash(int module) const;
    void setFlash(int module, const std::vector<uint8_t> &contents);
    ModuleState state(int module) const;
    std::vector<IspCommand> ispCommands(int module) const;
    std::vector<CopyRecord> copies(int module) const;
    int routedModule() const;  // 0: none

    std::vector<Request> requests() const;
    size_t requestCount() const;
    size_t connectionCount() const;  // accepted so far
    void clearRequests();
    // Waits until at least `count` requests have been received.
    bool waitForRequests(size_t count, int timeoutMs) const;
    // Waits until at least `count` connections have been accepted (a client
    // that connects and closes at once may sit in the backlog for a moment).
    bool waitForConnections(size_t count, int timeoutMs) const;

private:
    struct Impl;
    void run();

    Options m_options;
    uint16_t m_port = 0;
    int m_listenSocket = -1;
    int m_wakePipe[2] = {-1, -1};
    std::thread m_thread;
    std::unique_ptr<Impl> m_impl;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_requestArrived;
};

}  // namespace module_sim
