// flashmere: the four updates from a script, many devices at once, with a
// history of every update. No Qt: it drives the same engines as the windows.
#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include "firmwarecheck.h"
#include "firmwarelist.h"
#include "history.h"
#include "jobs.h"
#include "kinds.h"
#include "planfrom.h"
#include "report.h"
#include "scan.h"

#ifndef FLASHMERE_VERSION
#define FLASHMERE_VERSION "0"
#endif

namespace {

std::atomic<bool> interrupted{false};

// SIGINT, SIGTERM, SIGHUP (the terminal or the ssh session went away) and
// SIGQUIT are taken by one thread of their own (sigwait), blocked everywhere
// else: no exchange with a device is ever cut short by a signal; the engines
// see the stop at their next question, where the device is left no worse off
// than in its boot loader. A second signal does not force anything: the
// devices are still being brought to that point.
class SignalWatch {
public:
    SignalWatch()
    {
        sigemptyset(&m_set);
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&m_set, signal);
        pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
        m_thread = std::thread([this] {
            for (;;) {
                int signal = 0;
                if (sigwait(&m_set, &signal) != 0)
                    continue;
                if (m_done.load())
                    return;
                if (interrupted.exchange(true)) {
                    static const char kStill[] =
                        "flashmere: still stopping: each running job is being left in its boot loader\n";
                    (void)!::write(STDERR_FILENO, kStill, sizeof kStill - 1);
                } else {
                    static const char kStop[] = "flashmere: stopping: no new job starts; running jobs stop "
                                                "as Abort does\n";
                    (void)!::write(STDERR_FILENO, kStop, sizeof kStop - 1);
                }
            }
        });
    }
    ~SignalWatch()
    {
        m_done.store(true);
        pthread_kill(m_thread.native_handle(), SIGTERM);
        m_thread.join();
    }

private:
    sigset_t m_set;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

// One job's observer: phases and progress to the reporter, the stop request
// from Ctrl-C, the trace dropped (the outcome carries what a script needs).
class JobObserver : public flashmere::UpdateObserver {
public:
    JobObserver(const cli::Job &job, cli::Reporter &reporter) : m_job(job), m_reporter(reporter) {}
    void phase(flashmere::Phase phase, long long total) override { m_reporter.phase(m_job, phase, total); }
    void label(const std::string &) override {}
    void progress(long long done, long long total) override { m_reporter.progress(m_job, done, total); }
    bool stopRequested() override { return interrupted.load(); }
    void trace(const std::string &) override {}

private:
    const cli::Job &m_job;
    cli::Reporter &m_reporter;
};

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int runHistory(const cli::Options &options)
{
    const flashmere::HistoryRead read = flashmere::readHistory();
    for (const std::string &warning : read.warnings)
        std::fprintf(stderr, "flashmere: %s: %s\n", flashmere::historyPath().c_str(), warning.c_str());
    bool header = false;
    size_t listed = 0;
    for (size_t i = 0; i < read.entries.size(); ++i) {
        const flashmere::HistoryEntry &e = read.entries[i];
        if (!options.targetFilter.empty() && e.targetText().find(options.targetFilter) == std::string::npos)
            continue;
        ++listed;
        if (options.json) {
            std::printf("%s\n", read.lines[i].c_str());
            continue;
        }
        if (!header) {
            std::printf("%-20s %-8s %-28s %-10s %7s  %-18s %s\n", "time (UTC)", "kind", "target", "result", "seconds",
                        "program", "firmware");
            header = true;
        }
        std::string firmware = e.firmwarePath;
        const size_t slash = firmware.rfind('/');
        if (slash != std::string::npos)
            firmware = firmware.substr(slash + 1);
        std::printf("%-20s %-8s %-28.28s %-10s %7.1f  %-18.18s %s%s\n", e.time.c_str(), e.kind.c_str(),
                    e.targetText().c_str(), e.result.c_str(), e.seconds, e.program.c_str(), firmware.c_str(),
                    e.identityCheckSkipped ? " (identity check skipped)" : "");
    }
    if (!options.json && !listed) {
        if (read.entries.empty())
            std::printf("No update recorded yet (%s).\n", flashmere::historyPath().c_str());
        else
            std::printf("No update recorded for %s (%zu %s in the history, %s).\n", options.targetFilter.c_str(),
                        read.entries.size(), read.entries.size() == 1 ? "entry" : "entries",
                        flashmere::historyPath().c_str());
    }
    return 0;
}

void record(const cli::Job &job, const cli::Firmware &firmware, const flashmere::FirmwareCheck &check,
            const cli::JobResult &result, double seconds, cli::Reporter &reporter)
{
    flashmere::HistoryEntry entry;
    flashmere::stampHistoryEntry(entry);
    entry.program = "flashmere";
    entry.version = FLASHMERE_VERSION;
    entry.kind = job.kind;
    static_cast<flashmere::TargetFields &>(entry) = job.fields();
    entry.firmwarePath = firmware.path;
    entry.firmwareSize = firmware.fileSize;
    entry.firmwareSha256 = firmware.sha256;
    entry.firmwareVersion = check.description ? check.description->version : std::string();
    entry.firmwareSigner = check.signer();
    entry.result = cli::resultWord(result.outcome, false);
    entry.title = result.outcome.title;
    entry.text = result.outcome.text;
    entry.seconds = seconds;
    entry.modelCheckSkipped = job.skipModelCheck;
    entry.identityCheckSkipped = job.skipModelCheck;
    entry.identityChecked = result.outcome.identityChecked;
    std::string error;
    if (!flashmere::appendHistory(entry, &error))
        reporter.note("the update history was not written: " + error);
}

// Lists each kind's firmware folders as the windows list them, each file
// with its description and signature as the policy sees them.
int runFirmware(const cli::Options &options)
{
    const flashmere::Trust trust = cli::loadSystemTrust();
    if (options.firmwareVerify)
        return cli::runVerify(options.verifyFile, options.json, trust);
    for (const flashmere::Family *family : flashmere::families()) {
        const char *kind = family->kind;
        if (!options.firmwareKind.empty() && options.firmwareKind != kind)
            continue;
        for (const std::string &folder : cli::firmwareFolders(kind)) {
            const std::vector<cli::FirmwareEntry> entries = cli::listFirmware(kind, folder);
            if (!options.json)
                std::printf("%s: %s%s\n", kind, folder.c_str(),
                            entries.empty() ? (::access(folder.c_str(), F_OK) == 0 ? " (empty)" : " (missing)") : "");
            for (const cli::FirmwareEntry &entry : entries) {
                const flashmere::FirmwareCheck check = flashmere::checkFirmware(kind, entry.path, trust);
                if (options.json) {
                    nlohmann::json line = {{"kind", kind},
                                           {"folder", folder},
                                           {"name", entry.name},
                                           {"path", entry.path},
                                           {"size", entry.size}};
                    line.update(cli::checkJson(check));
                    std::printf("%s\n",
                                line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
                } else {
                    std::printf("  %-40s %10lld  %s\n      %s\n", entry.name.c_str(), entry.size, entry.path.c_str(),
                                cli::checkLine(check).c_str());
                }
            }
        }
    }
    return 0;
}

int runJobs(cli::Options options)
{
    // A plain name that is no file here names a file of the kind's firmware
    // folders, as the windows list it.
    for (cli::Job &job : options.jobs) {
        std::string error;
        if (!cli::resolveFirmware(job.kind, job.firmware, job.firmwareGiven, job.firmware, error)) {
            std::fprintf(stderr, "flashmere: job %d: firmware %s: %s\n", job.number, job.firmwareGiven.c_str(),
                         error.c_str());
            return cli::kExitUsage;
        }
    }
    // Every firmware file is read and checked before any device is touched.
    std::optional<flashmere::Trust> trust;
    std::map<std::pair<std::string, std::string>, flashmere::FirmwareCheck> checks;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<cli::Firmware>> firmwares;
    for (const cli::Job &job : options.jobs) {
        auto &slot = firmwares[{job.kind, job.firmware}];
        if (slot)
            continue;
        slot = std::make_unique<cli::Firmware>();
        std::string error;
        if (!cli::loadFirmware(job.kind, job.firmware, *slot, error)) {
            std::fprintf(stderr, "flashmere: job %d: firmware %s: %s\n", job.number, job.firmware.c_str(),
                         error.c_str());
            return cli::kExitUsage;
        }
        // Its description, signature and the policy: a file that may not be
        // sent stops the whole run before any device is reached.
        if (!trust)
            trust = cli::loadSystemTrust();
        const flashmere::FirmwareCheck &check = checks[{job.kind, job.firmware}] =
            flashmere::checkFirmware(job.kind, job.firmware, *trust);
        if (!check.usable)
            error = check.why;
        else if (check.description && check.description->sha256 != slot->sha256)
            error = "the file changed while it was read (its sha256 is no longer the one its description gives)";
        // The families' identity gate compares every device with the
        // description's fits; without one there is no gate (for modules, the
        // file-name rule).
        if (error.empty())
            slot->description = check.description;
        if (!error.empty()) {
            std::fprintf(stderr, "flashmere: job %d: firmware %s: %s\n", job.number, job.firmware.c_str(),
                         error.c_str());
            return cli::kExitUsage;
        }
    }
    // What each file's description says it is: the version a job reports,
    // and the one the history records (a plan's own is not recorded: only
    // a description vouches for the file). A plan whose version is not the
    // description's touches nothing.
    for (cli::Job &job : options.jobs) {
        const flashmere::FirmwareCheck &check = checks.at({job.kind, job.firmware});
        std::string error;
        if (!cli::settleVersion(job, check.description ? check.description->version : std::string(), error)) {
            std::fprintf(stderr, "flashmere: %s\n", error.c_str());
            return cli::kExitUsage;
        }
    }

    // Jobs that share a device run one after another in the order given;
    // groups run side by side.
    std::vector<std::vector<const cli::Job *>> groups;
    std::map<std::string, size_t> groupOf;
    for (const cli::Job &job : options.jobs) {
        const std::string key = cli::resolvedDeviceKey(job);
        const auto found = groupOf.find(key);
        if (found == groupOf.end()) {
            groupOf[key] = groups.size();
            groups.push_back({&job});
        } else {
            groups[found->second].push_back(&job);
        }
    }

    cli::Reporter reporter(options.json, ::isatty(STDERR_FILENO) == 1, options.dryRun);
    const auto runStart = std::chrono::steady_clock::now();
    std::atomic<size_t> nextGroup{0};
    std::mutex resultsMutex;
    int failed = 0;
    int cancelled = 0;  // stopped, or never started, by Ctrl-C

    auto worker = [&] {
        for (;;) {
            const size_t g = nextGroup.fetch_add(1);
            if (g >= groups.size())
                return;
            // The group's device is ours until its last job has ended: no
            // other program starts on it in between.
            flashmere::DeviceLock lock;
            flashmere::Outcome refused;
            const bool locked = cli::lockDevice(*groups[g].front(), lock, refused);
            for (const cli::Job *job : groups[g]) {
                if (interrupted.load()) {
                    reporter.notStarted(*job);
                    std::lock_guard<std::mutex> lock(resultsMutex);
                    ++cancelled;
                    continue;
                }
                const cli::Firmware &firmware = *firmwares[{job->kind, job->firmware}];
                reporter.start(*job, firmware);
                JobObserver observer(*job, reporter);
                const auto start = std::chrono::steady_clock::now();
                cli::JobResult result;
                if (locked)
                    result = cli::runJob(*job, firmware, options.dryRun, observer);
                else
                    result.outcome = refused;
                const double seconds = secondsSince(start);
                reporter.outcome(*job, result, seconds);
                if (!options.dryRun)
                    record(*job, firmware, checks.at({job->kind, job->firmware}), result, seconds, reporter);
                std::lock_guard<std::mutex> lock(resultsMutex);
                if (result.outcome.result == flashmere::Result::Stopped)
                    ++cancelled;
                else if (!result.outcome.updated())
                    ++failed;
            }
        }
    };
    const size_t threads = std::min(groups.size(), size_t(options.parallel));
    std::vector<std::thread> pool;
    for (size_t i = 1; i < threads; ++i)
        pool.emplace_back(worker);
    worker();
    for (std::thread &t : pool)
        t.join();

    // The status says what the devices hold: a stop that came after every
    // job had done its work stopped nothing, and the results stand.
    const int exitCode = cancelled ? cli::kExitInterrupted : failed ? cli::kExitFailed : cli::kExitUpdated;
    if (interrupted.load() && !cancelled)
        reporter.note("the stop came too late to stop anything: every job had done its work");
    reporter.summary(exitCode, secondsSince(runStart));
    return exitCode;
}

}  // namespace

int main(int argc, char *argv[])
{
    // A reader that goes away (`| tee` ended by Ctrl-C, `| grep -m1`, a
    // closed terminal) must not end an update half way: writes to it fail
    // with EPIPE instead, and the reporter stops writing there.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    // A scan only reads: it has options of its own and writes no history.
    if (!args.empty() && args[0] == "scan") {
        cli::ScanOptions scan;
        if (!cli::parseScanArguments(args, scan, error)) {
            std::fprintf(stderr, "flashmere: %s\n%s", error.c_str(), cli::usageText());
            return cli::kExitUsage;
        }
        if (scan.help) {
            std::fputs(cli::helpText("scan"), stdout);
            return 0;
        }
        SignalWatch signals;
        return cli::runScan(scan, interrupted);
    }
    cli::Options options;
    if (!cli::parseArguments(args, options, error)) {
        std::fprintf(stderr, "flashmere: %s\n%s", error.c_str(), cli::usageText());
        return cli::kExitUsage;
    }
    switch (options.mode) {
    case cli::Options::Mode::Help:
        std::fputs(cli::helpText(options.helpTopic), stdout);
        return 0;
    case cli::Options::Mode::Version:
        std::printf("flashmere %s\n", FLASHMERE_VERSION);
        return 0;
    case cli::Options::Mode::History:
        return runHistory(options);
    case cli::Options::Mode::Firmware:
        return runFirmware(options);
    case cli::Options::Mode::Update:
    case cli::Options::Mode::Run:
        break;
    }
    SignalWatch signals;
    return runJobs(options);
}
