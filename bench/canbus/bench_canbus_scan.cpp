// Scans all 127 nodes of the simulated CANopen bus, three of them present,
// and relates the scan's wall time to what it cannot avoid: one time-out per
// silent node and the present nodes' own exchanges, measured by scanning
// each of them alone in the same run. Also shows the CPU the scan took: it
// waits in poll(), so it stays far below one core.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "canbus/link_posix.h"
#include "canbus/survey.h"
#include "canbussim.h"

namespace {

double seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char *argv[])
{
    int timeoutMs = 100;
    if (argc > 2 && std::string(argv[1]) == "--timeout")
        timeoutMs = std::max(1, std::atoi(argv[2]));

    // The coupler at node 1 with its identity and a long (segmented)
    // version, node 40 with both, node 90 with neither.
    canbus_sim::Simulator sim(1, canbus_sim::Mode::User);
    sim.setIdentity(canbus_sim::Identity{0x4D2, 0xC0FFEE, 0x20001, 77});
    sim.setSoftwareVersion("QmCOP 2.10.3");
    canbus_sim::NodeFacts forty;
    forty.identity = canbus_sim::Identity{0x4D2, 0xBEEF, 1, 40};
    forty.softwareVersion = "IO-16 1.4.2";
    sim.addNode(40, forty);
    canbus_sim::NodeFacts ninety;
    ninety.mode = canbus_sim::Mode::Boot;
    sim.addNode(90, ninety);
    const std::vector<int> present = {1, 40, 90};
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return 1;
    }
    canbus::PosixSerialPort port;
    if (!port.openDevice(sim.devicePath())) {
        std::fprintf(stderr, "cannot open %s\n", sim.devicePath().c_str());
        return 1;
    }

    canbus::NodeScanOptions options;
    options.timeoutMs = timeoutMs;
    // The present nodes' exchanges: each node scanned alone; batches before
    // and after the whole scan, their median, so one unlucky moment of the
    // machine does not set the figure.
    std::vector<double> presentSamples;
    int presentFrames = 0;
    auto measurePresent = [&] {
        for (int batch = 0; batch < 5; ++batch) {
            const int framesBefore = sim.frameCount();
            const double began = seconds();
            for (int node : present) {
                canbus::NodeScanOptions one = options;
                one.firstNode = one.lastNode = node;
                canbus::scanNodes(port, one);
            }
            presentSamples.push_back(seconds() - began);
            presentFrames = sim.frameCount() - framesBefore;
        }
    };
    measurePresent();

    const int framesBefore = sim.frameCount();
    const double cpuBefore = threadCpuSeconds();
    const double processBefore = processCpuSeconds();
    const double began = seconds();
    const canbus::NodeScan scan = canbus::scanNodes(port, options);
    const double wall = seconds() - began;
    const double cpu = threadCpuSeconds() - cpuBefore;
    const double processCpu = processCpuSeconds() - processBefore;
    const int scanFrames = sim.frameCount() - framesBefore;

    measurePresent();
    const double presentSeconds = median(presentSamples);
    const int silent = 127 - int(present.size());
    const double bound = silent * timeoutMs / 1000.0 + presentSeconds;
    const double ratio = wall / bound;

    std::string found;
    for (const canbus::NodeFound &node : scan.nodes)
        found += (found.empty() ? "" : ", ") + std::to_string(node.nodeId) + " " + canbus::modeName(node.mode) +
                 (node.softwareVersion ? " \"" + *node.softwareVersion + "\"" : "");
    std::printf("nodes:                 127 asked, %d present; found %s\n", int(present.size()), found.c_str());
    std::printf("frames sent:           %d (%d to the present nodes)\n", scanFrames, presentFrames);
    std::printf("per-node time-out:     %d ms\n", timeoutMs);
    std::printf("present nodes alone:   %.1f ms (median of %d batches; %.1f..%.1f ms)\n", presentSeconds * 1e3,
                int(presentSamples.size()), *std::min_element(presentSamples.begin(), presentSamples.end()) * 1e3,
                *std::max_element(presentSamples.begin(), presentSamples.end()) * 1e3);
    std::printf("scan wall time:        %.3f s\n", wall);
    std::printf("ratio:                 %.3f  wall / (%d x %d ms + present nodes' exchanges); goal <= 1.3\n", ratio,
                silent, timeoutMs);
    std::printf("scan CPU:              %.3f s on its thread, %.1f%% of one core (whole process with the "
                "simulator: %.1f%%)\n",
                cpu, 100.0 * cpu / wall, 100.0 * processCpu / wall);

    const bool ok = scan.complete() && scan.nodes.size() == present.size() && cpu < wall;
    return ok ? 0 : 1;
}
