/*
 * Turns the events of concurrently running jobs into output: compact JSON Lines on m_out when JSON
 * is on, and human text on m_err. Every public method takes m_mutex, so job threads may call them
 * at once, and the private helpers run under that lock. m_running holds each running job's target,
 * phase and progress for the live block, which on a terminal is erased and redrawn below each
 * permanent line. m_rows gathers every outcome for the table that summary closes with.
 */
#include "report.h"

#include <algorithm>
#include <cstdarg>

namespace cli {

using nlohmann::json;

namespace {

// The shortest gap between two progress events of one job, and between two redraws of the live
// block, so a fast transfer does not flood either stream.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

// The share done/total of the width is filled with '#' and clamped to the width: done 50 of 200 at
// width 30 gives 1500/200 = 7 '#' and 23 '.'. An unknown total of zero or less shows only dots.
std::string bar(long long done, long long total, int width)
{
    const int filled = total > 0 ? int(std::min<long long>(width, done * width / total)) : 0;
    return std::string(size_t(filled), '#') + std::string(size_t(width - filled), '.');
}

// Whole percent, rounded down and clamped to 100: 50 of 200 gives 25. A total of zero or less
// reads 0.
int percent(long long done, long long total)
{
    return total > 0 ? int(std::min<long long>(100, done * 100 / total)) : 0;
}

// Formats into a fixed 512-byte buffer. vsnprintf returns the full length, so a longer result is
// cut to 511 characters, and a negative return gives an empty string. The attribute lets the
// compiler check the arguments against the pattern.
__attribute__((format(printf, 1, 2))) std::string format(const char *pattern, ...)
{
    char text[512];
    va_list args;
    va_start(args, pattern);
    const int n = std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(text, std::min(size_t(n), sizeof text - 1));
}

}  // namespace

Reporter::Reporter(bool json, bool terminal, bool dryRun, std::FILE *out, std::FILE *err)
    : m_json(json), m_terminal(terminal), m_dryRun(dryRun), m_out(out), m_err(err)
{
}

bool Reporter::write(std::FILE *stream, const std::string &text)
{
    // A stream that failed once (the reader went away: EPIPE; a terminal
    // that hung up: EIO) is not written again; the updates go on.
    bool &open = stream == m_out ? m_outOpen : m_errOpen;
    if (!open)
        return false;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0 ||
        std::ferror(stream)) {
        open = false;
        std::clearerr(stream);
        // The note goes to standard error through this same function. If that write fails too, the
        // stream is m_err, so it only closes m_err and recurses no further.
        if (stream == m_out && m_errOpen)
            write(m_err, "flashmere: standard output is closed; " + m_work + " without it\n");
        return false;
    }
    return true;
}

void Reporter::emit(const json &event)
{
    if (!m_json)
        return;
    // dump(-1) keeps each event on one line, as JSON Lines needs. The replace handler substitutes
    // invalid UTF-8 coming from device text instead of throwing.
    write(m_out, event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

void Reporter::eraseLive()
{
    if (m_liveLines > 0) {
        // ESC[nA moves the cursor up over the n lines of the live block, and ESC[J clears from
        // there to the end of the screen, so the next text lands where the block was.
        write(m_err, format("\x1b[%dA\x1b[J", m_liveLines));
        m_liveLines = 0;
    }
}

void Reporter::line(const std::string &text)
{
    // On a terminal the live block is taken away, the permanent line is written in its place, and
    // the block is drawn again beneath it.
    if (m_terminal)
        eraseLive();
    write(m_err, text + "\n");
    if (m_terminal)
        redraw();
}

void Reporter::redraw()
{
    eraseLive();
    std::string block;
    // m_running is ordered by job number, so the block lists jobs in that order. The target is
    // padded or cut to 28 characters, and ESC[K clears whatever a longer earlier line left to the
    // right.
    for (const auto &[number, job] : m_running) {
        block += format("[%d] %-28.28s %-8s [%s] %3d%%\x1b[K\n", number, job.target.c_str(), job.phase.c_str(),
                        bar(job.done, job.total, 30).c_str(), percent(job.done, job.total));
        ++m_liveLines;
    }
    write(m_err, block);
    // progress compares against this time, so redraws stay 100 ms apart across all jobs, not just
    // per job.
    m_lastDraw = std::chrono::steady_clock::now();
}

void Reporter::start(const Job &job, const Firmware &firmware)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The target's parts, as a plan names them.
    const flashmere::Family *family = job.family() ? &job.family()->names : nullptr;
    auto has = [family](flashmere::TargetPart part) { return family && family->has(part); };
    json target = json::object();
    if (!job.ip.empty())
        target["ip"] = job.ip;
    if (has(flashmere::kTargetListenPort) && job.listenPort)
        target["listen_port"] = job.listenPort;
    if (has(flashmere::kTargetModules)) {
        target["modules"] = job.modulesText();
        target["skip_model_check"] = job.skipModelCheck;
    }
    target["skip_identity_check"] = job.skipModelCheck;
    if (has(flashmere::kTargetSerialPort)) {
        if (job.com)
            target["com"] = job.com;
        else
            target["device"] = job.device;
    }
    if (has(flashmere::kTargetNode))
        target["node"] = job.node;
    if (has(flashmere::kTargetAdapter))
        target["adapter"] = job.adapter;
    if (has(flashmere::kTargetSlave))
        target["slave"] = job.slave;
    json event = {{"event", "start"},
                  {"job", job.number},
                  {"kind", job.kind},
                  {"target", target},
                  {"target_text", job.targetText()},
                  {"dry_run", m_dryRun},
                  {"firmware",
                   {{"path", firmware.path},
                    {"size", firmware.fileSize},
                    {"image_size", firmware.imageBytes},
                    {"sha256", firmware.sha256}}}};
    // The version the job sends, when its plan or the file's description
    // says it.
    if (!job.version.empty())
        event["version"] = job.version;
    emit(event);
    // Creating the entry puts the job into the live block with the phase "start" until phase()
    // replaces it.
    m_running[job.number].target = job.kind + " " + job.targetText();
    if (m_terminal)
        redraw();
    else
        line("job " + std::to_string(job.number) + " " + job.kind + " " + job.targetText() + ": start" +
             (job.version.empty() ? std::string() : ", version " + job.version) + (m_dryRun ? " (dry run)" : ""));
}

void Reporter::phase(const Job &job, flashmere::Phase phase, long long total)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    emit({{"event", "phase"}, {"job", job.number}, {"phase", flashmere::phaseName(phase)}, {"total", total}});
    // operator[] creates the entry even if start was never reported. done restarts at zero so the
    // new phase's bar begins empty.
    Running &running = m_running[job.number];
    running.phase = flashmere::phaseName(phase);
    running.done = 0;
    running.total = total;
    if (m_terminal)
        redraw();
    else
        line("job " + std::to_string(job.number) + " " + job.targetText() + ": " + running.phase);
}

void Reporter::progress(const Job &job, long long done, long long total)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The latest numbers are stored even when the event is held back, so the next redraw, phase or
    // outcome shows them.
    Running &running = m_running[job.number];
    running.done = done;
    running.total = total;
    const auto now = std::chrono::steady_clock::now();
    // lastProgress begins at the clock's epoch, so the first call for a job always passes. Without
    // a terminal, progress writes no human line at all.
    if (now - running.lastProgress < kProgressEvery)
        return;
    running.lastProgress = now;
    emit({{"event", "progress"},
          {"job", job.number},
          {"phase", running.phase},
          {"done", done},
          {"total", total},
          {"percent", percent(done, total)}});
    if (m_terminal && now - m_lastDraw >= kProgressEvery)
        redraw();
}

void Reporter::outcome(const Job &job, const JobResult &result, double seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const flashmere::Outcome &o = result.outcome;
    const std::string word = resultWord(o, m_dryRun);
    json detail = json::object();
    detail["reason"] = flashmere::resultName(o.result);
    if (o.module)
        detail["module"] = o.module;
    if (o.foeError)
        detail["foe_error"] = o.foeError;
    if (o.sdoAbort)
        detail["sdo_abort"] = flashmere::hex32(o.sdoAbort);
    if (o.timedOut)
        detail["timed_out"] = true;
    if (o.systemError)
        detail["system_error"] = o.systemError;
    // seconds is cut down to whole milliseconds: 1.23456 becomes 1234 and then 1.234.
    json event = {{"event", "outcome"},   {"job", job.number}, {"result", word},
                  {"title", o.title},     {"text", o.text},    {"seconds", double(int64_t(seconds * 1000)) / 1000},
                  {"detail", detail},     {"identity_checked", o.identityChecked}};
    if (!o.identityNote.empty())
        event["identity_note"] = o.identityNote;
    if (m_dryRun)
        event["facts"] = result.facts;
    emit(event);
    // The job leaves m_running before line() redraws, so its live row vanishes as its permanent
    // line appears.
    m_running.erase(job.number);
    m_rows.push_back(Row{job.number, job.kind, job.targetText(), word, seconds});
    {
        std::string text = "job " + std::to_string(job.number) + " " + job.kind + " " + job.targetText() +
                           (job.version.empty() ? std::string() : " (version " + job.version + ")") + ": " + word;
        if (!o.text.empty())
            text += ": " + (o.title.empty() ? std::string() : o.title + ": ") + o.text;
        if (!o.identityNote.empty())
            text += " (" + o.identityNote + ")";
        if (m_dryRun && !result.facts.empty())
            text += " " + result.facts.dump();
        line(text);
    }
}

void Reporter::notStarted(const Job &job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string text = "Not started: the run was interrupted.";
    // This has the shape of an outcome event with the result "cancelled", so a JSON reader sees a
    // closing event for these jobs as well.
    emit({{"event", "outcome"},
          {"job", job.number},
          {"result", "cancelled"},
          {"title", ""},
          {"text", text},
          {"seconds", 0},
          {"detail", {{"reason", "not started"}}},
          {"identity_checked", false}});
    m_rows.push_back(Row{job.number, job.kind, job.targetText(), "cancelled", 0});
    line("job " + std::to_string(job.number) + " " + job.kind + " " + job.targetText() + ": cancelled: " + text);
}

void Reporter::note(const std::string &text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    emit({{"event", "note"}, {"text", text}});
    line("flashmere: " + text);
}

void Reporter::output(const json &event, const std::string &text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The text is written exactly as given, with no newline added and without erasing the live
    // block.
    if (!event.is_null())
        emit(event);
    if (!text.empty())
        write(m_err, text);
}

void Reporter::summary(int exitCode, double seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The four words start at zero so they always appear in the event, and "checked" appears only
    // in a dry run. Any other word a row carries gets its own count. The map keeps the keys in
    // alphabetical order.
    std::map<std::string, int> counts = {{"updated", 0}, {"failed", 0}, {"cancelled", 0}, {"refused", 0}};
    if (m_dryRun)
        counts["checked"] = 0;
    for (const Row &row : m_rows)
        ++counts[row.result];
    json event = {{"event", "summary"},        {"jobs", m_rows.size()},
                  {"exit_code", exitCode},      {"seconds", double(int64_t(seconds * 1000)) / 1000},
                  {"dry_run", m_dryRun}};
    for (const auto &[word, count] : counts)
        event[word] = count;
    emit(event);
    std::vector<Row> rows = m_rows;
    // Outcomes arrive in the order jobs finish, but the table lists them by job number. It sorts a
    // copy, so m_rows keeps its order.
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.job < b.job; });
    // The live block is erased and not drawn again, so the table is the last thing on standard
    // error.
    if (m_terminal)
        eraseLive();
    std::string table = format("\n%-4s %-8s %-32s %-10s %8s\n", "job", "kind", "target", "result", "time");
    for (const Row &row : rows)
        table += format("%-4d %-8s %-32.32s %-10s %7.1fs\n", row.job, row.kind.c_str(), row.target.c_str(),
                        row.result.c_str(), row.seconds);
    write(m_err, table);
}

}  // namespace cli
