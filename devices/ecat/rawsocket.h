// Opening the packet socket the EtherCAT master sends and receives on. Kept
// apart from everything else (plain C library calls, no allocation beyond
// the socket) because the small helper that holds the capability
// cap_net_raw (flashmere-rawsock) is built from this file alone.
#pragma once

namespace ecat {

enum class RawSocketStatus {
    Opened,
    BadName,        // not an adapter name: empty, too long, or a character no adapter name has
    NoSuchAdapter,  // no network adapter of that name
    NotEthernet,    // an adapter that carries no Ethernet frames (loopback, tunnels)
    NotPermitted,   // the caller lacks cap_net_raw
    Failed,         // another system call failed (errno in `systemError`)
};

// A packet socket bound to `adapter` for EtherCAT frames (EtherType 0x88A4),
// the adapter set to receive every frame for as long as the socket is open
// (replies keep the broadcast destination the master sent them with, and a
// switch-less segment gives no other reason to filter). The descriptor has
// close-on-exec set. -1 otherwise, with the reason in `status` and the
// failing call's errno in `systemError`.
int openEcatSocket(const char *adapter, RawSocketStatus *status, int *systemError);

// The exit statuses of flashmere-rawsock, which the programs that run it turn
// into their own sentences.
enum RawsockExit {
    kRawsockSent = 0,           // the descriptor was handed over
    kRawsockFailed = 1,         // another failure (a system call, the hand-over)
    kRawsockUsage = 2,          // wrong arguments, not an adapter name, standard input no Unix socket
    kRawsockNoSuchAdapter = 3,  // no network adapter of that name
    kRawsockNotPermitted = 4,   // the helper lacks its capability cap_net_raw
    kRawsockNotEthernet = 5,    // the adapter carries no Ethernet frames
};

// Whether `name` can be an adapter name: 1 to 15 characters, letters,
// digits and "-_.@+" only, not starting with "-", not "." or "..". Nothing
// more is accepted from a command line.
bool isAdapterName(const char *name);

// Sends descriptor `fd` with one byte over the Unix socket `over`; false
// when it could not.
bool sendDescriptor(int over, int fd);
// The descriptor sent so over `over` (close-on-exec set); -1 when none came
// (the sender ended without sending).
int receiveDescriptor(int over);

}  // namespace ecat
