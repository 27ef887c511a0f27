// flashmere-coupler-sim: a simulated Ethernet coupler to point the Coupler
// tab of Flashmere(ETN) at. Runs until interrupted.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "couplersim.h"
#include "simsupport.h"

using namespace coupler_sim;

namespace {

// Prints the option summary to the stream it is given: main passes stdout for --help and stderr
// when an argument is not recognised.
void usage(std::FILE *out)
{
    std::fputs(
        "usage: flashmere-coupler-sim [options]\n"
        "  --address A        loopback address to serve on (default 127.0.0.2)\n"
        "  --boot-mode        start in boot mode instead of user mode\n"
        "  --refuse-boot-mode ignore ENTER BOOT MODE\n"
        "  --fault F          inject a fault: kind[:command[:n[:param]]]\n"
        "                     kinds: drop delay wrong-length wrong-command wrong-page\n"
        "                            corrupt-data bad-checksum-echo bad-boot-state\n"
        "                            bad-identifier stray ignore\n"
        "                     commands: any confirm enter write step1 step2 read run\n"
        "                     e.g. --fault drop:write:3  --fault delay:read:1:300\n"
        "  --stray-address A  where stray datagrams come from (default 127.0.0.254)\n"
        "  --flash-out FILE   write the flash (1 MiB) to FILE on exit\n"
        "  --quiet            do not print the requests\n",
        out);
}

// Builds one line for each request: the command's short name and byte count, then the page (only
// for ReadData and WriteData), the sender as address:port, and a note when it came in on the boot
// port.
std::string describe(const Request &request)
{
    // Starts as an empty string, so a failed inet_ntop still leaves a printable, terminated
    // buffer.
    char sender[INET_ADDRSTRLEN] = "";
    in_addr address{};
    // inet_ntop reads s_addr in network byte order, so senderAddress is used in that order without
    // conversion.
    address.s_addr = request.senderAddress;
    ::inet_ntop(AF_INET, &address, sender, sizeof sender);
    std::string text = std::string(commandShortName(request.command())) + " (" + std::to_string(request.bytes.size())
                       + " bytes)";
    if (request.command() == code::ReadData || request.command() == code::WriteData)
        text += " page " + std::to_string(request.page());
    text += " from " + std::string(sender) + ":" + std::to_string(request.senderPort);
    if (request.onBootPort)
        text += " on the boot port";
    return text;
}

}  // namespace

int main(int argc, char *argv[])
{
    CouplerSimulator::Options options;
    std::string flashOut;
    bool quiet = false;
    // An option that needs a value but is the last argument fails its `hasValue` test and falls
    // through to the usage error. For example, a trailing `--address` exits with status 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--address" && hasValue) {
            options.address = argv[++i];
        } else if (arg == "--stray-address" && hasValue) {
            options.strayAddress = argv[++i];
        } else if (arg == "--boot-mode") {
            options.bootMode = true;
        } else if (arg == "--refuse-boot-mode") {
            options.refuseBootMode = true;
        } else if (arg == "--fault" && hasValue) {
            // The kind given here is only a starting value. parseFault replaces the whole fault on
            // success; on failure its message is printed and the program exits with 2, as for
            // other argument errors.
            Fault fault{FaultKind::Drop};
            std::string error;
            if (!parseFault(argv[++i], &fault, &error)) {
                std::fprintf(stderr, "%s\n", error.c_str());
                return 2;
            }
            options.faults.push_back(fault);
        } else if (arg == "--flash-out" && hasValue) {
            flashOut = argv[++i];
        } else if (arg == "--quiet") {
            quiet = true;
        } else {
            usage(stderr);
            return 2;
        }
    }
    // The simulator only ever serves this machine.
    if (!sim_support::isLoopback(options.address) || !sim_support::isLoopback(options.strayAddress)) {
        std::fputs("addresses must be loopback addresses (127.x.y.z)\n", stderr);
        return 2;
    }

    // With --quiet, onRequest is left unset and describe is never called.
    if (!quiet)
        options.onRequest = sim_support::numberedPrinter<Request>(describe);

    // Before the simulator's threads start, so that they leave the signals
    // to stopSignals.wait() below.
    sim_support::StopSignals stopSignals;

    CouplerSimulator simulator(options);
    std::string error;
    // A start failure exits with 1, which keeps it apart from the argument errors that exit with
    // 2.
    if (!simulator.start(&error)) {
        std::fprintf(stderr, "flashmere-coupler-sim: %s\n", error.c_str());
        return 1;
    }
    // The port shown with the address is the configured boot port. The reply port comes from the
    // running simulator and is known only after start.
    std::printf("simulated coupler on %s:%u (%s mode), replies from port %u\n", options.address.c_str(),
                static_cast<unsigned>(options.bootPort), options.bootMode ? "boot" : "user",
                static_cast<unsigned>(simulator.sessionPort()));
    // Flushed at once, so the line appears even when stdout is a pipe and fully buffered.
    std::fflush(stdout);

    // Blocks until a stop signal arrives. The simulator is stopped before its requests, mode and
    // flash are read for the summary.
    stopSignals.wait();
    simulator.stop();

    std::printf("%zu requests; %s mode; checksum %s\n", simulator.requests().size(),
                simulator.bootMode() ? "boot" : "user", simulator.checksumConfirmed() ? "confirmed" : "not confirmed");
    // The flash is written only when --flash-out was given. A write failure turns the exit status
    // into 1 after the summary has been printed.
    if (!flashOut.empty() && !sim_support::writeFile(flashOut, simulator.flash()))
        return 1;
    return 0;
}
