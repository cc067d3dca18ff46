// Runs kedlink-bridge as a child process with its standard output and error captured, for tests:
// wait for text to appear, send signals, wait for the exit status. A reader thread collects both
// streams; every wait is on a condition with a deadline.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kedtest {

// How a child's standard descriptors 0, 1 and 2 are set up, and whether it leads a session of its
// own (a child that a test stops with SIGSTOP must: the kernel sends SIGHUP to stopped members of
// a process group that is orphaned when the launching shell goes).
struct SChildStdio {
    static constexpr int kCaptured = -2;                 // stdin: /dev/null; stdout, stderr: read by this object
    static constexpr int kClosed = -1;                   // left closed in the child
    int m_anFds[3] = {kCaptured, kCaptured, kCaptured};  // or a descriptor of the test's, duplicated
    bool m_bOwnSession = false;
};

class CBridgeProcess {
public:
    CBridgeProcess() = default;
    // Kills a child that is still running and waits for it.
    ~CBridgeProcess();
    CBridgeProcess(const CBridgeProcess&) = delete;
    CBridgeProcess& operator=(const CBridgeProcess&) = delete;

    // Starts sProgram with the arguments (argv[0] is sProgram) and extra "NAME=value" entries added
    // to the inherited environment. False when the process could not be started.
    bool Start(const std::string& sProgram, const std::vector<std::string>& asArguments,
               const std::vector<std::string>& asEnvironment = {}, const SChildStdio& sStdio = {});

    // Waits until the predicate over (stdout, stderr) holds; true when it did within nTimeoutMs.
    bool WaitFor(const std::function<bool(const std::string&, const std::string&)>& oPredicate, int nTimeoutMs);
    bool WaitForStdout(const std::string& sText, int nTimeoutMs);
    bool WaitForStderr(const std::string& sText, int nTimeoutMs);
    // How often sText occurs in the standard error so far.
    size_t CountInStderr(const std::string& sText);

    bool Signal(int nSignal);
    pid_t Pid() const { return m_nPid; }
    // Waits for the end of the process (both streams closed, then the exit); the exit status, or
    // -1 on a time-out (the process is then killed) or when it ended by a signal.
    int WaitForExit(int nTimeoutMs);

    std::string Stdout();
    std::string Stderr();

    // Runs the program to its end: the exit status, and both streams.
    static int Run(const std::string& sProgram, const std::vector<std::string>& asArguments, std::string& sStdout,
                   std::string& sStderr, int nTimeoutMs = 10000);

private:
    void ReadStreams();

    pid_t m_nPid = -1;
    int m_nStdoutFd = -1;
    int m_nStderrFd = -1;
    std::thread m_oReader;

    std::mutex m_oMutex;  // guards the three members below
    std::condition_variable m_oChanged;
    std::string m_sStdout;
    std::string m_sStderr;
    bool m_bStreamsClosed = false;
};

}  // namespace kedtest
