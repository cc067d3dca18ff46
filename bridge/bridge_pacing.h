// Paces the bridge's attempts to open the gateway device: at most one attempt per interval, counted
// from the end of the previous one, however often the main loop passes. Every SocketCAN frame ends
// a pass, so without it a busy bus turned a refusing gateway into a connection attempt per frame
// (1,000 frames opened 1,000 TCP connections in 2 s).
//
// An idle bus keeps its pace of one attempt per second: the receive's one-second wait that follows a
// failed attempt ends after the interval has passed.
//
// Threads: the main thread alone.
#pragma once

#include <chrono>

class CReconnectPacer {
public:
    explicit CReconnectPacer(std::chrono::steady_clock::duration oInterval) : m_oInterval(oInterval) {}

    // True when an attempt may start now: the first one at once, the next once the interval has
    // passed since the previous attempt ended.
    bool IsDue(std::chrono::steady_clock::time_point oNow) const {
        return !m_bAttempted || oNow - m_oLastEnd >= m_oInterval;
    }

    // An attempt (successful or not) ended at oNow.
    void AttemptEnded(std::chrono::steady_clock::time_point oNow) {
        m_bAttempted = true;
        m_oLastEnd = oNow;
    }

private:
    std::chrono::steady_clock::duration m_oInterval;
    bool m_bAttempted = false;
    std::chrono::steady_clock::time_point m_oLastEnd{};
};
