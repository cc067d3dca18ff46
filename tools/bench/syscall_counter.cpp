/*
 * Runs `perf stat` as a child process and steers it through two fifos in a private directory under
 * /tmp, one for commands and one for acknowledgements. Start() makes the directory, forks perf and
 * waits for the acknowledgement of "enable"; Stop() sends "disable", ends perf and parses the
 * counts file that perf leaves in the same directory. Both go through Command() for the exchange
 * and fall back on Kill(), which releases process, descriptors and files from whatever stage was
 * reached. The process id, the two descriptors and the directory name are the shared state, with
 * -1 or an empty string for what is not held.
 */
#include "tools/bench/syscall_counter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace fps {

namespace {

// The calls a forwarder makes per frame or per block (recv and send are recvfrom and sendto to
// the kernel, fstat is newfstatat); anything else is counted in the total only.
constexpr const char* kNamedCalls[] = {
    "read", "write", "recvfrom", "sendto",     "recvmsg", "sendmsg", "sendmmsg",        "select",    "pselect6",
    "poll", "ppoll", "ioctl",    "newfstatat", "fstat",   "futex",   "clock_nanosleep", "nanosleep", "epoll_wait"};
constexpr const char* kTotalEvent = "raw_syscalls:sys_enter";
// Used in both directions: Start() puts it before a call's name to form the perf event, and
// ParseCounts() strips it again, so that "syscalls:sys_enter_read" is reported as "read".
constexpr const char* kNamedPrefix = "syscalls:sys_enter_";
// Applies to each command and again to perf's exit, so Stop() can take about twice this long.
constexpr int kAnswerTimeoutMs = 10000;

// tracefs has its own mount point and an older one below debugfs; the first that can be reached
// wins. An empty result makes Start() give up before it creates anything.
std::string TracepointDir() {
    for (const char* sDir : {"/sys/kernel/tracing/events/syscalls", "/sys/kernel/debug/tracing/events/syscalls"}) {
        struct stat sInfo {};
        if (::stat(sDir, &sInfo) == 0 && S_ISDIR(sInfo.st_mode)) {
            return sDir;
        }
    }
    return {};
}

bool Exists(const std::string& sPath) {
    struct stat sInfo {};
    return ::stat(sPath.c_str(), &sInfo) == 0;
}

// perf stat -x, writes "value,unit,event,run time,percentage,..." per event.
bool ParseCounts(const std::string& sPath, SSyscallCounts& sCounts) {
    std::ifstream oFile(sPath);
    if (!oFile) {
        return false;
    }
    // Clears results of an earlier run, since the named calls are appended below. A file that
    // cannot be opened leaves sCounts as it was.
    sCounts = SSyscallCounts{};
    bool bTotal = false;
    std::string sLine;
    while (std::getline(oFile, sLine)) {
        std::vector<std::string> asFields;
        std::stringstream oLine(sLine);
        for (std::string sField; std::getline(oLine, sField, ',');) {
            asFields.push_back(sField);
        }
        // Skips blank lines and perf's comment lines. A line "1234,,raw_syscalls:sys_enter,..."
        // passes with "1234" as field 0, an empty unit and the event as field 2.
        if (asFields.size() < 3 || sLine[0] == '#') {
            continue;
        }
        // "<not counted>": no call of that kind while counting.
        const double dValue = asFields[0].empty() || asFields[0][0] == '<' ? 0 : std::atof(asFields[0].c_str());
        const std::string& sEvent = asFields[2];
        if (sEvent == kTotalEvent) {
            sCounts.m_dTotal = dValue;
            bTotal = true;
        } else if (sEvent.rfind(kNamedPrefix, 0) == 0) {
            sCounts.m_aoBy.emplace_back(sEvent.substr(std::strlen(kNamedPrefix)), dValue);
        }
    }
    // Without the total the file counts as unusable, even if named calls were found.
    return bTotal;
}

}  // namespace

CSyscallCounter::~CSyscallCounter() { Kill(); }

// Call it only while no count is running, because it takes over the process id, descriptors and
// directory members.
bool CSyscallCounter::Start(pid_t nPid) {
    const std::string sTracepoints = TracepointDir();
    if (sTracepoints.empty()) {
        m_sError = "no syscall tracepoints (tracefs not mounted or not readable)";
        return false;
    }
    // mkdtemp() writes the final name over the X's, so this has to be a writable array.
    char sTemplate[] = "/tmp/kedlink-fps-perf.XXXXXX";
    if (::mkdtemp(sTemplate) == nullptr) {
        m_sError = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    m_sDir = sTemplate;
    const std::string sControl = m_sDir + "/control";
    const std::string sAck = m_sDir + "/ack";
    if (::mkfifo(sControl.c_str(), 0600) != 0 || ::mkfifo(sAck.c_str(), 0600) != 0) {
        m_sError = std::string("mkfifo: ") + std::strerror(errno);
        Kill();
        return false;
    }
    // Read-write ends never block in open(), whichever side opens first.
    m_nControl = ::open(sControl.c_str(), O_RDWR | O_CLOEXEC);
    // Non-blocking, so that the read in Command() cannot hang. Holding both ends also means that
    // poll() sees no hang-up when perf dies; Command() checks for that with waitpid().
    m_nAck = ::open(sAck.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (m_nControl < 0 || m_nAck < 0) {
        m_sError = std::string("open fifo: ") + std::strerror(errno);
        Kill();
        return false;
    }

    // "-D -1" keeps the events disabled until "enable" arrives on the control fifo.
    std::vector<std::string> asArgs{"perf",
                                    "stat",
                                    "-x,",
                                    "-D",
                                    "-1",
                                    "--control",
                                    "fifo:" + sControl + "," + sAck,
                                    "-p",
                                    std::to_string(nPid),
                                    "-o",
                                    m_sDir + "/counts",
                                    "-e",
                                    kTotalEvent};
    // perf refuses to start if one requested event is unknown, and the set of system calls differs
    // between architectures, so only tracepoints present here are requested.
    for (const char* sName : kNamedCalls) {
        if (Exists(sTracepoints + "/sys_enter_" + sName)) {
            asArgs.push_back("-e");
            asArgs.push_back(std::string(kNamedPrefix) + sName);
        }
    }
    const std::string sLog = m_sDir + "/perf.log";
    m_nPerf = ::fork();
    if (m_nPerf == 0) {
        std::vector<char*> apArgs;
        apArgs.reserve(asArgs.size() + 1);
        for (std::string& s : asArgs) {
            apArgs.push_back(s.data());
        }
        // execvp() needs the closing null. The pointers refer into asArgs, which must not change
        // before the call.
        apArgs.push_back(nullptr);
        ::unsetenv("LD_PRELOAD");  // perf itself has no CAN sockets for the virtual CAN to serve
        const int nLog = ::open(sLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (nLog >= 0) {
            ::dup2(nLog, 1);
            ::dup2(nLog, 2);
        }
        ::execvp(apArgs[0], apArgs.data());
        // Leaves without running the parent's exit handlers or flushing its copied stdio buffers.
        // The parent notices in Command() that the child has ended.
        _exit(127);
    }
    if (m_nPerf < 0) {
        m_sError = std::string("fork: ") + std::strerror(errno);
        Kill();
        return false;
    }
    // The command may be written before perf has opened the fifo: this process holds a reading end
    // itself, so the bytes wait in the pipe.
    if (!Command("enable\n")) {
        // perf's own message must be read before Kill() deletes the log.
        std::ifstream oLog(sLog);
        std::stringstream oText;
        oText << oLog.rdbuf();
        m_sError += ": " + oText.str();
        Kill();
        return false;
    }
    return true;
}

bool CSyscallCounter::Stop(SSyscallCounts& sCounts) {
    if (m_nPerf <= 0) {
        m_sError = "not counting";
        return false;
    }
    // Counting is stopped before the signal, so that the time perf takes to end does not enter the
    // counts.
    if (!Command("disable\n")) {
        Kill();
        return false;
    }
    ::kill(m_nPerf, SIGINT);  // perf stat writes its counts as it ends
    int nStatus = 0;
    for (int i = 0; i < kAnswerTimeoutMs / 10; ++i) {
        if (::waitpid(m_nPerf, &nStatus, WNOHANG) == m_nPerf) {
            m_nPerf = -1;
            break;
        }
        usleep(10000);
    }
    // The file is read only once perf has been reaped, when it is completely written.
    const bool bRead = m_nPerf == -1 && ParseCounts(m_sDir + "/counts", sCounts);
    if (!bRead) {
        m_sError = "perf stat wrote no counts";
    }
    // Comes after parsing because it deletes the counts file; it also ends a perf that ignored
    // SIGINT for the whole wait.
    Kill();
    return bRead;
}

// Sends one command and waits for perf's "ack"; perf answers only once it counts (or has stopped).
bool CSyscallCounter::Command(const char* sCommand) {
    const size_t nLength = std::strlen(sCommand);
    if (::write(m_nControl, sCommand, nLength) != static_cast<ssize_t>(nLength)) {
        m_sError = std::string("write to perf: ") + std::strerror(errno);
        return false;
    }
    std::string sAnswer;
    for (int nWaitedMs = 0; nWaitedMs < kAnswerTimeoutMs; nWaitedMs += 100) {
        pollfd sPoll{m_nAck, POLLIN, 0};
        if (::poll(&sPoll, 1, 100) == 1) {
            char acBuffer[16];
            const ssize_t n = ::read(m_nAck, acBuffer, sizeof acBuffer);
            if (n > 0) {
                sAnswer.append(acBuffer, static_cast<size_t>(n));
            }
            // Searches the collected bytes, so an acknowledgement split over two reads is still
            // recognised.
            if (sAnswer.find("ack\n") != std::string::npos) {
                return true;
            }
        }
        if (::waitpid(m_nPerf, nullptr, WNOHANG) == m_nPerf) {
            // The child is reaped and its id may be reused, so Kill() must no longer signal it.
            m_nPerf = -1;
            m_sError = "perf stat ended (is linux-perf installed, and may this user read syscall tracepoints?)";
            return false;
        }
    }
    m_sError = "perf stat did not answer";
    return false;
}

// May be called at any stage and repeatedly, as each resource is marked as released. It leaves
// m_sError alone, so callers can set the message first.
void CSyscallCounter::Kill() {
    // The test matters: kill() with -1 would signal all processes this user may signal.
    if (m_nPerf > 0) {
        ::kill(m_nPerf, SIGKILL);
        ::waitpid(m_nPerf, nullptr, 0);
        m_nPerf = -1;
    }
    for (int* pnFd : {&m_nControl, &m_nAck}) {
        if (*pnFd >= 0) {
            ::close(*pnFd);
            *pnFd = -1;
        }
    }
    if (!m_sDir.empty()) {
        // rmdir() removes only an empty directory, so a new file created there has to be added to
        // this list. Names that do not exist yet are harmless.
        for (const char* sLeaf : {"/control", "/ack", "/counts", "/perf.log"}) {
            ::unlink((m_sDir + sLeaf).c_str());
        }
        ::rmdir(m_sDir.c_str());
        m_sDir.clear();
    }
}

}  // namespace fps
