// The device families as every program names them, one row each: the job
// kind, the names, the firmware files and the parts a target is made of.
// Plain data without an engine, so the history and the windows can use it;
// devices/families.h adds to each row how a device of the family is reached
// and updated. Adding a family is adding a row here and one there.
#pragma once

#include <string>
#include <vector>

#include "hexcore.h"

namespace flashmere {

// The parts a target of a family is made of, as a job, a plan and the
// history name them.
enum TargetPart : unsigned {
    kTargetIp = 1u << 0,          // the Ethernet coupler's IPv4 address
    kTargetListenPort = 1u << 1,  // the port the program listens on for it (0: a free one)
    kTargetModules = 1u << 2,     // a range of the I/O modules behind the coupler
    kTargetSerialPort = 1u << 3,  // a COM number or a device path
    kTargetNode = 1u << 4,        // a CANopen node ID
    kTargetAdapter = 1u << 5,     // a network adapter
    kTargetSlave = 1u << 6,       // a slave's position on the adapter's EtherCAT segment (1 = first)
};

// A target's parts as they are written; a family reads those it has.
struct TargetFields {
    std::string ip;
    int listenPort = 0;
    std::string modules;   // "1-3"
    std::string port;      // "COM 7" or a device path
    int node = 0;
    std::string adapter;
    int slave = 1;
};

struct Family {
    const char *kind;               // the job kind: the command, and "kind" in plans, events and the history
    const char *name;               // in a sentence: "Ethernet coupler"
    const char *program;            // the window that updates it: "Flashmere(ETN)"
    const hex::Profile *profile;    // its Intel HEX files; null: a raw binary image
    const char *firmwareFolder;     // its files' folder, beside the program and installed
    const char *firmwareExtension;  // the ending of its files (any letter case): ".hex"
    unsigned targetParts;           // TargetPart bits

    bool has(TargetPart part) const { return (targetParts & part) != 0; }
    // The target in one short text: "127.0.0.2", "127.0.0.2 modules 1-3",
    // "COM 7 node 1", "veth0", "veth0 slave 2" (the first slave, the one
    // every update reached before slaves had a number, is not named).
    std::string targetText(const TargetFields &target) const;
};

extern const Family kCouplerFamily;  // Ethernet couplers, over UDP
extern const Family kModuleFamily;   // the I/O modules behind them, over Modbus TCP
extern const Family kCanbusFamily;   // CANopen couplers, over a serial port
extern const Family kEcatFamily;     // EtherCAT couplers, over a network adapter

// Every family, in the order the command line lists them.
const std::vector<const Family *> &families();
// The family of a job kind; null when there is none.
const Family *familyOf(const std::string &kind);
// The kinds for a sentence: "coupler, module, canbus or ecat".
std::string kindList();

}  // namespace flashmere
