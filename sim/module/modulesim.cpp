/*
 * Simulates Modbus TCP access to up to kMaxModules modules behind a coupler, each running an
 * ISP-style boot loader over a tunnelled serial line. The background thread in run() accepts
 * connections, cuts complete frames out of each byte stream and passes them to the handle lambda.
 * That lambda reads model registers, or for tunnel requests selects, releases or finishes a
 * module, or feeds text to the routed Module. Module tracks sync state, flash, RAM and sector
 * preparation. Configured Fault entries can then alter each response, which is queued per
 * connection and sent when due. Public accessors and the thread share Impl under m_mutex and
 * signal progress through m_requestArrived.
 */
#include "modulesim.h"
#include "simsupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <sstream>

namespace module_sim {

namespace {

// The start stub the updater loads to RAM: it takes the stack pointer and the
// reset vector from the vector table at flash address 0 and branches there.
const uint8_t kStartStub[24] = {0x86, 0x0B, 0x15, 0x73, 0x07, 0x76, 0x03, 0x28, 0x45, 0xB8, 0x65, 0x53,
                                0x79, 0xDA, 0xBF, 0xF3, 0x6F, 0x8F, 0xA8, 0x47, 0x00, 0x00, 0x00, 0x00};

// Standard Modbus exception codes placed in exceptionResponse frames.
constexpr uint8_t kExceptionIllegalFunction = 0x01;
constexpr uint8_t kExceptionIllegalAddress = 0x02;
constexpr uint8_t kExceptionIllegalValue = 0x03;
constexpr uint8_t kExceptionGatewayTarget = 0x0B;
// Largest length field we take: a tunnel request with a count byte of 255.
constexpr size_t kMaxLengthField = 260;

// Pairs the text form of a FaultKind with its value, so parsing and naming use one table.
struct Name {
    const char *text;
    FaultKind kind;
};
// faultKindName and parseFaultKind both scan this table, so a kind missing here prints as "?" and
// cannot be parsed.
const Name kFaultNames[] = {
    {"no-answer", FaultKind::NoAnswer},       {"delay", FaultKind::Delay},
    {"cut", FaultKind::Cut},                  {"wrong-length", FaultKind::WrongLength},
    {"length-field", FaultKind::LengthField}, {"corrupt-reply", FaultKind::CorruptReply},
};

// ISP numbers are plain decimal; anything else is a parameter error.
bool parseDecimal(const std::string &text, uint32_t *value)
{
    // Ten digits are the most a 32-bit value needs, and they cannot overflow the 64-bit
    // accumulator. An empty string fails too.
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t result = 0;
    for (char c : text) {
        // Signs, spaces and hex prefixes fail here, so "-1" or "0x10" gives a parameter error.
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten-digit values can still exceed 32 bits: "4294967296" is rejected, while "4294967295"
    // passes.
    if (result > 0xFFFFFFFFull)
        return false;
    *value = static_cast<uint32_t>(result);
    return true;
}

// Splits on any run of whitespace. Leading or trailing spaces give no empty words, so "W  0 4 "
// yields three words.
std::vector<std::string> splitWords(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

// ISP status replies are the decimal code followed by CRLF; Success gives the code's digits then
// "\r\n".
std::string statusLine(int code) { return std::to_string(code) + "\r\n"; }

// Resets the descriptor to -1 so a second call, or one on a never-opened fd, does nothing. run()
// relies on fd < 0 to mark connections for removal.
void closeFd(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// AwaitProbe waits for '?' probes, AwaitSyncWord for the "Synchronized" line, AwaitFrequency for a
// decimal clock value, and Command runs ISP commands.
enum class SyncState { AwaitProbe, AwaitSyncWord, AwaitFrequency, Command };

// One simulated module: its flash, its RAM, which sectors are prepared, the serial sync state, the
// partial input line, and a pending raw RAM write started by "W". It also keeps logs of every ISP
// line and every flash copy.
struct Module {
    ModuleConfig config;
    std::vector<uint8_t> flash;
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize, 0);
    std::vector<bool> prepared;
    uint32_t sectorSize = 0;
    SyncState sync = SyncState::AwaitProbe;
    std::string line;
    uint32_t rawRemaining = 0;
    uint32_t rawAddress = 0;
    ModuleState state;
    std::vector<IspCommand> commands;
    std::vector<CopyRecord> copies;

    // A flashSize of 0 takes the default for the kind.
    explicit Module(const ModuleConfig &cfg) : config(cfg)
    {
        const uint32_t size = config.flashSize ? config.flashSize : defaultFlashSizeOf(config.kind);
        const int sectors = sectorCountOf(config.kind);
        // For example, 64 KiB over 16 sectors, or 256 KiB over 64 sectors, both give 4096-byte
        // sectors. Every address-to-sector division below uses this value.
        sectorSize = size / static_cast<uint32_t>(sectors);
        flash.assign(size, 0xFF);
        if (!config.blankFlash) {
            // Some older firmware, different in every module.
            uint32_t x = 0x2545F491u ^ config.modelCode;
            // Without blankFlash, each byte is the low byte of a xorshift step seeded from the
            // model code. Modules with different codes start with different contents, and a given
            // code always gives the same contents.
            for (uint8_t &b : flash) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                b = static_cast<uint8_t>(x);
            }
        }
        // One flag per sector, set by "P". "E" and "C" consume them.
        prepared.assign(static_cast<size_t>(sectors), false);
    }

    // The sector count is taken from prepared, so it matches what sectorRange checks.
    int sectorCount() const { return static_cast<int>(prepared.size()); }

    // The boot loader is entered afresh: what the coupler does on select.
    void resetIntoBootLoader()
    {
        // Flash, RAM, the command log and copies survive the reset. Only the protocol state is
        // wiped: sync must be redone, preparations and unlock are lost, echo is back on and the
        // probe count restarts.
        sync = SyncState::AwaitProbe;
        line.clear();
        rawRemaining = 0;
        std::fill(prepared.begin(), prepared.end(), false);
        state.synchronised = false;
        state.echo = true;
        state.unlocked = false;
        state.inBootLoader = true;
        state.running = false;
        state.probes = 0;
    }

    // True while bytes after a successful "W" are still owed. feed then copies them to RAM instead
    // of parsing lines, and run() labels the request "data".
    bool awaitingData() const { return state.inBootLoader && sync == SyncState::Command && rawRemaining > 0; }

    bool inRam(uint32_t address, uint32_t count) const
    {
        // The sums are done in 64 bits so a large address plus count cannot wrap around and pass
        // the check.
        return address >= kRamBase && uint64_t(address) + count <= uint64_t(kRamBase) + kRamSize;
    }
    // Flash starts at address 0, so only the upper end needs checking.
    bool inFlash(uint32_t address, uint32_t count) const { return uint64_t(address) + count <= flash.size(); }

    // Feeds bytes from the serial line; returns what the module sends back.
    std::string feed(const uint8_t *bytes, size_t length)
    {
        // The replies for every byte of this chunk are concatenated; one tunnel request can carry
        // several lines.
        std::string out;
        for (size_t i = 0; i < length; ++i) {
            // Once "G" has left the boot loader, the rest of the chunk and all later input are
            // ignored and produce no reply.
            if (!state.inBootLoader)
                break;  // the new firmware does not speak ISP
            const char c = static_cast<char>(bytes[i]);
            switch (sync) {
            case SyncState::AwaitProbe:
                // Bytes other than '?' are dropped while waiting for a probe.
                if (c == '?') {
                    ++state.probes;
                    commands.push_back({"?", -1});
                    // A syncAfterProbes of 0 or less means the module never synchronises and only
                    // sends unsyncedReply for each probe.
                    if (config.syncAfterProbes > 0 && state.probes >= config.syncAfterProbes) {
                        out += "Synchronized\r\n";
                        sync = SyncState::AwaitSyncWord;
                        line.clear();
                    } else {
                        out += config.unsyncedReply;
                    }
                }
                break;  // anything else is noise to the baud-rate detection
            case SyncState::AwaitSyncWord:
            case SyncState::AwaitFrequency:
                // A '?' counts as a fresh probe only at the start of a line. A '?' inside a
                // partial line is ordinary text.
                if (c == '?' && line.empty()) {
                    // The host did not see our answer and probes again.
                    ++state.probes;
                    commands.push_back({"?", -1});
                    out += "Synchronized\r\n";
                    sync = SyncState::AwaitSyncWord;
                    break;
                }
                takeLineByte(c, &out);
                break;
            case SyncState::Command:
                // Raw data after "W" goes straight into RAM with no echo or reply. Bytes left in
                // the chunk once the count is reached are parsed as lines again.
                if (rawRemaining > 0) {
                    const size_t n = std::min<size_t>(rawRemaining, length - i);
                    std::memcpy(ram.data() + (rawAddress - kRamBase), bytes + i, n);
                    rawAddress += static_cast<uint32_t>(n);
                    rawRemaining -= static_cast<uint32_t>(n);
                    // Skips the copied bytes; the loop's own ++i supplies the last one.
                    i += n - 1;
                    break;
                }
                takeLineByte(c, &out);
                break;
            }
        }
        return out;
    }

    void takeLineByte(char c, std::string *out)
    {
        if (c != '\n') {
            // Lines are capped at 256 characters. The excess is dropped, but the line still ends
            // at the next '\n'.
            if (line.size() < 256)
                line += c;
            return;
        }
        std::string text = line;
        line.clear();
        // Both LF and CRLF endings are accepted.
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        // The echo comes before any status, so with echo on the host sees its own line first, as
        // in "U 123\r\n0\r\n".
        if (state.echo)
            *out += text + "\r\n";
        // Any line other than exactly "Synchronized" sends the module back to waiting for probes.
        if (sync == SyncState::AwaitSyncWord) {
            commands.push_back({text, -1});
            if (text == "Synchronized") {
                *out += "OK\r\n";
                sync = SyncState::AwaitFrequency;
            } else {
                sync = SyncState::AwaitProbe;
            }
            return;
        }
        if (sync == SyncState::AwaitFrequency) {
            uint32_t khz = 0;
            commands.push_back({text, -1});
            // A non-numeric frequency line gets no reply beyond its echo, and the state stays at
            // AwaitFrequency.
            if (parseDecimal(text, &khz)) {
                *out += "OK\r\n";
                sync = SyncState::Command;
                state.synchronised = true;
            }
            return;
        }
        std::string extra;
        // extra carries data that follows the status line, such as the part ID for "J" or raw
        // bytes for "R".
        const int code = execute(text, &extra);
        commands.push_back({text, code});
        *out += statusLine(code) + extra;
        // The status is already in out before the boot loader is left, so a successful "G" still
        // answers its code.
        if (code == status::Success && !text.empty() && text[0] == 'G')
            runFromRam(text);
    }

    // Checks that every sector touched by [address, address+count) is prepared. With 4096-byte
    // sectors, address 4096 and count 1024 need only sector 1, while address 4096 and count 4096
    // need only sector 1 as well.
    bool prepareCovers(uint32_t address, uint32_t count) const
    {
        const uint32_t first = address / sectorSize;
        const uint32_t last = (address + count - 1) / sectorSize;
        for (uint32_t s = first; s <= last; ++s) {
            if (s >= prepared.size() || !prepared[s])
                return false;
        }
        return true;
    }

    // Parses "X first last". Non-numeric or missing fields give ParamError. A reversed or
    // out-of-range sector gives InvalidSector; with 16 sectors, "P 0 16" fails.
    bool sectorRange(const std::vector<std::string> &w, uint32_t *first, uint32_t *last, int *code) const
    {
        if (w.size() != 3 || !parseDecimal(w[1], first) || !parseDecimal(w[2], last)) {
            *code = status::ParamError;
            return false;
        }
        if (*first > *last || *last >= prepared.size()) {
            *code = status::InvalidSector;
            return false;
        }
        return true;
    }

    // Runs one ISP command line and returns its status code. The command word must be a single
    // letter, so "UU" or an empty line is InvalidCommand.
    int execute(const std::string &text, std::string *extra)
    {
        const std::vector<std::string> w = splitWords(text);
        if (w.empty() || w[0].size() != 1)
            return status::InvalidCommand;
        uint32_t a = 0, b = 0, c = 0;
        int code = status::Success;
        switch (w[0][0]) {
        case 'U':
            if (w.size() != 2 || !parseDecimal(w[1], &a))
                return status::ParamError;
            // Unlocking needs the exact kUnlockCode. A wrong code leaves the lock state as it was.
            if (a != kUnlockCode)
                return status::InvalidCode;
            state.unlocked = true;
            return status::Success;
        case 'A':
            if (w.size() != 2 || !parseDecimal(w[1], &a) || a > 1)
                return status::ParamError;
            state.echo = a == 1;
            return status::Success;
        case 'J':
            if (w.size() != 1)
                return status::ParamError;
            *extra = std::string(partIdOf(config.kind)) + "\r\n";
            return status::Success;
        case 'P':
            if (!sectorRange(w, &a, &b, &code))
                return code;
            // Preparing is cumulative until an erase or copy clears all flags.
            for (uint32_t s = a; s <= b; ++s)
                prepared[s] = true;
            return status::Success;
        case 'E':
            if (!sectorRange(w, &a, &b, &code))
                return code;
            // Sector range errors are reported before the lock check, and the lock before
            // preparation.
            if (!state.unlocked)
                return status::CmdLocked;
            for (uint32_t s = a; s <= b; ++s) {
                if (!prepared[s])
                    return status::SectorNotPrepared;
            }
            // For example, "E 2 3" with 4096-byte sectors resets bytes [8192, 16384) to 0xFF.
            std::fill(flash.begin() + a * sectorSize, flash.begin() + (b + 1) * sectorSize, 0xFF);
            // All flags are cleared, not just the erased ones, so each erase or copy needs a fresh
            // "P".
            std::fill(prepared.begin(), prepared.end(), false);
            return status::Success;
        case 'W':
            if (w.size() != 3 || !parseDecimal(w[1], &a) || !parseDecimal(w[2], &b))
                return status::ParamError;
            // Checks run in order: alignment of the address, then of the count, then the RAM
            // range.
            if (a % 4 != 0)
                return status::DstAddrError;
            if (b % 4 != 0)
                return status::CountError;
            if (!inRam(a, b))
                return status::DstAddrNotMapped;
            // Nothing is written yet; feed copies the next b bytes of input into RAM starting
            // here. A count of 0 arms nothing.
            rawAddress = a;
            rawRemaining = b;
            return status::Success;
        case 'C':
            if (w.size() != 4 || !parseDecimal(w[1], &a) || !parseDecimal(w[2], &b) || !parseDecimal(w[3], &c))
                return status::ParamError;
            if (!state.unlocked)
                return status::CmdLocked;
            if (a % 256 != 0)
                return status::DstAddrError;
            if (b % 4 != 0)
                return status::SrcAddrError;
            // Only these copy sizes are accepted. The destination must be 256-aligned and the
            // source word-aligned.
            if (c != 256 && c != 512 && c != 1024 && c != 4096)
                return status::CountError;
            if (!inFlash(a, c))
                return status::DstAddrNotMapped;
            if (!inRam(b, c))
                return status::SrcAddrNotMapped;
            if (!prepareCovers(a, c))
                return status::SectorNotPrepared;
            // Programming can only clear bits; erased flash is all ones.
            for (uint32_t i = 0; i < c; ++i)
                flash[a + i] &= ram[b - kRamBase + i];
            // Configured defects flip bits after programming, and only for addresses inside this
            // copy.
            for (const FlashDefect &d : config.defects) {
                if (d.address >= a && d.address < a + c)
                    flash[d.address] ^= d.xorMask;
            }
            // Each successful copy is logged as destination and size.
            copies.push_back({a, c});
            std::fill(prepared.begin(), prepared.end(), false);
            return status::Success;
        case 'R':
            if (w.size() != 3 || !parseDecimal(w[1], &a) || !parseDecimal(w[2], &b))
                return status::ParamError;
            if (a % 4 != 0)
                return status::SrcAddrError;
            // Like the LPC boot ROM: whole words only.
            if (b == 0 || b % 4 != 0)
                return status::CountError;
            // Flash is tried before RAM. A range that neither memory holds whole is rejected, even
            // if it lies partly inside one.
            if (inFlash(a, b))
                extra->assign(reinterpret_cast<const char *>(flash.data() + a), b);
            else if (inRam(a, b))
                extra->assign(reinterpret_cast<const char *>(ram.data() + (a - kRamBase)), b);
            else
                return status::SrcAddrNotMapped;
            return status::Success;
        case 'G':
            if (w.size() != 3 || !parseDecimal(w[1], &a) || (w[2] != "T" && w[2] != "A"))
                return status::ParamError;
            if (!state.unlocked)
                return status::CmdLocked;
            // Only the first four bytes at the target must be mapped. Whether the jump starts
            // firmware is decided later in runFromRam.
            if (!inRam(a, 4) && !inFlash(a, 4))
                return status::SrcAddrNotMapped;
            return status::Success;
        default:
            return status::InvalidCommand;
        }
    }

    // After a successful "G": the boot loader is left. Only the known start
    // stub, run in Thumb state, starts the firmware in flash; anything else
    // leaves the module hung until the coupler resets it.
    void runFromRam(const std::string &text)
    {
        const std::vector<std::string> w = splitWords(text);
        uint32_t address = 0;
        // The word count and number were already checked by execute, so this parse cannot fail
        // here.
        parseDecimal(w[1], &address);
        state.inBootLoader = false;
        // Any "G" leaves the boot loader. The module is "running" only if the branch is in Thumb
        // state to a RAM copy of kStartStub.
        state.running = false;
        if (w[2] == "T" && inRam(address, sizeof kStartStub)
            && std::memcmp(ram.data() + (address - kRamBase), kStartStub, sizeof kStartStub) == 0) {
            state.running = true;
            // The reset vector is flash word 1, little-endian. Bytes 01 02 00 00 at offsets 4..7
            // give 0x00000201.
            state.startedResetVector =
                uint32_t(flash[4]) | uint32_t(flash[5]) << 8 | uint32_t(flash[6]) << 16 | uint32_t(flash[7]) << 24;
        }
    }
};

// One queued response and the earliest time it may be sent.
struct Outgoing {
    std::chrono::steady_clock::time_point due;
    std::vector<uint8_t> bytes;
};

// id is the 1-based accept count. in holds received bytes not yet framed into a request.
struct Connection {
    int fd = -1;
    int id = 0;
    std::vector<uint8_t> in;
    std::deque<Outgoing> out;  // in order: a late response holds back later ones
};

std::vector<uint8_t> exceptionResponse(const std::vector<uint8_t> &adu, uint8_t code)
{
    // A Modbus exception frame: the transaction ID is kept, the length field is 3 (unit, function
    // with the high bit set, code) and the unit is echoed.
    return {adu[0], adu[1], 0, 0, 0, 3, adu[6], static_cast<uint8_t>(adu[7] | 0x80), code};
}

std::vector<uint8_t> tunnelResponse(const std::vector<uint8_t> &adu, const std::string &reply)
{
    // The length field counts unit, function, two sub-function bytes, a count byte and the reply.
    // A 3-byte reply gives n = 8 and an 11 + 3 = 14 byte frame.
    const size_t n = 5 + reply.size();
    std::vector<uint8_t> r(11 + reply.size(), 0);
    // The sub-function bytes are copied from the request, and the count byte holds the reply
    // length in one byte.
    const uint8_t head[11] = {adu[0], adu[1], 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n),
                              adu[6], kTunnelFunction, adu[8], adu[9], static_cast<uint8_t>(reply.size())};
    std::copy(head, head + 11, r.begin());
    std::copy(reply.begin(), reply.end(), r.begin() + 11);
    return r;
}

}  // namespace

// Each ModuleKind other than Sectors64 gets the 16-sector values in all three functions.
const char *partIdOf(ModuleKind kind) { return kind == ModuleKind::Sectors64 ? "5449" : "5447"; }
int sectorCountOf(ModuleKind kind) { return kind == ModuleKind::Sectors64 ? 64 : 16; }
uint32_t defaultFlashSizeOf(ModuleKind kind) { return kind == ModuleKind::Sectors64 ? 256 * 1024 : 64 * 1024; }

// Returns "?" for a kind not listed in kFaultNames.
const char *faultKindName(FaultKind kind)
{
    for (const Name &n : kFaultNames) {
        if (n.kind == kind)
            return n.text;
    }
    return "?";
}

// Names must match exactly, including case.
bool parseFaultKind(const std::string &name, FaultKind *kind)
{
    for (const Name &n : kFaultNames) {
        if (name == n.text) {
            *kind = n.kind;
            return true;
        }
    }
    return false;
}

// Fields are kind:match:occurrence:param:module, and trailing ones may be left out. For example,
// "delay:W:2:500:3" delays by 500 ms the reply to the second request whose line starts with "W"
// while module 3 is routed.
bool parseFault(const std::string &text, Fault *fault, std::string *error)
{
    const std::vector<std::string> parts = sim_support::splitFields(text, ':');
    Fault f;
    auto fail = [&](const std::string &why) {
        if (error)
            *error = "bad fault \"" + text + "\": " + why;
        return false;
    };
    if (parts.size() > 5)
        return fail("too many fields");
    if (!parseFaultKind(parts[0], &f.kind))
        return fail("unknown kind " + parts[0]);
    // "any" stands for an empty match, which matches every request kind.
    if (parts.size() > 1)
        f.match = parts[1] == "any" ? std::string() : parts[1];
    // occurrence counts matching requests from 1; the fault acts only on that one.
    if (parts.size() > 2 && (!sim_support::parseInt(parts[2], &f.occurrence) || f.occurrence < 1))
        return fail("occurrence must be 1 or more");
    if (parts.size() > 3 && !sim_support::parseInt(parts[3], &f.param))
        return fail("bad parameter " + parts[3]);
    // A module of 0 means the fault applies whichever module is routed.
    if (parts.size() > 4 && (!sim_support::parseInt(parts[4], &f.module) || f.module < 0 || f.module > kMaxModules))
        return fail("module must be 0..16");
    *fault = f;
    return true;
}

std::string Request::text() const
{
    // Returns the bytes after the 11-byte tunnel header, but only for sub-function 2. For other
    // requests it returns an empty string.
    if (!isTunnel() || subFunction() != 2 || adu.size() < 11)
        return std::string();
    return std::string(reinterpret_cast<const char *>(adu.data()) + 11, adu.size() - 11);
}

// State shared between run() and the public methods; all of it except open is accessed under
// m_mutex.
struct ModuleSimulator::Impl {
    std::vector<Module> modules;
    // routed is the selected module number, 0 for none. lastReleased lets a following "finish" be
    // credited to the module that was just released.
    int routed = 0;
    int lastReleased = 0;
    std::vector<Fault> faults;
    // faultCounts[i] counts the requests matching faults[i]; both vectors are always pushed and
    // cleared together.
    std::vector<int> faultCounts;
    std::vector<Request> requests;
    // requestCount grows even when recordRequests is off, so waitForRequests works either way.
    size_t requestCount = 0;
    uint64_t sequence = 0;
    int connections = 0;
    std::vector<Connection> open;  // simulator thread only

    // Module numbers are 1-based. Zero or a number past the configured list yields nullptr.
    Module *module(int n) { return n >= 1 && n <= static_cast<int>(modules.size()) ? &modules[size_t(n - 1)] : nullptr; }
};

ModuleSimulator::ModuleSimulator(Options options) : m_options(std::move(options)), m_impl(new Impl)
{
    // Configs beyond kMaxModules are dropped, so module numbers stay within what a select can
    // address.
    if (m_options.modules.size() > kMaxModules)
        m_options.modules.resize(kMaxModules);
    for (const ModuleConfig &config : m_options.modules)
        m_impl->modules.emplace_back(config);
    for (const Fault &f : m_options.faults)
        addFault(f);
}

// Stops the thread before Impl and the sockets go away, because run() uses both.
ModuleSimulator::~ModuleSimulator() { stop(); }

// Opens the listening socket and wake pipe, then starts run() on a thread. On any failure every
// descriptor opened so far is closed.
bool ModuleSimulator::start(std::string *error)
{
    auto fail = [&](const std::string &why) {
        if (error)
            *error = why;
        closeFd(m_listenSocket);
        closeFd(m_wakePipe[0]);
        closeFd(m_wakePipe[1]);
        return false;
    };
    // A second start while running does nothing and reports success.
    if (m_thread.joinable())
        return true;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 lets the system choose; getsockname below reads back the port actually bound into
    // m_port.
    local.sin_port = htons(m_options.port);
    if (::inet_pton(AF_INET, m_options.address.c_str(), &local.sin_addr) != 1)
        return fail("not an IPv4 address: " + m_options.address);
    m_listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenSocket < 0)
        return fail(std::string("socket: ") + std::strerror(errno));
    const int one = 1;
    ::setsockopt(m_listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(m_listenSocket, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
        return fail("bind " + m_options.address + ":" + std::to_string(m_options.port) + ": " + std::strerror(errno));
    if (::listen(m_listenSocket, 8) != 0)
        return fail(std::string("listen: ") + std::strerror(errno));
    socklen_t length = sizeof local;
    ::getsockname(m_listenSocket, reinterpret_cast<sockaddr *>(&local), &length);
    m_port = ntohs(local.sin_port);
    // stop() wakes the thread through this pipe. Any activity on its read end makes run() return.
    if (::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(std::string("pipe: ") + std::strerror(errno));
    m_thread = std::thread([this] { run(); });
    return true;
}

void ModuleSimulator::stop()
{
    if (m_thread.joinable()) {
        const char byte = 0;
        // A single byte is enough, because run() exits on any readiness of the read end.
        [[maybe_unused]] const ssize_t written = ::write(m_wakePipe[1], &byte, 1);
        m_thread.join();
    }
    // After the join only this thread touches open, so no lock is taken.
    for (Connection &c : m_impl->open)
        closeFd(c.fd);
    m_impl->open.clear();
    closeFd(m_listenSocket);
    closeFd(m_wakePipe[0]);
    closeFd(m_wakePipe[1]);
}

int ModuleSimulator::moduleCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_impl->modules.size());
}

void ModuleSimulator::addFault(const Fault &fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_impl->faults.push_back(fault);
    m_impl->faultCounts.push_back(0);
}

void ModuleSimulator::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_impl->faults.clear();
    m_impl->faultCounts.clear();
}

void ModuleSimulator::setModelCode(int module, uint16_t code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Module *m = m_impl->module(module))
        m->config.modelCode = code;
}

void ModuleSimulator::setModelRead(int module, ModelRead behaviour)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Module *m = m_impl->module(module))
        m->config.modelRead = behaviour;
}

void ModuleSimulator::setSyncAfterProbes(int module, int probes, const std::string &unsyncedReply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Module *m = m_impl->module(module)) {
        m->config.syncAfterProbes = probes;
        m->config.unsyncedReply = unsyncedReply;
    }
}

void ModuleSimulator::addFlashDefect(int module, FlashDefect defect)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Module *m = m_impl->module(module))
        m->config.defects.push_back(defect);
}

std::vector<uint8_t> ModuleSimulator::flash(int module) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Module *m = m_impl->module(module);
    return m ? m->flash : std::vector<uint8_t>();
}

// Erases all of flash, then copies contents in. Shorter data leaves an erased tail, and longer
// data is truncated to the flash size.
void ModuleSimulator::setFlash(int module, const std::vector<uint8_t> &contents)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Module *m = m_impl->module(module)) {
        std::fill(m->flash.begin(), m->flash.end(), 0xFF);
        std::copy_n(contents.begin(), std::min(contents.size(), m->flash.size()), m->flash.begin());
    }
}

ModuleState ModuleSimulator::state(int module) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Module *m = m_impl->module(module);
    return m ? m->state : ModuleState();
}

std::vector<IspCommand> ModuleSimulator::ispCommands(int module) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Module *m = m_impl->module(module);
    return m ? m->commands : std::vector<IspCommand>();
}

std::vector<CopyRecord> ModuleSimulator::copies(int module) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Module *m = m_impl->module(module);
    return m ? m->copies : std::vector<CopyRecord>();
}

int ModuleSimulator::routedModule() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_impl->routed;
}

std::vector<Request> ModuleSimulator::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_impl->requests;
}

size_t ModuleSimulator::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_impl->requestCount;
}

size_t ModuleSimulator::connectionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(m_impl->connections);
}

// sequence is not reset, so later requests keep numbering on from earlier ones.
void ModuleSimulator::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_impl->requests.clear();
    m_impl->requestCount = 0;
}

// Waits until requestCount reaches count, or until the timeout. It returns false on timeout.
bool ModuleSimulator::waitForRequests(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_requestArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [&] { return m_impl->requestCount >= count; });
}

// Shares the condition variable with requests; run() notifies it both on accept and after each
// request.
bool ModuleSimulator::waitForConnections(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_requestArrived.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                     [&] { return size_t(m_impl->connections) >= count; });
}

namespace {

// The outcome of one request: the response (empty: none) and its delay.
struct Handled {
    std::vector<uint8_t> response;
    int delayMs = 0;
};

}  // namespace

void ModuleSimulator::run()
{
    Impl &d = *m_impl;
    // Called with m_mutex held. It builds the response for one framed request, sets request.kind
    // and routedModule, then applies faults.
    auto handle = [&](Request &request) -> Handled {
        const std::vector<uint8_t> &adu = request.adu;
        Handled h;
        request.routedModule = d.routed;
        const uint8_t unit = adu[6];
        const uint8_t function = adu[7];
        // The framing check guarantees at least 8 bytes, so adu[6] and adu[7] exist. A 12-byte
        // register read gives pduLength 5.
        const size_t pduLength = adu.size() - 7;  // function code and data
        if (function == 3) {
            request.kind = "model";
            if (unit != kModelUnit)
                h.response = exceptionResponse(adu, kExceptionGatewayTarget);
            else if (pduLength != 5)
                h.response = exceptionResponse(adu, kExceptionIllegalValue);
            else {
                const int address = adu[8] << 8 | adu[9];
                const int quantity = adu[10] << 8 | adu[11];
                if (quantity < 1 || quantity > 125) {
                    h.response = exceptionResponse(adu, kExceptionIllegalValue);
                } else if (address < modelRegisterAddress(1) || address + quantity > modelRegisterAddress(kMaxModules + 1)) {
                    h.response = exceptionResponse(adu, kExceptionIllegalAddress);
                } else {
                    // The length field covers unit, function, byte count and 2 bytes per register.
                    std::vector<uint8_t> r = {adu[0], adu[1], 0, 0, 0, static_cast<uint8_t>(3 + 2 * quantity),
                                              unit, 3, static_cast<uint8_t>(2 * quantity)};
                    bool silent = false, refused = false;
                    for (int a = address; a < address + quantity; ++a) {
                        uint16_t value = 0;
                        // Only an address 29900 + 100·n holds module n's model code; every other
                        // register in the range reads 0. For example, 30100 reads module 2.
                        if ((a - 29900) % 100 == 0) {
                            if (Module *m = d.module((a - 29900) / 100)) {
                                silent |= m->config.modelRead == ModelRead::Silent;
                                refused |= m->config.modelRead == ModelRead::Exception;
                                value = m->config.modelCode;
                            }
                        }
                        r.push_back(static_cast<uint8_t>(value >> 8));
                        r.push_back(static_cast<uint8_t>(value));
                    }
                    // If any module in the range refuses, the whole read gets an exception.
                    // Otherwise any silent module suppresses the reply completely.
                    if (refused)
                        h.response = exceptionResponse(adu, kExceptionGatewayTarget);
                    else if (!silent)
                        h.response = r;
                }
            }
        } else if (function == kTunnelFunction) {
            request.kind = "other";
            // The sub-function is the big-endian pair after the function code; a request too short
            // for it gets -1.
            const int sub = pduLength >= 3 ? (adu[8] << 8 | adu[9]) : -1;
            if (unit != kTunnelUnit) {
                h.response = exceptionResponse(adu, kExceptionGatewayTarget);
            } else if (sub == 1 && pduLength == 5 && adu[11] == 0xAA && adu[10] <= kMaxModules) {
                request.kind = "select";
                const int n = adu[10];
                d.routed = n;
                if (Module *m = d.module(n)) {
                    ++m->state.selects;
                    m->resetIntoBootLoader();
                }
                // Select, release and finish answer with bytes 10 and 11 of the request echoed
                // back.
                h.response = tunnelResponse(adu, std::string(reinterpret_cast<const char *>(&adu[10]), 2));
            } else if (sub == 1 && pduLength == 5 && adu[10] == 0x01 && adu[11] == 0x55) {
                request.kind = "release";
                if (Module *m = d.module(d.routed))
                    ++m->state.releases;
                d.lastReleased = d.routed;
                d.routed = 0;
                h.response = tunnelResponse(adu, std::string(reinterpret_cast<const char *>(&adu[10]), 2));
            } else if (sub == 3 && pduLength == 5 && adu[10] == 0x55 && adu[11] == 0xAA) {
                request.kind = "finish";
                if (Module *m = d.module(d.lastReleased))
                    ++m->state.finishes;
                d.lastReleased = 0;
                h.response = tunnelResponse(adu, std::string(reinterpret_cast<const char *>(&adu[10]), 2));
            } else if (sub == 2 && pduLength >= 4 && pduLength == size_t(adu[10]) + 4) {
                Module *m = d.module(d.routed);
                request.kind = m && m->awaitingData() ? "data" : "text";
                std::string reply;
                if (m)
                    reply = m->feed(adu.data() + 11, adu.size() - 11);
                // The coupler only answers when the module said something.
                if (!reply.empty())
                    h.response = tunnelResponse(adu, reply);
            } else if (sub < 1 || sub > 3) {
                h.response = exceptionResponse(adu, kExceptionIllegalFunction);
            } else {
                h.response = exceptionResponse(adu, kExceptionIllegalValue);
            }
        } else {
            request.kind = "other";
            h.response = exceptionResponse(adu, kExceptionIllegalFunction);
        }

        // Faults, each counted over the requests it matches.
        for (size_t i = 0; i < d.faults.size(); ++i) {
            const Fault &f = d.faults[i];
            // For "text" requests a match that is not a kind name is a prefix of the line, so a
            // match of "W" hits "W 0 512\r\n".
            bool matches = f.match.empty() || f.match == request.kind;
            if (!matches && request.kind == "text" && f.match != "data" && f.match != "select" && f.match != "release"
                && f.match != "finish" && f.match != "model")
                matches = request.text().compare(0, f.match.size(), f.match) == 0;
            if (f.module != 0 && f.module != request.routedModule)
                matches = false;
            // The count advances on every match, including requests that have no response. The
            // fault acts only when the count equals occurrence and a response exists.
            if (!matches || ++d.faultCounts[i] != f.occurrence || h.response.empty())
                continue;
            std::vector<uint8_t> &r = h.response;
            switch (f.kind) {
            case FaultKind::NoAnswer:
                r.clear();
                break;
            case FaultKind::Delay:
                h.delayMs = f.param;
                break;
            case FaultKind::Cut:
                // Always drops at least one byte: param bytes are kept if given, otherwise half. A
                // 12-byte frame becomes 6 with param 0, and 11 with param 20.
                r.resize(std::min(r.size() - 1, size_t(f.param > 0 ? f.param : int(r.size() / 2))));
                break;
            case FaultKind::WrongLength:
            case FaultKind::LengthField: {
                const int n = r[4] << 8 | r[5];
                // LengthField writes param into the MBAP length, while WrongLength adds param (or
                // 1) to it. A length of 8 becomes 9 with param 0.
                const int value = f.kind == FaultKind::LengthField ? f.param : n + (f.param ? f.param : 1);
                r[4] = static_cast<uint8_t>(value >> 8);
                r[5] = static_cast<uint8_t>(value);
                break;
            }
            case FaultKind::CorruptReply:
                // The offset is counted from byte 11, the first reply byte of a tunnel frame.
                // Out-of-range or negative offsets leave the frame unchanged.
                if (r.size() > size_t(11 + f.param) && f.param >= 0)
                    r[size_t(11 + f.param)] ^= 0x5A;
                break;
            }
        }
        return h;
    };

    // Starting at now means the first pass does not spin.
    auto spinUntil = std::chrono::steady_clock::now();
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({m_wakePipe[0], POLLIN, 0});
        fds.push_back({m_listenSocket, POLLIN, 0});
        const auto now = std::chrono::steady_clock::now();
        int timeoutMs = -1;
        // Each open connection gets a pollfd in the same order as d.open. The timeout is the
        // nearest due time among queued responses.
        for (const Connection &c : d.open) {
            fds.push_back({c.fd, POLLIN, 0});
            if (!c.out.empty()) {
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(c.out.front().due - now).count();
                // The extra millisecond rounds up, so poll does not wake just before the response
                // is due and go round again.
                const int ms = static_cast<int>(std::max<int64_t>(0, wait + 1));
                timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
            }
        }
        // A module's boot loader behind the coupler is never asleep: right
        // after a request the next one is looked for without sleeping for a
        // short while, so the scheduler's wake-up delay is not added to
        // every exchange.
        int ready = 0;
        while (std::chrono::steady_clock::now() < spinUntil && (ready = ::poll(fds.data(), fds.size(), 0)) == 0) {
        }
        // If the spin found nothing or did not run, this blocking poll waits. A timeout of -1
        // waits with no limit when nothing is queued.
        if (ready == 0 && ::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR)
            break;
        if (ready < 0 && errno != EINTR)
            break;
        // Any event on the wake pipe, including hang-up, ends the thread.
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            // Descriptor indices for the new connection are not in fds yet; it is polled from the
            // next pass.
            const int fd = ::accept4(m_listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                Connection c;
                c.fd = fd;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // connections is a running total, never decreased when a connection closes.
                    c.id = ++d.connections;
                    d.open.push_back(std::move(c));
                }
                m_requestArrived.notify_all();
            }
        }
        // fds[2 + k] belongs to d.open[k] as it stood before the accept.
        for (size_t k = 0; k + 2 < fds.size(); ++k) {
            Connection &c = d.open[k];
            // POLLHUP and POLLERR also lead to recv, which returns 0 or an error and closes the
            // connection.
            if (!(fds[k + 2].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            uint8_t buffer[4096];
            const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
            // A return of 0 means the peer closed. Closed entries stay in open until the erase at
            // the end of the pass.
            if (got <= 0) {
                if (got < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                closeFd(c.fd);
                continue;
            }
            c.in.insert(c.in.end(), buffer, buffer + got);
            // Each arrival opens a 200-microsecond window in which the next pass polls without
            // sleeping.
            spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            // A single read may hold several frames, so frames are cut out until fewer than 8
            // bytes or a partial frame remain.
            while (c.fd >= 0 && c.in.size() >= 8) {
                const size_t n = size_t(c.in[4]) << 8 | c.in[5];
                // Protocol ID bytes must be zero and the length 2..kMaxLengthField. Anything else
                // closes the connection, because no frame boundary can be found again.
                if (c.in[2] != 0 || c.in[3] != 0 || n < 2 || n > kMaxLengthField) {
                    closeFd(c.fd);  // not Modbus TCP: the framing is lost
                    break;
                }
                if (c.in.size() < 6 + n)
                    break;
                Request request;
                request.connection = c.id;
                request.received = std::chrono::steady_clock::now();
                request.adu.assign(c.in.begin(), c.in.begin() + static_cast<long>(6 + n));
                c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(6 + n));
                Handled h;
                {
                    // handle mutates modules, routing and fault counts, which the accessors read
                    // under the same lock.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    request.sequence = ++d.sequence;
                    h = handle(request);
                    request.response = h.response;
                }
                if (!h.response.empty())
                    c.out.push_back({request.received + std::chrono::milliseconds(h.delayMs), h.response});
                // The callback runs without m_mutex, so it can call the public accessors, which
                // lock the same non-recursive mutex.
                if (m_options.onRequest)
                    m_options.onRequest(request);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    ++d.requestCount;
                    if (m_options.recordRequests)
                        d.requests.push_back(std::move(request));
                }
                // Waiters are woken only after the request is counted, so waitForRequests sees the
                // new count.
                m_requestArrived.notify_all();
            }
        }
        // Send what is due, in order per connection.
        const auto sendTime = std::chrono::steady_clock::now();
        for (Connection &c : d.open) {
            while (c.fd >= 0 && !c.out.empty() && c.out.front().due <= sendTime) {
                const std::vector<uint8_t> &bytes = c.out.front().bytes;
                // A short send closes the connection. MSG_NOSIGNAL keeps a closed peer from
                // raising SIGPIPE.
                if (::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
                    closeFd(c.fd);
                c.out.pop_front();
            }
        }
        // Removal waits until here so the index pairing between fds and open holds for the whole
        // pass.
        d.open.erase(std::remove_if(d.open.begin(), d.open.end(), [](const Connection &c) { return c.fd < 0; }),
                     d.open.end());
    }
}

}  // namespace module_sim
