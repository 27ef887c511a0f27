// The raw adapter under the EtherCAT master: send a frame, wait for the next
// EtherCAT frame that came in from the wire. One small interface, so that the
// master holds no platform code; the libpcap implementation is below.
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

// Opens `device` (a name from libpcap's device list, e.g. "eth1") for raw
// EtherCAT frames. Null with the reason in `error` when it cannot: no such
// adapter, or no right to capture on it (root or cap_net_raw/cap_net_admin).
std::unique_ptr<Link> openPcapLink(const std::string &device, std::string *error);

// Runs the master over `link` from now on, as ec_init does with the adapter
// it opens (a scripted link in tests); ec_close releases it.
void useLink(std::unique_ptr<Link> link);

}  // namespace ecat
