/*
 * Builds the shared engine-test rig. Hex text converts to bytes and back. A Script collects
 * request/reply rows, and a Transcript plays them in order against each frame the engine sends.
 * RecordingObserver logs phases and progress and answers stop questions from a predicate, while
 * ScriptedClock moves only by the sleeps asked of it. A test builds a Script, hands it to a
 * Transcript through the constructor or reset(), runs the engine, then reads complete() or
 * verdict().
 */
#include "enginerig.h"

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace enginetest {

// `high` holds a pair's first digit until its second comes, so "0 1a2" gives 01 a2.
Bytes hexBytes(const std::string &text)
{
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw std::invalid_argument("not a hex digit in \"" + text + "\"");
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    // A digit still waiting means the count was odd.
    if (high >= 0)
        throw std::invalid_argument("odd number of hex digits in \"" + text + "\"");
    return out;
}

std::string hexText(const Bytes &bytes)
{
    std::string out;
    char buffer[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Each byte but the first gets a leading blank; four chars fit " ff" and the terminator.
        std::snprintf(buffer, sizeof buffer, i ? " %02x" : "%02x", bytes[i]);
        out += buffer;
    }
    return out;
}

Script &Script::send(const Bytes &request)
{
    // A new row stays silent until reply() gives it one.
    m_rows.push_back(Exchange{request, std::nullopt});
    return *this;
}

Script &Script::reply(const Bytes &reply)
{
    if (m_rows.empty())
        throw std::logic_error("a reply before any request");
    // Always fills the latest row; a second reply() replaces the first.
    m_rows.back().reply = reply;
    return *this;
}

Script &Script::silence()
{
    if (m_rows.empty())
        throw std::logic_error("silence before any request");
    m_rows.back().reply.reset();
    return *this;
}

Script &Script::then(const Script &more)
{
    m_rows.insert(m_rows.end(), more.m_rows.begin(), more.m_rows.end());
    return *this;
}

Transcript::Transcript(const Script &script)
{
    reset(script);
}

void Transcript::reset(const Script &script)
{
    // Copies the rows and clears all progress, so one Transcript can be reused across runs.
    m_rows = script.exchanges();
    m_next = 0;
    m_sent.clear();
    m_mismatch.clear();
}

std::optional<Bytes> Transcript::onRequest(const Bytes &frame)
{
    // Kept even after a mismatch or past the end, so sent() shows every frame.
    m_sent.push_back(frame);
    // Keeps the first mismatch's text and answers nothing more.
    if (!m_mismatch.empty())
        return std::nullopt;
    if (m_next >= m_rows.size()) {
        m_mismatch = "request " + std::to_string(m_next + 1) + " after the end of the script: " + hexText(frame);
        return std::nullopt;
    }
    const Exchange &row = m_rows[m_next];
    if (frame != row.request) {
        m_mismatch = "request " + std::to_string(m_next + 1) + " differs:\n  expected " + hexText(row.request) +
                     "\n  sent     " + hexText(frame);
        return std::nullopt;
    }
    ++m_next;
    // Advances only on a match; a silent row returns nullopt.
    return row.reply;
}

std::string Transcript::verdict() const
{
    if (!m_mismatch.empty())
        return m_mismatch;
    // The mismatch comes first, then the first request never sent; empty means complete.
    if (m_next < m_rows.size())
        return "request " + std::to_string(m_next + 1) + " never sent: " + hexText(m_rows[m_next].request);
    return std::string();
}

void RecordingObserver::phase(flashmere::Phase phase, long long)
{
    phases.push_back(phase);
    // Remembers where this phase's progress values start in `values`.
    m_phaseStarts.push_back(values.size());
}

void RecordingObserver::progress(long long done, long long total)
{
    values.emplace_back(done, total);
}

bool RecordingObserver::stopRequested()
{
    ++stopQuestions;
    // The predicate is asked only until it first holds; after that the answer stays true without
    // asking.
    if (!stopped && stopWhen && stopWhen(*this))
        stopped = true;
    return stopped;
}

std::function<bool(const RecordingObserver &)> RecordingObserver::inPhase(flashmere::Phase phase)
{
    return [phase](const RecordingObserver &o) { return !o.phases.empty() && o.phases.back() == phase; };
}

std::function<bool(const RecordingObserver &)> RecordingObserver::atProgress(flashmere::Phase phase, long long done)
{
    return [phase, done](const RecordingObserver &o) {
        // False until the current phase has a value of its own, so an earlier phase's value never
        // triggers; atProgress(p, 512) holds at the first value in p with done of at least 512.
        if (o.phases.empty() || o.phases.back() != phase || o.values.size() <= o.m_phaseStarts.back())
            return false;
        return o.values.back().first >= done;
    };
}

std::string RecordingObserver::phaseText() const
{
    std::string out;
    for (flashmere::Phase p : phases) {
        if (!out.empty())
            out += ' ';
        out += flashmere::phaseName(p);
    }
    return out;
}

bool RecordingObserver::progressConsistent() const
{
    for (size_t p = 0; p < m_phaseStarts.size(); ++p) {
        const size_t end = p + 1 < m_phaseStarts.size() ? m_phaseStarts[p + 1] : values.size();
        // -1 lets a first value of 0 pass. (0,100),(50,100),(50,100) passes; (60,100),(40,100)
        // fails, as does (120,100).
        long long last = -1;
        for (size_t i = m_phaseStarts[p]; i < end; ++i) {
            if (values[i].first < last || values[i].first > values[i].second)
                return false;
            last = values[i].first;
        }
    }
    return true;
}

void ScriptedClock::sleepUs(int64_t us)
{
    now += us;
    // Truncates: 1500 us is logged as 1 ms and 999 us as 0, while `now` moves by the exact amount.
    sleepsMs.push_back(int(us / 1000));
    if (onSleep)
        onSleep(int(us / 1000));
}

}  // namespace enginetest
