// `flashmere scan ... --plan-from FOLDER`: a plan made from what a scan
// found and the described firmware files of one folder. Every device gets the
// newest file that fits it, when that is newer than what its last update
// (the history) sent; the rest is said, device by device, with why.
//
//   PlanFolder folder;
//   if (!readPlanFolder(path, loadTrust(systemTrustPlaces()), folder, error))
//       usage error;                                // nothing sent yet
//   ... scan, collecting every device found ...
//   const PlanChoice plan = choosePlan(devices, folder.files, readHistory().entries, all);
//   print planText(plan.jobs) on standard output, plan.lines on standard error
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "firmwareinfo.h"
#include "history.h"
#include "jobs.h"

namespace cli {

// A file of the folder that may go into a plan: it has a description and
// is usable under the policy.
struct PlanFile {
    std::string kind;
    std::string path;  // absolute
    flashmere::Description description;
};

struct PlanFolder {
    std::vector<PlanFile> files;  // sorted by file name
    // One line per file that is left out, with why: no description, an
    // unusable description, a signature the policy refuses.
    std::vector<std::string> skipped;
};

// Reads every firmware file of `folder` (non-hidden files ending in .hex or
// .bin, any letter case) with its description, checked under `trust`. False
// with the reason in `error` when the folder cannot be read.
bool readPlanFolder(const std::string &folder, const flashmere::Trust &trust, PlanFolder &out, std::string &error);

// One device a scan found, as its `device` event gives it.
struct FoundDevice {
    std::string kind;
    nlohmann::json target;  // coupler: ip; module: ip, module; canbus: com or device, node; ecat: adapter, slave
    nlohmann::json facts;   // module: model; canbus, ecat: identity; coupler: mode
};

struct PlanChoice {
    // The plan's jobs, in the order they are to run: on an Ethernet coupler
    // its modules come before the coupler itself, so they are reached
    // through the coupler's firmware as the scan found it.
    std::vector<nlohmann::ordered_json> jobs;
    // For standard error, one per device in the order found: what it gets,
    // or why it is left out.
    std::vector<std::string> lines;
};

// Chooses the file of each device: of the files of its kind that fit it
// (a module by its model, an EtherCAT or CANopen coupler by its identity, an
// Ethernet coupler any coupler file), the newest version; two different files
// (another sha256) of that version leave the device out. The file is planned
// when its version is newer than the one the target's last "updated" line in
// `history` (oldest first) recorded (per module for modules; no such line,
// or one without a version, counts as older), or always with `all`.
PlanChoice choosePlan(const std::vector<FoundDevice> &devices, const std::vector<PlanFile> &files,
                      const std::vector<flashmere::HistoryEntry> &history, bool all);

// The plan file's text: {"jobs": [...]} with one job per line.
std::string planText(const std::vector<nlohmann::ordered_json> &jobs);

// The version the description beside a job's firmware file gives, whatever
// the policy says of its signature; empty when the file has no usable
// description.
std::string describedVersion(const std::string &kind, const std::string &firmwarePath);

// Settles a job's version with `described`, the one its file's description
// gives (empty: none): a job without a version of its own takes it. False
// with the reason in `error` when the plan's version is another (2.1 and
// 2.1.0 are one version): the plan would not send what it says.
bool settleVersion(Job &job, const std::string &described, std::string &error);

}  // namespace cli
