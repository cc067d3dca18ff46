// Small helpers shared by the runtime tests: a steady stopwatch, the condition wait of
// tests/support/WaitUntil.h, and a look at whether a thread is blocked.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/support/WaitUntil.h"

namespace kedtest {

inline long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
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
