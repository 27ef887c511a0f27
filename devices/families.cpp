/*
 * Wires each device family (Ethernet coupler, modules behind a coupler, CAN bus coupler on a
 * serial port, EtherCAT slave) into a Family table entry: how a target is keyed and addressed, how
 * firmware is loaded, how an update, a read-only survey and a scan are run. Each run function
 * opens its link first and, if that fails, returns a refusal with nothing sent; then it either
 * surveys, filling facts and returning an Updated outcome that says nothing was written, or passes
 * the image to the family's engine. updateWith and surveyWith bind the same run function with
 * survey false or true. familyOf searches table() by kind, and loadFirmware fills a Firmware from
 * an Intel HEX file when the family has a profile, otherwise from its binary loader.
 */
#include "families.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "boxtexts.h"
#include "canbus/engine.h"
#include "canbus/link_posix.h"
#include "canbus/portmap.h"
#include "canbus/survey.h"
#include "coupler/engine.h"
#include "coupler/link.h"
#include "coupler/survey.h"
#include "addresslist.h"
#include "devicelock.h"
#include "ecat/engine.h"
#include "ecat/survey.h"
#include "module/engine.h"
#include "module/link.h"
#include "module/survey.h"
#include "module/wire.h"

namespace families {

using flashmere::BoxIcon;
using flashmere::makeOutcome;
using flashmere::Outcome;
using flashmere::Result;

namespace {

// Each family runs its update and its survey through one function: the link
// is opened, and refused, the same way for both.
template <JobResult (*run)(const Target &, const Firmware &, bool, flashmere::UpdateObserver &)>
JobResult updateWith(const Target &target, const Firmware &firmware, flashmere::UpdateObserver &observer)
{
    return run(target, firmware, false, observer);
}

template <JobResult (*run)(const Target &, const Firmware &, bool, flashmere::UpdateObserver &)>
JobResult surveyWith(const Target &target, const Firmware &firmware, flashmere::UpdateObserver &observer)
{
    return run(target, firmware, true, observer);
}

// What the identity gate compares a device with: the firmware's
// description, unless the job skips the check.
std::optional<flashmere::Description> gateOf(const Target &job, const Firmware &firmware)
{
    // A nullopt here makes the engines skip the identity gate entirely.
    return job.skipModelCheck ? std::nullopt : firmware.description;
}

// ---------------------------------------------------------------------------
// canbus

std::string userName()
{
    const char *user = std::getenv("USER");
    // With no USER set, the literal "$USER" keeps the suggested usermod command usable when pasted
    // into a shell.
    return user && *user ? user : "$USER";
}

// Why a serial port did not open, from the system's error, in a sentence
// that says what to do.
std::string serialOpenWhy(int error, const std::string &device)
{
    if (error == EACCES || error == EPERM)
        return "no permission to open " + device + ": add the user to the dialout group (sudo usermod -aG dialout " +
               userName() + "), then log in again";
    // A port already in use or locked elsewhere ends here.
    if (error == EWOULDBLOCK || error == EBUSY)
        return device + " is held by another program; close it and try again";
    if (error == ENOENT)
        return "there is no serial device " + device;
    // An error of 0 is reported as EIO so the sentence never reads as success.
    return std::strerror(error ? error : EIO);
}

// The device file a COM number stands for now; "" with the reason when the
// number leads nowhere (or to another device than it was given for).
std::string serialDeviceOf(const Target &job, const std::string &mapping, std::string &why)
{
    // COM number 0 means no number was given: the explicit device path is used as it stands.
    if (!job.com)
        return job.device;
    const portmap::Resolution resolved = portmap::resolve(job.com, mapping);
    if (resolved.path.empty())
        why = resolved.error + "; number the port in Flashmere(CANBus) or use --device PATH.";
    return resolved.path;
}

JobResult runCanbus(const Target &job, const Firmware &firmware, bool survey, flashmere::UpdateObserver &observer)
{
    JobResult out;
    canbus::Target target;
    target.comNumber = job.com;
    target.devicePath = job.device;
    target.nodeId = uint8_t(job.node);
    target.description = gateOf(job, firmware);
    const std::string mapping = portmap::defaultMappingFile();
    std::string why;
    const std::string device = serialDeviceOf(job, mapping, why);
    if (device.empty()) {
        out.outcome = makeOutcome(Result::NoConnection, BoxIcon::Critical, "No serial port", why);
        return out;
    }
    canbus::CouplerEngine engine(target, canbus::posixPorts(mapping));
    Outcome openFailure;
    if (!engine.open(&openFailure)) {
        // The system's reason, made into advice, is appended to the engine's own text.
        openFailure.text += " (" + serialOpenWhy(openFailure.systemError, device) + ")";
        out.outcome = openFailure;
        return out;
    }
    if (survey) {
        const canbus::Survey seen = engine.probe();
        bool checked = false;
        const std::optional<Outcome> refused =
            seen.answered() ? engine.identityRefusal(observer, checked) : std::nullopt;
        if (refused) {
            out.outcome = *refused;
        } else if (seen.answered()) {
            const bool boot = seen.bootLoader();
            out.facts["mode"] = boot ? "boot loader" : "user firmware";
            out.facts["would_send_bytes"] = firmware.size;
            out.outcome.result = Result::Updated;
            out.outcome.icon = BoxIcon::Information;
            out.outcome.text = std::string("The coupler answers, running its ") + (boot ? "boot loader" : "firmware") +
                               "; nothing was written.";
            // A description was requested but could not be compared, so the outcome carries a note
            // saying so.
            if (target.description && !checked)
                out.outcome.identityNote = canbus::CouplerEngine::kIdentityNotCheckedNote;
        } else {
            out.outcome = makeOutcome(Result::NoConnection, BoxIcon::Critical, "",
                                      "The coupler did not answer: " + seen.failure.what());
            // No answer is reported as a timeout as well as a failed connection.
            out.outcome.timedOut = true;
        }
        out.outcome.identityChecked = checked;
        // The survey branch closes the engine itself before returning.
        engine.close();
        return out;
    }
    out.outcome = engine.run(firmware.image(), observer);
    return out;
}

std::string serialPortFile(const Target &target)
{
    // A COM number is resolved at call time; realpath then gives one name for a port reached
    // through links, and when it fails the unresolved path is kept.
    std::string path = target.com ? portmap::resolve(target.com, portmap::defaultMappingFile()).path : target.device;
    if (path.empty())
        return path;
    if (char *real = ::realpath(path.c_str(), nullptr)) {
        path = real;
        std::free(real);
    }
    return path;
}

// ---------------------------------------------------------------------------
// coupler

const char *const kCouplerIdentityNote =
    "An Ethernet coupler tells no identity beyond its kind; its identity was not checked.";

JobResult runCoupler(const Target &job, const Firmware &firmware, bool survey, flashmere::UpdateObserver &observer)
{
    JobResult out;
    coupler::PosixDatagramLink link;
    // Each coupler job listens on a port of its own, bound before the
    // coupler is told it: a free one unless the job names one.
    uint16_t port = 0;
    // Listen port 0 lets the link choose a free port; the port actually bound comes back in
    // `port`.
    const int socket = coupler::openOwnListenSocket(link, uint16_t(job.listenPort), port);
    if (socket < 0) {
        out.outcome = makeOutcome(Result::NoConnection, BoxIcon::Critical, flashmere::kPortBindingFailedTitle,
                                  flashmere::arg(flashmere::kPortOccupiedText, job.listenPort));
        // The bind's system error travels with the outcome for the caller to report.
        out.outcome.systemError = link.lastError();
        return out;
    }
    coupler::CouplerEngine engine(coupler::Target{job.ip, port}, link);
    engine.setListenSocket(socket);
    // Reported whether or not the run that follows succeeds.
    out.facts["listen_port"] = port;
    if (survey) {
        const coupler::BootModeSurvey seen = coupler::surveyBootMode(link, socket, {job.ip, port}, observer);
        out.outcome = coupler::surveyOutcome(seen);
        // Mode and would-send size are recorded only when the survey succeeded.
        if (out.outcome.updated()) {
            out.facts["mode"] = seen.inBootMode ? "boot loader" : "user firmware";
            out.facts["would_send_bytes"] = firmware.size;
        }
    } else {
        out.outcome = engine.run(firmware.image(), observer);
    }
    // Set on every outcome, failures included, since this family never checks identity.
    out.outcome.identityNote = kCouplerIdentityNote;
    // The socket is closed only after the engine or the survey has finished with it.
    link.closeSocket(socket);
    return out;
}

// ---------------------------------------------------------------------------
// module

JobResult runModule(const Target &job, const Firmware &firmware, bool survey, flashmere::UpdateObserver &observer)
{
    JobResult out;
    module::ModuleTarget target;
    target.address = job.ip;
    target.start = job.moduleStart;
    target.end = job.moduleEnd;
    // The model comes from the name the user gave, as the Module tab takes
    // it from the name it lists: a link named for the model counts, whatever
    // the file it points at is called.
    target.firmwarePath = firmware.givenPath;
    target.skipModelCheck = job.skipModelCheck;
    target.description = gateOf(job, firmware);
    module::ModuleEngine engine(target);
    if (!survey) {
        out.outcome = engine.run(firmware.image(), observer);
        return out;
    }
    // Only the model codes are read: nothing is selected, erased or written.
    const module::ModelSurvey seen = module::surveyModels(target, observer);
    if (!seen.connected) {
        out.outcome = module::outcomeOf(*seen.failure);
        return out;
    }
    const std::string model = module::modelNameOf(target.firmwarePath);
    // The expected code is derived from the given firmware name, not from the image contents.
    const int expected = module::modelCodeOf(model);
    out.facts["firmware_model"] = model;
    out.facts["model_code"] = expected;
    if (target.description)
        out.facts["fits"] = target.description->fitsText();
    const std::vector<uint16_t> &read = seen.codes;
    nlohmann::json codes = nlohmann::json::object();
    // Keys are module numbers counted from moduleStart: start 3 with two codes read gives "3" and
    // "4".
    for (size_t i = 0; i < read.size(); ++i)
        codes[std::to_string(job.moduleStart + static_cast<int>(i))] = read[i];
    out.facts["module_codes"] = codes;
    // A failure after some codes were read still leaves those codes in the facts.
    if (seen.failure) {
        out.outcome = module::outcomeOf(*seen.failure);
        // The check was in force whenever it was not skipped, even when the outcome is a failure.
        out.outcome.identityChecked = !job.skipModelCheck;
        return out;
    }
    out.outcome.result = Result::Updated;
    out.outcome.icon = BoxIcon::Information;
    out.outcome.text = job.skipModelCheck ? "The coupler answers; the model check is skipped; nothing was written."
                                          : "Every module is of the firmware's model; nothing was written.";
    out.outcome.identityChecked = !job.skipModelCheck;
    return out;
}

// ---------------------------------------------------------------------------
// ecat

// The adapter's packet socket, opened before anything else happens: by the
// program itself when it runs as root, otherwise by the helper
// flashmere-rawsock (the one program with cap_net_raw). A user who may not
// run it, or a helper without its capability, gets the sentence saying what
// to do, and nothing is sent.
std::unique_ptr<ecat::Link> openEcatLink(const Target &job, Outcome &refused)
{
    // Checking the name first gives an unknown adapter its own sentence instead of a generic open
    // failure.
    if (::if_nametoindex(job.adapter.c_str()) == 0) {
        refused = makeOutcome(Result::NoConnection, BoxIcon::Critical, "No such adapter",
                              ecat::noSuchAdapter(job.adapter));
        return nullptr;
    }
    std::string error;
    std::unique_ptr<ecat::Link> link = ecat::openAdapterLink(job.adapter, &error);
    if (!link)
        refused = makeOutcome(Result::NoConnection, BoxIcon::Critical, "No raw network access", error);
    return link;
}

JobResult runEcat(const Target &job, const Firmware &firmware, bool survey, flashmere::UpdateObserver &observer)
{
    JobResult out;
    // Any refusal is written straight into the result, so returning `out` reports it.
    std::unique_ptr<ecat::Link> link = openEcatLink(job, out.outcome);
    if (!link)
        return out;
    if (survey) {
        observer.phase(flashmere::Phase::Connect, 0);
        ecat::Master master;
        // The master takes ownership of the link and closes it below, before the results are
        // looked at.
        master.useLink(std::move(link));
        const ecat::SlaveSurvey seen = ecat::surveySlave(master, uint16_t(job.slave));
        master.close();
        if (seen.error == ecat::Error::NoSuchSlave) {
            // The slave count lets the sentence say how many slaves there are.
            out.outcome = ecat::noSuchSlave(job.adapter, job.slave, seen.slaveCount);
            return out;
        }
        if (!seen.answered()) {
            out.outcome = makeOutcome(Result::NoConnection, BoxIcon::Critical, "", seen.why);
            return out;
        }
        out.facts["slave_count"] = seen.slaveCount;
        out.facts["al_state"] = seen.alStateText;
        out.facts["al_status"] = seen.alStatus;
        out.facts["al_status_code"] = seen.alStatusCode;
        out.facts["vendor_id"] = flashmere::hex32(seen.vendorId);
        out.facts["product_code"] = flashmere::hex32(seen.productCode);
        out.facts["revision"] = flashmere::hex32(seen.revision);
        out.facts["serial_number"] = seen.serialNumber;
        out.facts["name"] = seen.name;
        out.facts["would_send_bytes"] = firmware.size;
        // The identity is built from what the survey already read, so no second read is made.
        if (const std::optional<flashmere::Description> fits = gateOf(job, firmware)) {
            // The survey read the same SII words the update's gate reads.
            flashmere::DeviceIdentity identity;
            identity.vendorId = seen.vendorId;
            identity.productCode = seen.productCode;
            identity.revision = seen.revision;
            // Set before the comparison, and again after a refusal because identityRefusal
            // replaces the whole outcome.
            out.outcome.identityChecked = true;
            if (!fits->fitsIdentity(identity)) {
                out.outcome = ecat::identityRefusal(job.slave, &identity, fits->fitsText());
                out.outcome.identityChecked = true;
                return out;
            }
        }
        out.outcome.result = Result::Updated;
        out.outcome.icon = BoxIcon::Information;
        out.outcome.text = "The coupler answers (" + seen.alStateText + "); nothing was written.";
        return out;
    }
    // The engine's link opener ignores its arguments and hands over the link already opened above;
    // the move leaves `link` empty, so a second call would return null.
    ecat::FoeUpdateEngine engine({job.adapter, uint16_t(job.slave), firmware.path},
                                 [&link](const std::string &, std::string *) { return std::move(link); });
    engine.setDescription(gateOf(job, firmware));
    out.outcome = engine.run(firmware.image(), observer);
    return out;
}

// ---------------------------------------------------------------------------
// firmware files

std::string cannotRead(int error)
{
    return std::string("Cannot read the file: ") + std::strerror(error) + ".";
}

// What to say when a firmware file cannot be opened: `missing` when nothing
// is there, else what is in the way (a directory, a device, no right to read).
std::string cannotOpenText(const std::string &path, const std::string &missing)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? missing : cannotRead(errno);
    if (S_ISDIR(st.st_mode))
        return "Not a regular file: a directory.";
    if (!S_ISREG(st.st_mode))
        return "Not a regular file: a device, a pipe or a socket.";
    if (::access(path.c_str(), R_OK) != 0)
        return cannotRead(errno);
    // Everything checked out, so the open failure is described with the caller's text.
    return missing;
}

std::string couplerKey(const Target &target)
{
    return flashmere::couplerDeviceKey(target.ip);
}

std::string couplerAddress(const Target &target)
{
    return target.ip;
}


// ---------------------------------------------------------------------------
// scans

using nlohmann::json;

ScanResult scanCouplerBus(const ScanArea &area)
{
    ScanResult out;
    coupler::PosixDatagramLink link;
    uint16_t port = 0;
    // Port 0 asks for any free port to receive replies on.
    const int socket = coupler::openOwnListenSocket(link, 0, port);
    if (socket < 0) {
        out.failure = std::string("no UDP port to listen on: ") + std::strerror(link.lastError());
        return out;
    }
    const coupler::CouplerScan scan = coupler::scanCouplers(link, socket, area.addresses, port, area.waitMs,
                                                            flashmere::steadyClock(), area.stopRequested, area.note);
    // Closed before the results are formatted; nothing more is received.
    link.closeSocket(socket);
    for (const coupler::FoundCoupler &found : scan.found) {
        const std::string ip = flashmere::addressText(found.address);
        const char *mode = found.inBootMode ? "boot loader" : "user firmware";
        // Each find holds the target fields, the facts and the table row, in that order.
        out.found.push_back({{{"ip", ip}}, {{"mode", mode}}, {ip, mode}});
    }
    return out;
}

// The failure is the Modbus TCP connection's: the coupler's own entry says it.
ScanResult scanModuleSlots(const ScanArea &area)
{
    ScanResult out;
    const std::string &ip = area.where.ip;
    const module::ModuleScan seen = module::scanModules(ip, module::kModbusPort, module::modbusTunnel,
                                                        area.stopRequested);
    if (seen.failure) {
        // A system error of 0 gives the plain sentence without a reason.
        out.failure = seen.failure->systemError
                          ? std::string("connection failed: ") + std::strerror(seen.failure->systemError)
                          : std::string("connection failed");
        return out;
    }
    for (const module::FoundModule &m : seen.modules) {
        const std::string name = module::modelNameOfCode(m.code);
        // A code with no known model name is shown as "unknown".
        const std::string model = name.empty() ? "unknown" : name;
        out.found.push_back({{{"ip", ip}, {"module", m.module}},
                             {{"model_code", m.code}, {"model", model}},
                             {ip, std::to_string(m.module), std::to_string(m.code), model}});
    }
    return out;
}

json optionalNumber(const std::optional<uint32_t> &value)
{
    return value ? json(*value) : json(nullptr);
}

std::string optionalHex(const std::optional<uint32_t> &value)
{
    return value ? flashmere::hex32(*value) : std::string("-");
}

ScanResult scanCanbusNodes(const ScanArea &area)
{
    ScanResult out;
    // Every node found on this port shares this target base; the node number is added per node.
    json port = json::object();
    if (area.where.com)
        port["com"] = area.where.com;
    else
        port["device"] = area.where.device;
    // On failure openSerialPort has already written the reason into out.failure.
    const std::unique_ptr<canbus::SerialPort> serial = openSerialPort(area.where, out.failure);
    if (!serial)
        return out;
    canbus::NodeScanOptions options;
    options.firstNode = area.firstNode;
    options.lastNode = area.lastNode;
    options.timeoutMs = area.timeoutMs;
    options.stopRequested = area.stopRequested;
    const canbus::NodeScan scan = canbus::scanNodes(*serial, options);
    serial->close();
    for (const canbus::NodeFound &node : scan.nodes) {
        ScanFind find;
        find.target = port;
        find.target["node"] = node.nodeId;
        find.facts = {{"mode", canbus::modeName(node.mode)}};
        // The SDO abort code is recorded only when the node's mode could not be told.
        if (node.mode == canbus::NodeMode::Unknown)
            find.facts["sdo_abort"] = flashmere::hex32(node.abortCode);
        find.row = {std::to_string(node.nodeId), canbus::modeName(node.mode)};
        if (node.identity) {
            const canbus::NodeIdentity &id = *node.identity;
            find.facts["identity"] = {{"vendor_id", id.vendorId},
                                      {"product_code", optionalNumber(id.productCode)},
                                      {"revision", optionalNumber(id.revision)},
                                      {"serial", optionalNumber(id.serial)}};
            // Absent values appear as "-" in the row and as null in the facts, keeping the row
            // aligned with the column headers.
            find.row.insert(find.row.end(), {flashmere::hex32(id.vendorId), optionalHex(id.productCode),
                                             optionalHex(id.revision), id.serial ? std::to_string(*id.serial) : "-"});
        } else {
            find.facts["identity"] = nullptr;
            find.row.insert(find.row.end(), {"-", "-", "-", "-"});
        }
        find.facts["software_version"] = node.softwareVersion ? json(*node.softwareVersion) : json(nullptr);
        find.row.push_back(node.softwareVersion ? *node.softwareVersion : "-");
        out.found.push_back(std::move(find));
    }
    // A scan that stopped on an error still reports the nodes found before it.
    if (scan.failure.error != canbus::Error::None)
        out.failure = scan.failure.what();
    return out;
}

// A few reads per slave: quick enough that a stop waits for it.
ScanResult scanEcatSegment(const ScanArea &area)
{
    ScanResult out;
    std::unique_ptr<ecat::Link> link = openAdapter(area.where, out.failure);
    if (!link)
        return out;
    ecat::Master master;
    master.useLink(std::move(link));
    const ecat::SegmentSurvey segment = ecat::surveySegment(master);
    master.close();
    // An adapter with nothing behind it was scanned: it holds no slave.
    if (!segment.answered() && segment.error != ecat::Error::NoSlave) {
        out.failure = segment.why;
        return out;
    }
    for (const ecat::SlaveFacts &slave : segment.slaves) {
        const std::string state = ecat::alStateNameOnly(slave.alStatus);
        out.found.push_back({{{"adapter", area.where.adapter}, {"slave", slave.position}},
                             {{"al_state", slave.alState()},
                              {"al_state_name", state},
                              {"al_error", slave.alError()},
                              {"al_status_code", slave.alStatusCode},
                              {"identity",
                               {{"vendor_id", slave.vendorId},
                                {"product_code", slave.productCode},
                                {"revision", slave.revision},
                                {"serial", slave.serialNumber},
                                {"name", slave.name}}}},
                             {std::to_string(slave.position), state + (slave.alError() ? " + ERROR" : ""),
                              flashmere::hex32(slave.vendorId), flashmere::hex32(slave.productCode),
                              flashmere::hex32(slave.revision), std::to_string(slave.serialNumber), slave.name}});
    }
    return out;
}

}  // namespace

// Fields are positional; a null binary loader means this family's firmware is Intel HEX through
// its profile.
const Family kCoupler = {
    flashmere::kCouplerFamily, size_t(hex::kCouplerProfile.capacity), nullptr,
    couplerKey, couplerAddress, nullptr,
    updateWith<runCoupler>, surveyWith<runCoupler>,
    scanCouplerBus, {"address", "mode"},
};

const Family kModule = {
    flashmere::kModuleFamily, size_t(hex::kModuleProfile.capacity), nullptr,
    // The modules occupy their coupler: its updates and theirs run in turn.
    couplerKey, couplerAddress, nullptr,
    updateWith<runModule>, surveyWith<runModule>,
    scanModuleSlots, {"coupler", "module", "model code", "model"},
};

const Family kCanbus = {
    flashmere::kCanbusFamily, size_t(hex::kCanbusProfile.capacity), nullptr,
    [](const Target &target) {
        // The key names the COM number when there is one, else the device path.
        return target.com ? "com " + std::to_string(target.com) : "device " + target.device;
    },
    nullptr, serialPortFile,
    updateWith<runCanbus>, surveyWith<runCanbus>,
    scanCanbusNodes, {"node", "mode", "vendor", "product", "revision", "serial", "software"},
};

// The EtherCAT family loads raw binary firmware through its own loader, with its own capacity
// rather than a HEX profile's.
const Family kEcat = {
    flashmere::kEcatFamily, ecat::kFirmwareCapacity,
    [](const std::string &path, uint8_t *buffer, hex::FileDigest *digest) {
        return ecat::loadFirmwareFile(path, buffer, digest);
    },
    [](const Target &target) { return flashmere::adapterDeviceKey(target.adapter); },
    [](const Target &target) { return target.adapter; }, nullptr,
    updateWith<runEcat>, surveyWith<runEcat>,
    scanEcatSegment, {"slave", "state", "vendor", "product", "revision", "serial", "name"},
};

const std::vector<const Family *> &table()
{
    // familyOf searches in this order and returns the first kind that matches.
    static const std::vector<const Family *> all = {&kCoupler, &kModule, &kCanbus, &kEcat};
    return all;
}

const Family *familyOf(const std::string &kind)
{
    for (const Family *family : table())
        if (kind == family->names.kind)
            return family;
    return nullptr;
}

std::string Target::modulesText() const
{
    // Start 2, end 2 gives "2"; start 2, end 5 gives "2-5".
    return moduleStart == moduleEnd ? std::to_string(moduleStart)
                                    : std::to_string(moduleStart) + "-" + std::to_string(moduleEnd);
}

flashmere::TargetFields Target::fields() const
{
    flashmere::TargetFields out;
    out.ip = ip;
    out.listenPort = listenPort;
    out.modules = modulesText();
    // COM numbers are shown as "COM 3"; without one the device path stands instead.
    out.port = com ? "COM " + std::to_string(com) : device;
    out.node = node;
    out.adapter = adapter;
    out.slave = slave;
    return out;
}

flashmere::ImageRef Firmware::image() const
{
    flashmere::ImageRef ref;
    ref.data = buffer.data();
    ref.size = size;
    // Capacity is the whole buffer, which can be larger than the image size.
    ref.capacity = buffer.size();
    return ref;
}

bool loadFirmware(const Family &family, const std::string &path, Firmware &firmware, std::string &error)
{
    firmware.kind = family.names.kind;
    firmware.path = path;
    firmware.givenPath = path;
    hex::FileDigest loaded;
    // An Intel HEX file with the family's profile, or a raw binary file.
    if (const hex::Profile *profile = family.names.profile) {
        // The buffer is pre-filled with 0xFF, so every byte the file does not set stays 0xFF.
        firmware.buffer.assign(size_t(profile->capacity), 0xFF);
        const hex::Result result = hex::loadFile(path, *profile, firmware.buffer.data(), &loaded);
        if (result.error == hex::Error::CannotOpen) {
            error = cannotOpenText(path, hex::message(result.error));
            return false;
        }
        if (result.error != hex::Error::None) {
            std::string message = hex::message(result.error);
            // A "%1" in the message is replaced with the profile's capacity followed by " bytes".
            const size_t mark = message.find("%1");
            if (mark != std::string::npos)
                message.replace(mark, 2, std::to_string(profile->capacity) + " bytes");
            error = message;
            return false;
        }
        // A HEX file that sets no byte is refused rather than sending nothing.
        if (result.size == 0) {
            error = hex::message(hex::Error::Empty);
            return false;
        }
        firmware.size = size_t(result.size);
        // For HEX the image and the bytes sent are the same size; binary files keep the two apart
        // below.
        firmware.imageBytes = firmware.size;
    } else {
        firmware.buffer.assign(family.capacity, 0xFF);
        const hex::BinaryResult result = family.loadBinary(path, firmware.buffer.data(), &loaded);
        switch (result.error) {
        case hex::Error::None:
            break;
        case hex::Error::Empty:
            error = "the firmware file is empty";
            return false;
        case hex::Error::TooLarge:
            error = "the firmware file is longer than " + std::to_string(family.capacity) + " bytes";
            return false;
        default:
            error = cannotOpenText(path, "cannot open the firmware file");
            return false;
        }
        // `size` is the padded length that is sent; `imageBytes` is what the file actually held.
        firmware.size = result.padded;
        firmware.imageBytes = result.size;
    }
    // Events and the history name the file wherever the command was run.
    if (char *absolute = ::realpath(path.c_str(), nullptr)) {
        firmware.path = absolute;
        std::free(absolute);
    }
    // The bytes the image was made from, not the file as it lies later.
    firmware.sha256 = loaded.sha256;
    firmware.fileSize = loaded.size;
    return true;
}

std::unique_ptr<canbus::SerialPort> openSerialPort(const Target &target, std::string &why)
{
    const std::string mapping = portmap::defaultMappingFile();
    const std::string device = serialDeviceOf(target, mapping, why);
    if (device.empty())
        return nullptr;
    auto port = std::make_unique<canbus::PosixSerialPort>(mapping);
    if (!port->openDevice(device)) {
        // The system's reason is turned into advice and wrapped with the device name.
        why = "cannot open " + device + " (" + serialOpenWhy(port->systemError(), device) + ")";
        return nullptr;
    }
    return port;
}

std::unique_ptr<ecat::Link> openAdapter(const Target &target, std::string &why)
{
    Outcome refused;
    std::unique_ptr<ecat::Link> link = openEcatLink(target, refused);
    if (!link)
        why = refused.text;
    return link;
}

}  // namespace families
