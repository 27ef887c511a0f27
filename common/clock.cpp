/*
 * Implements the steady clock with std::chrono, in microseconds, with sleeps that skip
 * non-positive spans.
 */
#include "clock.h"

#include <chrono>
#include <thread>

namespace flashmere {

int64_t SteadyClock::nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SteadyClock::sleepUs(int64_t us)
{
    if (us > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(us));
}

Clock &steadyClock()
{
    // Function-local static, created once on first call.
    static SteadyClock clock;
    return clock;
}

}  // namespace flashmere
