// A look at a CANopen coupler that changes nothing: one SDO upload of its
// boot-loader status object, which tells whether it runs its boot loader or
// its user firmware. The update begins with the same read; a dry run and a
// scan make only this one.
//
//     canbus::PosixSerialPort port;
//     if (port.openDevice("/dev/ttyUSB0")) {
//         port.setReadTimeout(canbus::kSerialReadTimeoutMs);
//         const canbus::Survey seen = canbus::surveyCoupler(port, 1);
//         if (!seen.answered())
//             std::puts(seen.failure.what().c_str());
//         else if (seen.bootLoader())
//             std::puts("boot loader");
//     }
//
// A scan of the bus asks every node in a range the same status read, with a
// short time-out each, and for each node that answers also its standard
// identity and software version:
//
//     canbus::NodeScanOptions options;      // nodes 1-127, 100 ms each
//     options.stopRequested = [] { return interrupted.load(); };
//     const canbus::NodeScan scan = canbus::scanNodes(port, options);
//     for (const canbus::NodeFound &node : scan.nodes)
//         std::printf("%d %s\n", node.nodeId, canbus::modeName(node.mode));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "canbus/errors.h"
#include "canbus/link.h"
#include "clock.h"
#include "firmwareinfo.h"

namespace canbus {

struct Survey {
    // Error::None: the coupler answered; otherwise why not (Timeout,
    // PortLost).
    Failure failure;
    // The status object's value: sdo::kBootTag in the boot loader,
    // sdo::kUserTag in the user firmware (an SDO abort's code otherwise).
    uint32_t status = 0;

    bool answered() const { return failure.error == Error::None; }
    bool bootLoader() const { return answered() && status == sdo::kBootTag; }
};

// The status read through `client`, whose trace shows the exchange.
Survey surveyCoupler(SdoClient &client);
// The same for node `nodeId` over `port`, already open with its read
// time-out set.
Survey surveyCoupler(SerialPort &port, uint8_t nodeId, flashmere::Clock &clock = flashmere::steadyClock());

// What a node's status read says, as the update reads it: its boot loader
// when the value is sdo::kBootTag, else its user firmware; Unknown when the
// node answered with an SDO abort.
enum class NodeMode { BootLoader, UserFirmware, Unknown };
// "boot loader", "user firmware", "unknown".
const char *modeName(NodeMode mode);

// The standard identity object (0x1018). Only the vendor ID must be there
// when the object is; a sub-index the node refuses or leaves unanswered is
// empty.
struct NodeIdentity {
    uint32_t vendorId = 0;
    std::optional<uint32_t> productCode;
    std::optional<uint32_t> revision;
    std::optional<uint32_t> serial;
};

// One node that answered its status read.
struct NodeFound {
    uint8_t nodeId = 0;
    NodeMode mode = NodeMode::Unknown;
    uint32_t status = 0;     // the status value read (not Unknown)
    uint32_t abortCode = 0;  // Unknown: the abort code the status read was answered with
    // Empty when the node refused the object (or its vendor ID) or did not
    // answer.
    std::optional<NodeIdentity> identity;
    // Object 0x100A; empty when refused, unanswered or cut off.
    std::optional<std::string> softwareVersion;
};

struct NodeScanOptions {
    int firstNode = 1;   // nodes outside 1-127 are not asked
    int lastNode = 127;
    // How long each request waits for its reply (at least 1 ms): a silent
    // node costs this once.
    int timeoutMs = 100;
    // Asked before every request; true ends the scan with what it found.
    std::function<bool()> stopRequested;
};

struct NodeScan {
    // The nodes that answered, in order of their IDs.
    std::vector<NodeFound> nodes;
    // The stop question said yes; the nodes after it were not asked.
    bool stopped = false;
    // Error::None, or Error::PortLost (with its systemError) when the port
    // stopped working: the nodes after it were not asked.
    Failure failure;

    bool complete() const { return !stopped && failure.error == Error::None; }
};

// What a node said of its identity object's vendor ID, product code and
// revision (0x1018 sub-indices 1, 2 and 3), read in that order until one is
// refused or goes unanswered. The vendor ID is the one every node must have;
// the others may be missing.
struct IdentityRead {
    std::optional<uint32_t> vendorId;
    std::optional<uint32_t> productCode;
    std::optional<uint32_t> revision;

    // All three were answered.
    bool whole() const { return vendorId && productCode && revision; }
    // The three (whole() only).
    flashmere::DeviceIdentity identity() const;
    // "vendor 0x0000ECA7", "vendor 0x0000ECA7 product 0x00010001": what was read.
    std::string text() const;
};

// Reads the identity of node `nodeId` over `port`, already open, each read
// waiting `timeoutMs` at most, as a scan reads them; the reads stop at the
// first that is refused or unanswered (or when the port stops working). The
// port's read time-out is changed. Only reads are sent.
IdentityRead readIdentity(SerialPort &port, uint8_t nodeId, int timeoutMs,
                          flashmere::Clock &clock = flashmere::steadyClock());

// Scans the nodes of options' range over `port`, already open; the port's
// read time-out is changed. Only reads are sent (and an abort for a
// segmented transfer given up on); nothing is printed.
NodeScan scanNodes(SerialPort &port, const NodeScanOptions &options = NodeScanOptions(),
                   flashmere::Clock &clock = flashmere::steadyClock());

}  // namespace canbus
