/*
 * Runs the scan command: parseScanArguments fills ScanOptions, then runScan starts one thread per
 * bus and joins them all. The buses are the Ethernet couplers with their modules, each serial
 * port's CANopen nodes, and each EtherCAT adapter. Each bus writes into its own BusOutput, which
 * sends device and error events at once through the shared Reporter, keeps its rows and found
 * devices, and prints its table when its thread calls finish. With --plan-from, the folder is read
 * before any thread starts. After the joins, the devices of every BusOutput feed choosePlan, and
 * its jobs go to standard output.
 */
#include "scan.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <thread>

#include "addresslist.h"
#include "families.h"
#include "history.h"
#include "jobs.h"

namespace cli {

using nlohmann::json;

namespace {

// "N" or "N-M" with 1 <= N <= M <= 127.
bool parseNodeRange(const std::string &text, int &first, int &last)
{
    // Without a dash both ends are the same node, so "5" gives 5 to 5. With a dash, "3-10" gives 3
    // to 10, and "10-3" is refused because first must not exceed last.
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

// The reading every scan of a bus shares: asked between reads, notes at once.
families::ScanArea scanArea(const std::atomic<bool> &stop, BusOutput &out)
{
    // The lambdas hold references to stop and out, so the area must not outlive them. runScan
    // keeps both alive until every thread is joined.
    families::ScanArea area;
    area.stopRequested = [&stop] { return stop.load(); };
    area.note = [&out](const std::string &line) { out.note(line); };
    return area;
}

// The Ethernet bus: the first query to every address, then (with --modules)
// the model registers behind each coupler that answered and each address
// given alone.
void scanEthernet(const ScanOptions &options, const std::atomic<bool> &stop, BusOutput &couplers,
                  BusOutput *modules)
{
    families::ScanArea area = scanArea(stop, couplers);
    area.addresses = options.addresses;
    area.waitMs = options.waitMs;
    const families::ScanResult scan = families::kCoupler.scan(area);
    // A failed coupler scan ends the Ethernet bus: no modules are looked for and only the error is
    // reported.
    if (!scan.failure.empty()) {
        couplers.error(families::kCoupler, json::object(), scan.failure);
        return;
    }

    // Every coupler that answered, then (for their modules) each address
    // given alone that did not.
    std::vector<std::pair<std::string, const families::ScanFind *>> entries;
    for (const families::ScanFind &found : scan.found)
        entries.emplace_back(found.target["ip"].get<std::string>(), &found);
    if (options.modules)
        for (const uint32_t address : options.singleAddresses) {
            const std::string ip = flashmere::addressText(address);
            if (std::none_of(entries.begin(), entries.end(), [&ip](const auto &e) { return e.first == ip; }))
                entries.emplace_back(ip, nullptr);
        }

    for (const auto &[ip, found] : entries) {
        // An address given alone is listed only from its Modbus TCP answer,
        // which a stopped scan no longer asks for.
        if (!found && stop.load())
            continue;
        // A lone address gets a bare entry: its ip as the target, a null mode and "(no answer)" in
        // its row.
        families::ScanFind entry = found ? *found : families::ScanFind{{{"ip", ip}}, {{"mode", nullptr}}, {ip, "(no answer)"}};
        families::ScanResult inside;
        // The modules behind one address are read before the next address is tried, all on this
        // bus's thread.
        if (options.modules && !stop.load()) {
            families::ScanArea slots = scanArea(stop, couplers);
            slots.where.ip = ip;
            inside = families::kModule.scan(slots);
            // The modbus column says "connected" or carries the failure text. A coupler that
            // answered the boot query stays listed even when Modbus TCP failed.
            const std::string modbus = inside.failure.empty() ? "connected" : inside.failure;
            if (!found && !inside.failure.empty()) {
                // Neither the boot protocol nor Modbus TCP answered: nothing there.
                couplers.note(ip + ": no coupler answered (Modbus TCP: " + modbus + ")");
                continue;
            }
            entry.facts["modbus"] = modbus;
            entry.row.push_back(modbus);
        } else if (options.modules) {
            entry.row.push_back("(stopped)");
        }
        // The coupler is reported before the modules read behind it.
        couplers.device(families::kCoupler, entry);
        if (modules)
            for (const families::ScanFind &m : inside.found)
                modules->device(families::kModule, m);
    }
}

// One bus of a family that is scanned as a whole: a serial port's nodes, an
// adapter's segment.
void scanBus(const families::Family &family, families::ScanArea area, const json &bus, BusOutput &out)
{
    const families::ScanResult scan = family.scan(area);
    // Devices found before a failure are still reported, and then the error for the whole bus
    // follows.
    for (const families::ScanFind &found : scan.found)
        out.device(family, found);
    if (!scan.failure.empty())
        out.error(family, bus, scan.failure);
}

}  // namespace

bool parseScanArguments(const std::vector<std::string> &args, ScanOptions &options, std::string &error)
{
    // args[0] is the command word and is skipped. options start from their defaults, so nothing
    // from an earlier call remains.
    options = ScanOptions();
    bool waitGiven = false, nodesGiven = false, timeoutGiven = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        std::string v;
        // value() takes the next argument into v and moves i past it, or sets the error when the
        // option is the last argument.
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
        // --help returns at once: the arguments after it and the checks below are never looked at.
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
            // A value containing neither '/' nor '-' also goes into singleAddresses, which
            // scanEthernet asks over Modbus TCP even without a boot answer. The result is not
            // checked because the call above already accepted the same value.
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
        } else if (arg == "--plan-from") {
            if (!value())
                return false;
            if (v.empty())
                return wrong("takes a folder");
            options.planFrom = v;
        } else if (arg == "--all") {
            options.planAll = true;
        } else if (arg == "--adapter") {
            if (!value())
                return false;
            if (v.empty())
                return wrong("takes an adapter's name");
            // A repeated adapter is kept once, while each --com or --device adds a port, and with
            // it a thread, even when repeated.
            if (std::find(options.adapters.begin(), options.adapters.end(), v) == options.adapters.end())
                options.adapters.push_back(v);
        } else {
            error = "\"" + arg + "\" is not an option of scan";
            return false;
        }
    }
    // These checks run after every option is read, so option order does not matter, and only the
    // first rule broken is reported.
    if (options.addresses.empty() && options.serialPorts.empty() && options.adapters.empty()) {
        error = "scan needs a bus: --ip, --com, --device or --adapter";
        return false;
    }
    if ((options.modules || waitGiven) && options.addresses.empty()) {
        error = std::string(options.modules ? "--modules" : "--wait") + " is for the couplers of --ip";
        return false;
    }
    if (options.planAll && options.planFrom.empty()) {
        error = "--all is for a plan of --plan-from FOLDER";
        return false;
    }
    // Standard output is the plan's alone.
    if (options.json && !options.planFrom.empty()) {
        error = "--json and --plan-from both write standard output: give one";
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

void BusOutput::device(const families::Family &family, const families::ScanFind &found)
{
    // Each fact becomes a top-level field of the event beside event, kind and target. The empty
    // text writes nothing to standard error now, because the row waits for the table in finish.
    json event = {{"event", "device"}, {"kind", family.names.kind}, {"target", found.target}};
    for (auto it = found.facts.begin(); it != found.facts.end(); ++it)
        event[it.key()] = it.value();
    m_reporter.output(event, std::string());
    // The device is kept for writePlan. Each BusOutput is filled by a single thread, so these
    // vectors need no lock, while the Reporter takes its own.
    m_devices.push_back({family.names.kind, found.target, found.facts});
    m_rows.push_back(found.row);
    ++m_found;
}

void BusOutput::error(const families::Family &family, const json &target, const std::string &text)
{
    m_reporter.output({{"event", "error"}, {"kind", family.names.kind}, {"target", target}, {"text", text}},
                      std::string());
    m_errors.push_back(text);
    // failed() makes runScan exit with kExitFailed unless the scan was stopped.
    m_failed = true;
}

void BusOutput::note(const std::string &text)
{
    // A null event means the note goes only to standard error, with no JSON event.
    m_reporter.output(nullptr, "flashmere: " + text + "\n");
}

void BusOutput::finish()
{
    // Each column is as wide as its header or its widest cell: a 2-character header with cells of
    // 8 and 9 characters gives 9. Cells beyond the last column are dropped.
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
    // The whole block goes out in one output call under the Reporter's lock, so tables from buses
    // finishing on different threads do not interleave.
    m_reporter.output(nullptr, text);
}

namespace {

// The folder of --plan-from, read before anything is sent; its trust
// settings and the files it cannot offer are said at once.
bool readFolder(const ScanOptions &options, Reporter &reporter, PlanFolder &folder)
{
    // A folder that cannot be read makes runScan end with kExitUsage before any bus is scanned.
    const flashmere::Trust trust = flashmere::loadTrust(flashmere::systemTrustPlaces());
    std::string error;
    if (!readPlanFolder(options.planFrom, trust, folder, error)) {
        reporter.output(nullptr, "flashmere: " + error + "\n");
        return false;
    }
    std::string text;
    if (!trust.distrust.empty())
        text += "flashmere: signatures are required: " + trust.distrust + "\n";
    for (const std::string &warning : trust.warnings)
        text += "flashmere: " + warning + "\n";
    for (const std::string &skipped : folder.skipped)
        text += "flashmere: not planned: " + skipped + "\n";
    reporter.output(nullptr, text);
    return true;
}

// The plan of what the scan found: its report on standard error, the plan
// on standard output. False when the plan could not be written.
bool writePlan(const ScanOptions &options, const PlanFolder &folder,
               const std::vector<std::unique_ptr<BusOutput>> &outputs, Reporter &reporter)
{
    // Devices reach choosePlan in the order the BusOutputs were made: Ethernet couplers, their
    // modules, then each serial port and each adapter.
    std::vector<FoundDevice> devices;
    for (const auto &out : outputs)
        devices.insert(devices.end(), out->devices().begin(), out->devices().end());
    const flashmere::HistoryRead history = flashmere::readHistory();
    std::string text = "\nPlan from " + options.planFrom + (options.planAll ? " (--all)" : "") + "\n";
    // History warnings are listed in the plan's report, but they do not stop the plan.
    for (const std::string &warning : history.warnings)
        text += "  " + flashmere::historyPath() + ": " + warning + "\n";
    const PlanChoice plan = choosePlan(devices, folder.files, history.entries, options.planAll);
    for (const std::string &line : plan.lines)
        text += "  " + line + "\n";
    // Without --modules no module was found, so none can be planned, and the report says so.
    if (!options.addresses.empty() && !options.modules)
        text += "  the modules behind the couplers were not looked for: --modules plans them too\n";
    text += "  " + std::to_string(plan.jobs.size()) + (plan.jobs.size() == 1 ? " job" : " jobs") + " planned\n";
    reporter.output(nullptr, text);
    const std::string planned = planText(plan.jobs);
    // The plan goes to stdout directly, not through the Reporter. parseScanArguments refuses
    // --json together with --plan-from, so nothing else writes there. errno tells why fwrite or
    // fflush failed.
    if (std::fwrite(planned.data(), 1, planned.size(), stdout) != planned.size() || std::fflush(stdout) != 0) {
        reporter.output(nullptr, std::string("flashmere: the plan could not be written to standard output: ") +
                                     std::strerror(errno) + "\n");
        return false;
    }
    return true;
}

}  // namespace

int runScan(const ScanOptions &options, const std::atomic<bool> &stop)
{
    // The scan is never run as a terminal and never as a dry run: it writes plain lines and its
    // own tables.
    Reporter reporter(options.json, false, false);
    reporter.setWork("the scan goes on");
    PlanFolder folder;
    if (!options.planFrom.empty() && !readFolder(options, reporter, folder))
        return kExitUsage;
    const auto start = std::chrono::steady_clock::now();
    // One output per bus, made before any thread starts.
    std::vector<std::unique_ptr<BusOutput>> outputs;
    std::vector<std::thread> threads;
    // Each BusOutput sits in a unique_ptr, so the returned reference stays valid as outputs grows.
    // All of them are made before the threads start, so the vector does not change while the
    // threads read it.
    auto output = [&](std::string title, std::vector<std::string> columns) -> BusOutput & {
        outputs.push_back(std::make_unique<BusOutput>(reporter, std::move(title), std::move(columns)));
        return *outputs.back();
    };
    if (!options.addresses.empty()) {
        std::vector<std::string> columns = families::kCoupler.scanColumns;
        if (options.modules)
            columns.push_back("modbus");
        BusOutput &couplers = output("Ethernet couplers (" + std::to_string(options.addresses.size()) +
                                         " addresses asked)",
                                     columns);
        BusOutput *modules =
            options.modules ? &output("I/O modules", families::kModule.scanColumns) : nullptr;
        // The thread captures options, stop and the couplers output by reference, and these stay
        // valid until the joins below. The modules output is a pointer, null without --modules.
        threads.emplace_back([&options, &stop, &couplers, modules] {
            scanEthernet(options, stop, couplers, modules);
            couplers.finish();
            if (modules)
                modules->finish();
        });
    }
    for (const families::Target &port : options.serialPorts) {
        BusOutput &out = output("CANopen nodes on " + (port.com ? "COM " + std::to_string(port.com) : port.device),
                                families::kCanbus.scanColumns);
        threads.emplace_back([&options, &stop, &out, port] {
            families::ScanArea area = scanArea(stop, out);
            area.where = port;
            area.firstNode = options.firstNode;
            area.lastNode = options.lastNode;
            area.timeoutMs = options.timeoutMs;
            // The bus named in an error carries the same key a target does: com or device.
            scanBus(families::kCanbus, area, port.com ? json{{"com", port.com}} : json{{"device", port.device}}, out);
            out.finish();
        });
    }
    for (const std::string &adapter : options.adapters) {
        BusOutput &out = output("EtherCAT slaves on " + adapter, families::kEcat.scanColumns);
        threads.emplace_back([&stop, &out, adapter] {
            families::ScanArea area = scanArea(stop, out);
            area.where.adapter = adapter;
            scanBus(families::kEcat, area, {{"adapter", adapter}}, out);
            out.finish();
        });
    }
    // Every thread is joined before the counts are read or a plan is made, so each BusOutput is
    // complete by then.
    for (std::thread &thread : threads)
        thread.join();

    int found = 0;
    bool failed = false;
    for (const auto &out : outputs) {
        found += out->found();
        failed = failed || out->failed();
    }
    // An interrupted scan outranks a failed bus. A scan with no failure exits with kExitUpdated
    // whether or not anything was found.
    int exitCode = stop.load() ? kExitInterrupted : failed ? kExitFailed : kExitUpdated;
    // A stopped scan makes no plan: the devices it did not reach would be
    // missing from it without a word.
    if (!options.planFrom.empty() && exitCode != kExitInterrupted && !writePlan(options, folder, outputs, reporter))
        exitCode = kExitFailed;
    // The time is cut to whole milliseconds, so 2.3456 becomes 2.345, and the text shows it to one
    // decimal as 2.3.
    const double seconds =
        double(int64_t(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1000)) / 1000;
    char text[128];
    std::snprintf(text, sizeof text, "\n%d found in %.1f s%s\n", found, seconds,
                  exitCode == kExitInterrupted ? " (interrupted)" : "");
    // The summary event carries the same count, time and exit code as the closing text.
    reporter.output({{"event", "summary"}, {"found", found}, {"seconds", seconds}, {"exit_code", exitCode}}, text);
    return exitCode;
}

}  // namespace cli
