// What the command line is asked to do: its options and the jobs they make,
// one job per target, read from the arguments or from a plan file.
#pragma once

#include <string>
#include <vector>

#include "families.h"

namespace cli {

// Exit statuses; scripts rely on them.
enum ExitCode {
    kExitUpdated = 0,      // every job updated (or, in a dry run, checked)
    kExitFailed = 1,       // at least one job failed or was refused
    kExitUsage = 2,        // usage, plan or firmware-file error: nothing was touched
    kExitInterrupted = 130 // SIGINT, SIGTERM, SIGHUP or SIGQUIT
};

// One job: one target of one family. The target's fields are
// families::Target's (ip, listenPort, moduleStart, moduleEnd,
// skipModelCheck (the identity gate skipped), com, device, node, adapter); a job of a family reads those
// of its parts.
struct Job : families::Target {
    int number = 0;        // 1-based, in the order given
    std::string kind;      // a family's kind: "coupler", "module", "canbus", "ecat"
    std::string firmware;  // path as given (a plan's relative one from the plan's folder)
    std::string firmwareGiven;  // the text as written: a plain name may name a file of the firmware folders
    // The version the job sends: a plan's "version" (dotted numbers), else
    // the file's description's once it is read; empty when neither says.
    std::string version;

    // The row of the job's family; null for a kind there is none of.
    const families::Family *family() const;
    // "127.0.0.2", "127.0.0.2 modules 1-3", "COM 7 node 1", "/dev/pts/3 node 1", "veth0".
    std::string targetText() const;
    // Jobs with the same key share a device (a coupler and the modules behind
    // it, one serial port, one adapter) and run one after another.
    std::string deviceKey() const;
};

struct Options {
    enum class Mode { Update, Run, History, Firmware, Help, Version } mode = Mode::Help;
    std::vector<Job> jobs;
    bool json = false;
    int parallel = 4;
    bool dryRun = false;
    // history
    std::string targetFilter;
    // firmware: one kind, or "" for all four
    std::string firmwareKind;
    // firmware verify FILE
    bool firmwareVerify = false;
    std::string verifyFile;
    // help for one subcommand ("" = general)
    std::string helpTopic;
};

// Parses the arguments (without the program name). On an error returns false
// with the message in `error` (no job is touched).
bool parseArguments(const std::vector<std::string> &args, Options &options, std::string &error);

// Reads a plan file into jobs. Every error names the job's number.
bool readPlan(const std::string &path, std::vector<Job> &jobs, std::string &error);

// Checks what can be checked without any device: ranges, addresses, ports,
// node IDs, that a listen port is not asked for several couplers.
bool checkJobs(const std::vector<Job> &jobs, std::string &error);

// A whole decimal number within [low, high].
bool parseNumber(const std::string &text, int low, int high, int &value);

// "1", "1-3" -> start and end; false on anything else or out of 1..255.
bool parseModuleRange(const std::string &text, int &start, int &end);

const char *usageText();
const char *helpText(const std::string &topic);

}  // namespace cli
