// `flashmere scan`: what answers on the buses given, and in what mode, from
// read-only looks only. Each bus runs on a thread of its own: the Ethernet
// couplers (with the modules behind them), each serial port's CANopen nodes
// and each adapter's EtherCAT segment. Findings go out as `device` events
// (JSON Lines with --json) and one table per bus on standard error; a bus
// that cannot be scanned gives an `error` event; a `summary` ends the run.
// With --plan-from FOLDER standard output carries a plan instead: what
// each device found should get from the folder (planfrom.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "families.h"
#include "planfrom.h"
#include "report.h"

namespace cli {

struct ScanOptions {
    bool help = false;
    bool json = false;
    // Ethernet couplers: every address named (host order, each once), and the
    // values given as one address (their modules are read even when the
    // coupler does not answer the first query).
    std::vector<uint32_t> addresses;
    std::vector<uint32_t> singleAddresses;
    bool modules = false;
    int waitMs = 1500;
    // CANopen: the serial ports (com or device of each), the nodes, the
    // per-node time-out.
    std::vector<families::Target> serialPorts;
    int firstNode = 1;
    int lastNode = 127;
    int timeoutMs = 100;
    // EtherCAT: the adapters.
    std::vector<std::string> adapters;
    // A plan from the described files of this folder, on standard output;
    // with `planAll` whatever the history says.
    std::string planFrom;
    bool planAll = false;
};

// Parses `flashmere scan ...` (args[0] is "scan"). False with the reason in
// `error` on a usage error: nothing is sent then.
bool parseScanArguments(const std::vector<std::string> &args, ScanOptions &options, std::string &error);

// Where one bus's findings go: each as an event at once, and as a row of
// the bus's table written when the bus is done.
class BusOutput {
public:
    BusOutput(Reporter &reporter, std::string title, std::vector<std::string> columns);
    // A device of `family` found: an event with its target and facts, and
    // its row of the table.
    void device(const families::Family &family, const families::ScanFind &found);
    // The bus could not be scanned: the run's status becomes 1.
    void error(const families::Family &family, const nlohmann::json &target, const std::string &text);
    // A line for the human reader only (standard error), at once.
    void note(const std::string &text);
    // Writes the table.
    void finish();

    int found() const { return m_found; }
    bool failed() const { return m_failed; }
    // Every device found, in order.
    const std::vector<FoundDevice> &devices() const { return m_devices; }

private:
    Reporter &m_reporter;
    std::string m_title;
    std::vector<std::string> m_columns;
    std::vector<std::vector<std::string>> m_rows;
    std::vector<std::string> m_errors;
    std::vector<FoundDevice> m_devices;
    int m_found = 0;
    bool m_failed = false;
};

// Runs the scan; `stop` is the run's Ctrl-C. Returns the exit status.
int runScan(const ScanOptions &options, const std::atomic<bool> &stop);

}  // namespace cli
