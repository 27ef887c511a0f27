// One update per device at a time, across programs: the command line and the
// windows take the lock of the device they are about to talk to and hold it
// for the whole run; a second program is refused at once, told which program
// and user hold it. Serial ports need nothing of this: they are opened
// exclusively.
//
// The lock is flock(2) on a file per device in /run/lock (or /tmp where that
// cannot be written): it goes with the process however the process ends. The
// files stay (removing one while another program opens it would let two
// programs hold "the" lock on two different files).
#pragma once

#include <string>

namespace flashmere {

// The Modbus TCP port of a coupler's modules when nothing else is said.
constexpr int kDefaultModbusPort = 502;

// The key of an Ethernet coupler: its coupler updates and the updates of the
// modules behind it share it. `modbusPort` goes into the key only when it is
// not the default (a simulated coupler on another port is another device).
std::string couplerDeviceKey(const std::string &ip, int modbusPort = kDefaultModbusPort);
// The key of an EtherCAT adapter.
std::string adapterDeviceKey(const std::string &adapter);

// The inode of this process's network namespace (0 when it cannot be read):
// one loopback address in two namespaces (containers, parallel tests) is two
// devices.
unsigned long long networkNamespaceId();

// Where the lock files are: /run/lock when it can be written, /tmp
// otherwise (shared by every user as /run/lock is, so a refusal still reaches
// across users).
std::string defaultLockDirectory();

class DeviceLock {
public:
    // `directory`: where the lock files are; empty: defaultLockDirectory().
    explicit DeviceLock(std::string directory = std::string());
    ~DeviceLock();
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;

    // Takes the lock of the device `key` at once, or not at all. `device`
    // names the device in the refusal ("192.0.2.10", "enp3s0"); `program`
    // is written for a refused program to name (empty: this executable's
    // name). False with `refusal` saying who holds it, or why no lock could
    // be had. A lock already held by this object is released first.
    bool acquire(const std::string &key, const std::string &device, std::string &refusal,
                 const std::string &program = std::string());
    void release();
    bool held() const { return m_fd >= 0; }

    // The lock file of `key` in this namespace.
    std::string pathOf(const std::string &key) const;

private:
    std::string m_directory;
    int m_fd = -1;
};

}  // namespace flashmere
