#include "pacer.h"

namespace flashmere {

Pacer::Pacer(int count, int windowMs, Clock &clock)
    : m_count(count < 1 ? 1 : count), m_windowUs(int64_t(windowMs) * 1000), m_clock(clock)
{
}

void Pacer::waitTurn()
{
    if (int(m_sent.size()) == m_count) {
        // The send `count` places back must have left a whole window ago.
        const int64_t due = m_sent.front() + m_windowUs;
        const int64_t now = m_clock.nowUs();
        if (due > now)
            m_clock.sleepUs(due - now);
        m_sent.pop_front();
    }
    m_sent.push_back(m_clock.nowUs());
}

}  // namespace flashmere
