#include "vethpair.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<int> pairCounter{0};

bool disableIpv6(const std::string &name)
{
    std::ofstream out("/proc/sys/net/ipv6/conf/" + name + "/disable_ipv6");
    if (!out)
        return true;  // no IPv6 in this kernel: nothing to silence
    out << "1\n";
    return bool(out);
}

// The kernel drops what is sent on an interface until its link is reported
// up (the carrier event is handled a moment after "ip link set up"): a frame
// sent before that is lost, however fast the test is.
bool operationallyUp(const std::string &name)
{
    std::ifstream in("/sys/class/net/" + name + "/operstate");
    std::string state;
    return in >> state && state == "up";
}

bool waitUntilUp(const std::string &a, const std::string &b)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(operationallyUp(a) && operationallyUp(b))) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

bool runCommand(const std::string &command, std::string *output)
{
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return false;
    std::string text;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    int status = pclose(pipe);
    if (output)
        *output = text;
    return status == 0;
}

VethPair::VethPair(const std::string &prefix)
{
    std::string base = prefix + std::to_string(getpid() % 100000) + "x" + std::to_string(pairCounter++);
    if (base.size() > 14)
        base = base.substr(base.size() - 14);
    m_master = base + "m";
    m_slave = base + "s";
    std::string out;
    if (!runCommand("ip link add " + m_master + " type veth peer name " + m_slave, &out)) {
        m_error = "ip link add " + m_master + ": " + out;
        m_master.clear();
        return;
    }
    if (!disableIpv6(m_master) || !disableIpv6(m_slave)) {
        m_error = "cannot disable IPv6 on " + m_master;
        return;
    }
    if (!runCommand("ip link set " + m_master + " up && ip link set " + m_slave + " up", &out)) {
        m_error = "ip link set up: " + out;
        return;
    }
    if (!waitUntilUp(m_master, m_slave)) {
        m_error = m_master + " and " + m_slave + " never came up";
        return;
    }
    m_ok = true;
}

VethPair::~VethPair()
{
    // Deleting one end removes both.
    if (!m_master.empty())
        runCommand("ip link del " + m_master);
}
