// What the receiving end of one direction of one kedlink-fps run saw, and the clock and byte
// helpers that the load driver and the lean gateway peer share.
//
// Every frame carries a sequence number and its send time in microseconds of the monotonic clock
// (little-endian, data bytes 0-3 and 4-7 of a CAN frame). One thread receives into a flow; any
// thread may read its atomic counters; the latency list is guarded by its mutex.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

namespace fps {

inline uint64_t NowUs() {
    timespec s;
    clock_gettime(CLOCK_MONOTONIC, &s);
    return static_cast<uint64_t>(s.tv_sec) * 1000000u + static_cast<uint64_t>(s.tv_nsec) / 1000u;
}

inline void PutU32(uint8_t* p, uint32_t n) { std::memcpy(p, &n, 4); }

inline uint32_t GetU32(const uint8_t* p) {
    uint32_t n;
    std::memcpy(&n, p, 4);
    return n;
}

struct SFlow {
    std::atomic<uint32_t> m_nReceived{0};
    std::atomic<uint32_t> m_nLost{0};
    std::atomic<uint32_t> m_nMisordered{0};
    std::atomic<uint64_t> m_nLastReceiveUs{0};
    uint32_t m_nNext = 0;  // receiving thread only
    std::mutex m_oMutex;   // guards m_anLatencyUs
    std::vector<uint32_t> m_anLatencyUs;

    void Reset(size_t nExpected) {
        m_nReceived = 0;
        m_nLost = 0;
        m_nMisordered = 0;
        m_nLastReceiveUs = 0;
        m_nNext = 0;
        std::lock_guard<std::mutex> o(m_oMutex);
        m_anLatencyUs.clear();
        m_anLatencyUs.reserve(nExpected);
    }
    void Receive(uint32_t nSeq, uint32_t nSentUs) {
        const uint64_t nNow = NowUs();
        if (nSeq == m_nNext) {
            ++m_nNext;
        } else if (nSeq > m_nNext) {
            m_nLost += nSeq - m_nNext;
            m_nNext = nSeq + 1;
        } else {
            ++m_nMisordered;
        }
        {
            std::lock_guard<std::mutex> o(m_oMutex);
            m_anLatencyUs.push_back(static_cast<uint32_t>(nNow) - nSentUs);
        }
        m_nLastReceiveUs = nNow;
        ++m_nReceived;
    }
};

}  // namespace fps
