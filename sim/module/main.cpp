// flashmere-module-sim: a simulated Ethernet coupler with I/O modules behind
// it, to point the Module tab of Flashmere(ETN) at. Runs until interrupted.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modulesim.h"
#include "simsupport.h"

using namespace module_sim;

namespace {

// Writes the help text to the given stream; stdout for --help, stderr for a bad or incomplete
// command line.
void usage(std::FILE *out)
{
    std::fputs(
        "usage: flashmere-module-sim [options]\n"
        "  --address A          loopback address to serve on (default 127.0.6.1)\n"
        "  --port P             TCP port (default 502; below 1024 needs root or\n"
        "                       cap_net_bind_service)\n"
        "  --modules N          modules behind the coupler, 1..16 (default 1)\n"
        "  --model N=CODE       model code of module N (default 1062, Qm-AN4T-01)\n"
        "  --models C1,C2,...   model codes of modules 1, 2, ... (sets --modules too)\n"
        "  --kind N=64|16       sector kind of module N: 64 sectors (part id 5449,\n"
        "                       256 KiB) or 16 sectors (part id 5447, 64 KiB); default 64\n"
        "  --flash-size N=BYTES flash size of module N (a multiple of its sector count)\n"
        "  --blank              modules start with erased flash instead of old firmware\n"
        "  --sync-after N=K     module N answers only the K-th synchronisation probe\n"
        "                       (0: never)\n"
        "  --model-read N=HOW   module N's model register: answer, silent or exception\n"
        "  --defect N=ADDR[:X]  flash byte ADDR of module N does not keep what is\n"
        "                       programmed (XORed with X, default 1)\n"
        "  --fault F            inject a fault: kind[:match[:n[:param[:module]]]]\n"
        "                       kinds: no-answer delay cut wrong-length length-field\n"
        "                              corrupt-reply\n"
        "                       match: any select release finish model data text, or\n"
        "                              the start of an ISP text (\"?\", \"J\", \"R \")\n"
        "                       e.g. --fault no-answer:?:1  --fault cut:R :3:20\n"
        "  --flash-out PREFIX   on exit write module N's flash to PREFIX-N.bin\n"
        "  --quiet              do not print the requests\n",
        out);
}

// Parses the whole text in base 0 into [min, max], both inclusive. Empty text is rejected
// explicitly, because strtol would read "" as 0 with end at the terminator. errno catches values
// beyond long, and trailing characters fail.
bool parseNumber(const std::string &text, long min, long max, long *value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || parsed < min || parsed > max)
        return false;
    *value = parsed;
    return true;
}

// "N=VALUE": the module number and the text after '='.
bool splitModule(const std::string &text, int *module, std::string *value)
{
    const size_t eq = text.find('=');
    long n = 0;
    // The module number must lie from 1 to kMaxModules; "3=1062" gives module 3 and "1062". The
    // text after '=' may be empty, and the caller's own parse then rejects it.
    if (eq == std::string::npos || !parseNumber(text.substr(0, eq), 1, kMaxModules, &n))
        return false;
    *module = static_cast<int>(n);
    *value = text.substr(eq + 1);
    return true;
}

// Makes request text loggable on one line: CR and LF become \r and \n, and any other byte outside
// printable ASCII becomes '.'.
std::string printable(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else
            out += '.';
    }
    return out;
}

// Builds the one-line log entry for a request. For select it appends ADU byte 10. For model it
// appends the register formed big-endian from bytes 8 and 9. Text requests show their escaped
// text, and data requests only their length.
std::string describe(const Request &request)
{
    std::string text = request.kind;
    if (request.kind == "select" && request.adu.size() > 10)
        text += " " + std::to_string(request.adu[10]);
    else if (request.kind == "model" && request.adu.size() >= 12)
        text += " register " + std::to_string(request.adu[8] << 8 | request.adu[9]);
    else if (request.kind == "text")
        text += " \"" + printable(request.text()) + "\"";
    else if (request.kind == "data")
        text += " (" + std::to_string(request.text().size()) + " bytes)";
    if (request.routedModule)
        text += " [module " + std::to_string(request.routedModule) + "]";
    if (request.response.empty())
        text += ", no response";
    else if (request.response.size() > 11 && request.isTunnel() && request.kind == "text")
        text += " -> \"" + printable(std::string(request.response.begin() + 11, request.response.end())).substr(0, 60)
                + "\"";
    return text;
}

}  // namespace

int main(int argc, char *argv[])
{
    ModuleSimulator::Options options;
    std::string flashOut;
    bool quiet = false;
    bool blank = false;
    // Grows the module list to n so that an option for module N implies at least N modules; new
    // entries keep ModuleConfig's defaults. A later --modules can shrink the list again: "--model
    // 4=7 --modules 2" drops module 4's setting.
    auto moduleAt = [&](int n) -> ModuleConfig & {
        if (static_cast<int>(options.modules.size()) < n)
            options.modules.resize(static_cast<size_t>(n));
        return options.modules[static_cast<size_t>(n - 1)];
    };
    // Returns 2 so callers can write "return bad(...)" as main's exit status.
    auto bad = [&](const std::string &what) {
        std::fprintf(stderr, "flashmere-module-sim: bad %s\n", what.c_str());
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Every option other than --help, --quiet and --blank takes a value. The value is peeked
        // here but only consumed at the ++i below, and a missing value ends the program with the
        // usage text and status 2.
        const bool hasValue = i + 1 < argc;
        const std::string value = hasValue ? argv[i + 1] : std::string();
        int n = 0;
        std::string rest;
        long number = 0;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--quiet") {
            quiet = true;
            continue;
        } else if (arg == "--blank") {
            blank = true;
            continue;
        } else if (!hasValue) {
            usage(stderr);
            return 2;
        }
        ++i;
        if (arg == "--address") {
            options.address = value;
        } else if (arg == "--port") {
            if (!parseNumber(value, 0, 65535, &number))
                return bad("port " + value);
            options.port = static_cast<uint16_t>(number);
        } else if (arg == "--modules") {
            if (!parseNumber(value, 1, kMaxModules, &number))
                return bad("module count " + value);
            options.modules.resize(static_cast<size_t>(number));
        } else if (arg == "--models") {
            // Replaces the whole module list, so the number of items sets the module count:
            // "1062,1070" gives two modules. An empty item such as a trailing comma fails
            // parseNumber, and more than kMaxModules items is rejected.
            options.modules.clear();
            size_t start = 0;
            for (int k = 1;; ++k) {
                const size_t comma = value.find(',', start);
                // Without a further comma, npos as the length takes the rest of the text.
                const std::string item = value.substr(start, comma == std::string::npos ? comma : comma - start);
                if (k > kMaxModules || !parseNumber(item, 0, 65535, &number))
                    return bad("model list " + value);
                moduleAt(k).modelCode = static_cast<uint16_t>(number);
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        } else if (arg == "--model") {
            if (!splitModule(value, &n, &rest) || !parseNumber(rest, 0, 65535, &number))
                return bad("model " + value);
            moduleAt(n).modelCode = static_cast<uint16_t>(number);
        } else if (arg == "--kind") {
            if (!splitModule(value, &n, &rest) || (rest != "64" && rest != "16"))
                return bad("kind " + value);
            moduleAt(n).kind = rest == "64" ? ModuleKind::Sectors64 : ModuleKind::Sectors16;
        } else if (arg == "--flash-size") {
            if (!splitModule(value, &n, &rest) || !parseNumber(rest, 1024, 64L << 20, &number))
                return bad("flash size " + value);
            moduleAt(n).flashSize = static_cast<uint32_t>(number);
        } else if (arg == "--sync-after") {
            if (!splitModule(value, &n, &rest) || !parseNumber(rest, 0, 1000, &number))
                return bad("sync-after " + value);
            moduleAt(n).syncAfterProbes = static_cast<int>(number);
        } else if (arg == "--model-read") {
            if (!splitModule(value, &n, &rest))
                return bad("model-read " + value);
            if (rest == "answer")
                moduleAt(n).modelRead = ModelRead::Answer;
            else if (rest == "silent")
                moduleAt(n).modelRead = ModelRead::Silent;
            else if (rest == "exception")
                moduleAt(n).modelRead = ModelRead::Exception;
            else
                return bad("model-read " + value);
        } else if (arg == "--defect") {
            FlashDefect defect;
            const size_t colon = value.find(':');
            // The module and address come before the first ':', and the optional mask after it
            // must lie from 1 to 255. Without a mask, xorMask keeps FlashDefect's default.
            if (!splitModule(value.substr(0, colon), &n, &rest) || !parseNumber(rest, 0, (64L << 20) - 1, &number))
                return bad("defect " + value);
            defect.address = static_cast<uint32_t>(number);
            if (colon != std::string::npos) {
                if (!parseNumber(value.substr(colon + 1), 1, 255, &number))
                    return bad("defect " + value);
                defect.xorMask = static_cast<uint8_t>(number);
            }
            moduleAt(n).defects.push_back(defect);
        } else if (arg == "--fault") {
            Fault fault;
            std::string error;
            // Faults go into one list for all modules; any module selection lies inside the fault
            // text itself.
            if (!parseFault(value, &fault, &error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 2;
            }
            options.faults.push_back(fault);
        } else if (arg == "--flash-out") {
            flashOut = value;
        } else {
            usage(stderr);
            return 2;
        }
    }
    // --blank applies to every module wherever it appeared on the command line. Each flash size,
    // including an untouched default, must divide evenly by its sector count: 262144 passes for 64
    // sectors, while 100000 leaves 32 and is rejected.
    for (ModuleConfig &config : options.modules) {
        config.blankFlash = blank;
        const uint32_t sectors = static_cast<uint32_t>(sectorCountOf(config.kind));
        if (config.flashSize % sectors != 0)
            return bad("flash size " + std::to_string(config.flashSize) + ": not a multiple of "
                       + std::to_string(sectors) + " sectors");
    }
    // The simulator only ever serves this machine.
    if (!sim_support::isLoopback(options.address)) {
        std::fputs("the address must be a loopback address (127.x.y.z)\n", stderr);
        return 2;
    }

    // With --quiet no callback is set; otherwise each request is printed with a running number
    // through describe.
    if (!quiet)
        options.onRequest = sim_support::numberedPrinter<Request>(describe);

    // Before the simulator's threads start, so that they leave the signals
    // to stopSignals.wait() below.
    sim_support::StopSignals stopSignals;

    // The module count is taken from options before the simulator is built, and the summary loops
    // below use it.
    const size_t modules = options.modules.size();
    ModuleSimulator simulator(options);
    std::string error;
    // A start failure exits with status 1 before the readiness line is printed.
    if (!simulator.start(&error)) {
        std::fprintf(stderr, "flashmere-module-sim: %s\n", error.c_str());
        return 1;
    }
    // The readiness line uses the port the simulator reports rather than options.port. It lists
    // each module's model code and the part id of its sector kind, and is flushed so a waiting
    // caller sees it at once.
    std::printf("simulated coupler on %s:%u with %zu module(s):", options.address.c_str(),
                static_cast<unsigned>(simulator.port()), modules);
    for (size_t k = 0; k < modules; ++k)
        std::printf(" %u/%s", static_cast<unsigned>(options.modules[k].modelCode),
                    partIdOf(options.modules[k].kind));
    std::printf("\n");
    std::fflush(stdout);

    // Blocks until SIGINT or SIGTERM, then stops the simulator before reading its counters.
    stopSignals.wait();
    simulator.stop();

    std::printf("%zu requests on %zu connection(s)\n", simulator.requestCount(), simulator.connectionCount());
    for (int n = 1; n <= static_cast<int>(modules); ++n) {
        const ModuleState s = simulator.state(n);
        std::printf("module %d: %d select(s), %d release(s), %zu cop%s to flash, %s\n", n, s.selects, s.releases,
                    simulator.copies(n).size(), simulator.copies(n).size() == 1 ? "y" : "ies",
                    s.running ? "running its firmware" : s.inBootLoader ? "in its boot loader" : "hung");
        // A failed flash write returns 1 at once, so the summaries and flash files of later
        // modules are skipped.
        if (!flashOut.empty()
            && !sim_support::writeFile(flashOut + "-" + std::to_string(n) + ".bin", simulator.flash(n)))
            return 1;
    }
    return 0;
}
