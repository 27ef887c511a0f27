#include "scan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "addresslist.h"
#include "canbus/link.h"
#include "canbus/survey.h"
#include "coupler/survey.h"
#include "ecat/link.h"
#include "ecat/master.h"
#include "ecat/survey.h"
#include "families.h"
#include "jobs.h"
#include "module/survey.h"

namespace cli {

using nlohmann::json;

namespace {

const char kCoupler[] = "coupler";
const char kModule[] = "module";
const char kCanbus[] = "canbus";
const char kEcat[] = "ecat";

// "0x0000ECA7".
std::string hexNumber(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// "N" or "N-M" with 1 <= N <= M <= 127.
bool parseNodeRange(const std::string &text, int &first, int &last)
{
    const size_t dash = text.find('-');
    if (dash == std::string::npos) {
        if (!parseNumber(text, 1, 127, first))
            return false;
        last = first;
        return true;
    }
    return parseNumber(text.substr(0, dash), 1, 127, first) && parseNumber(text.substr(dash + 1), 1, 127, last) &&
           first <= last;
}

std::string padded(const std::string &text, size_t width)
{
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// The reason a Modbus TCP connection failed, in a few words.
std::string connectionFailure(const module::Failure &failure)
{
    return failure.systemError ? std::string("connection failed: ") + std::strerror(failure.systemError)
                               : std::string("connection failed");
}

// The Ethernet bus: the first query to every address, then (with --modules)
// the model registers behind each coupler that answered and each address
// given alone.
void scanEthernet(const ScanOptions &options, const std::atomic<bool> &stop, BusOutput &couplers,
                  BusOutput *modules)
{
    auto stopped = [&stop] { return stop.load(); };
    coupler::PosixDatagramLink link;
    uint16_t port = 0;
    const int socket = coupler::openOwnListenSocket(link, 0, port);
    if (socket < 0) {
        couplers.error(kCoupler, json::object(),
                       std::string("no UDP port to listen on: ") + std::strerror(link.lastError()));
        return;
    }
    const coupler::CouplerScan scan = coupler::scanCouplers(
        link, socket, options.addresses, port, options.waitMs, flashmere::steadyClock(), stopped,
        [&couplers](const std::string &line) { couplers.note(line); });
    link.closeSocket(socket);

    // Every coupler that answered, then (for their modules) each address
    // given alone that did not.
    std::vector<std::pair<uint32_t, const coupler::FoundCoupler *>> entries;
    for (const coupler::FoundCoupler &found : scan.found)
        entries.emplace_back(found.address, &found);
    if (options.modules)
        for (const uint32_t address : options.singleAddresses)
            if (std::none_of(scan.found.begin(), scan.found.end(),
                             [address](const coupler::FoundCoupler &f) { return f.address == address; }))
                entries.emplace_back(address, nullptr);

    for (const auto &[address, found] : entries) {
        // An address given alone is listed only from its Modbus TCP answer,
        // which a stopped scan no longer asks for.
        if (!found && stop.load())
            continue;
        const std::string ip = flashmere::addressText(address);
        json facts = json::object();
        facts["mode"] = found ? json(found->inBootMode ? "boot loader" : "user firmware") : json(nullptr);
        std::vector<module::FoundModule> inside;
        if (options.modules && !stop.load()) {
            const module::ModuleScan seen = module::scanModules(ip, module::kModbusPort, module::modbusTunnel, stopped);
            facts["modbus"] = seen.failure ? connectionFailure(*seen.failure) : std::string("connected");
            if (!found && seen.failure) {
                // Neither the boot protocol nor Modbus TCP answered: nothing there.
                couplers.note(ip + ": no coupler answered (Modbus TCP: " + facts["modbus"].get<std::string>() + ")");
                continue;
            }
            inside = seen.modules;
        }
        std::vector<std::string> row = {ip, found ? facts["mode"].get<std::string>() : "(no answer)"};
        if (options.modules)
            row.push_back(facts.contains("modbus") ? facts["modbus"].get<std::string>() : "(stopped)");
        couplers.device(kCoupler, {{"ip", ip}}, facts, row);
        for (const module::FoundModule &m : inside) {
            if (!modules)
                break;
            const std::string name = module::modelNameOfCode(m.code);
            const std::string model = name.empty() ? "unknown" : name;
            modules->device(kModule, {{"ip", ip}, {"module", m.module}}, {{"model_code", m.code}, {"model", model}},
                           {ip, std::to_string(m.module), std::to_string(m.code), model});
        }
    }
}

}  // namespace

bool parseScanArguments(const std::vector<std::string> &args, ScanOptions &options, std::string &error)
{
    options = ScanOptions();
    bool waitGiven = false, nodesGiven = false, timeoutGiven = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        std::string v;
        auto value = [&] {
            if (i + 1 >= args.size()) {
                error = arg + " needs a value";
                return false;
            }
            v = args[++i];
            return true;
        };
        auto wrong = [&](const std::string &what) {
            error = arg + " " + what;
            return false;
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "--ip") {
            if (!value())
                return false;
            if (!flashmere::addAddresses(v, options.addresses, error)) {
                error = "--ip " + error;
                return false;
            }
            if (v.find_first_of("/-") == std::string::npos)
                flashmere::addAddresses(v, options.singleAddresses, error);
        } else if (arg == "--modules") {
            options.modules = true;
        } else if (arg == "--wait") {
            if (!value())
                return false;
            if (!parseNumber(v, 0, 60000, options.waitMs))
                return wrong("takes milliseconds from 0 to 60000");
            waitGiven = true;
        } else if (arg == "--com") {
            if (!value())
                return false;
            families::Target port;
            if (!parseNumber(v, 1, 255, port.com))
                return wrong("takes a COM number from 1 to 255");
            options.serialPorts.push_back(port);
        } else if (arg == "--device") {
            if (!value())
                return false;
            if (v.empty())
                return wrong("takes a device path");
            families::Target port;
            port.device = v;
            options.serialPorts.push_back(port);
        } else if (arg == "--nodes") {
            if (!value())
                return false;
            if (!parseNodeRange(v, options.firstNode, options.lastNode))
                return wrong("\"" + v + "\": give N or N-M with 1 <= N <= M <= 127");
            nodesGiven = true;
        } else if (arg == "--timeout") {
            if (!value())
                return false;
            if (!parseNumber(v, 1, 60000, options.timeoutMs))
                return wrong("takes milliseconds from 1 to 60000");
            timeoutGiven = true;
        } else if (arg == "--adapter") {
            if (!value())
                return false;
            if (v.empty())
                return wrong("takes an adapter's name");
            if (std::find(options.adapters.begin(), options.adapters.end(), v) == options.adapters.end())
                options.adapters.push_back(v);
        } else {
            error = "\"" + arg + "\" is not an option of scan";
            return false;
        }
    }
    if (options.addresses.empty() && options.serialPorts.empty() && options.adapters.empty()) {
        error = "scan needs a bus: --ip, --com, --device or --adapter";
        return false;
    }
    if ((options.modules || waitGiven) && options.addresses.empty()) {
        error = std::string(options.modules ? "--modules" : "--wait") + " is for the couplers of --ip";
        return false;
    }
    if ((nodesGiven || timeoutGiven) && options.serialPorts.empty()) {
        error = std::string(nodesGiven ? "--nodes" : "--timeout") + " is for the serial ports of --com or --device";
        return false;
    }
    return true;
}

BusOutput::BusOutput(Reporter &reporter, std::string title, std::vector<std::string> columns)
    : m_reporter(reporter), m_title(std::move(title)), m_columns(std::move(columns))
{
}

void BusOutput::device(const char *kind, const json &target, const json &facts, const std::vector<std::string> &row)
{
    json event = {{"event", "device"}, {"kind", kind}, {"target", target}};
    for (auto it = facts.begin(); it != facts.end(); ++it)
        event[it.key()] = it.value();
    m_reporter.output(event, std::string());
    m_rows.push_back(row);
    ++m_found;
}

void BusOutput::error(const char *kind, const json &target, const std::string &text)
{
    m_reporter.output({{"event", "error"}, {"kind", kind}, {"target", target}, {"text", text}}, std::string());
    m_errors.push_back(text);
    m_failed = true;
}

void BusOutput::note(const std::string &text)
{
    m_reporter.output(nullptr, "flashmere: " + text + "\n");
}

void BusOutput::finish()
{
    std::vector<size_t> widths;
    for (const std::string &column : m_columns)
        widths.push_back(column.size());
    for (const auto &row : m_rows)
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    std::string text = "\n" + m_title + "\n";
    for (const std::string &error : m_errors)
        text += "  could not be scanned: " + error + "\n";
    if (m_rows.empty() && m_errors.empty())
        text += "  nothing found\n";
    auto line = [&](const std::vector<std::string> &cells) {
        std::string out = " ";
        for (size_t i = 0; i < cells.size() && i < widths.size(); ++i)
            out += " " + (i + 1 == cells.size() ? cells[i] : padded(cells[i], widths[i]));
        return out + "\n";
    };
    if (!m_rows.empty()) {
        text += line(m_columns);
        for (const auto &row : m_rows)
            text += line(row);
    }
    m_reporter.output(nullptr, text);
}

// Until the other helpers' scans are connected, each of these buses reports
// that it cannot be scanned yet.
void scanCanbusBus(const families::Target &port, int firstNode, int lastNode, int timeoutMs,
                   const std::atomic<bool> &stop, BusOutput &out)
{
    json target = json::object();
    if (port.com)
        target["com"] = port.com;
    else
        target["device"] = port.device;
    std::string why;
    const std::unique_ptr<canbus::SerialPort> serial = families::openSerialPort(port, why);
    if (!serial) {
        out.error(kCanbus, target, why);
        return;
    }
    canbus::NodeScanOptions options;
    options.firstNode = firstNode;
    options.lastNode = lastNode;
    options.timeoutMs = timeoutMs;
    options.stopRequested = [&stop] { return stop.load(); };
    const canbus::NodeScan scan = canbus::scanNodes(*serial, options);
    serial->close();
    for (const canbus::NodeFound &node : scan.nodes) {
        json where = target;
        where["node"] = node.nodeId;
        json facts = {{"mode", canbus::modeName(node.mode)}};
        if (node.mode == canbus::NodeMode::Unknown)
            facts["sdo_abort"] = hexNumber(node.abortCode);
        std::vector<std::string> row = {std::to_string(node.nodeId), canbus::modeName(node.mode)};
        auto optionalNumber = [](const std::optional<uint32_t> &value) {
            return value ? json(*value) : json(nullptr);
        };
        auto optionalHex = [](const std::optional<uint32_t> &value) {
            return value ? hexNumber(*value) : std::string("-");
        };
        if (node.identity) {
            const canbus::NodeIdentity &id = *node.identity;
            facts["identity"] = {{"vendor_id", id.vendorId},
                                 {"product_code", optionalNumber(id.productCode)},
                                 {"revision", optionalNumber(id.revision)},
                                 {"serial", optionalNumber(id.serial)}};
            row.push_back(hexNumber(id.vendorId));
            row.push_back(optionalHex(id.productCode));
            row.push_back(optionalHex(id.revision));
            row.push_back(id.serial ? std::to_string(*id.serial) : "-");
        } else {
            facts["identity"] = nullptr;
            row.insert(row.end(), {"-", "-", "-", "-"});
        }
        facts["software_version"] = node.softwareVersion ? json(*node.softwareVersion) : json(nullptr);
        row.push_back(node.softwareVersion ? *node.softwareVersion : "-");
        out.device(kCanbus, where, facts, row);
    }
    if (scan.failure.error != canbus::Error::None)
        out.error(kCanbus, target, scan.failure.what());
}

void scanEcatBus(const std::string &adapter, const std::atomic<bool> &, BusOutput &out)
{
    const json target = {{"adapter", adapter}};
    families::Target where;
    where.adapter = adapter;
    std::string why;
    std::unique_ptr<ecat::Link> link = families::openAdapter(where, why);
    if (!link) {
        out.error(kEcat, target, why);
        return;
    }
    // A few reads per slave: quick enough that a stop waits for it.
    ecat::Master master;
    master.useLink(std::move(link));
    const ecat::SegmentSurvey segment = ecat::surveySegment(master);
    master.close();
    // An adapter with nothing behind it was scanned: it holds no slave.
    if (!segment.answered() && segment.error != ecat::Error::NoSlave) {
        out.error(kEcat, target, segment.why);
        return;
    }
    for (const ecat::SlaveFacts &slave : segment.slaves) {
        json item = target;
        item["slave"] = slave.position;
        const std::string state = ecat::alStateNameOnly(slave.alStatus);
        const json facts = {{"al_state", slave.alState()},
                            {"al_state_name", state},
                            {"al_error", slave.alError()},
                            {"al_status_code", slave.alStatusCode},
                            {"identity",
                             {{"vendor_id", slave.vendorId},
                              {"product_code", slave.productCode},
                              {"revision", slave.revision},
                              {"serial", slave.serialNumber},
                              {"name", slave.name}}}};
        out.device(kEcat, item, facts,
                   {std::to_string(slave.position), state + (slave.alError() ? " + ERROR" : ""),
                    hexNumber(slave.vendorId), hexNumber(slave.productCode), hexNumber(slave.revision),
                    std::to_string(slave.serialNumber), slave.name});
    }
}

int runScan(const ScanOptions &options, const std::atomic<bool> &stop)
{
    Reporter reporter(options.json, false, false);
    const auto start = std::chrono::steady_clock::now();
    // One output per bus, made before any thread starts.
    std::vector<std::unique_ptr<BusOutput>> outputs;
    std::vector<std::thread> threads;
    auto output = [&](std::string title, std::vector<std::string> columns) -> BusOutput & {
        outputs.push_back(std::make_unique<BusOutput>(reporter, std::move(title), std::move(columns)));
        return *outputs.back();
    };
    if (!options.addresses.empty()) {
        std::vector<std::string> columns = {"address", "mode"};
        if (options.modules)
            columns.push_back("modbus");
        BusOutput &couplers = output("Ethernet couplers (" + std::to_string(options.addresses.size()) +
                                         " addresses asked)",
                                     columns);
        BusOutput *modules =
            options.modules ? &output("I/O modules", {"coupler", "module", "model code", "model"}) : nullptr;
        threads.emplace_back([&options, &stop, &couplers, modules] {
            scanEthernet(options, stop, couplers, modules);
            couplers.finish();
            if (modules)
                modules->finish();
        });
    }
    for (const families::Target &port : options.serialPorts) {
        BusOutput &out = output("CANopen nodes on " + (port.com ? "COM " + std::to_string(port.com) : port.device),
                                {"node", "mode", "vendor", "product", "revision", "serial", "software"});
        threads.emplace_back([&options, &stop, &out, port] {
            scanCanbusBus(port, options.firstNode, options.lastNode, options.timeoutMs, stop, out);
            out.finish();
        });
    }
    for (const std::string &adapter : options.adapters) {
        BusOutput &out = output("EtherCAT slaves on " + adapter,
                                {"slave", "state", "vendor", "product", "revision", "serial", "name"});
        threads.emplace_back([&stop, &out, adapter] {
            scanEcatBus(adapter, stop, out);
            out.finish();
        });
    }
    for (std::thread &thread : threads)
        thread.join();

    int found = 0;
    bool failed = false;
    for (const auto &out : outputs) {
        found += out->found();
        failed = failed || out->failed();
    }
    const int exitCode = stop.load() ? kExitInterrupted : failed ? kExitFailed : kExitUpdated;
    const double seconds =
        double(int64_t(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1000)) / 1000;
    char text[128];
    std::snprintf(text, sizeof text, "\n%d found in %.1f s%s\n", found, seconds,
                  exitCode == kExitInterrupted ? " (interrupted)" : "");
    reporter.output({{"event", "summary"}, {"found", found}, {"seconds", seconds}, {"exit_code", exitCode}}, text);
    return exitCode;
}

}  // namespace cli
