// What differs between the four kinds of job: how the firmware file is read,
// how the rights are checked, how the engine is made and run, and what a dry
// run reads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devicelock.h"
#include "jobs.h"
#include "update.h"

namespace cli {

// A firmware file, read once per kind and path, shared by the jobs that use it.
struct Firmware {
    std::string kind;
    std::string path;       // absolute, links resolved: what the history names
    std::string givenPath;  // as the user gave it: a module's model is read from this name, a link's own
    std::vector<uint8_t> buffer;  // the image, 0xFF past its end
    size_t size = 0;              // image bytes to send (ecat: padded to whole pages)
    size_t imageBytes = 0;        // image bytes the file provides, without that padding
    long long fileSize = 0;       // bytes read from the file
    std::string sha256;           // of those bytes

    flashmere::ImageRef image() const;
};

// Reads the file with the kind's rules. False with the reason in `error`.
bool loadFirmware(const std::string &kind, const std::string &path, Firmware &firmware, std::string &error);

// What one job ends with, with the facts a dry run read.
struct JobResult {
    flashmere::Outcome outcome;
    nlohmann::json facts = nlohmann::json::object();
};

// Runs the job's update (or, with `dryRun`, its checks) through `observer`.
// The rights a job needs are checked first; a missing one ends the job
// before any device is reached, with what to do.
JobResult runJob(const Job &job, const Firmware &firmware, bool dryRun, flashmere::UpdateObserver &observer);

// Takes the lock of the device a job talks to (an Ethernet coupler, for its
// modules too, or an EtherCAT adapter; a serial port is locked as it is
// opened), held as long as `lock` is. False when another program holds it,
// with the refused job's outcome in `refused`.
bool lockDevice(const Job &job, flashmere::DeviceLock &lock, flashmere::Outcome &refused);

// The key of the device a job talks to, as Job::deviceKey, with a COM
// number and a device path resolved to the same device file when they name
// the same port (so those jobs run one after another too).
std::string resolvedDeviceKey(const Job &job);

// The result word of the command line for an outcome.
const char *resultWord(const flashmere::Outcome &outcome, bool dryRun);

}  // namespace cli
