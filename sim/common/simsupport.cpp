/*
 * Small POSIX helpers the simulators share: field splitting and bounded number parsing for fault
 * texts, a real-time priority request for an answering thread, a loopback address test, an
 * interface-bound raw packet socket, whole-file writing, and stop-signal handling. The functions
 * hold no state of their own. StopSignals only works when constructed before any thread starts,
 * because its constructor blocks the signals in the calling thread and only threads started
 * afterwards inherit that mask.
 */
#include "simsupport.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace sim_support {

// Tracing "a:b": the separator is found at 1, "a" is pushed and start becomes 2; the next search
// gives npos and "b" is pushed. A trailing separator, as in "a:", yields a last empty field.
std::vector<std::string> splitFields(const std::string &text, char separator)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return fields;
        start = end + 1;
    }
}

bool parseInt(const std::string &text, int *value)
{
    // Without this check strtol would parse "" as 0 with end at the terminator and the text would
    // be accepted.
    if (text.empty())
        return false;
    char *end = nullptr;
    // strtol only sets errno on overflow, so it is cleared first to tell a fresh error from an old
    // one.
    errno = 0;
    const long parsed = std::strtol(text.c_str(), &end, 0);
    // The *end test rejects trailing text such as "12x"; on any failure *value is left untouched.
    if (errno != 0 || *end != '\0' || parsed < -1000000 || parsed > 1000000)
        return false;
    *value = static_cast<int>(parsed);
    return true;
}

void answerLikeHardware()
{
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    // Refused without the right: the device is then only as prompt as the
    // scheduler lets it be.
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

bool isLoopback(const std::string &address)
{
    in_addr parsed{};
    return ::inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

int openPacketSocket(const std::string &interface, uint16_t protocol)
{
    const unsigned index = if_nametoindex(interface.c_str());
    if (index == 0)
        return -1;
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(protocol);
    address.sll_ifindex = int(index);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        // close may change errno, so the bind error is saved and restored for the caller.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool writeFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::FILE *out = std::fopen(path.c_str(), "wb");
    // fclose flushes buffered data, so its failure also counts as a failed write.
    bool written = out && (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size());
    if (out && std::fclose(out) != 0)
        written = false;
    if (!written)
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return written;
}

StopSignals::StopSignals(std::initializer_list<int> stops)
{
    sigemptyset(&m_set);
    for (int s : stops)
        sigaddset(&m_set, s);
    // SIG_BLOCK adds these signals to the thread's existing mask rather than replacing it.
    pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
}

int StopSignals::wait()
{
    int received = 0;
    sigwait(&m_set, &received);
    return received;
}

}  // namespace sim_support
