/*
 * Opens the raw packet socket that carries EtherCAT frames on one named adapter, and hands such
 * descriptors between processes over Unix sockets. openEcatSocket checks the name with
 * isAdapterName, looks up the adapter's index, creates the socket, checks that the adapter is
 * Ethernet, binds to the adapter and EtherType, then turns on promiscuous reception. Every failure
 * goes through fail, which closes the half-made socket and reports the status and errno.
 * sendDescriptor and receiveDescriptor both use the DescriptorMessage layout: one data byte plus
 * one SCM_RIGHTS control message.
 */
#include "ecat/rawsocket.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ecat {

namespace {

constexpr unsigned short kEcatEtherType = 0x88A4;

// errno is saved before close runs because close can overwrite it. Returning -1 lets each caller
// return fail's result directly.
int fail(RawSocketStatus why, int fd, RawSocketStatus *status, int *systemError)
{
    const int saved = errno;
    if (fd >= 0)
        ::close(fd);
    if (status)
        *status = why;
    if (systemError)
        *systemError = saved;
    return -1;
}

// One byte and room for one descriptor: the only message helper and caller
// exchange.
struct DescriptorMessage {
    // The single byte is the message's payload; receiveDescriptor accepts a message only when
    // exactly this one byte arrives.
    char byte = 'E';
    struct iovec part;
    // The buffer is aligned for cmsghdr and sized with CMSG_SPACE for one int, so CMSG_FIRSTHDR
    // over it is well aligned and never null.
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr message;

    DescriptorMessage()
    {
        part.iov_base = &byte;
        part.iov_len = 1;
        std::memset(control, 0, sizeof control);
        std::memset(&message, 0, sizeof message);
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
};

}  // namespace

bool sendDescriptor(int over, int fd)
{
    DescriptorMessage m;
    struct cmsghdr *c = CMSG_FIRSTHDR(&m.message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t sent;
    // EINTR is retried. MSG_NOSIGNAL makes a closed peer produce an error return instead of a
    // SIGPIPE that would end the process.
    do
        sent = ::sendmsg(over, &m.message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == 1;
}

int receiveDescriptor(int over)
{
    DescriptorMessage m;
    ssize_t got;
    do
        got = ::recvmsg(over, &m.message, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    // A return of 0 (the sender closed without sending) or an error both give -1.
    if (got != 1)
        return -1;
    int fd = -1;
    // Only an SCM_RIGHTS entry carrying exactly one int is taken; if there are several, the last
    // one wins. When there is none, fd stays -1.
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m.message); c; c = CMSG_NXTHDR(&m.message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

bool isAdapterName(const char *name)
{
    if (!name)
        return false;
    const size_t length = std::strlen(name);
    // IFNAMSIZ counts the terminating zero, so the longest accepted name is one character shorter.
    if (length == 0 || length >= IFNAMSIZ)
        return false;
    // "." and ".." are no names; a leading "-" would read as an option.
    if (!std::strcmp(name, ".") || !std::strcmp(name, "..") || name[0] == '-')
        return false;
    for (const char *c = name; *c; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                           std::strchr("-_.@+", *c) != nullptr;
        if (!plain)
            return false;
    }
    return true;
}

int openEcatSocket(const char *adapter, RawSocketStatus *status, int *systemError)
{
    // errno is cleared so that each fail call reports the errno of the call that failed.
    errno = 0;
    if (!isAdapterName(adapter)) {
        errno = EINVAL;
        return fail(RawSocketStatus::BadName, -1, status, systemError);
    }
    const unsigned index = ::if_nametoindex(adapter);
    // if_nametoindex returns 0 on failure. ENODEV or ENXIO means the name is unknown; any other
    // errno is reported as Failed.
    if (index == 0)
        return fail(errno == ENODEV || errno == ENXIO ? RawSocketStatus::NoSuchAdapter : RawSocketStatus::Failed, -1,
                    status, systemError);
    // Protocol 0 receives nothing until the bind below names the adapter and
    // the EtherType: no frame of another adapter is ever queued.
    const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(errno == EPERM || errno == EACCES ? RawSocketStatus::NotPermitted : RawSocketStatus::Failed, -1,
                    status, systemError);

    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    // The name is already shorter than IFNAMSIZ, and the memset leaves the last byte zero, so
    // ifr_name is always terminated.
    std::strncpy(request.ifr_name, adapter, IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFHWADDR, &request) != 0)
        return fail(errno == ENODEV ? RawSocketStatus::NoSuchAdapter : RawSocketStatus::Failed, fd, status,
                    systemError);
    // The hardware type comes from SIOCGIFHWADDR; any adapter whose type is not ARPHRD_ETHER is
    // refused before the bind.
    if (request.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
        errno = EPROTONOSUPPORT;
        return fail(RawSocketStatus::NotEthernet, fd, status, systemError);
    }

    struct sockaddr_ll address;
    std::memset(&address, 0, sizeof address);
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(kEcatEtherType);
    address.sll_ifindex = int(index);
    if (::bind(fd, reinterpret_cast<const struct sockaddr *>(&address), sizeof address) != 0)
        return fail(errno == ENODEV ? RawSocketStatus::NoSuchAdapter : RawSocketStatus::Failed, fd, status,
                    systemError);

    struct packet_mreq membership;
    std::memset(&membership, 0, sizeof membership);
    membership.mr_ifindex = int(index);
    // The promiscuous membership belongs to this socket, so it lasts only as long as the socket
    // stays open.
    membership.mr_type = PACKET_MR_PROMISC;
    if (::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) != 0)
        return fail(RawSocketStatus::Failed, fd, status, systemError);
    // Our own frames are no replies; kernels before 4.20 lack the option and
    // the link drops them by their packet type instead.
    const int ignore = 1;
    (void)::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignore, sizeof ignore);

    // On success, status and systemError are both set, so the caller never sees values left over
    // from earlier.
    if (status)
        *status = RawSocketStatus::Opened;
    if (systemError)
        *systemError = 0;
    return fd;
}

}  // namespace ecat
