// What the command line takes from a job's row of the family table
// (devices/families.h): how its firmware file is read, how it is run (or, in
// a dry run, surveyed), which device it occupies and how that is locked.
#pragma once

#include <string>

#include "devicelock.h"
#include "families.h"
#include "jobs.h"
#include "update.h"

namespace cli {

// A firmware file, read once per kind and path, shared by the jobs that use it.
using Firmware = families::Firmware;

// Reads the file with the rules of the kind's family. False with the reason
// in `error`.
bool loadFirmware(const std::string &kind, const std::string &path, Firmware &firmware, std::string &error);

// What one job ends with, with the facts a dry run read.
using JobResult = families::JobResult;

// Runs the job's update (or, with `dryRun`, its survey) through `observer`.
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
