// libpcap implementation of the master's link.
#include "ecatlink.h"

#include <pcap/pcap.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "ecatcodec.h"

namespace ecat {
namespace {

class PcapLink : public Link {
public:
    explicit PcapLink(pcap_t *handle) : m_handle(handle), m_fd(pcap_get_selectable_fd(handle)) {}
    ~PcapLink() override { pcap_close(m_handle); }
    PcapLink(const PcapLink &) = delete;
    PcapLink &operator=(const PcapLink &) = delete;

    bool send(const uint8_t *frame, size_t size) override
    {
        return pcap_sendpacket(m_handle, frame, int(size)) == 0;
    }

    int receive(uint8_t *buffer, size_t capacity, int timeoutUs) override
    {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        const Clock::time_point deadline = start + std::chrono::microseconds(timeoutUs);
        // A slave controller answers within microseconds; sleeping on the
        // first poll would add the scheduler's wake-up delay (tens of
        // microseconds on an idle machine) to every datagram, so look again
        // without sleeping for a short while before blocking.
        const Clock::time_point spinUntil = start + std::chrono::microseconds(std::min(timeoutUs, kSpinUs));
        for (;;) {
            struct pcap_pkthdr *header = nullptr;
            const u_char *packet = nullptr;
            const int got = pcap_next_ex(m_handle, &header, &packet);
            if (got < 0)
                return -1;
            if (got == 1) {
                // The capture direction already keeps our own requests out;
                // the source-address mark also rejects a request that came
                // back without having passed a slave controller. Such frames
                // may come in a steady stream: the deadline holds for them
                // too.
                if (isProcessedFrame(packet, header->caplen)) {
                    const size_t size = header->caplen < capacity ? header->caplen : capacity;
                    std::memcpy(buffer, packet, size);
                    return int(size);
                }
            }
            const Clock::time_point now = Clock::now();
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
            if (left <= 0)
                return 0;
            if (got == 1 || now < spinUntil)
                continue;
            struct pollfd pfd = {m_fd, POLLIN, 0};
            struct timespec wait = {time_t(left / 1000000), long(left % 1000000) * 1000};
            const int ready = ppoll(&pfd, 1, &wait, nullptr);
            if (ready < 0 && errno != EINTR)
                return -1;
        }
    }

private:
    static constexpr int kSpinUs = 200;
    pcap_t *m_handle;
    int m_fd;
};

}  // namespace

std::unique_ptr<Link> openPcapLink(const std::string &device, std::string *error)
{
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    auto fail = [&](const std::string &text, pcap_t *handle) -> std::unique_ptr<Link> {
        if (error)
            *error = text;
        if (handle)
            pcap_close(handle);
        return nullptr;
    };
    pcap_t *handle = pcap_create(device.c_str(), errbuf);
    if (!handle)
        return fail(errbuf, nullptr);
    pcap_set_snaplen(handle, int(kMaxFrameSize) + 64);
    pcap_set_promisc(handle, 1);
    // Every frame is handed over as it arrives: a datagram round trip is a
    // few tens of microseconds and must not wait for a buffer to fill.
    pcap_set_immediate_mode(handle, 1);
    pcap_set_timeout(handle, 1);
    const int activated = pcap_activate(handle);
    if (activated < 0) {
        std::string text = pcap_geterr(handle);
        if (text.empty())
            text = pcap_statustostr(activated);
        if (activated == PCAP_ERROR_PERM_DENIED)
            text += " (raw adapter access needs root or the capability cap_net_raw; where the flashmere "
                    "package is installed, an administrator grants it with: sudo usermod -aG flashmere USER, "
                    "then the user logs in again)";
        return fail(text, handle);
    }
    if (pcap_datalink(handle) != DLT_EN10MB)
        return fail(device + ": not an Ethernet adapter", handle);
    // A capture handle also sees the frames it sends itself; only frames
    // from the wire can be replies.
    if (pcap_setdirection(handle, PCAP_D_IN) != 0)
        return fail(std::string("pcap_setdirection: ") + pcap_geterr(handle), handle);
    struct bpf_program program;
    if (pcap_compile(handle, &program, "ether proto 0x88a4", 1, PCAP_NETMASK_UNKNOWN) != 0)
        return fail(std::string("pcap_compile: ") + pcap_geterr(handle), handle);
    const int filtered = pcap_setfilter(handle, &program);
    pcap_freecode(&program);
    if (filtered != 0)
        return fail(std::string("pcap_setfilter: ") + pcap_geterr(handle), handle);
    if (pcap_setnonblock(handle, 1, errbuf) != 0)
        return fail(errbuf, handle);
    if (pcap_get_selectable_fd(handle) < 0)
        return fail(device + ": no selectable descriptor", handle);
    return std::make_unique<PcapLink>(handle);
}

}  // namespace ecat
