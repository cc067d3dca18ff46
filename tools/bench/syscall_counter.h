// Counts the system calls that a running process (all its threads) makes over a stretch of time
// that the caller brackets, with `perf stat` attached to it. perf starts with its counters off and
// is switched on and off through its control fifos, each step acknowledged, so that neither perf's
// own start-up nor anything the process does before or after the stretch is counted.
//
// Needs perf (Debian's linux-perf) and access to the syscall tracepoints (root, as for perf's
// tracepoint events in general). Start() says so when they are missing.
//
// Thread safety: one object belongs to one thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace fps {

struct SSyscallCounts {
    double m_dTotal = 0;                                 // every system call of the process
    std::vector<std::pair<std::string, double>> m_aoBy;  // the common ones by name, in a fixed order
};

class CSyscallCounter {
public:
    CSyscallCounter() = default;
    ~CSyscallCounter();  // ends a perf still running (SIGKILL) and removes its files
    CSyscallCounter(const CSyscallCounter&) = delete;
    CSyscallCounter& operator=(const CSyscallCounter&) = delete;

    // Attaches perf to nPid and switches counting on; returns once perf has acknowledged that it
    // counts (at most about 10 s). False with Error() set when perf cannot do it.
    bool Start(pid_t nPid);
    // Switches counting off, ends perf and reads its counts. False with Error() set.
    bool Stop(SSyscallCounts& sCounts);
    const std::string& Error() const { return m_sError; }

private:
    bool Command(const char* sCommand);
    void Kill();

    pid_t m_nPerf = -1;
    int m_nControl = -1;
    int m_nAck = -1;
    std::string m_sDir;
    std::string m_sError;
};

}  // namespace fps
