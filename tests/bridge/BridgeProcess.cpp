/*
 * Launches a child with posix_spawn, gathers its output on a background thread and reaps it. Start
 * sets up the pipes and hands their read ends to ReadStreams, which appends to two strings under
 * m_oMutex and signals m_oChanged; the waiting methods sleep on that condition and the getters
 * copy under the same lock. m_nPid is above zero only while there is a child to reap, so Signal,
 * WaitForExit and the destructor test it first.
 */
#include "tests/bridge/BridgeProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace kedtest {

// The order matters: killing the child closes its pipe ends, which lets the reader see the end of
// both streams and be joined, and only then may the descriptors it polls be closed.
CBridgeProcess::~CBridgeProcess() {
    if (m_nPid > 0) {
        ::kill(m_nPid, SIGKILL);
        int nStatus = 0;
        ::waitpid(m_nPid, &nStatus, 0);
    }
    if (m_oReader.joinable())
        m_oReader.join();
    if (m_nStdoutFd >= 0)
        ::close(m_nStdoutFd);
    if (m_nStderrFd >= 0)
        ::close(m_nStderrFd);
}

bool CBridgeProcess::Start(const std::string& sProgram, const std::vector<std::string>& asArguments,
                           const std::vector<std::string>& asEnvironment, const SChildStdio& sStdio) {
    int anOut[2] = {-1, -1};
    int anErr[2] = {-1, -1};
    const auto CloseAll = [&] {
        for (int* pFd : {&anOut[0], &anOut[1], &anErr[0], &anErr[1]}) {
            if (*pFd >= 0) {
                ::close(*pFd);
                *pFd = -1;
            }
        }
    };
    // The second pipe can fail after the first was made, so CloseAll goes by which entries are not
    // -1.
    if ((sStdio.m_anFds[1] == SChildStdio::kCaptured && ::pipe2(anOut, O_CLOEXEC) != 0) ||
        (sStdio.m_anFds[2] == SChildStdio::kCaptured && ::pipe2(anErr, O_CLOEXEC) != 0)) {
        CloseAll();
        return false;
    }
    posix_spawn_file_actions_t sActions;
    posix_spawn_file_actions_init(&sActions);
    // Entry 0 stays unused, since a captured standard input is opened on /dev/null below.
    const int anCaptured[3] = {-1, anOut[1], anErr[1]};
    for (int nFd = 0; nFd < 3; ++nFd) {
        const int nGiven = sStdio.m_anFds[nFd];
        if (nGiven == SChildStdio::kClosed) {
            posix_spawn_file_actions_addclose(&sActions, nFd);
        } else if (nGiven >= 0) {
            // The copy made by dup2 does not inherit close-on-exec, so the child keeps just 0, 1
            // and 2 of the pipes, not the original descriptors.
            posix_spawn_file_actions_adddup2(&sActions, nGiven, nFd);
        } else if (nFd == 0) {
            posix_spawn_file_actions_addopen(&sActions, 0, "/dev/null", O_RDONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&sActions, anCaptured[nFd], nFd);
        }
    }
    // The child starts with default signal handling and an empty mask, whatever this process has.
    posix_spawnattr_t sAttributes;
    posix_spawnattr_init(&sAttributes);
    sigset_t sNone;
    sigemptyset(&sNone);
    sigset_t sDefault;
    sigemptyset(&sDefault);
    sigaddset(&sDefault, SIGINT);
    sigaddset(&sDefault, SIGHUP);
    sigaddset(&sDefault, SIGTERM);
    sigaddset(&sDefault, SIGPIPE);
    posix_spawnattr_setsigmask(&sAttributes, &sNone);
    posix_spawnattr_setsigdefault(&sAttributes, &sDefault);
    posix_spawnattr_setflags(&sAttributes, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                              (sStdio.m_bOwnSession ? POSIX_SPAWN_SETSID : 0)));

    std::vector<std::string> asArgv = {sProgram};
    asArgv.insert(asArgv.end(), asArguments.begin(), asArguments.end());
    std::vector<char*> apArgv;
    // The pointers lead into the strings of asArgv, which must not change or go away before the
    // spawn.
    for (std::string& s : asArgv)
        apArgv.push_back(s.data());
    apArgv.push_back(nullptr);
    std::vector<std::string> asEnv;
    for (char** p = environ; *p != nullptr; ++p)
        asEnv.emplace_back(*p);
    asEnv.insert(asEnv.end(), asEnvironment.begin(), asEnvironment.end());
    std::vector<char*> apEnv;
    for (std::string& s : asEnv)
        apEnv.push_back(s.data());
    apEnv.push_back(nullptr);

    const int nResult = ::posix_spawn(&m_nPid, sProgram.c_str(), &sActions, &sAttributes, apArgv.data(), apEnv.data());
    posix_spawn_file_actions_destroy(&sActions);
    posix_spawnattr_destroy(&sAttributes);
    // The parent has to drop its write ends, or the reader would never get an end of file after
    // the child is gone.
    if (anOut[1] >= 0) {
        ::close(anOut[1]);
    }
    if (anErr[1] >= 0) {
        ::close(anErr[1]);
    }
    m_nStdoutFd = anOut[0];
    m_nStderrFd = anErr[0];
    if (nResult != 0) {
        // The pid is unspecified after a failed spawn; -1 keeps the destructor from killing and
        // waiting for a stranger. The read ends are already in the members, so it still closes
        // them.
        m_nPid = -1;
        return false;
    }
    m_oReader = std::thread([this] { ReadStreams(); });
    return true;
}

void CBridgeProcess::ReadStreams() {
    pthread_setname_np(pthread_self(), "bridge-reader");
    // poll skips a negative descriptor, so a stream that is not captured, or has ended, needs no
    // special case. With neither captured, nOpen is 0 and the streams count as closed at once.
    pollfd asFds[2] = {{m_nStdoutFd, POLLIN, 0}, {m_nStderrFd, POLLIN, 0}};
    int nOpen = (m_nStdoutFd >= 0 ? 1 : 0) + (m_nStderrFd >= 0 ? 1 : 0);
    char acBuffer[4096];
    while (nOpen > 0) {
        if (::poll(asFds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (asFds[i].fd < 0 || asFds[i].revents == 0)
                continue;
            const ssize_t nRead = ::read(asFds[i].fd, acBuffer, sizeof acBuffer);
            if (nRead <= 0) {
                if (nRead < 0 && errno == EINTR)
                    continue;
                asFds[i].fd = -1;
                --nOpen;
                continue;
            }
            // Taken only after the read, so the lock is never held while waiting for the child.
            const std::lock_guard<std::mutex> oLock(m_oMutex);
            (i == 0 ? m_sStdout : m_sStderr).append(acBuffer, static_cast<size_t>(nRead));
            m_oChanged.notify_all();
        }
    }
    const std::lock_guard<std::mutex> oLock(m_oMutex);
    m_bStreamsClosed = true;
    m_oChanged.notify_all();
}

bool CBridgeProcess::WaitFor(const std::function<bool(const std::string&, const std::string&)>& oPredicate,
                             int nTimeoutMs) {
    std::unique_lock<std::mutex> oLock(m_oMutex);
    // The predicate runs with m_oMutex held, so it must not call Stdout, Stderr or CountInStderr
    // on this object. The end of the child does not cut the wait short.
    return m_oChanged.wait_for(oLock, std::chrono::milliseconds(nTimeoutMs),
                               [&] { return oPredicate(m_sStdout, m_sStderr); });
}

bool CBridgeProcess::WaitForStdout(const std::string& sText, int nTimeoutMs) {
    return WaitFor([&](const std::string& sOut, const std::string&) { return sOut.find(sText) != std::string::npos; },
                   nTimeoutMs);
}

bool CBridgeProcess::WaitForStderr(const std::string& sText, int nTimeoutMs) {
    return WaitFor([&](const std::string&, const std::string& sErr) { return sErr.find(sText) != std::string::npos; },
                   nTimeoutMs);
}

size_t CBridgeProcess::CountInStderr(const std::string& sText) {
    const std::lock_guard<std::mutex> oLock(m_oMutex);
    size_t nCount = 0;
    // Going on one character after each hit counts overlapping matches: "aa" occurs three times in
    // "aaaa".
    for (size_t nPos = m_sStderr.find(sText); nPos != std::string::npos; nPos = m_sStderr.find(sText, nPos + 1))
        ++nCount;
    return nCount;
}

// The check also matters because kill with -1 would signal every process it may reach.
bool CBridgeProcess::Signal(int nSignal) { return m_nPid > 0 && ::kill(m_nPid, nSignal) == 0; }

int CBridgeProcess::WaitForExit(int nTimeoutMs) {
    if (m_nPid <= 0)
        return -1;
    // One deadline covers both phases: with 1000 ms, streams that close after 700 leave 300 for
    // the exit.
    const auto oDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    bool bClosed = false;
    {
        std::unique_lock<std::mutex> oLock(m_oMutex);
        bClosed = m_oChanged.wait_until(oLock, oDeadline, [&] { return m_bStreamsClosed; });
    }
    // A child whose streams are not captured (or not both) may still run once they are closed.
    int nStatus = 0;
    pid_t nDone = 0;
    while (bClosed && (nDone = ::waitpid(m_nPid, &nStatus, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() >= oDeadline) {
            bClosed = false;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child killed here is reported as -1 even if it managed to exit just before.
    if (!bClosed) {
        ::kill(m_nPid, SIGKILL);
        nDone = ::waitpid(m_nPid, &nStatus, 0);
    }
    // Once reaped, the pid may be reused by the system, so it is forgotten; a second call returns
    // -1.
    m_nPid = -1;
    // After the join the collected text is complete, which Run relies on when it copies both
    // streams.
    if (m_oReader.joinable())
        m_oReader.join();
    if (!bClosed || nDone < 0 || !WIFEXITED(nStatus))
        return -1;
    return WEXITSTATUS(nStatus);
}

std::string CBridgeProcess::Stdout() {
    const std::lock_guard<std::mutex> oLock(m_oMutex);
    return m_sStdout;
}

std::string CBridgeProcess::Stderr() {
    const std::lock_guard<std::mutex> oLock(m_oMutex);
    return m_sStderr;
}

int CBridgeProcess::Run(const std::string& sProgram, const std::vector<std::string>& asArguments, std::string& sStdout,
                        std::string& sStderr, int nTimeoutMs) {
    CBridgeProcess oProcess;
    if (!oProcess.Start(sProgram, asArguments))
        return -1;
    const int nStatus = oProcess.WaitForExit(nTimeoutMs);
    sStdout = oProcess.Stdout();
    sStderr = oProcess.Stderr();
    return nStatus;
}

}  // namespace kedtest
