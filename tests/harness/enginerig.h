// What every engine test shares: a transcript a scripted link plays (the
// requests an engine must send, byte for byte, and the replies it gets), a
// clock that moves only when told, and an observer that records what the
// engine reports and stops it on cue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "update.h"

namespace enginetest {

using Bytes = std::vector<uint8_t>;

// "01 a2 ff" (blanks anywhere, or none) to bytes; throws std::invalid_argument
// on anything else.
Bytes hexBytes(const std::string &text);
// Bytes as "01 a2 ff".
std::string hexText(const Bytes &bytes);

// One exchange: what the engine must send and what comes back (nothing: the
// device stays silent, so the engine's wait runs out).
struct Exchange {
    Bytes request;
    std::optional<Bytes> reply;
};

// Builds exchanges in the rows of a table: send("..").reply("..").
class Script {
public:
    Script &send(const Bytes &request);
    Script &send(const std::string &hex) { return send(hexBytes(hex)); }
    Script &reply(const Bytes &reply);
    Script &reply(const std::string &hex) { return reply(hexBytes(hex)); }
    // The device says nothing to the last request.
    Script &silence();
    // Appends another script's exchanges.
    Script &then(const Script &more);
    const std::vector<Exchange> &exchanges() const { return m_rows; }

private:
    std::vector<Exchange> m_rows;
};

// Plays a script against an engine's requests. A scripted link calls
// onRequest() with each frame the engine sends and delivers what it returns.
// The first request that differs from the script (or comes after its end) is
// kept as the mismatch; from then on nothing is answered.
class Transcript {
public:
    explicit Transcript(const Script &script = Script());
    void reset(const Script &script);

    std::optional<Bytes> onRequest(const Bytes &frame);

    // Every request of the script was sent, and nothing else.
    bool complete() const { return m_mismatch.empty() && m_next == m_rows.size(); }
    // Empty while the engine kept to the script, else what went wrong first.
    const std::string &mismatch() const { return m_mismatch; }
    // What is wrong with the run, for QVERIFY2: the mismatch, or the first
    // request the engine never sent.
    std::string verdict() const;
    // Every frame the engine sent, in order.
    const std::vector<Bytes> &sent() const { return m_sent; }

private:
    std::vector<Exchange> m_rows;
    size_t m_next = 0;
    std::vector<Bytes> m_sent;
    std::string m_mismatch;
};

// The engine's clock: time moves only when the engine sleeps or a scripted
// link lets a wait run out (by adding to `now`), so a silent device costs no
// real time and no timer races the test. Each sleep is kept in milliseconds
// and handed to `onSleep` when one is set.
class ScriptedClock : public flashmere::Clock {
public:
    int64_t nowUs() override { return now; }
    void sleepUs(int64_t us) override;

    int64_t now = 0;
    std::vector<int> sleepsMs;
    std::function<void(int ms)> onSleep;
};

// Records what an engine reports. The engine is stopped from the first
// stopRequested() at which `stopWhen` (given this observer) holds; the stop
// then stays, as a press of "Abort" does.
class RecordingObserver : public flashmere::UpdateObserver {
public:
    void phase(flashmere::Phase phase, long long total) override;
    void label(const std::string &text) override { labels.push_back(text); }
    void progress(long long done, long long total) override;
    bool stopRequested() override;
    void trace(const std::string &line) override { traceLines.push_back(line); }

    // Stop conditions for the common cases.
    static std::function<bool(const RecordingObserver &)> inPhase(flashmere::Phase phase);
    static std::function<bool(const RecordingObserver &)> atProgress(flashmere::Phase phase, long long done);

    std::function<bool(const RecordingObserver &)> stopWhen;
    bool stopped = false;
    int stopQuestions = 0;

    std::vector<flashmere::Phase> phases;
    std::vector<std::string> labels;
    std::vector<std::pair<long long, long long>> values;  // (done, total)
    std::vector<std::string> traceLines;

    // The phases seen, as "connect prepare write".
    std::string phaseText() const;
    // Progress stays within its total and never goes back within a phase.
    bool progressConsistent() const;

private:
    std::vector<size_t> m_phaseStarts;  // index into values where each phase began
};

}  // namespace enginetest
