// Small helpers shared by the runtime tests: a steady stopwatch and condition polling with a
// deadline that only matters when a test fails.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace kedtest {

inline long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Polls bCondition every millisecond until it holds or nDeadlineMs has passed.
inline bool WaitFor(const std::function<bool()>& bCondition, long long nDeadlineMs = 10000) {
    const long long nEnd = NowMs() + nDeadlineMs;
    while (!bCondition()) {
        if (NowMs() > nEnd) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline long CurrentTid() { return static_cast<long>(syscall(SYS_gettid)); }

// True while the kernel reports the thread as sleeping (blocked in a futex wait, for instance).
inline bool IsThreadBlocked(long nTid) {
    std::ifstream oStat("/proc/self/task/" + std::to_string(nTid) + "/stat");
    std::string sLine;
    std::getline(oStat, sLine);
    const std::string::size_type nParen = sLine.rfind(')');
    return nParen != std::string::npos && nParen + 2 < sLine.size() && sLine[nParen + 2] == 'S';
}

}  // namespace kedtest
