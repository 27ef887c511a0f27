// A veth pair for one test: created with a unique name, both ends up (and
// reported up by the kernel, so nothing sent is dropped any more), IPv6
// off (so the kernel sends no router solicitations or other stray frames into
// the EtherCAT segment), deleted again when the object goes.
#pragma once

#include <string>

class VethPair {
public:
    // Names are `prefix` + the process id + a per-process counter, with "m"
    // (the master's end) and "s" (the slave's end) appended, at most 15
    // characters. Each helper keeps its own prefix ("fes", "fea").
    explicit VethPair(const std::string &prefix = "fes");
    ~VethPair();
    VethPair(const VethPair &) = delete;
    VethPair &operator=(const VethPair &) = delete;

    bool ok() const { return m_ok; }
    const std::string &error() const { return m_error; }
    // The end the master (the program) opens.
    const std::string &master() const { return m_master; }
    // The end the simulated slave opens.
    const std::string &slave() const { return m_slave; }

private:
    bool m_ok = false;
    std::string m_error;
    std::string m_master;
    std::string m_slave;
};

// Runs `command` through the shell; true when it exited with status 0.
// Its output is kept in `output` when given.
bool runCommand(const std::string &command, std::string *output = nullptr);
