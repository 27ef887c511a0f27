// flashmere-ecat-sim: the simulated Qm-ECAT coupler as a command.
#include "ecatsim.h"
#include "simsupport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void usage(FILE *out)
{
    std::fprintf(out,
        "Usage: flashmere-ecat-sim --interface NAME [options]\n"
        "\n"
        "A simulated Qm-ECAT EtherCAT coupler (one slave) on a network interface,\n"
        "normally one end of a veth pair whose other end the master opens. Needs\n"
        "root or CAP_NET_RAW. Prints the interface name when it is ready; runs until\n"
        "SIGINT or SIGTERM, then prints a summary on standard error.\n"
        "\n"
        "Options:\n"
        "  -i, --interface NAME     interface to serve (required)\n"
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
        "      --store FILE         write the stored file (as far as it got) at exit\n"
        "      --pcap FILE          write the frames seen and the replies at exit\n"
        "  -h, --help               this text\n");
}

bool parseMailbox(const char *text, uint16_t v[4])
{
    unsigned long parts[4];
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        char *end = nullptr;
        parts[i] = std::strtoul(p, &end, 0);
        if (end == p || parts[i] > 0xFFFF || (i < 3 ? *end != ':' : *end != '\0'))
            return false;
        p = end + 1;
        v[i] = uint16_t(parts[i]);
    }
    return true;
}

bool parseU32(const char *text, uint32_t *value)
{
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (!*text || *end || v > 0xFFFFFFFFull)
        return false;
    *value = uint32_t(v);
    return true;
}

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

}  // namespace

int main(int argc, char **argv)
{
    ecat_sim::EcatSlaveSimulator::Options options;
    std::string storePath, pcapPath;
    bool bootMailboxGiven = false;
    uint16_t mbx[4];
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "-i" || arg == "--interface") {
            options.interfaceName = value("--interface");
        } else if (arg == "--boot") {
            options.startInBoot = true;
        } else if (arg == "--password" || arg == "--boot-value") {
            uint32_t v;
            if (!parseU32(value(arg.c_str()), &v)) {
                std::fprintf(stderr, "bad number for %s\n", arg.c_str());
                return 2;
            }
            (arg == "--password" ? options.foePassword : options.bootRequestValue) = v;
        } else if (arg == "--restart-delay") {
            uint32_t v;
            if (!parseU32(value("--restart-delay"), &v)) {
                std::fprintf(stderr, "bad number for --restart-delay\n");
                return 2;
            }
            options.bootRestartDelayMs = int(v);
        } else if (arg == "--mailbox" || arg == "--boot-mailbox") {
            if (!parseMailbox(value(arg.c_str()), mbx)) {
                std::fprintf(stderr, "bad mailbox for %s (RO:RS:TO:TS)\n", arg.c_str());
                return 2;
            }
            auto &e = options.eeprom;
            if (arg == "--mailbox") {
                e.stdRxOffset = mbx[0], e.stdRxSize = mbx[1], e.stdTxOffset = mbx[2], e.stdTxSize = mbx[3];
                if (!bootMailboxGiven)
                    e.bootRxOffset = mbx[0], e.bootRxSize = mbx[1], e.bootTxOffset = mbx[2], e.bootTxSize = mbx[3];
            } else {
                bootMailboxGiven = true;
                e.bootRxOffset = mbx[0], e.bootRxSize = mbx[1], e.bootTxOffset = mbx[2], e.bootTxSize = mbx[3];
            }
        } else if (arg == "--eeprom-8byte") {
            options.eeprom.eightByteReads = true;
        } else if (arg == "--fault") {
            ecat_sim::Fault fault;
            std::string error;
            if (!ecat_sim::parseFault(value("--fault"), &fault, &error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 2;
            }
            options.faults.push_back(fault);
        } else if (arg == "--store") {
            storePath = value("--store");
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

    // Before the simulator's threads start, so that they leave the signals
    // to stopSignals.wait() below.
    sim_support::StopSignals stopSignals;
    ecat_sim::EcatSlaveSimulator sim(options);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "flashmere-ecat-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", options.interfaceName.c_str());
    std::fflush(stdout);
    stopSignals.wait();
    sim.stop();

    std::vector<uint8_t> file = sim.storedFile();
    std::fprintf(stderr, "frames received: %zu, state: %s%s, firmware: %s, file: '%s' %zu bytes %s\n",
                 sim.frameCount(), stateName(sim.alStatus()), (sim.alStatus() & 0x10) ? "+error" : "",
                 sim.firmware() == ecat_sim::Firmware::User ? "user" : "boot loader",
                 sim.storedFileName().c_str(), file.size(), sim.storedFileComplete() ? "complete" : "incomplete");
    int status = 0;
    if (!storePath.empty() && !sim_support::writeFile(storePath, file))
        status = 1;
    if (!pcapPath.empty() && !ecat_sim::writePcap(pcapPath, sim.frames())) {
        std::fprintf(stderr, "cannot write %s\n", pcapPath.c_str());
        status = 1;
    }
    return status;
}
