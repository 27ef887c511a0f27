// The master's link over a packet socket (see rawsocket.h): the socket is
// bound to the adapter and to EtherCAT's EtherType, so only EtherCAT frames
// of that adapter come in.
#include <linux/if_packet.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clock.h"
#include "ecat/wire.h"
#include "ecat/link.h"

namespace ecat {
namespace {

// The frames that came in: the kernel's receive ring where it can be set up
// (as libpcap's capture uses: megabytes, whereas a socket's own queue holds a
// few hundred small frames, so a burst of foreign frames on the segment
// would push a reply out), else the socket's queue.
class Inbox {
public:
    explicit Inbox(int fd) : m_fd(fd)
    {
        int version = TPACKET_V2;
        struct tpacket_req request;
        request.tp_block_size = kBlockSize;
        request.tp_block_nr = kBlocks;
        request.tp_frame_size = kSlotSize;
        request.tp_frame_nr = kBlockSize / kSlotSize * kBlocks;
        if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0 ||
            ::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) != 0)
            return;
        void *ring = ::mmap(nullptr, size_t(kBlockSize) * kBlocks, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (ring != MAP_FAILED)
            m_ring = static_cast<uint8_t *>(ring);
    }
    ~Inbox()
    {
        if (m_ring)
            ::munmap(m_ring, size_t(kBlockSize) * kBlocks);
    }
    Inbox(const Inbox &) = delete;
    Inbox &operator=(const Inbox &) = delete;

    // Calls `take(frame, size, fromUs)` for the next frame that came in:
    // 1 when there was one, 0 when none is waiting, -1 when the socket failed.
    template <typename Take>
    int next(Take take)
    {
        if (!m_ring) {
            struct sockaddr_ll from;
            socklen_t fromLength = sizeof from;
            const ssize_t got = ::recvfrom(m_fd, m_frame, sizeof m_frame, MSG_DONTWAIT | MSG_TRUNC,
                                           reinterpret_cast<struct sockaddr *>(&from), &fromLength);
            if (got < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
            take(m_frame, std::min(size_t(got), sizeof m_frame), from.sll_pkttype != PACKET_OUTGOING);
            return 1;
        }
        auto *slot = reinterpret_cast<struct tpacket2_hdr *>(m_ring + size_t(m_next) * kSlotSize);
        if (!(__atomic_load_n(&slot->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) {
            // An adapter that went away or down shows as an error on the
            // socket, not in the ring.
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0)
                return -1;
            return 0;
        }
        const auto *from = reinterpret_cast<const struct sockaddr_ll *>(reinterpret_cast<const uint8_t *>(slot) +
                                                                        TPACKET_ALIGN(sizeof(struct tpacket2_hdr)));
        take(reinterpret_cast<const uint8_t *>(slot) + slot->tp_mac, size_t(slot->tp_snaplen),
             from->sll_pkttype != PACKET_OUTGOING);
        __atomic_store_n(&slot->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        m_next = (m_next + 1) % (kBlockSize / kSlotSize * kBlocks);
        return 1;
    }

private:
    // 2 MiB in 1024 slots of 2 KiB: a whole Ethernet frame and the ring's
    // header fit one slot.
    static constexpr unsigned kBlockSize = 1u << 16;
    static constexpr unsigned kBlocks = 32;
    static constexpr unsigned kSlotSize = 2048;
    int m_fd;
    uint8_t *m_ring = nullptr;
    unsigned m_next = 0;
    uint8_t m_frame[kMaxFrameSize + 64];
};

class PacketLink : public Link {
public:
    explicit PacketLink(int fd) : m_fd(fd), m_inbox(fd) {}
    ~PacketLink() override { ::close(m_fd); }
    PacketLink(const PacketLink &) = delete;
    PacketLink &operator=(const PacketLink &) = delete;

    bool send(const uint8_t *frame, size_t size) override
    {
        for (;;) {
            const ssize_t sent = ::send(m_fd, frame, size, MSG_NOSIGNAL);
            if (sent == ssize_t(size))
                return true;
            if (sent < 0 && errno == EINTR)
                continue;
            return false;
        }
    }

    int receive(uint8_t *buffer, size_t capacity, int timeoutUs) override
    {
        flashmere::Clock &clock = flashmere::steadyClock();
        const int64_t start = clock.nowUs();
        const int64_t deadline = start + timeoutUs;
        // A slave controller answers within microseconds; sleeping on the
        // first poll would add the scheduler's wake-up delay (tens of
        // microseconds on an idle machine) to every datagram, so look again
        // without sleeping for a short while before blocking.
        const int64_t spinUntil = start + std::min(timeoutUs, kSpinUs);
        for (;;) {
            int kept = 0;
            const int got = m_inbox.next([&](const uint8_t *frame, size_t size, bool fromWire) {
                // Our own requests are no replies (kernels that cannot keep
                // them out deliver them marked outgoing); the source-address
                // mark also rejects a request that came back without having
                // passed a slave controller. Such frames may come in a steady
                // stream: the deadline holds for them too.
                if (fromWire && isProcessedFrame(frame, size)) {
                    kept = int(std::min(size, capacity));
                    std::memcpy(buffer, frame, size_t(kept));
                }
            });
            if (got < 0)
                return -1;
            if (kept > 0)
                return kept;
            const int64_t now = clock.nowUs();
            const int64_t left = deadline - now;
            if (left <= 0)
                return 0;
            if (got > 0 || now < spinUntil)
                continue;
            struct pollfd pfd = {m_fd, POLLIN, 0};
            struct timespec wait = {time_t(left / 1000000), long(left % 1000000) * 1000};
            const int ready = ::ppoll(&pfd, 1, &wait, nullptr);
            if (ready < 0 && errno != EINTR)
                return -1;
        }
    }

private:
    static constexpr int kSpinUs = 200;
    int m_fd;
    Inbox m_inbox;
};

}  // namespace

std::unique_ptr<Link> packetLink(int fd)
{
    if (fd < 0)
        return nullptr;
    return std::make_unique<PacketLink>(fd);
}

std::unique_ptr<Link> openAdapterLink(const std::string &adapter, std::string *error)
{
    return packetLink(openAdapterSocket(adapter, error));
}

}  // namespace ecat
