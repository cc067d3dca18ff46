// The tests' one wait on a condition that another thread makes true: polls it every millisecond
// until it holds or the deadline passes. The deadline only matters when a test fails, so make it
// generous; a test asserting that something does NOT happen passes a short one on purpose.
//
// Thread safety: the condition is called on the waiting thread only; what it reads must be
// atomic or locked.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kedtest {

// True as soon as oCondition() holds; false when it still does not at the deadline.
inline bool WaitUntil(const std::function<bool()>& oCondition, int nTimeoutMs = 10000) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (!oCondition()) {
        if (std::chrono::steady_clock::now() >= tEnd) {
            return oCondition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kedtest
