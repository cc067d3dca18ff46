// The one condition wait of the tests: polls a condition every millisecond until it holds or the
// deadline passes. The deadline only matters when a test fails; it is never a synchronisation.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kedtest {

// True once oCondition holds; false when it still does not after nTimeoutMs.
inline bool WaitUntil(const std::function<bool()>& oCondition, int nTimeoutMs) {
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
