#pragma once
// Plumbing the simulated devices and their commands have in common: none of
// it knows about any device's protocol, which each simulator keeps to itself.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim_support {

// "a:b::c" split at every separator: {"a", "b", "", "c"}. Always at least
// one field, so field 0 exists even for an empty text.
std::vector<std::string> splitFields(const std::string &text, char separator);

// A whole field of a fault text as a number: decimal, 0x hex or 0 octal,
// from -1000000 to 1000000.
bool parseInt(const std::string &text, int *value);

// Gives the calling thread the lowest real-time priority when the process
// may have it (root, or CAP_SYS_NICE), so that a device answers within
// microseconds whatever else keeps the machine busy, as device hardware
// does; a thread of an ordinary user keeps its normal priority. Only for a
// thread that sleeps whenever it has nothing to answer.
void answerLikeHardware();

// Whether address is an IPv4 address in 127.0.0.0/8: the simulators only
// ever serve this machine.
bool isLoopback(const std::string &address);

// A raw packet socket that takes frames of `protocol` (an EtherType, host
// order) from `interface` only, or -1 with errno set. It is made without a
// protocol and bound with it: a socket made with its protocol takes that
// protocol's frames from every interface until it is bound, and a test beside
// others on the same machine would then find their frames in its queue.
int openPacketSocket(const std::string &interface, uint16_t protocol);

// Writes bytes to path, replacing it. On failure says "cannot write PATH" on
// standard error and returns false.
bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes);

// The signals that end a simulator command. Construct it before any thread
// starts: it blocks the signals in the calling thread, and threads started
// afterwards inherit that, so only wait() ever sees them.
class StopSignals {
public:
    explicit StopSignals(std::initializer_list<int> stops = {SIGINT, SIGTERM});
    // Returns once one of the signals has arrived; returns its number.
    int wait();

private:
    sigset_t m_set;
};

// A callback for a simulator's request hook that prints each request as
// "N: DESCRIPTION", numbered from 1. Safe to call from several threads.
template <class Request, class Describe>
std::function<void(const Request &)> numberedPrinter(Describe describe)
{
    struct Counter {
        std::mutex mutex;
        size_t count = 0;
    };
    auto counter = std::make_shared<Counter>();
    return [counter, describe](const Request &request) {
        std::lock_guard<std::mutex> lock(counter->mutex);
        std::printf("%zu: %s\n", ++counter->count, describe(request).c_str());
        std::fflush(stdout);
    };
}

}  // namespace sim_support
