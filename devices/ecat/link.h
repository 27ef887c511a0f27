// The raw adapter under the EtherCAT master: send a frame, wait for the next
// EtherCAT frame that came in from the wire. One small interface, so that the
// master holds no platform code; the packet-socket implementation is below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ecat {

class Link {
public:
    virtual ~Link() = default;
    // Sends one whole Ethernet frame; false when the adapter refused it.
    virtual bool send(const uint8_t *frame, size_t size) = 0;
    // Waits at most `timeoutUs` for an incoming EtherCAT frame (never a copy
    // of one this side sent) and copies it into `buffer`. Returns its length
    // (cut to `capacity`), 0 when none came in time, -1 when the adapter
    // failed.
    virtual int receive(uint8_t *buffer, size_t capacity, int timeoutUs) = 0;
};

// The master's link over `fd`, a packet socket bound to one adapter for
// EtherCAT frames (openAdapterSocket, or the simulators' sockets in tests);
// the link owns and closes it. Null when `fd` is negative.
std::unique_ptr<Link> packetLink(int fd);

// A packet socket for EtherCAT frames on `adapter` (e.g. "eth1"). A program
// that has the capability cap_net_raw (or runs as root) opens it itself;
// any other asks the helper flashmere-rawsock, the one program that holds
// that capability: first the one beside this program's own file, then the
// installed one. -1 with a sentence for the user in `error` when neither
// can: no such adapter, not in the group that may run the helper, the
// helper without its capability.
int openAdapterSocket(const std::string &adapter, std::string *error);

// The sentence for an adapter name the system does not know.
std::string noSuchAdapter(const std::string &adapter);

// The link over openAdapterSocket's socket; null with its sentence in `error`.
std::unique_ptr<Link> openAdapterLink(const std::string &adapter, std::string *error);

}  // namespace ecat
