/*
 * Builds an update plan from a firmware folder and a scan of devices. readPlanFolder keeps each
 * file of the folder whose description says it may be sent, and records why the others were
 * skipped. choosePlan matches each found device against those files and picks the newest that
 * fits. It leaves a device out when it is ambiguous, when it already holds that version, or when
 * it did not answer, and gives a line of reasons for each device. planText writes the chosen jobs
 * as plan text. settleVersion later reconciles a plan's version with the one the file's
 * description gives.
 */
#include "planfrom.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "family.h"
#include "firmwarelist.h"

namespace cli {

using nlohmann::json;

namespace {

// The text after the last slash, or the whole path when there is none: "fw/a.bin" gives "a.bin".
std::string fileNameOf(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kind a description says it is for, read only to know which kind to
// check it as; "" when it does not say (the check then says what is wrong).
std::string describedKind(const std::string &descriptionPath)
{
    std::ifstream in(descriptionPath, std::ios::binary);
    // Only the first 64 KiB are read. gcount trims the buffer to what was read, so a missing file
    // gives an empty text.
    std::string text(64 * 1024, '\0');
    in.read(&text[0], std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    // Parsing without exceptions: text that is not valid JSON yields a discarded value, which is
    // no object, so "" is returned.
    const json document = json::parse(text, nullptr, false);
    if (!document.is_object() || !document.contains("kind") || !document["kind"].is_string())
        return std::string();
    return document["kind"].get<std::string>();
}

// A 32-bit number of a scan's identity; none for null or anything else.
std::optional<uint32_t> identityNumber(const json &identity, const char *field)
{
    if (!identity.contains(field))
        return std::nullopt;
    const json &value = identity[field];
    // Unsigned values, and signed ones from 0 upward, are taken when they fit 32 bits. A negative
    // number, 4294967296, a float, a string or null all give none.
    if (value.is_number_unsigned() && value.get<uint64_t>() <= 0xFFFFFFFFull)
        return uint32_t(value.get<uint64_t>());
    if (value.is_number_integer() && value.get<int64_t>() >= 0 && value.get<int64_t>() <= 0xFFFFFFFFll)
        return uint32_t(value.get<int64_t>());
    return std::nullopt;
}

// Whether the file fits the device as the scan found it. A module fits by
// its model's name, an EtherCAT or CANopen coupler by the identity it gave
// (one that gave none, or no product code, fits nothing; one without a
// revision only what fits every revision), an Ethernet coupler every coupler
// file (it has no identity beyond its kind).
bool fits(const FoundDevice &device, const flashmere::Description &description)
{
    if (device.kind == "coupler")
        return true;
    if (device.kind == "module") {
        const json &model = device.facts.contains("model") ? device.facts["model"] : json();
        // "unknown" is the scan's word for a model code it could not name, so such a module fits
        // no file.
        return model.is_string() && model != "unknown" && description.fitsModel(model.get<std::string>());
    }
    const json &identity = device.facts.contains("identity") ? device.facts["identity"] : json();
    if (!identity.is_object())
        return false;
    const std::optional<uint32_t> vendor = identityNumber(identity, "vendor_id");
    const std::optional<uint32_t> product = identityNumber(identity, "product_code");
    const std::optional<uint32_t> revision = identityNumber(identity, "revision");
    // Without both vendor and product no identity can be compared, so the device fits nothing.
    if (!vendor || !product)
        return false;
    if (revision)
        return description.fitsIdentity({*vendor, *product, *revision});
    // Without a revision, only a fit with the same vendor and product that lists no revisions is
    // accepted.
    return std::any_of(description.identities.begin(), description.identities.end(),
                       [&](const flashmere::IdentityFit &fit) {
                           return fit.vendorId == *vendor && fit.productCode == *product && !fit.hasRevisions;
                       });
}

// Why no file fits a device: what it did not tell, when that is why.
std::string noFitReason(const FoundDevice &device)
{
    const std::string none = "no file of the folder fits it";
    // The model code is printed as JSON, so a number shows bare and a string in quotes.
    if (device.kind == "module" && device.facts.value("model", json()) == "unknown")
        return none + " (its model code " + device.facts.value("model_code", json()).dump() + " is not known)";
    // A coupler, or a module with a known model, has nothing it failed to tell, so the plain
    // reason stands.
    if (device.kind != "canbus" && device.kind != "ecat")
        return none;
    const json &identity = device.facts.contains("identity") ? device.facts["identity"] : json();
    if (!identity.is_object())
        return none + " (it gave no identity)";
    if (!identityNumber(identity, "product_code"))
        return none + " (its identity has no product code)";
    return none;
}

// The device as a job names it.
Job jobOf(const FoundDevice &device)
{
    // Target fields the scan left out keep defaults: com 0, node 1, slave 1 and empty ip, device
    // and adapter. A module number becomes a range of that one module.
    Job job;
    job.kind = device.kind;
    const json &t = device.target;
    job.ip = t.value("ip", "");
    if (t.contains("module"))
        job.moduleStart = job.moduleEnd = t["module"].get<int>();
    job.com = t.value("com", 0);
    job.device = t.value("device", "");
    job.node = t.value("node", 1);
    job.adapter = t.value("adapter", "");
    job.slave = t.value("slave", 1);
    return job;
}

// "module 127.0.0.2 modules 1 (Qm-AN4T-01)", "ecat veth0 slave 2 (vendor ...)".
std::string deviceText(const FoundDevice &device, const Job &job)
{
    std::string text = device.kind + " " + job.targetText();
    if (device.kind == "module" && device.facts.contains("model") && device.facts["model"].is_string())
        return text + " (" + device.facts["model"].get<std::string>() + ")";
    if (device.kind != "canbus" && device.kind != "ecat")
        return text;
    const json &identity = device.facts.contains("identity") ? device.facts["identity"] : json();
    if (!identity.is_object())
        return text;  // the reason says it gave none
    auto part = [&](const char *name, const char *field) {
        const std::optional<uint32_t> value = identityNumber(identity, field);
        // A field missing from the identity shows as "-" rather than a number.
        return std::string(name) + " " + (value ? flashmere::hex32(*value) : std::string("-"));
    };
    return text + " (" + part("vendor", "vendor_id") + " " + part("product", "product_code") + " " +
           part("revision", "revision") + ")";
}

// The target's last "updated" line: a module's is the last whose range
// holds it.
const flashmere::HistoryEntry *lastUpdate(const std::vector<flashmere::HistoryEntry> &history, const Job &job)
{
    // job.family() is dereferenced unchecked. choosePlan only calls this for devices whose kind
    // familyOf knows.
    const flashmere::Family &family = job.family()->names;
    const std::string text = family.targetText(job.fields());
    // Walking the history backwards, the first match is the most recent one.
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        if (it->result != "updated" || it->kind != job.kind)
            continue;
        if (family.has(flashmere::kTargetModules)) {
            int start = 0, end = 0;
            // A history entry for "1-3" at the same ip covers a job for module 2. Entries whose
            // module text does not parse never match.
            if (it->ip == job.ip && parseModuleRange(it->modules, start, end) && start <= job.moduleStart &&
                job.moduleStart <= end)
                return &*it;
        } else if (it->targetText() == text) {
            return &*it;
        }
    }
    return nullptr;
}

// True only for text parseVersion accepts. An empty or malformed recorded version is not treated
// as known.
bool knownVersion(const std::string &text)
{
    std::vector<uint32_t> parts;
    return flashmere::parseVersion(text, parts);
}

}  // namespace

bool readPlanFolder(const std::string &folder, const flashmere::Trust &trust, PlanFolder &out, std::string &error)
{
    // Reset first, so a failed read leaves no files or skip lines from an earlier call.
    out = PlanFolder();
    // Plans name files by absolute paths: they run from anywhere.
    char *real = ::realpath(folder.c_str(), nullptr);
    if (!real) {
        error = "--plan-from " + folder + ": " + std::strerror(errno);
        return false;
    }
    const std::string base = real;
    std::free(real);
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "--plan-from " + folder + ": not a folder";
        return false;
    }
    // Listing the folder needs read permission, and opening its files needs search permission.
    if (::access(base.c_str(), R_OK | X_OK) != 0) {
        error = "--plan-from " + folder + ": " + std::strerror(errno);
        return false;
    }

    // Each file once, with the kinds whose files end as it does.
    std::map<std::string, std::vector<std::string>> kindsOf;
    // Keyed by file name, so a file whose ending several kinds share is visited once, with every
    // such kind, in name order.
    for (const flashmere::Family *family : flashmere::families())
        for (const FirmwareEntry &entry : listFirmware(family->kind, base))
            kindsOf[fileNameOf(entry.path)].push_back(family->kind);

    for (const auto &[name, kinds] : kindsOf) {
        const std::string path = base + "/" + name;
        const std::string descriptionPath = flashmere::descriptionPathOf(path);
        if (::access(descriptionPath.c_str(), F_OK) != 0) {
            out.skipped.push_back(name + ": no description");
            continue;
        }
        std::string kind = describedKind(descriptionPath);
        // When the description names a kind that is not among the file's ending kinds, a known
        // kind means a mismatched file, skipped with its expected ending.
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
            if (const flashmere::Family *family = flashmere::familyOf(kind)) {
                out.skipped.push_back(name + ": " + fileNameOf(descriptionPath) + " describes a " + kind +
                                      " file, and those end in " + family->firmwareExtension);
                continue;
            }
            // An empty or unknown kind is checked as the first matching kind, and that check's
            // reason is what lands in skipped.
            kind = kinds.front();  // the check says what is wrong with it
        }
        const flashmere::FirmwareCheck check = flashmere::checkFirmware(kind, path, trust);
        // Only usable files with a description are planned; the reason given is the check's why,
        // else its summary.
        if (!check.usable || !check.description) {
            out.skipped.push_back(name + ": " + (check.why.empty() ? check.summary() : check.why));
            continue;
        }
        out.files.push_back({kind, path, *check.description});
    }
    return true;
}

PlanChoice choosePlan(const std::vector<FoundDevice> &devices, const std::vector<PlanFile> &files,
                      const std::vector<flashmere::HistoryEntry> &history, bool all)
{
    PlanChoice out;
    std::vector<nlohmann::ordered_json> couplerJobs;
    for (const FoundDevice &device : devices) {
        // Found devices of kinds with no family are dropped without a line.
        if (!flashmere::familyOf(device.kind))
            continue;
        const Job job = jobOf(device);
        const std::string what = deviceText(device, job);
        auto leftOut = [&](const std::string &why) { out.lines.push_back("left out: " + what + ": " + why); };
        // A coupler whose facts lack a string "mode" gets no job.
        if (device.kind == "coupler" && !device.facts.value("mode", json()).is_string()) {
            leftOut("it did not answer the boot protocol");
            continue;
        }

        std::vector<const PlanFile *> fitting;
        for (const PlanFile &file : files)
            if (file.kind == device.kind && fits(device, file.description))
                fitting.push_back(&file);
        if (fitting.empty()) {
            leftOut(noFitReason(device));
            continue;
        }
        // The highest version wins; on equal versions the first fitting file is kept.
        const PlanFile *newest = fitting.front();
        for (const PlanFile *file : fitting)
            if (flashmere::compareVersions(file->description.version, newest->description.version) > 0)
                newest = file;
        // Files of that same version with a different sha256 make the choice ambiguous. Copies
        // with the same hash do not. For example, a.bin and b.bin both at 2.1 with different
        // hashes leave the device out, naming both.
        std::vector<const PlanFile *> differing;
        for (const PlanFile *file : fitting)
            if (flashmere::compareVersions(file->description.version, newest->description.version) == 0 &&
                file->description.sha256 != newest->description.sha256)
                differing.push_back(file);
        if (!differing.empty()) {
            std::string names = fileNameOf(newest->path);
            for (const PlanFile *file : differing)
                names += ", " + fileNameOf(file->path);
            leftOut("different files of its newest version " + newest->description.version + " fit it (" + names +
                    "): remove all but one");
            continue;
        }

        const std::string &version = newest->description.version;
        const flashmere::HistoryEntry *last = lastUpdate(history, job);
        std::string since = "no update recorded";
        if (last && knownVersion(last->firmwareVersion))
            since = "last updated with " + last->firmwareVersion + " on " + last->time;
        else if (last)
            since = "its last update (" + last->time + ") recorded no version";
        // With a last recorded version of 2.1, a newest 2.1 or 2.0 is left out unless all is set,
        // while 2.2 is planned. An update with no known version never counts as up to date.
        if (!all && last && knownVersion(last->firmwareVersion) &&
            flashmere::compareVersions(version, last->firmwareVersion) <= 0) {
            leftOut("up to date: " + since + "; the folder's newest that fits is " + version + " (" +
                    fileNameOf(newest->path) + "); --all plans it anyway");
            continue;
        }

        nlohmann::ordered_json entry = {{"kind", device.kind}, {"firmware", newest->path}, {"version", version}};
        // The scan's target is copied key by key; "module" becomes the "modules" string a plan's
        // range takes, e.g. 3 gives "3".
        for (auto it = device.target.begin(); it != device.target.end(); ++it) {
            if (it.key() == "module")
                entry["modules"] = std::to_string(it.value().get<int>());
            else
                entry[it.key()] = it.value();
        }
        (device.kind == "coupler" ? couplerJobs : out.jobs).push_back(entry);
        out.lines.push_back("planned: " + what + ": " + fileNameOf(newest->path) + ", version " + version + " (" +
                            since + ")");
    }
    out.jobs.insert(out.jobs.end(), couplerJobs.begin(), couplerJobs.end());
    return out;
}

std::string planText(const std::vector<nlohmann::ordered_json> &jobs)
{
    // An empty list still gives a valid plan with no jobs.
    if (jobs.empty())
        return "{\"jobs\": []}\n";
    std::string text = "{\"jobs\": [\n";
    for (size_t i = 0; i < jobs.size(); ++i)
        text += "  " + jobs[i].dump(-1, ' ', false, json::error_handler_t::replace) +
                (i + 1 < jobs.size() ? ",\n" : "\n");
    return text + "]}\n";
}

std::string describedVersion(const std::string &kind, const std::string &firmwarePath)
{
    // No trust at all: the description is read whatever its signature;
    // whether the file may be sent is the policy check's to say.
    const flashmere::FirmwareCheck check = flashmere::checkFirmware(kind, firmwarePath, flashmere::Trust());
    // Empty when the file has no description that could be read.
    return check.description ? check.description->version : std::string();
}

bool settleVersion(Job &job, const std::string &described, std::string &error)
{
    // A job without a plan version takes the described one, which may be empty.
    if (job.version.empty()) {
        job.version = described;
        return true;
    }
    // With no description version there is nothing to compare, so the plan's own version stands.
    if (described.empty() || flashmere::compareVersions(job.version, described) == 0)
        return true;
    // E.g. "job 2: the plan says version 2.1, but ... describes a.bin as version 2.2: the file is
    // not the one planned".
    error = "job " + std::to_string(job.number) + ": the plan says version " + job.version + ", but " +
            fileNameOf(flashmere::descriptionPathOf(job.firmware)) + " describes " + fileNameOf(job.firmware) +
            " as version " + described + ": the file is not the one planned";
    return false;
}

}  // namespace cli
