// FoE throughput: a 1 MiB image written into the simulated coupler over a veth
// pair by the program's own master layer, measured against the bare datagram
// round trip to the same simulator in the same run.
//
// A prompt slave needs at least four datagrams per segment (mailbox status,
// mailbox write, reply status, reply read), so the ratio
//   download wall time / (segments x 4 x round trip)
// says how far the download is from that floor; the goal is at most 1.5.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ecatsim.h"
#include "ecat/escmap.h"
#include "ecat/master.h"
#include "vethpair.h"

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

int main(int argc, char **argv)
{
    int rttSamples = 2000;
    size_t size = 1024 * 1024;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--size") && i + 1 < argc)
            size = size_t(std::strtoul(argv[++i], nullptr, 0));
        else if (!std::strcmp(argv[i], "--rtt-samples") && i + 1 < argc)
            rttSamples = std::max(10, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: bench_ecat [--size BYTES] [--rtt-samples N]\n");
            return 2;
        }
    }

    VethPair veth("fes");
    if (!veth.ok()) {
        std::fprintf(stderr, "veth pair: %s (needs root)\n", veth.error().c_str());
        return 1;
    }
    // The coupler waits in its boot loader, so the run goes straight to FoE.
    ecat_sim::EcatSlaveSimulator::Options options;
    options.interfaceName = veth.slave();
    options.startInBoot = true;
    ecat_sim::EcatSlaveSimulator sim(options);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    ecat::Master master;
    if (!master.init(veth.master().c_str(), &error)) {
        std::fprintf(stderr, "ec_init: %s: %s\n", veth.master().c_str(), error.c_str());
        std::fprintf(stderr, "no slave in BOOT on %s\n", veth.master().c_str());
        return 1;
    }
    if (master.configInit() < 1 || master.statecheck(1, EC_STATE_BOOT, EC_TIMEOUTSTATE) != EC_STATE_BOOT) {
        std::fprintf(stderr, "no slave in BOOT on %s\n", veth.master().c_str());
        master.close();
        return 1;
    }

    // Bare round trip: one register read, as the master layer sends it.
    std::vector<double> rtts;
    rtts.reserve(size_t(rttSamples));
    uint16_t station = master.slave(1).configadr;
    for (int i = 0; i < rttSamples; ++i) {
        uint8_t status[2];
        auto t0 = Clock::now();
        int wkc = master.FPRD(station, ecat::esc::kRegAlStatus, sizeof status, status, EC_TIMEOUTRET3);
        auto t1 = Clock::now();
        if (wkc != 1) {
            std::fprintf(stderr, "register read failed (%d)\n", wkc);
            master.close();
            return 1;
        }
        rtts.push_back(microseconds(t1 - t0));
    }
    std::sort(rtts.begin(), rtts.end());
    double rtt = rtts[rtts.size() / 2];
    double rttMean = 0;
    for (double r : rtts)
        rttMean += r / double(rtts.size());

    std::vector<uint8_t> image(size);
    uint32_t x = 12345;
    for (auto &b : image) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    size_t maxData = size_t(master.slave(1).mbx_l) - 12;
    size_t segments = image.size() / maxData + 1;  // the last is short or empty

    uint64_t frames0 = master.framesSent();
    auto t0 = Clock::now();
    int wkc = 0;
    const ecat::Error written =
        master.FOEwrite(1, "bench.bin", 0x4E2B7C19, int(image.size()), image.data(), 2000000, &wkc);
    const int result = written == ecat::Error::None ? wkc : ecat::traceNumber(written);
    auto t1 = Clock::now();
    uint64_t datagrams = master.framesSent() - frames0;  // one datagram per frame
    master.close();
    sim.stop();

    bool stored = sim.storedFileComplete() && sim.storedFile() == image;
    double wall = microseconds(t1 - t0);
    double ratio = wall / (double(segments) * 4.0 * rtt);
    std::printf("image:                   %zu bytes, %zu bytes per segment\n", image.size(), maxData);
    std::printf("segments:                %zu\n", segments);
    std::printf("datagrams sent:          %llu (%.2f per segment)\n", static_cast<unsigned long long>(datagrams),
                double(datagrams) / double(segments));
    std::printf("datagram round trip:     %.1f us median, %.1f us mean (%d samples)\n", rtt, rttMean, rttSamples);
    std::printf("download wall time:     %.3f s\n", wall / 1e6);
    std::printf("ratio:                   %.2f (goal <= 1.5)\n", ratio);
    std::printf("throughput:              %.1f KB/s\n", double(image.size()) / 1024.0 / (wall / 1e6));
    std::printf("FoE result:              %d, stored file %s\n", result, stored ? "equals the image" : "DIFFERS");
    return result > 0 && stored ? 0 : 1;
}
