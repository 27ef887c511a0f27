// Everything the command line tells its user, from several jobs at once:
// JSON Lines on standard output with --json; on standard error either one
// live line per running job (a terminal) or one plain line per phase change
// and outcome (a log, a pipe), then a closing table.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "jobs.h"
#include "kinds.h"
#include "update.h"

namespace cli {

class Reporter {
public:
    Reporter(bool json, bool terminal, bool dryRun, std::FILE *out = stdout, std::FILE *err = stderr);

    void start(const Job &job, const Firmware &firmware);
    void phase(const Job &job, flashmere::Phase phase, long long total);
    // Reported at most every 100 ms per job (the last value of a phase is
    // shown with the next phase or the outcome anyway).
    void progress(const Job &job, long long done, long long total);
    void outcome(const Job &job, const JobResult &result, double seconds);
    // Jobs never started because the run was interrupted.
    void notStarted(const Job &job);
    void summary(int exitCode, double seconds);
    // A warning or a note for the human reader (standard error), also as a
    // JSON event with --json.
    void note(const std::string &text);
    // Any other event (with --json; none when null) and its human text
    // (standard error, when not empty), written together; a scan's findings
    // go out this way.
    void output(const nlohmann::json &event, const std::string &text);
    // What goes on when standard output closes, for its note: "the updates
    // go on" (the default), "the scan goes on".
    void setWork(const std::string &goesOn) { m_work = goesOn; }

private:
    struct Running {
        std::string target;
        std::string phase = "start";
        long long done = 0;
        long long total = 0;
        std::chrono::steady_clock::time_point lastProgress{};
    };
    struct Row {
        int job;
        std::string kind, target, result;
        double seconds;
    };
    // Writes `text` to m_out or m_err unless that stream failed before;
    // false when it is (now) closed.
    bool write(std::FILE *stream, const std::string &text);
    void emit(const nlohmann::json &event);
    void line(const std::string &text);  // a permanent line above the live block
    void redraw();
    void eraseLive();

    std::mutex m_mutex;
    bool m_json, m_terminal, m_dryRun;
    std::FILE *m_out, *m_err;
    bool m_outOpen = true, m_errOpen = true;
    std::string m_work = "the updates go on";
    std::map<int, Running> m_running;
    std::vector<Row> m_rows;
    int m_liveLines = 0;
    std::chrono::steady_clock::time_point m_lastDraw{};
};

}  // namespace cli
