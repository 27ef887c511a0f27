// flashmere-rawsock ADAPTER: the one program that holds the capability
// cap_net_raw. It opens a packet socket for EtherCAT frames on ADAPTER,
// gives up every capability, hands the descriptor over its standard input
// (which must be a Unix socket, made by the program that asked) and exits.
// It reads no file, no environment and no other argument, and links nothing
// but the C++ runtime: nothing a user controls can run with its right.
// Its exit statuses are ecat::RawsockExit's (rawsocket.h); each failure also
// writes one line to standard error.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "ecat/rawsocket.h"

namespace {

using namespace ecat;

constexpr const char *kName = "flashmere-rawsock";

int refuse(int status, const char *adapter, const char *what)
{
    if (adapter)
        std::fprintf(stderr, "%s: %s: %s\n", kName, adapter, what);
    else
        std::fprintf(stderr, "%s: %s\n", kName, what);
    return status;
}

// Empties the permitted, effective, inheritable and ambient sets and keeps
// any later exec from gaining a right.
bool dropCapabilities()
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return false;
    (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    struct __user_cap_header_struct header;
    std::memset(&header, 0, sizeof header);
    header.version = _LINUX_CAPABILITY_VERSION_3;
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    std::memset(data, 0, sizeof data);
    if (::syscall(SYS_capset, &header, data) != 0)
        return false;
    // Root keeps its user id but, with no capability left, no more than
    // that; the capability check below confirms the sets are empty.
    std::memset(data, 0, sizeof data);
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    for (const auto &set : data)
        if (set.effective || set.permitted || set.inheritable)
            return false;
    return true;
}

bool isUnixSocket(int fd)
{
    int domain = 0;
    socklen_t length = sizeof domain;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc != 2)
        return refuse(kRawsockUsage, nullptr,
                      "usage: flashmere-rawsock ADAPTER (run by flashmere, which passes a Unix socket as standard "
                      "input)");
    const char *adapter = argv[1];
    if (!ecat::isAdapterName(adapter))
        return refuse(kRawsockUsage, nullptr, "not an adapter name (1 to 15 letters, digits or -_.@+, not starting with -)");
    if (!isUnixSocket(STDIN_FILENO))
        return refuse(kRawsockUsage, adapter, "standard input is not a Unix socket (run by flashmere, not by hand)");

    ecat::RawSocketStatus status = ecat::RawSocketStatus::Failed;
    int error = 0;
    const int fd = ecat::openEcatSocket(adapter, &status, &error);
    if (fd < 0) {
        switch (status) {
        case ecat::RawSocketStatus::BadName:
            return refuse(kRawsockUsage, nullptr, "not an adapter name");
        case ecat::RawSocketStatus::NoSuchAdapter:
            return refuse(kRawsockNoSuchAdapter, adapter, "no such network adapter");
        case ecat::RawSocketStatus::NotEthernet:
            return refuse(kRawsockNotEthernet, adapter, "not an Ethernet adapter");
        case ecat::RawSocketStatus::NotPermitted:
            return refuse(kRawsockNotPermitted, adapter,
                          "packet socket not permitted: this program lacks its capability cap_net_raw");
        case ecat::RawSocketStatus::Opened:
        case ecat::RawSocketStatus::Failed:
            break;
        }
        return refuse(kRawsockFailed, adapter, std::strerror(error));
    }
    if (!dropCapabilities())
        return refuse(kRawsockFailed, adapter, "could not give up its capabilities; the socket was not handed over");
    if (!sendDescriptor(STDIN_FILENO, fd))
        return refuse(kRawsockFailed, adapter, (std::string("sending the socket: ") + std::strerror(errno)).c_str());
    return kRawsockSent;
}
