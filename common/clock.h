// The one clock every device family reads and waits on. An engine or link
// never reads the system's time itself: it is handed a Clock (the steady one
// unless a caller gives another), so a test can script time that moves only
// when the code waits, and a silent device costs no real seconds.
//
//     flashmere::Clock &clock = flashmere::steadyClock();
//     const int64_t began = clock.nowUs();
//     clock.sleepUs(10 * 1000);
//     const int64_t spent = clock.nowUs() - began;
#pragma once

#include <cstdint>

namespace flashmere {

class Clock {
public:
    virtual ~Clock() = default;
    // Microseconds on a clock that never goes back (its zero means nothing).
    virtual int64_t nowUs() = 0;
    // Pauses the caller for `us` microseconds (nothing for 0 or less).
    virtual void sleepUs(int64_t us) = 0;

    void sleepMs(int ms) { sleepUs(int64_t(ms) * 1000); }
    int64_t nowMs() { return nowUs() / 1000; }
};

// The steady clock of the system and real sleeps. Holds no state.
class SteadyClock : public Clock {
public:
    int64_t nowUs() override;
    void sleepUs(int64_t us) override;
};

// The one steady clock (stateless, so any number of engines and links on any
// thread may share it).
Clock &steadyClock();

}  // namespace flashmere
