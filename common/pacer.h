// Keeps a burst of sends within a rate: no more than `count` sends in any
// window of `windowMs`, the first `count` at once. A scan of a /22 thus
// leaves at the pace a plant network and its switches take without loss.
//
//     flashmere::Pacer pacer(100, 50, clock);
//     for (uint32_t address : addresses) {
//         pacer.waitTurn();
//         send(address);
//     }
#pragma once

#include <cstdint>
#include <deque>

#include "clock.h"

namespace flashmere {

class Pacer {
public:
    Pacer(int count, int windowMs, Clock &clock = steadyClock());

    // Waits (on the clock) until one more send keeps every window of
    // `windowMs` at `count` sends or fewer, and counts that send as made now.
    void waitTurn();

private:
    int m_count;
    int64_t m_windowUs;
    Clock &m_clock;
    // The times of the last `count` sends, oldest first.
    std::deque<int64_t> m_sent;
};

}  // namespace flashmere
