// flashmere-ecat-sim: the simulated Qm-ECAT coupler as a command.
#include "ecatsim.h"
#include "simsupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes the help text to the given stream; main sends it to stdout for --help (exit 0) and to
// stderr when no interface was given (exit 2).
void usage(FILE *out)
{
    std::fprintf(out,
        "Usage: flashmere-ecat-sim --interface NAME [options]\n"
        "\n"
        "A simulated Qm-ECAT EtherCAT coupler (one slave, or a segment of several)\n"
        "on a network interface, normally one end of a veth pair whose other end the\n"
        "master opens. Needs root or CAP_NET_RAW. Prints the interface name when it\n"
        "is ready; runs until SIGINT or SIGTERM, then prints a summary on standard\n"
        "error (one line per slave).\n"
        "\n"
        "Options:\n"
        "  -i, --interface NAME     interface to serve (required)\n"
        "      --slaves N           a segment of N slaves (default 1), alike but for\n"
        "                           their serial numbers: 1, 2, ..., N\n"
        "      --slave K            the options after it, up to the next --slave, are\n"
        "                           for slave K (1 = next to the master) only; before\n"
        "                           any --slave they are for every slave (--store: slave 1)\n"
        "      --product N, --revision N, --serial N, --name TEXT\n"
        "                           the identity in the SII EEPROM (default 0x0000ECA7,\n"
        "                           0x00010003, the position, \"Qm-ECAT\")\n"
        "      --boot               start in the boot loader, in BOOT, without a\n"
        "                           valid image (as after a download that ended early)\n"
        "      --password N         FoE password expected (default 0x4E2B7C19)\n"
        "      --boot-value N       boot request value for 0x5000:3 (default 0x63A1D5F0)\n"
        "      --restart-delay MS   time from the master reading the answer to the\n"
        "                           boot request to the restart into the boot loader\n"
        "      --mailbox RO:RS:TO:TS     standard mailbox: receive offset and size,\n"
        "                                send offset and size (default 0x1000:512:0x1200:512)\n"
        "      --boot-mailbox RO:RS:TO:TS  bootstrap mailbox (default: the same)\n"
        "      --eeprom-8byte       SII interface returns 8 bytes per read\n"
        "      --fault SPEC         inject a fault; may be repeated.\n"
        "                           SPEC is kind[:n[:count[:param]]]; kinds:\n"
        "                             no-slave          nothing comes back\n"
        "                             never-boot        never reaches BOOT\n"
        "                             drop-frame        frames n.. lost before the slave\n"
        "                             lose-reply        frames n.. processed, reply lost\n"
        "                             late-frame        replies to frames n.. param ms late\n"
        "                             mailbox-delay     reply to mailbox n posted param ms late\n"
        "                             foe-busy-wrq      write requests n.. (count of them)\n"
        "                                               answered BUSY\n"
        "                             foe-busy-data     data packet n answered BUSY count times\n"
        "                             foe-error         packet n (0: write request) answered\n"
        "                                               by FoE error param (default 0x8000)\n"
        "                             foe-not-found     write request n answered by 0x8001\n"
        "                             foe-wrong-ack     ack of packet n numbered n+1+param\n"
        "                             wrong-password    the slave expects another password\n"
        "                             foe-unexpected    packet n (0: write request) answered\n"
        "                                               by FoE opcode param (default 3), count times\n"
        "                             foe-coe-reply     packet n answered by a CoE reply, count times\n"
        "                             foe-busy-data-ms  data packet n answered BUSY for param ms,\n"
        "                                               its done count rising every 100 ms\n"
        "                             al-error          entering state n (count times) shows the\n"
        "                                               error indication, code param (default 1)\n"
        "                             mailbox-full      mailbox write n (n >= 2, count of them)\n"
        "                                               finds SM0 full until SM0's status has been\n"
        "                                               read param times (0: never)\n"
        "                           no-slave, drop-frame, lose-reply and late-frame act\n"
        "                           on the whole segment: give them before any --slave\n"
        "      --store FILE         write the slave's stored file (as far as it got)\n"
        "                           at exit\n"
        "      --pcap FILE          write the frames seen and the replies at exit\n"
        "  -h, --help               this text\n");
}

// Splits "RO:RS:TO:TS" into four 16-bit values, each read with base 0, so decimal, 0x-hex and
// 0-octal all work: "0x1000:512:0x1200:512" gives 4096, 512, 4608, 512. The first three parts must
// end at a ':' and the last at the end of the text. An empty part, a value above 0xFFFF or
// trailing text fails, and v may already be partly filled when false is returned.
bool parseMailbox(const char *text, uint16_t v[4])
{
    unsigned long parts[4];
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        char *end = nullptr;
        // A negative part wraps to a huge unsigned value, which the range check below then
        // rejects.
        parts[i] = std::strtoul(p, &end, 0);
        if (end == p || parts[i] > 0xFFFF || (i < 3 ? *end != ':' : *end != '\0'))
            return false;
        // Steps over the ':'; after the fourth part this points one past the terminator, but the
        // loop ends before it is read.
        p = end + 1;
        v[i] = uint16_t(parts[i]);
    }
    return true;
}

// Accepts a whole string that is a number in base 0 and fits in 32 bits. The explicit empty check
// is needed because strtoull leaves end at the terminator for "", which would otherwise pass. On
// overflow strtoull saturates, and that still fails the range test.
bool parseU32(const char *text, uint32_t *value)
{
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (!*text || *end || v > 0xFFFFFFFFull)
        return false;
    *value = uint32_t(v);
    return true;
}

// Names the AL state from the low nibble only; the error bit 0x10 is reported separately by
// printSlave, so 0x13 gives "BOOT". Any other nibble gives "?".
const char *stateName(uint8_t s)
{
    switch (s & 0x0F) {
    case 1: return "INIT";
    case 2: return "PRE-OP";
    case 3: return "BOOT";
    case 4: return "SAFE-OP";
    case 8: return "OP";
    }
    return "?";
}

// One option that configures a slave, as given on the command line.
struct SlaveArg {
    // Taken from the --slave scope in effect when the option was read.
    int slave = 0;  // 0: every slave
    std::string name;
    std::string value;
};

// Lists the slave options that consume the next argument. main also uses it to decide whether to
// take a value when it records the option.
bool takesValue(const std::string &arg)
{
    for (const char *name : {"--password", "--boot-value", "--restart-delay", "--mailbox", "--boot-mailbox", "--fault",
                             "--product", "--revision", "--serial", "--name"})
        if (arg == name)
            return true;
    return false;
}
// Slave options are the valued ones plus the two flags; --store, --pcap, --interface and --slaves
// are handled directly by main.
bool isSlaveOption(const std::string &arg)
{
    return takesValue(arg) || arg == "--boot" || arg == "--eeprom-8byte";
}

// Applies one slave option; an empty answer when it was sound, else what was wrong.
std::string applySlaveArg(const SlaveArg &a, ecat_sim::SlaveOptions &o, bool &bootMailboxGiven)
{
    const char *value = a.value.c_str();
    ecat_sim::EepromConfig &e = o.eeprom;
    uint32_t v = 0;
    // Options are applied in command-line order, with options for every slave and options for this
    // slave interleaved as given, so a later one overrides an earlier one.
    if (a.name == "--boot") {
        o.startInBoot = true;
    } else if (a.name == "--eeprom-8byte") {
        e.eightByteReads = true;
    } else if (a.name == "--name") {
        e.name = a.value;
    } else if (a.name == "--mailbox" || a.name == "--boot-mailbox") {
        uint16_t mbx[4];
        if (!parseMailbox(value, mbx))
            return "bad mailbox for " + a.name + " (RO:RS:TO:TS)";
        // --mailbox also sets the bootstrap mailbox unless a --boot-mailbox has already been
        // applied to this slave. Either order therefore leaves the explicit boot mailbox in place:
        // "--boot-mailbox X --mailbox Y" and "--mailbox Y --boot-mailbox X" both end with boot X.
        if (a.name == "--mailbox") {
            e.stdRxOffset = mbx[0], e.stdRxSize = mbx[1], e.stdTxOffset = mbx[2], e.stdTxSize = mbx[3];
            if (!bootMailboxGiven)
                e.bootRxOffset = mbx[0], e.bootRxSize = mbx[1], e.bootTxOffset = mbx[2], e.bootTxSize = mbx[3];
        } else {
            bootMailboxGiven = true;
            e.bootRxOffset = mbx[0], e.bootRxSize = mbx[1], e.bootTxOffset = mbx[2], e.bootTxSize = mbx[3];
        }
    } else if (a.name == "--fault") {
        ecat_sim::Fault fault;
        std::string error;
        if (!ecat_sim::parseFault(a.value, &fault, &error))
            return error;
        // These kinds may only be given outside any --slave. Given there, they apply to every
        // position, so each slave's options carry a copy of the fault.
        const bool segmentFault = fault.kind == ecat_sim::FaultKind::NoSlave ||
                                  fault.kind == ecat_sim::FaultKind::DropFrame ||
                                  fault.kind == ecat_sim::FaultKind::LoseReply ||
                                  fault.kind == ecat_sim::FaultKind::LateFrame ||
                                  fault.kind == ecat_sim::FaultKind::HoldStateRead;
        if (segmentFault && a.slave != 0)
            return a.value + " acts on the whole segment: give it before any --slave";
        o.faults.push_back(fault);
    } else if (!parseU32(value, &v)) {
        return "bad number for " + a.name;
    } else if (a.name == "--password") {
        o.foePassword = v;
    } else if (a.name == "--boot-value") {
        o.bootRequestValue = v;
    } else if (a.name == "--restart-delay") {
        o.bootRestartDelayMs = int(v);
    } else if (a.name == "--product") {
        e.productCode = v;
    } else if (a.name == "--revision") {
        e.revision = v;
    } else if (a.name == "--serial") {
        e.serial = v;
    }
    return {};
}

// Prints one summary line on stderr: state plus "+error" when AL status bit 0x10 is set, which
// firmware is running, and the stored file's name, size and completeness.
void printSlave(const ecat_sim::EcatSlaveSimulator::Slave &slave)
{
    std::vector<uint8_t> file = slave.storedFile();
    std::fprintf(stderr, "state: %s%s, firmware: %s, file: '%s' %zu bytes %s\n", stateName(slave.alStatus()),
                 (slave.alStatus() & 0x10) ? "+error" : "",
                 slave.firmware() == ecat_sim::Firmware::User ? "user" : "boot loader", slave.storedFileName().c_str(),
                 file.size(), slave.storedFileComplete() ? "complete" : "incomplete");
}

}  // namespace

// Parsing only records options. Slave options are applied per position afterwards, once the final
// --slaves count is known, because --slaves may come after --slave.
int main(int argc, char **argv)
{
    ecat_sim::EcatSlaveSimulator::Options options;
    std::string pcapPath;
    std::vector<std::pair<int, std::string>> storePaths;  // slave (0: slave 1), file
    std::vector<SlaveArg> slaveArgs;
    int slaveCount = 1;
    int scope = 0;  // the slave the options are for now (0: every slave)
    // Remembers the largest --slave so it can be checked against the segment size after all
    // arguments are read.
    int highestScope = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the next argument as this option's value; a missing value exits with status 2.
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        // Reads a value that must lie from 1 to max, exiting with status 2 otherwise.
        auto count = [&](const char *name, uint32_t max) {
            uint32_t v = 0;
            if (!parseU32(value(name), &v) || v < 1 || v > max) {
                std::fprintf(stderr, "%s takes 1 to %u\n", name, unsigned(max));
                std::exit(2);
            }
            return int(v);
        };
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "-i" || arg == "--interface") {
            options.interfaceName = value("--interface");
        } else if (arg == "--slaves") {
            slaveCount = count("--slaves", 1000);
        } else if (arg == "--slave") {
            scope = count("--slave", 1000);
            highestScope = std::max(highestScope, scope);
        } else if (isSlaveOption(arg)) {
            // Stored with the current scope and applied later, when each slave's options are
            // built.
            slaveArgs.push_back({scope, arg, takesValue(arg) ? value(arg.c_str()) : ""});
        } else if (arg == "--store") {
            // Scope 0 here later selects slave 1, as the usage text says for --store.
            storePaths.emplace_back(scope, value("--store"));
        } else if (arg == "--pcap") {
            pcapPath = value("--pcap");
        } else {
            std::fprintf(stderr, "unknown option %s (see --help)\n", arg.c_str());
            return 2;
        }
    }
    if (options.interfaceName.empty()) {
        usage(stderr);
        return 2;
    }
    // Only the highest --slave needs checking, since every scope lies between 1 and it.
    if (highestScope > slaveCount) {
        std::fprintf(stderr, "--slave %d: the segment has %d slave(s) (see --slaves)\n", highestScope, slaveCount);
        return 2;
    }
    // Builds each slave's options: the serial defaults to the position, then every option for all
    // slaves or for this position is applied in order. With "--slaves 3 --serial 7 --slave 2
    // --serial 9" the serials are 7, 9 and 7.
    for (int position = 1; position <= slaveCount; ++position) {
        ecat_sim::SlaveOptions slave;
        slave.eeprom.serial = uint32_t(position);
        bool bootMailboxGiven = false;
        for (const SlaveArg &a : slaveArgs) {
            if (a.slave != 0 && a.slave != position)
                continue;
            const std::string error = applySlaveArg(a, slave, bootMailboxGiven);
            if (!error.empty()) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 2;
            }
        }
        // The simulator's Options derives from SlaveOptions, so slave 1's settings fill its base
        // part; slaves 2 and up follow in furtherSlaves in position order.
        if (position == 1)
            static_cast<ecat_sim::SlaveOptions &>(options) = slave;
        else
            options.furtherSlaves.push_back(slave);
    }

    // Before the simulator's threads start, so that they leave the signals
    // to stopSignals.wait() below.
    sim_support::StopSignals stopSignals;
    ecat_sim::EcatSlaveSimulator sim(options);
    std::string error;
    // On failure the reason comes back in error and the program exits with status 1 before
    // printing the interface name.
    if (!sim.start(&error)) {
        std::fprintf(stderr, "flashmere-ecat-sim: %s\n", error.c_str());
        return 1;
    }
    // The interface name on stdout tells a waiting caller the simulator is ready; the flush makes
    // it visible at once through a pipe.
    std::printf("%s\n", options.interfaceName.c_str());
    std::fflush(stdout);
    // Blocks until SIGINT or SIGTERM arrives; only then is the simulator stopped and summarised.
    stopSignals.wait();
    sim.stop();

    // The frame count and slave 1's line share the first summary line; later slaves each get a
    // line prefixed with their position.
    std::fprintf(stderr, "frames received: %zu, ", sim.frameCount());
    printSlave(sim.slave(1));
    for (int position = 2; position <= sim.slaveCount(); ++position) {
        std::fprintf(stderr, "slave %d: ", position);
        printSlave(sim.slave(position));
    }
    int status = 0;
    // Every --store file is attempted even after a failure. Scope 0 is mapped to slave 1, and any
    // failure makes the exit status 1.
    for (const auto &store : storePaths)
        if (!sim_support::writeFile(store.second, sim.slave(std::max(store.first, 1)).storedFile()))
            status = 1;
    // The pcap holds the frames and replies the simulator recorded; it is written only when --pcap
    // was given.
    if (!pcapPath.empty() && !ecat_sim::writePcap(pcapPath, sim.frames())) {
        std::fprintf(stderr, "cannot write %s\n", pcapPath.c_str());
        status = 1;
    }
    return status;
}
