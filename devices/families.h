// The device families with what it takes to update one of their devices,
// one row each, as libmodbus keeps one backend per transport. A row has the
// family's names and files (common/family.h), the largest image it takes,
// the device a job occupies, how its link and its engine are made and run,
// and its read-only survey (a dry run). The command line takes everything it
// does per family from here.
//
//   const families::Family *family = families::familyOf("canbus");
//   families::Firmware firmware;
//   if (families::loadFirmware(*family, path, firmware, error))
//       families::JobResult done = family->update(target, firmware, observer);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "family.h"
#include "firmwareinfo.h"
#include "hexcore.h"
#include "update.h"

namespace canbus {
class SerialPort;
}
namespace ecat {
class Link;
}

namespace families {

// Where a job goes: the fields of every family; a family reads those of its
// parts (Family::names.targetParts).
struct Target {
    std::string ip;            // an Ethernet coupler's address
    int listenPort = 0;        // the coupler's listen port: 0 = a free one
    int moduleStart = 0;       // the modules behind the coupler
    int moduleEnd = 0;
    // Skips the identity gate of every family, and the modules' file-name
    // rule (--skip-identity-check, formerly --skip-model-check).
    bool skipModelCheck = false;
    int com = 0;               // a serial port: its COM number, or
    std::string device;        //                its device path
    int node = 1;              // the CANopen node ID
    std::string adapter;       // a network adapter
    int slave = 1;             // the slave's position on its EtherCAT segment

    // "1", "1-3".
    std::string modulesText() const;
    // The parts as the history writes them.
    flashmere::TargetFields fields() const;
};

// A firmware file as a family reads it, shared by the jobs that send it.
struct Firmware {
    std::string kind;
    std::string path;       // absolute, links resolved: what the history names
    std::string givenPath;  // as the user gave it: a module's model is read from this name, a link's own
    std::vector<uint8_t> buffer;  // the image, 0xFF past its end
    size_t size = 0;              // image bytes to send (a raw image: padded to whole pages)
    size_t imageBytes = 0;        // image bytes the file provides, without that padding
    long long fileSize = 0;       // bytes read from the file
    std::string sha256;           // of those bytes
    // The file's description, when it has a usable one: what it fits is
    // compared with the device's identity before anything changes the
    // device. None: no identity gate (for modules, the file-name rule).
    std::optional<flashmere::Description> description;

    flashmere::ImageRef image() const;
};

// What a job ends with, with the facts a survey read.
struct JobResult {
    flashmere::Outcome outcome;
    nlohmann::json facts = nlohmann::json::object();
};

using Run = JobResult (*)(const Target &target, const Firmware &firmware, flashmere::UpdateObserver &observer);

// Where a family's scan looks and how long it waits; a family reads the
// fields of its bus.
struct ScanArea {
    Target where;                      // module: where.ip; canbus: where.com or .device; ecat: where.adapter
    std::vector<uint32_t> addresses;   // coupler: every address to ask (host order, each once)
    int waitMs = 1500;                 // coupler: the wait for answers after the last query
    int firstNode = 1;                 // canbus: the nodes asked
    int lastNode = 127;
    int timeoutMs = 100;               // canbus: each node's wait for its reply
    std::function<bool()> stopRequested;            // asked between reads: true ends the scan
    std::function<void(const std::string &)> note;  // a line for the human reader
};

// One device a scan found: its target (as an update's, with "module",
// "node" or "slave" for the item), its facts and its row of the bus's table
// (the family's scanColumns).
struct ScanFind {
    nlohmann::json target;
    nlohmann::json facts;
    std::vector<std::string> row;
};

struct ScanResult {
    std::vector<ScanFind> found;
    // Empty when the bus was scanned; else why it could not be (what was
    // found before that is kept).
    std::string failure;
};

// Looks at a bus without changing anything on it.
using Scan = ScanResult (*)(const ScanArea &area);

struct Family {
    const flashmere::Family &names;
    // The largest image it takes, in bytes.
    size_t capacity;
    // Reads a raw binary file (a family without an Intel HEX profile):
    // `buffer` holds `capacity` bytes.
    hex::BinaryResult (*loadBinary)(const std::string &path, uint8_t *buffer, hex::FileDigest *digest);
    // The key of the device a job occupies, as named: jobs of one key run in
    // turn, and programs lock the device by it (the windows take the same
    // keys, devicelock.h).
    std::string (*deviceKey)(const Target &target);
    // The device a refusal of its lock names. Null: the family locks no key,
    // its device file being opened for this program alone (a serial port).
    std::string (*lockedDevice)(const Target &target);
    // The device file a job opens, links resolved, when the family opens one
    // (null otherwise); empty when it cannot be found. Two names of one port
    // (a COM number, a path) are then one device.
    std::string (*deviceFile)(const Target &target);
    // Makes the link and the engine and runs the update. The rights the
    // family needs (raw network access, the serial port's group) are what
    // opening its link asks for first: a missing one ends the job before any
    // device is reached, with what to do.
    Run update;
    // Reaches the device as the update does and reads what can be read
    // without changing anything (a dry run); facts go in the result.
    Run survey;
    // Lists the family's devices on a bus (flashmere scan), only reading.
    Scan scan;
    // The columns of the bus's table, one per cell of a ScanFind's row.
    std::vector<std::string> scanColumns;
};

extern const Family kCoupler;
extern const Family kModule;
extern const Family kCanbus;
extern const Family kEcat;

// Every family, in the order of flashmere::families().
const std::vector<const Family *> &table();
// The family of a job kind; null when there is none.
const Family *familyOf(const std::string &kind);

// Reads the file at `path` with the family's rules (its Intel HEX profile,
// or its raw binary reader). False with the reason in `error`.
bool loadFirmware(const Family &family, const std::string &path, Firmware &firmware, std::string &error);

// The serial port of a canbus target (its COM number looked up in the
// user's port numbering, or its device path), opened as an update opens it;
// null with the sentence an update's box would give in `why`.
std::unique_ptr<canbus::SerialPort> openSerialPort(const Target &target, std::string &why);
// The adapter of an ecat target, opened for raw frames as an update opens
// it; null with the sentence an update's box would give in `why`.
std::unique_ptr<ecat::Link> openAdapter(const Target &target, std::string &why);

}  // namespace families
