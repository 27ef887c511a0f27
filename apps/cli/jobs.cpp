/*
 * Turns the command line or a plan file into a list of Job records and checks them before any
 * device is touched. parseArguments() picks the mode from the first word; for an update it gathers
 * only the options the family's target parts allow, then makes one job per --ip, serial port or
 * --adapter, numbered from 1 in that order. readPlan() builds the same records from a JSON file,
 * refusing unknown fields, wrong types and out-of-range numbers per job. Both paths end in
 * checkJobs(), which applies the rules they share, such as a listen port owned by one job only.
 */
#include "jobs.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "devicelock.h"
#include "firmwareinfo.h"

namespace cli {

namespace {

// The coupler's boot port; checkJobs() refuses it as a job's listen port, and the help text for
// coupler names it for the same reason.
constexpr int kCouplerBootPort = 10275;
// The highest slave position a segment's addressing reaches.
constexpr int kMaxSlave = 65535;

using flashmere::familyOf;
using flashmere::kindList;


// A plan's number field, when the entry has it: a JSON integer (no fraction,
// no exponent: 1.5, 2.0 and 1e2 are all refused, as JSON readers take them
// for floating point) within [low, high]. Anything else is refused naming the
// field, never cut down to an int that names another device.
bool planNumber(const nlohmann::json &entry, const char *field, long long low, long long high, int &value,
                const std::string &where, std::string &error)
{
    // An absent field keeps the caller's default: value is left untouched and true is returned.
    if (!entry.contains(field))
        return true;
    const nlohmann::json &v = entry[field];
    // A string such as "5" or a boolean is refused here by its JSON type name, before any range
    // check.
    if (!v.is_number()) {
        error = where + "a field has the wrong type (\"" + field + "\" is a number, not " + v.type_name() + ")";
        return false;
    }
    // Stays false for a floating-point number, so 2.0 is reported as out of range even though its
    // value would fit.
    bool inRange = false;
    long long n = 0;
    // nlohmann stores non-negative integers as unsigned. Testing u <= high before the signed cast
    // keeps a value above LLONG_MAX from wrapping negative; e.g. 18446744073709551615 fails the
    // first test, and short-circuiting skips the cast.
    if (v.is_number_unsigned()) {
        const uint64_t u = v.get<uint64_t>();
        inRange = u <= uint64_t(high) && (long long)u >= low;
        n = (long long)u;
    } else if (v.is_number_integer()) {
        n = v.get<int64_t>();
        inRange = n >= low && n <= high;
    }
    // The message quotes the JSON value itself through dump(), so the user sees the number the
    // plan held, not a truncated int.
    if (!inRange) {
        error = where + "\"" + field + "\" must be a whole number from " + std::to_string(low) + " to " +
                std::to_string(high) + ", not " + v.dump();
        return false;
    }
    // The cast loses nothing: n lies within [low, high], and every call here passes bounds that
    // fit an int.
    value = int(n);
    return true;
}

// The fields a plan's entry of the family may have besides "kind" and
// "firmware": those of its target's parts.
std::set<std::string> planFields(const flashmere::Family &family)
{
    // Every kind may skip the identity gate; skip_model_check is its older name.
    std::set<std::string> fields = {"skip_identity_check", "skip_model_check"};
    // Each target part the family has opens its plan fields; a field belonging to another kind's
    // part is then refused by readPlan() as unknown.
    if (family.has(flashmere::kTargetIp))
        fields.insert("ip");
    if (family.has(flashmere::kTargetListenPort))
        fields.insert("listen_port");
    if (family.has(flashmere::kTargetModules))
        fields.insert("modules");
    // Both serial fields are opened; readPlan() refuses an entry that gives a nonzero com together
    // with a device.
    if (family.has(flashmere::kTargetSerialPort))
        fields.insert({"com", "device"});
    if (family.has(flashmere::kTargetNode))
        fields.insert("node");
    if (family.has(flashmere::kTargetAdapter))
        fields.insert("adapter");
    if (family.has(flashmere::kTargetSlave))
        fields.insert("slave");
    return fields;
}

// inet_pton with AF_INET accepts only the four-part dotted-decimal form and returns 1 for it, so
// host names, IPv6 and a short form such as "10.1" are refused.
bool validIp(const std::string &text)
{
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

// Decimal digits only: no sign, space or hex, so "+5" and " 5" fail. The nine-digit cap keeps
// strtol below int's limit; e.g. "0065535" passes as 65535, while "1234567890" fails on length
// before it is read.
bool parseNumber(const std::string &text, int low, int high, int &value)
{
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v < low || v > high)
        return false;
    value = int(v);
    return true;
}

// Looks the row up by kind on each call; an unknown kind gives null, which targetText() and
// deviceKey() turn into an empty string.
const families::Family *Job::family() const
{
    return families::familyOf(kind);
}

std::string Job::targetText() const
{
    const families::Family *row = family();
    return row ? row->names.targetText(fields()) : std::string();
}

std::string Job::deviceKey() const
{
    // The keys the device locks take: the windows lock with the same ones.
    const families::Family *row = family();
    return row ? row->deviceKey(*this) : std::string();
}

// Splits at the first '-': "3" gives 3..3 and "2-5" gives 2..5, while "5-2", "0-3", "-3" and "3-"
// fail, the last two for an empty side. A second dash lands in the end part and fails the digit
// test. On failure start may already be overwritten.
bool parseModuleRange(const std::string &text, int &start, int &end)
{
    const size_t dash = text.find('-');
    if (dash == std::string::npos) {
        if (!parseNumber(text, 1, 16, start))
            return false;
        end = start;
        return true;
    }
    return parseNumber(text.substr(0, dash), 1, 16, start) && parseNumber(text.substr(dash + 1), 1, 16, end) &&
           start <= end;
}

// Stops at the first faulty job and names it by number. Only the parts the job's family has are
// checked, so e.g. an ecat job with an empty ip passes.
bool checkJobs(const std::vector<Job> &jobs, std::string &error)
{
    std::map<int, int> listenPorts;  // port -> jobs asking for it
    for (const Job &job : jobs) {
        const std::string where = "job " + std::to_string(job.number) + ": ";
        const flashmere::Family *family = familyOf(job.kind);
        if (!family) {
            error = where + "unknown kind \"" + job.kind + "\" (" + kindList() + ")";
            return false;
        }
        if (job.firmware.empty()) {
            error = where + "no firmware file";
            return false;
        }
        if (family->has(flashmere::kTargetIp) && !validIp(job.ip)) {
            error = where + "\"" + job.ip + "\" is no IPv4 address";
            return false;
        }
        // Port 0 means a free port and is skipped, so any number of coupler jobs without a fixed
        // port never clash.
        if (family->has(flashmere::kTargetListenPort) && job.listenPort) {
            if (job.listenPort == kCouplerBootPort) {
                error = where + "listen port " + std::to_string(kCouplerBootPort) +
                        " is the coupler's boot port; choose another";
                return false;
            }
            // Counts over the whole list: with two jobs asking for 5000, the second one is named
            // in the error.
            if (++listenPorts[job.listenPort] > 1) {
                error = where + "listen port " + std::to_string(job.listenPort) +
                        " is asked for by more than one coupler job; give it to one only";
                return false;
            }
        }
        // Bounds for a range parsed by either path; e.g. 3..2 or 0..4 is refused.
        if (family->has(flashmere::kTargetModules) &&
            (job.moduleStart < 1 || job.moduleEnd < job.moduleStart || job.moduleEnd > 16)) {
            error = where + "bad module range (1 to 16, start not above end)";
            return false;
        }
        // A job needs one of the two; com 0 stands for "use the device path", as both parsers set
        // it.
        if (family->has(flashmere::kTargetSerialPort) && !job.com && job.device.empty()) {
            error = where + "no serial port (--com N or --device PATH)";
            return false;
        }
        if (family->has(flashmere::kTargetNode) && (job.node < 1 || job.node > 127)) {
            error = where + "node ID must be 1 to 127";
            return false;
        }
        if (family->has(flashmere::kTargetAdapter) && job.adapter.empty()) {
            error = where + "no adapter";
            return false;
        }
    }
    return true;
}

// Resets options first, so nothing from an earlier call survives; with no words at all the general
// help is asked for.
bool parseArguments(const std::vector<std::string> &args, Options &options, std::string &error)
{
    options = Options();
    if (args.empty()) {
        options.mode = Options::Mode::Help;
        return true;
    }
    const std::string command = args[0];
    // For `help TOPIC` the second word becomes the topic and any later words are ignored.
    if (command == "--help" || command == "-h" || command == "help") {
        options.mode = Options::Mode::Help;
        if (command == "help" && args.size() > 1)
            options.helpTopic = args[1];
        return true;
    }
    if (command == "--version") {
        options.mode = Options::Mode::Version;
        return true;
    }

    // An update names its family; the options it takes are its target's parts.
    const flashmere::Family *family = familyOf(command);
    const bool update = family != nullptr;
    if (!update && command != "run" && command != "history" && command != "firmware") {
        error = "unknown command \"" + command + "\"";
        return false;
    }
    // An update family's name is tested before the fixed commands; every other word was refused
    // just above.
    options.mode = update ? Options::Mode::Update
                   : command == "run" ? Options::Mode::Run
                   : command == "history" ? Options::Mode::History
                                          : Options::Mode::Firmware;

    std::vector<std::string> positional;
    std::vector<std::string> ips, devices, adapters;
    std::vector<int> coms;
    std::string modules;
    // Defaults as the help texts give them: listen port 0 (a free one), node 1, slave 1.
    int listenPort = 0, node = 1, slave = 1;
    bool skipModelCheck = false, listenGiven = false, modulesGiven = false;

    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Takes the next word as the option's value by advancing i, so a value starting with '-'
        // (e.g. --device -x) is taken as it stands; fails with "needs a value" when the option is
        // the last word.
        auto value = [&](std::string &out) {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        auto wrong = [&](const std::string &what) {
            error = arg + " " + what;
            return false;
        };
        std::string v;
        // --help anywhere after the command switches to that command's help, dropping what was
        // parsed so far and any error later words would have raised.
        if (arg == "--help" || arg == "-h") {
            options.mode = Options::Mode::Help;
            options.helpTopic = command;
            return true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (options.mode == Options::Mode::History) {
            if (arg == "--target") {
                if (!value(options.targetFilter))
                    return false;
            } else {
                return wrong("is not an option of history");
            }
        } else if (options.mode == Options::Mode::Firmware) {
            if (!arg.empty() && arg[0] == '-')
                return wrong("is not an option of firmware");
            positional.push_back(arg);
        } else if (arg == "--dry-run") {
            options.dryRun = true;
        } else if (arg == "--jobs") {
            if (!value(v))
                return false;
            if (!parseNumber(v, 1, 256, options.parallel))
                return wrong("takes a number from 1 to 256");
        } else if (!update) {
            if (!arg.empty() && arg[0] == '-')
                return wrong("is not an option of run");
            positional.push_back(arg);
        } else if (arg == "--ip" && family->has(flashmere::kTargetIp)) {
            if (!value(v))
                return false;
            ips.push_back(v);
        } else if (arg == "--listen-port" && family->has(flashmere::kTargetListenPort)) {
            if (!value(v))
                return false;
            if (!parseNumber(v, 1, 65535, listenPort))
                return wrong("takes a port number from 1 to 65535");
            listenGiven = true;
        } else if (arg == "--modules" && family->has(flashmere::kTargetModules)) {
            if (!value(modules))
                return false;
            modulesGiven = true;
        } else if (arg == "--skip-identity-check" || arg == "--skip-model-check") {
            skipModelCheck = true;
        } else if (arg == "--com" && family->has(flashmere::kTargetSerialPort)) {
            if (!value(v))
                return false;
            // coms and devices grow together, one slot per serial port in command-line order: a
            // --com leaves the device empty and a --device puts 0 in coms, so slot i names exactly
            // one port.
            int com = 0;
            if (!parseNumber(v, 1, 255, com))
                return wrong("takes a COM number from 1 to 255");
            coms.push_back(com);
            devices.push_back(std::string());
        } else if (arg == "--device" && family->has(flashmere::kTargetSerialPort)) {
            if (!value(v))
                return false;
            coms.push_back(0);
            devices.push_back(v);
        } else if (arg == "--node" && family->has(flashmere::kTargetNode)) {
            if (!value(v))
                return false;
            if (!parseNumber(v, 1, 127, node))
                return wrong("takes a node ID from 1 to 127");
        } else if (arg == "--slave" && family->has(flashmere::kTargetSlave)) {
            if (!value(v))
                return false;
            if (!parseNumber(v, 1, kMaxSlave, slave))
                return wrong("takes a slave position from 1 (the first on the segment) to " +
                             std::to_string(kMaxSlave));
        } else if (arg == "--adapter" && family->has(flashmere::kTargetAdapter)) {
            if (!value(v))
                return false;
            adapters.push_back(v);
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            return wrong("is not an option of " + command);
        } else {
            positional.push_back(arg);
        }
    }

    if (options.mode == Options::Mode::History) {
        return true;
    }
    if (options.mode == Options::Mode::Firmware) {
        // Only the first word decides: `firmware verify FILE` wants exactly one word after verify.
        if (!positional.empty() && positional[0] == "verify") {
            if (positional.size() != 2) {
                error = "firmware verify takes one firmware file";
                return false;
            }
            options.firmwareVerify = true;
            options.verifyFile = positional[1];
            return true;
        }
        // At most one word, and it must be a kind name; an empty firmwareKind then means every
        // kind.
        if (positional.size() > 1 || (positional.size() == 1 && !familyOf(positional[0]))) {
            error = "firmware takes one kind at most (" + kindList() + ")";
            return false;
        }
        options.firmwareKind = positional.empty() ? std::string() : positional[0];
        return true;
    }
    if (options.mode == Options::Mode::Run) {
        if (positional.size() != 1) {
            error = "run takes one plan file";
            return false;
        }
        // The plan supplies all jobs; --json, --dry-run and --jobs parsed above stay in options.
        return readPlan(positional[0], options.jobs, error);
    }
    if (positional.size() != 1) {
        // Exactly one firmware word; with several, the second is the one named as extra.
        error = positional.empty() ? "no firmware file given" : "one firmware file only (\"" + positional[1] + "\" is extra)";
        return false;
    }

    // Each job starts as a copy of base and then gets its own target. firmware and firmwareGiven
    // start equal; the second keeps the text as typed for the lookup by name.
    Job base;
    base.skipModelCheck = skipModelCheck;
    base.kind = command;
    base.firmware = positional[0];
    base.firmwareGiven = positional[0];
    // Numbers jobs 1, 2, ... as they are added, so checkJobs() names them in the order their
    // targets were given.
    auto add = [&](Job job) {
        job.number = int(options.jobs.size()) + 1;
        options.jobs.push_back(job);
    };
    // Only one branch runs, chosen by the first part found in the order ip, serial port, adapter.
    if (family->has(flashmere::kTargetIp)) {
        if (ips.empty()) {
            error = command + " needs --ip ADDR";
            return false;
        }
        // The module range is parsed once and copied into every job; e.g. --ip A --ip B --modules
        // 1-3 gives two jobs, both covering modules 1..3.
        if (family->has(flashmere::kTargetModules)) {
            if (!modulesGiven) {
                error = "module needs --modules N or N-M";
                return false;
            }
            if (!parseModuleRange(modules, base.moduleStart, base.moduleEnd)) {
                error = "--modules \"" + modules + "\": give N or N-M with 1 <= N <= M <= 16";
                return false;
            }
        }
        // One fixed port for two couplers would clash in checkJobs(); refused here with a message
        // that says why.
        if (listenGiven && ips.size() > 1) {
            error = "--listen-port is for a single coupler; with several, each gets a free port";
            return false;
        }
        // Copied even when --listen-port was not given: 0 then asks for a free port.
        base.listenPort = listenPort;
        for (const std::string &ip : ips) {
            Job job = base;
            job.ip = ip;
            add(job);
        }
    } else if (family->has(flashmere::kTargetSerialPort)) {
        if (coms.empty()) {
            error = "canbus needs --com N or --device PATH";
            return false;
        }
        base.node = node;
        // One job per slot; e.g. --com 3 --device /dev/ttyUSB0 gives job 1 on COM 3 and job 2 on
        // the device path.
        for (size_t i = 0; i < coms.size(); ++i) {
            Job job = base;
            job.com = coms[i];
            job.device = devices[i];
            add(job);
        }
    } else if (family->has(flashmere::kTargetAdapter)) {
        if (adapters.empty()) {
            error = command + " needs --adapter NAME";
            return false;
        }
        base.slave = slave;
        for (const std::string &adapter : adapters) {
            Job job = base;
            job.adapter = adapter;
            add(job);
        }
    }
    // The last gate before returning, applying the rules shared with readPlan().
    return checkJobs(options.jobs, error);
}

// Reads a plan file into jobs, numbering them from 1 in file order and stopping at the first bad
// entry with its number in the error. The same record checks as the command line run at the end
// through checkJobs().
bool readPlan(const std::string &path, std::vector<Job> &jobs, std::string &error)
{
    using nlohmann::json;
    std::ifstream in(path);
    if (!in) {
        error = "cannot read plan file " + path;
        return false;
    }
    json plan;
    try {
        // parse() throws on malformed text; the library's message is passed on with the plan's
        // path.
        plan = json::parse(in);
    } catch (const std::exception &e) {
        error = "plan file " + path + " is not JSON: " + e.what();
        return false;
    }
    if (!plan.is_object() || !plan.contains("jobs") || !plan["jobs"].is_array()) {
        error = "plan file " + path + " needs {\"jobs\": [...]}";
        return false;
    }
    // The top level may hold nothing but "jobs", so a misspelt key is an error rather than
    // ignored.
    for (auto it = plan.begin(); it != plan.end(); ++it) {
        if (it.key() != "jobs") {
            error = "plan file " + path + ": unknown field \"" + it.key() + "\"";
            return false;
        }
    }
    // Relative firmware paths are taken from the plan's folder, so a plan
    // works from wherever it is run.
    const size_t slash = path.rfind('/');
    // Keeps the trailing slash: "plans/p.json" gives "plans/", and a bare "p.json" gives "", so
    // relative paths then stay relative to the working directory.
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);

    // Cleared first; after a later error jobs holds only the entries read before it.
    jobs.clear();
    int number = 0;
    for (const json &entry : plan["jobs"]) {
        ++number;
        const std::string where = "job " + std::to_string(number) + ": ";
        if (!entry.is_object()) {
            error = where + "not an object";
            return false;
        }
        Job job;
        job.number = number;
        // Fields any kind may carry, besides those planFields() opens for its target.
        static const std::set<std::string> kCommon = {"kind", "firmware", "version"};
        if (!entry.contains("kind") || !entry["kind"].is_string()) {
            error = where + "no \"kind\" (" + kindList() + ")";
            return false;
        }
        job.kind = entry["kind"].get<std::string>();
        const flashmere::Family *family = familyOf(job.kind);
        if (!family) {
            error = where + "unknown kind \"" + job.kind + "\" (" + kindList() + ")";
            return false;
        }
        const std::set<std::string> fields = planFields(*family);
        // Catches the library's type errors from get<>() and value() below, such as a "firmware"
        // given as a number, and reports them for this job.
        try {
            for (auto it = entry.begin(); it != entry.end(); ++it) {
                if (!kCommon.count(it.key()) && !fields.count(it.key())) {
                    error = where + "unknown field \"" + it.key() + "\" for kind " + job.kind;
                    return false;
                }
            }
            if (!entry.contains("firmware")) {
                error = where + "no \"firmware\"";
                return false;
            }
            job.firmware = entry["firmware"].get<std::string>();
            job.firmwareGiven = job.firmware;
            // Absolute paths are kept; e.g. "m.hex" in "plans/p.json" becomes "plans/m.hex", while
            // firmwareGiven keeps "m.hex" for the lookup by name. An empty firmware stays empty
            // for checkJobs() to refuse.
            if (!job.firmware.empty() && job.firmware[0] != '/')
                job.firmware = folder + job.firmware;
            // What the plan expects the file to be: checked against the
            // file's description before any device is touched.
            if (entry.contains("version")) {
                // parts only serves the syntax check; the job keeps the version text itself.
                std::vector<uint32_t> parts;
                if (!entry["version"].is_string() ||
                    !flashmere::parseVersion(entry["version"].get<std::string>(), parts)) {
                    error = where + "\"version\" must be a text of dotted numbers such as \"2.1.0\", not " +
                            entry["version"].dump();
                    return false;
                }
                job.version = entry["version"].get<std::string>();
            }
            // value() gives the default when the key is absent and throws when it holds another
            // type; for kinds without an ip part the field was already refused above.
            job.ip = entry.value("ip", "");
            // 0: a free port, as when the field is left out.
            if (!planNumber(entry, "listen_port", 0, 65535, job.listenPort, where, error))
                return false;
            if (family->has(flashmere::kTargetModules)) {
                std::string range;
                // A bare number such as 3 becomes the range "3"; a string goes through the same
                // range parser as --modules.
                if (entry.contains("modules") && entry["modules"].is_number()) {
                    int module = 0;
                    if (!planNumber(entry, "modules", 1, 16, module, where, error))
                        return false;
                    range = std::to_string(module);
                } else {
                    // An absent "modules" gives "", which parseModuleRange() refuses, so the field
                    // is required for this kind.
                    range = entry.value("modules", "");
                }
                if (!parseModuleRange(range, job.moduleStart, job.moduleEnd)) {
                    error = where + "bad module range \"" + range + "\" (N or N-M, 1 <= N <= M <= 16)";
                    return false;
                }
            }
            // Either name; two that disagree are a mistake, not a choice.
            const bool skipIdentity = entry.value("skip_identity_check", false);
            // skip_model_check defaults to the other field's value, so giving only one name sets
            // the flag; giving both with different values is refused next.
            job.skipModelCheck = entry.value("skip_model_check", skipIdentity);
            if (entry.contains("skip_identity_check") && job.skipModelCheck != skipIdentity) {
                error = where + "\"skip_identity_check\" and \"skip_model_check\" say different things; give one";
                return false;
            }
            // Each field is left as the Job record had it when absent; the || chain stops at the
            // first failure, whose message planNumber() has already set.
            if (!planNumber(entry, "com", 1, 255, job.com, where, error) ||
                !planNumber(entry, "node", 1, 127, job.node, where, error) ||
                !planNumber(entry, "slave", 1, kMaxSlave, job.slave, where, error))
                return false;
            job.device = entry.value("device", "");
            job.adapter = entry.value("adapter", "");
            // Only the serial kinds reach this; other kinds cannot carry these fields, since the
            // field check above refuses them.
            if (family->has(flashmere::kTargetSerialPort) && job.com && !job.device.empty()) {
                error = where + "give \"com\" or \"device\", not both";
                return false;
            }
        } catch (const json::exception &e) {
            error = where + "a field has the wrong type (" + e.what() + ")";
            return false;
        }
        jobs.push_back(job);
    }
    // An empty "jobs" array is refused, so an accepted plan always holds at least one job.
    if (jobs.empty()) {
        error = "plan file " + path + " holds no job";
        return false;
    }
    // Runs the rules shared with the command line, such as the listen port owned by one job only.
    return checkJobs(jobs, error);
}

}  // namespace cli
