// kedlink-soak: a long run of a CAN forwarder (the bridge) against the gateway simulator, with
// traffic both ways, a dropped link every minute and a silent gateway every few minutes.
//
// The program is both outer ends of the forwarder: it writes frames on the forwarder's SocketCAN
// interface and reads them on the simulator's bus, and the other way round. The forwarder is its
// child (the command after "--"); its output is read line by line for the established and lost
// lines, and copied to --log. Faults go to the simulator's control channel. Traffic pauses around
// each fault: before it, every frame sent must have arrived (so every frame sent while the link was
// up is accounted for), and it resumes once the forwarder has the link again. Once per report
// interval it prints the forwarder's resident memory (/proc/<pid>/status) and the counts.
//
// Output: "SOAK ..." lines as the run goes, one "RESULT key=value ..." line at the end. Exit status
// 0 when nothing was lost while connected, every fault was recovered from and the forwarder ran
// to the end and stopped cleanly on SIGTERM; 2 otherwise; 1 for a usage error.
//
// Threads: the main thread runs the schedule; one thread sends, one receives, one reads the
// forwarder's output. Shared counts are atomics; the output events are guarded by m_oMutex.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The two directions use different ids, and Run opens each socket to receive only the id that was
// written at the other end. A frame is therefore counted only after it has come across, not when
// it is seen on the interface it was written to.
constexpr canid_t kHostToBusId = 0x101;   // written on the forwarder's interface
constexpr canid_t kBusToHostId = 0x202;   // written on the simulator's bus
constexpr double kQuiesceS = 10.0;        // for the frames of a traffic phase to arrive
constexpr double kEventDeadlineS = 60.0;  // for the forwarder to lose or regain its link
// OnLine looks for this text and kLost anywhere in a line, so a prefix such as a time stamp does
// no harm. The wording must stay the same as the forwarder's: without a match no link event is
// counted, and Run gives up on the first connection after kEventDeadlineS.
constexpr const char* kEstablished = "+++ connection to KedLink CAN established";
constexpr const char* kLost = "connection to KedLink CAN lost";

// The defaults are repeated as text in Usage, so change both together. An empty m_sControlAddress
// or m_asForwarder means "not given", which ParseCommandLine refuses.
struct SOptions {
    std::string m_sControlAddress;
    uint16_t m_nControlPort = 0;
    std::string m_sHostCan = "can0";
    std::string m_sBusCan = "gw0";
    double m_dSeconds = 60;
    unsigned int m_nRate = 500;
    double m_dDropEvery = 60;
    double m_dSilentEvery = 300;
    double m_dSilentFor = 10;
    double m_dReportEvery = 60;
    std::string m_sLog;
    // The program and its arguments as they stood on the command line; the first word is what
    // execvp looks up.
    std::vector<std::string> m_asForwarder;
};

double SecondsSince(const Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void Usage(FILE* pStream) {
    std::fprintf(pStream,
                 "Usage: kedlink-soak --control <address>:<port> [<options>] -- <forwarder> [<arguments>...]\n"
                 "Runs the forwarder (kedlink-bridge) against kedlink-gateway-sim with frames both ways, drops its\n"
                 "link and silences the gateway now and then, and reports lost frames, reconnect times and the\n"
                 "forwarder's memory. Run it on the virtual CAN (LD_PRELOAD) like the forwarder.\n"
                 "Options:\n"
                 "     --control=<address>:<port>  the simulator's control channel (a loopback address)\n"
                 "     --host-can=<interface>      the forwarder's SocketCAN interface (default=can0)\n"
                 "     --bus-can=<interface>       the simulator's CAN bus (default=gw0)\n"
                 "     --seconds=<s>               length of the run (default=60)\n"
                 "     --rate=<frames/s>           frames per second in each direction (default=500)\n"
                 "     --drop-every=<s>            drop the link this often (default=60; 0: never)\n"
                 "     --silent-every=<s>          silence the gateway this often, instead of that drop\n"
                 "                                 (default=300; 0: never)\n"
                 "     --silent-for=<s>            how long the gateway stays silent (default=10)\n"
                 "     --report-every=<s>          memory and counts this often (default=60)\n"
                 "     --log=<file>                a copy of the forwarder's output\n"
                 " -h, --help                      display this help and exit\n");
}

// Takes a whole string as a number from 0 to 1e6. On failure d keeps its old value, so a default
// survives a bad argument.
bool ParseNumber(const char* s, double& d) {
    char* pEnd = nullptr;
    errno = 0;
    const double v = std::strtod(s, &pEnd);
    // "10s" fails because pEnd stops at the 's', and an empty string because pEnd == s. Writing
    // the test as !(v >= 0) refuses NaN along with negative numbers, which v < 0 would let
    // through; the upper limit refuses infinity.
    if (errno != 0 || pEnd == s || *pEnd != '\0' || !(v >= 0) || v > 1e6) {
        return false;
    }
    d = v;
    return true;
}

// Splits at the last colon and writes to o only when both halves are valid. The host must be a
// dotted IPv4 address, since inet_pton resolves no names.
bool ParseControl(const std::string& s, SOptions& o) {
    const size_t nColon = s.rfind(':');
    if (nColon == std::string::npos) {
        return false;
    }
    in_addr sAddr{};
    const std::string sHost = s.substr(0, nColon);
    char* pEnd = nullptr;
    const unsigned long nPort = std::strtoul(s.c_str() + nColon + 1, &pEnd, 10);
    if (inet_pton(AF_INET, sHost.c_str(), &sAddr) != 1 || (ntohl(sAddr.s_addr) >> 24) != 127 || *pEnd != '\0' ||
        nPort == 0 || nPort > 65535) {
        return false;
    }
    o.m_sControlAddress = sHost;
    o.m_nControlPort = static_cast<uint16_t>(nPort);
    return true;
}

// Returns -1 to go on, else the exit status.
int ParseCommandLine(int argc, char** argv, SOptions& o) {
    // The values follow the order of kOptions, because the error message below finds the option's
    // name with nOpt - eControl: eRate is 1004, which gives entry 4, "rate". A new option must go
    // at the same place in both lists. Starting at 1000 keeps the values clear of the character
    // 'h'.
    enum { eControl = 1000, eHostCan, eBusCan, eSeconds, eRate, eDropEvery, eSilentEvery, eSilentFor, eReport, eLog };
    static const option kOptions[] = {{"control", required_argument, nullptr, eControl},
                                      {"host-can", required_argument, nullptr, eHostCan},
                                      {"bus-can", required_argument, nullptr, eBusCan},
                                      {"seconds", required_argument, nullptr, eSeconds},
                                      {"rate", required_argument, nullptr, eRate},
                                      {"drop-every", required_argument, nullptr, eDropEvery},
                                      {"silent-every", required_argument, nullptr, eSilentEvery},
                                      {"silent-for", required_argument, nullptr, eSilentFor},
                                      {"report-every", required_argument, nullptr, eReport},
                                      {"log", required_argument, nullptr, eLog},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    int nOpt = 0;
    bool bOk = true;
    // "+": stop at the first argument that is no option, the forwarder's command.
    while (bOk && (nOpt = getopt_long(argc, argv, "+h", kOptions, nullptr)) != -1) {
        double d = 0;
        switch (nOpt) {
            case 'h': Usage(stdout); return 0;
            case eControl: bOk = ParseControl(optarg, o); break;
            case eHostCan: o.m_sHostCan = optarg; break;
            case eBusCan: o.m_sBusCan = optarg; break;
            case eSeconds: bOk = ParseNumber(optarg, o.m_dSeconds) && o.m_dSeconds > 0; break;
            case eRate:
                // When ParseNumber fails, d is still 0 and bOk is false, so the value cast on the
                // next line is not used. A fraction is cut off: 2.7 becomes 2 frames per second.
                bOk = ParseNumber(optarg, d) && d >= 1 && d <= 20000;
                o.m_nRate = static_cast<unsigned int>(d);
                break;
            case eDropEvery: bOk = ParseNumber(optarg, o.m_dDropEvery); break;
            case eSilentEvery: bOk = ParseNumber(optarg, o.m_dSilentEvery); break;
            case eSilentFor: bOk = ParseNumber(optarg, o.m_dSilentFor); break;
            case eReport: bOk = ParseNumber(optarg, o.m_dReportEvery) && o.m_dReportEvery > 0; break;
            case eLog: o.m_sLog = optarg; break;
            default: Usage(stderr); return 1;
        }
        if (!bOk) {
            // Only the cases that parse an argument can clear bOk, so optarg is set here and nOpt
            // is one of the enum values, never 'h'.
            std::fprintf(stderr, "kedlink-soak: bad value '%s' for --%s\n", optarg, kOptions[nOpt - eControl].name);
        }
    }
    if (!bOk) {
        return 1;
    }
    // getopt_long has already stepped over "--", so optind is at the forwarder's program name. Its
    // own options are passed on unread.
    for (int i = optind; i < argc; ++i) {
        o.m_asForwarder.emplace_back(argv[i]);
    }
    if (o.m_sControlAddress.empty() || o.m_asForwarder.empty()) {
        std::fprintf(stderr, "kedlink-soak: --control and the forwarder's command after -- are needed\n");
        Usage(stderr);
        return 1;
    }
    return -1;
}

// Opens a raw CAN socket bound to one interface that receives only nReceiveId. Returns the
// descriptor, which the caller must close, or -1 after printing the reason.
int OpenCan(const std::string& sInterface, canid_t nReceiveId) {
    const int nFd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (nFd < 0) {
        std::perror("kedlink-soak: socket(PF_CAN)");
        return -1;
    }
    ifreq sIfr{};
    std::snprintf(sIfr.ifr_name, sizeof sIfr.ifr_name, "%s", sInterface.c_str());
    // A frame passes when its id and the filter's id agree in all masked bits. With the two flags
    // in the mask, an extended frame or a remote request with the same low 11 bits is refused, so
    // OnFrame sees only data frames of the expected id.
    const can_filter sFilter{nReceiveId, CAN_SFF_MASK | CAN_EFF_FLAG | CAN_RTR_FLAG};
    bool bOk = ::ioctl(nFd, SIOCGIFINDEX, &sIfr) == 0 &&
               ::setsockopt(nFd, SOL_CAN_RAW, CAN_RAW_FILTER, &sFilter, sizeof sFilter) == 0;
    // The filter is in place before bind, so no frame with another id can be queued in between.
    if (bOk) {
        sockaddr_can sAddr{};
        sAddr.can_family = AF_CAN;
        sAddr.can_ifindex = sIfr.ifr_ifindex;
        bOk = ::bind(nFd, reinterpret_cast<const sockaddr*>(&sAddr), sizeof sAddr) == 0;
    }
    if (!bOk) {
        std::fprintf(stderr, "kedlink-soak: CAN interface %s: %s\n", sInterface.c_str(), std::strerror(errno));
        ::close(nFd);
        return -1;
    }
    return nFd;
}

// One line to the simulator's control channel and its one-line answer ("" when unreachable).
std::string Control(const SOptions& o, const std::string& sCommand) {
    // Each command uses its own connection. If the socket cannot be made, the calls that follow
    // fail on the bad descriptor and the answer stays empty.
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sAddr{};
    sAddr.sin_family = AF_INET;
    sAddr.sin_port = htons(o.m_nControlPort);
    inet_pton(AF_INET, o.m_sControlAddress.c_str(), &sAddr.sin_addr);
    std::string sAnswer;
    // Limits each recv below to 5 s, so a simulator that accepts but does not answer cannot hold
    // up the schedule for good.
    const timeval sTimeout{5, 0};
    ::setsockopt(nFd, SOL_SOCKET, SO_RCVTIMEO, &sTimeout, sizeof sTimeout);
    if (::connect(nFd, reinterpret_cast<const sockaddr*>(&sAddr), sizeof sAddr) == 0) {
        const std::string sLine = sCommand + "\n";
        if (::send(nFd, sLine.data(), sLine.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sLine.size())) {
            char c = 0;
            // A timeout or a closed connection ends the answer as a newline does. Callers compare
            // the whole text with what they expect, so a shortened answer counts as a failure.
            while (::recv(nFd, &c, 1, 0) == 1 && c != '\n') {
                sAnswer.push_back(c);
            }
        }
    }
    ::close(nFd);
    return sAnswer;
}

// Frames one way: sequence numbers in data bytes 0-3, checked as they arrive.
struct SDirection {
    // Also the next sequence number to send: SendOne puts the current value into the frame and
    // raises it only after a complete write.
    std::atomic<uint32_t> m_nSent{0};
    // Only frames that were not older than expected; a late or repeated one goes to m_nOutOfOrder
    // alone.
    std::atomic<uint32_t> m_nReceived{0};
    std::atomic<uint32_t> m_nMissing{0};     // skipped sequence numbers: lost frames
    std::atomic<uint32_t> m_nOutOfOrder{0};  // older than one already seen, or repeated
    uint32_t m_nNextExpected = 0;            // receiving thread only

    // Example: after 0, 1, 2 comes 5. Then m_nMissing grows by 5 - 3 = 2, m_nNextExpected becomes
    // 6 and m_nReceived 4. If 3 arrives afterwards it is out of order: m_nMissing stays 2 and
    // m_nReceived stays 4, so Quiesce will not see the totals match either.
    void OnFrame(const can_frame& sFrame) {
        uint32_t nSeq = 0;
        // Writer and reader are the same process, so the number can travel in the machine's own
        // byte order.
        std::memcpy(&nSeq, sFrame.data, sizeof nSeq);
        if (nSeq < m_nNextExpected) {
            ++m_nOutOfOrder;
            return;
        }
        m_nMissing += nSeq - m_nNextExpected;
        m_nNextExpected = nSeq + 1;
        ++m_nReceived;
    }
};

// The forwarder as a child process, its output read line by line.
class CForwarder {
public:
    // The child is stopped before the join because the reader returns only at the end of the pipe.
    // The other way round, the join would wait for a child that nobody has told to end. After a
    // Stop in Finish, this one returns at once.
    ~CForwarder() {
        Stop(5.0);
        if (m_oReader.joinable()) {
            m_oReader.join();
        }
    }

    // False means that the log, the pipe or the fork failed. A command that cannot be executed is
    // not noticed here: the child exits with 127, its output ends, and WaitFor and Running report
    // that later.
    bool Start(const std::vector<std::string>& asCommand, const std::string& sLog) {
        if (!sLog.empty()) {
            m_oLog.open(sLog, std::ios::out | std::ios::trunc);
            if (!m_oLog) {
                std::fprintf(stderr, "kedlink-soak: cannot write %s\n", sLog.c_str());
                return false;
            }
        }
        // Built before the fork: the child may call only async-signal-safe functions until exec.
        std::vector<char*> apArgs;
        // The pointers refer to the strings in asCommand, which outlive the fork; the child works
        // on its own copy of them. execvp needs the closing null pointer.
        apArgs.reserve(asCommand.size() + 1);
        for (const std::string& s : asCommand) {
            apArgs.push_back(const_cast<char*>(s.c_str()));
        }
        apArgs.push_back(nullptr);
        static const char kExecFailed[] = "kedlink-soak: cannot run the forwarder\n";
        int anPipe[2];
        // Close-on-exec removes both original pipe ends from the forwarder. The copies made by
        // dup2 do not carry the flag, so its standard output and error stay open and are the write
        // ends the reader depends on.
        if (::pipe2(anPipe, O_CLOEXEC) != 0) {
            return false;
        }
        m_nPid = ::fork();
        if (m_nPid == 0) {
            ::dup2(anPipe[1], STDOUT_FILENO);
            ::dup2(anPipe[1], STDERR_FILENO);
            ::execvp(apArgs[0], apArgs.data());
            // Reached only when execvp failed. Standard error is the pipe by now, so the message
            // ends up in the log with the forwarder's output. write and _exit are allowed after a
            // fork, stdio is not.
            static_cast<void>(::write(STDERR_FILENO, kExecFailed, sizeof kExecFailed - 1));
            ::_exit(127);
        }
        ::close(anPipe[1]);
        // The parent has given up its write end above. If it kept it, read would never report the
        // end of the output, even after the child's exit.
        if (m_nPid < 0) {
            ::close(anPipe[0]);
            return false;
        }
        // The read end belongs to the reader thread from here on; ReadOutput closes it.
        m_oReader = std::thread([this, nFd = anPipe[0]] { ReadOutput(nFd); });
        return true;
    }

    pid_t Pid() const { return m_nPid; }
    // Judged by the end of the output, not by waitpid. The child thus stays unreaped, and Stop can
    // still collect its exit status.
    bool Running() {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        return !m_bExited;
    }

    // Waits until fnDone() holds for the event counts (under the lock); false after nDeadlineS.
    bool WaitFor(const std::function<bool(unsigned int, unsigned int)>& fnDone, double nDeadlineS,
                 Clock::time_point* ptWhen = nullptr) {
        std::unique_lock<std::mutex> oLock(m_oMutex);
        // The end of the output also ends the wait, so a forwarder that died fails at once and not
        // after the full deadline. That is why fnDone is tested again for the result.
        const bool bDone = m_oChanged.wait_for(oLock, std::chrono::duration<double>(nDeadlineS),
                                               [&] { return fnDone(m_nEstablished, m_nLost) || m_bOutputEnded; });
        // The time of the newest line that OnLine recorded, read under the same lock as the
        // counts. It is filled in after a failed wait too, so use it only when the result is true.
        if (ptWhen != nullptr) {
            *ptWhen = m_tLastEvent;
        }
        return bDone && fnDone(m_nEstablished, m_nLost);
    }
    unsigned int Established() {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        return m_nEstablished;
    }
    unsigned int Lost() {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        return m_nLost;
    }
    std::string LastCounters() {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        return m_sLastCounters;
    }

    // SIGTERM, then waits up to nDeadlineS; the exit status (128 + signal), or -1 when it did not end.
    int Stop(double nDeadlineS) {
        // No child, or one that has been collected already. Finish calls Stop and the destructor
        // calls it again; the second call only hands back the stored status.
        if (m_nPid <= 0) {
            return m_nExitStatus;
        }
        ::kill(m_nPid, SIGTERM);
        const Clock::time_point t0 = Clock::now();
        int nStatus = 0;
        for (;;) {
            // Polled every 20 ms because waitpid has no timeout of its own. Until it succeeds, an
            // ended child keeps its process id, so the signals sent here cannot reach another
            // process.
            const pid_t n = ::waitpid(m_nPid, &nStatus, WNOHANG);
            if (n == m_nPid) {
                break;
            }
            // After SIGKILL the blocking waitpid collects the child so that no zombie is left.
            // m_nExitStatus keeps its -1, which Finish counts as a failure.
            if (SecondsSince(t0) > nDeadlineS) {
                ::kill(m_nPid, SIGKILL);
                ::waitpid(m_nPid, &nStatus, 0);
                m_nPid = -1;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_nPid = -1;
        // A forwarder that does not handle SIGTERM dies of signal 15 and gives 128 + 15 = 143, not
        // 0, so it does not pass as a clean stop.
        m_nExitStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
        return m_nExitStatus;
    }

    // Resident memory in KiB, 0 when it cannot be read.
    long ResidentKiB() const {
        // Once Stop has set m_nPid to -1 there is no such file and the result is 0; an ended but
        // uncollected child has no VmRSS line, with the same result.
        std::ifstream oStatus("/proc/" + std::to_string(m_nPid) + "/status");
        std::string sLine;
        while (std::getline(oStatus, sLine)) {
            if (sLine.compare(0, 6, "VmRSS:") == 0) {
                // strtol skips the blanks before the number and stops at the unit after it.
                return std::strtol(sLine.c_str() + 6, nullptr, 10);
            }
        }
        return 0;
    }

private:
    // Runs on the reader thread until the pipe ends. A line may be split over several reads, so
    // sPending keeps the unfinished part: "ab\ncd" passes on "ab" and leaves "cd" for the next
    // read.
    void ReadOutput(const int nFd) {
        std::string sPending;
        char acBuffer[4096];
        for (;;) {
            const ssize_t n = ::read(nFd, acBuffer, sizeof acBuffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            sPending.append(acBuffer, static_cast<size_t>(n));
            for (size_t nEnd; (nEnd = sPending.find('\n')) != std::string::npos; sPending.erase(0, nEnd + 1)) {
                OnLine(sPending.substr(0, nEnd));
            }
        }
        ::close(nFd);
        // Set only after the last complete line has gone through OnLine, so whoever sees
        // m_bOutputEnded also sees the final event counts.
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        m_bOutputEnded = true;
        m_bExited = true;
        m_oChanged.notify_all();
    }

    void OnLine(const std::string& sLine) {
        // Written outside the lock, since no other thread uses the log after Start. Flushing each
        // line keeps the file up to date while the run goes on.
        if (m_oLog.is_open()) {
            m_oLog << sLine << '\n' << std::flush;
        }
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        if (sLine.find(kEstablished) != std::string::npos) {
            ++m_nEstablished;
        } else if (sLine.find(kLost) != std::string::npos) {
            ++m_nLost;
        } else if (sLine.compare(0, 14, "+++ counters: ") == 0) {
            m_sLastCounters = sLine.substr(14);
        } else {
            // Ordinary output neither moves m_tLastEvent nor wakes a waiter.
            return;
        }
        m_tLastEvent = Clock::now();
        m_oChanged.notify_all();
    }

    // Greater than 0 only while there is a child to signal or collect.
    pid_t m_nPid = -1;
    int m_nExitStatus = -1;
    std::thread m_oReader;
    std::ofstream m_oLog;  // reader thread only, once started
    std::mutex m_oMutex;   // guards what follows
    std::condition_variable m_oChanged;
    unsigned int m_nEstablished = 0;
    unsigned int m_nLost = 0;
    Clock::time_point m_tLastEvent{};
    std::string m_sLastCounters;
    bool m_bOutputEnded = false;
    bool m_bExited = false;
};

// Median of a list of durations (0 for none), and its largest value.
double Median(std::vector<double> ad) {
    if (ad.empty()) {
        return 0;
    }
    // Sorts the function's own copy, so the caller's list stays in the order of the faults. With
    // an even count the upper of the two middle values is taken: 1, 2, 3, 4 gives element 2, which
    // is 3.
    std::sort(ad.begin(), ad.end());
    return ad[ad.size() / 2];
}
// The empty case needs its own answer because max_element then returns end(), which must not be
// dereferenced.
double Largest(const std::vector<double>& ad) { return ad.empty() ? 0 : *std::max_element(ad.begin(), ad.end()); }
double Smallest(const std::vector<double>& ad) { return ad.empty() ? 0 : *std::min_element(ad.begin(), ad.end()); }

// The schedule on the main thread steers the sender through m_bTraffic and learns through
// m_bSending that it has paused. The receiver only updates the SDirection counts, which the main
// thread compares with the sent ones.
class CSoak {
public:
    explicit CSoak(SOptions o) : m_o(std::move(o)) {}
    // Both threads use the sockets, so they are joined before the descriptors are closed. The
    // receiver notices m_bStop after at most one poll timeout, the sender after its current sleep.
    // m_oForwarder is destroyed after this body and stops the child if Run has not.
    ~CSoak() {
        m_bStop = true;
        if (m_oSender.joinable()) {
            m_oSender.join();
        }
        if (m_oReceiver.joinable()) {
            m_oReceiver.join();
        }
        for (const int nFd : {m_nHostFd, m_nBusFd}) {
            if (nFd >= 0) {
                ::close(nFd);
            }
        }
    }

    int Run() {
        m_nHostFd = OpenCan(m_o.m_sHostCan, kBusToHostId);
        m_nBusFd = OpenCan(m_o.m_sBusCan, kHostToBusId);
        // The ping is tried only when both sockets are open. It shows before anything is started
        // that the simulator answers on the control channel.
        if (m_nHostFd < 0 || m_nBusFd < 0 || Control(m_o, "ping") != "ok pong") {
            std::fprintf(stderr, "kedlink-soak: no CAN interfaces or no simulator on %s:%u\n",
                         m_o.m_sControlAddress.c_str(), m_o.m_nControlPort);
            return 2;
        }
        // The child first, while this process has no other thread.
        if (!m_oForwarder.Start(m_o.m_asForwarder, m_o.m_sLog)) {
            return 2;
        }
        // Both threads may start before the link is up: m_bTraffic is still false, so the sender
        // only idles.
        m_oReceiver = std::thread([this] { Receive(); });
        m_oSender = std::thread([this] { Send(); });
        // Taken before the wait, so the time the forwarder needs to connect counts towards
        // --seconds and towards the first fault's due time.
        m_tStart = Clock::now();
        // A failure does not return here. Schedule then skips its loop, and Finish still stops the
        // forwarder and prints the RESULT line.
        if (!m_oForwarder.WaitFor([](unsigned int e, unsigned int) { return e >= 1; }, kEventDeadlineS)) {
            std::printf("SOAK the forwarder did not connect\n");
            m_bFailed = true;
        }
        // The starting value for comparison, read before the traffic is switched on.
        m_nRssFirst = m_oForwarder.ResidentKiB();
        std::printf("SOAK start: %u frames/s each way for %.0f s, drop every %.0f s, silence every %.0f s for %.0f s\n",
                    m_o.m_nRate, m_o.m_dSeconds, m_o.m_dDropEvery, m_o.m_dSilentEvery, m_o.m_dSilentFor);
        Schedule();
        return Finish();
    }

private:
    // Runs until the end, with a fault or a report whenever one is due.
    void Schedule() {
        double dNextReport = m_o.m_dReportEvery;
        // The number of the next drop slot; slot n is due at n * m_dDropEvery seconds after the
        // start.
        unsigned int nFault = 1;
        m_bTraffic = !m_bFailed;
        while (!m_bFailed) {
            const double dNow = SecondsSince(m_tStart);
            if (dNow >= m_o.m_dSeconds) {
                break;
            }
            if (dNow >= dNextReport) {
                Report(dNow);
                dNextReport += m_o.m_dReportEvery;
            }
            // 1e12 s stands for "never" and is far beyond the longest run ParseNumber allows.
            const double dDue = m_o.m_dDropEvery > 0 ? nFault * m_o.m_dDropEvery : 1e12;
            // Silence number k is due at k * m_dSilentEvery, and Silence itself raises
            // m_nSilences. Due times are multiples counted from the start, so the length of a
            // fault does not shift the later ones.
            const bool bSilence =
                m_o.m_dSilentEvery > 0 && dNow >= m_nSilences * m_o.m_dSilentEvery + m_o.m_dSilentEvery;
            if (bSilence || dNow >= dDue) {
                if (!Quiesce()) {
                    break;
                }
                bSilence ? Silence(dNow) : Drop(dNow);
                // A silence uses up the drop slot only if that was due as well. With the defaults,
                // drops come at 60, 120, 180 and 240 s; at 300 s both are due, the silence takes
                // slot 5 and the next drop is at 360 s. With a silence at 90 s, slot 2 stays and
                // the drop at 120 s still happens.
                if (!bSilence || dNow >= dDue) {
                    ++nFault;
                }
                // Traffic resumes only after a fault that was recovered from. The loop then starts
                // over because dNow is out of date: a fault can take many seconds.
                m_bTraffic = !m_bFailed;
                continue;
            }
            if (!m_oForwarder.Running()) {
                std::printf("SOAK the forwarder ended at t=%.1f s\n", dNow);
                m_bFailed = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // At the normal end this gives the last frames time to arrive before Finish stops the
        // forwarder; otherwise frames still on their way would be cut off.
        Quiesce();
    }

    // Pauses the traffic until every frame sent has arrived. False (a failure) when some are still
    // missing after kQuiesceS: they were lost while the link was up.
    bool Quiesce() {
        // The order matters. m_bTraffic is cleared first, then m_bSending is awaited, while Send
        // sets m_bSending and then looks at m_bTraffic again. With sequentially consistent atomics
        // at least one side sees the other's write, so after this wait m_nSent no longer changes
        // and can be compared.
        m_bTraffic = false;
        while (m_bSending.load()) {
            std::this_thread::yield();
        }
        const Clock::time_point t0 = Clock::now();
        while (!AllArrived() && SecondsSince(t0) < kQuiesceS) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Tested again because the loop also ends on the timeout, and the last frame may have
        // arrived just then.
        if (AllArrived()) {
            return true;
        }
        for (SDirection* ps : {&m_sHostToBus, &m_sBusToHost}) {
            m_nLost += ps->m_nSent.load() - ps->m_nReceived.load();
        }
        std::printf("SOAK frames lost while connected at t=%.1f s: host_to_bus %u/%u, bus_to_host %u/%u\n",
                    SecondsSince(m_tStart), m_sHostToBus.m_nReceived.load(), m_sHostToBus.m_nSent.load(),
                    m_sBusToHost.m_nReceived.load(), m_sBusToHost.m_nSent.load());
        m_bFailed = true;
        return false;
    }
    bool AllArrived() const {
        // Equality means something only while the sender is paused. During traffic a frame can be
        // received before SendOne has raised m_nSent.
        return m_sHostToBus.m_nReceived.load() == m_sHostToBus.m_nSent.load() &&
               m_sBusToHost.m_nReceived.load() == m_sBusToHost.m_nSent.load();
    }

    void Drop(const double dNow) {
        // Read before the command, so a reconnect that is logged before WaitFor begins still
        // counts as new.
        const unsigned int nBefore = m_oForwarder.Established();
        const Clock::time_point t0 = Clock::now();
        const std::string sAnswer = Control(m_o, "drop");
        Clock::time_point tBack{};
        // The answer must report exactly one dropped connection. Any other answer fails the run
        // without waiting for a reconnect.
        if (sAnswer != "ok dropped 1" ||
            !m_oForwarder.WaitFor([nBefore](unsigned int e, unsigned int) { return e > nBefore; }, kEventDeadlineS,
                                  &tBack)) {
            std::printf("SOAK drop %zu at t=%.1f s: no reconnect (control: '%s')\n", m_adReconnectS.size() + 1, dNow,
                        sAnswer.c_str());
            m_bFailed = true;
            return;
        }
        // Runs from just before the command to the moment the established line was read, so it
        // includes the control round trip.
        m_adReconnectS.push_back(std::chrono::duration<double>(tBack - t0).count());
        std::printf("SOAK drop %zu at t=%.1f s: link back after %.2f s\n", m_adReconnectS.size(), dNow,
                    m_adReconnectS.back());
    }

    void Silence(const double dNow) {
        // Raised before the outcome is known: it numbers the messages from 1 and moves the next
        // due time in Schedule.
        ++m_nSilences;
        const unsigned int nEstablished = m_oForwarder.Established();
        const unsigned int nLost = m_oForwarder.Lost();
        const Clock::time_point t0 = Clock::now();
        Clock::time_point tLost{};
        Clock::time_point tBack{};
        const bool bOn = Control(m_o, "silent on") == "ok silent on";
        const bool bLost = bOn && m_oForwarder.WaitFor([nLost](unsigned int, unsigned int l) { return l > nLost; },
                                                       kEventDeadlineS, &tLost);
        // The silence lasts until both the loss has been declared and m_dSilentFor has passed.
        // With 10 s, a loss declared after 4 s means waiting for 6 s more; one declared after 14 s
        // means no wait here.
        while (bLost && SecondsSince(t0) < m_o.m_dSilentFor) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const Clock::time_point tOff = Clock::now();
        // Sent even if the earlier steps failed, so that the simulator is not left silent on
        // purpose.
        const bool bOff = Control(m_o, "silent off") == "ok silent off";
        // Recovery needs an established line beyond the count taken before the silence, and is
        // timed from tOff, not from the start of the fault.
        const bool bBack =
            bLost && bOff &&
            m_oForwarder.WaitFor([nEstablished](unsigned int e, unsigned int) { return e > nEstablished; },
                                 kEventDeadlineS, &tBack);
        if (!bBack) {
            std::printf("SOAK silence %u at t=%.1f s: %s\n", m_nSilences, dNow,
                        !bOn     ? "control failed"
                        : !bLost ? "never declared lost"
                                 : "no reconnect");
            m_bFailed = true;
            return;
        }
        m_adDetectS.push_back(std::chrono::duration<double>(tLost - t0).count());
        m_adRecoverS.push_back(std::chrono::duration<double>(tBack - tOff).count());
        std::printf(
            "SOAK silence %u at t=%.1f s: declared lost after %.2f s, back %.2f s after the gateway "
            "answered again\n",
            m_nSilences, dNow, m_adDetectS.back(), m_adRecoverS.back());
    }

    void Report(const double dNow) {
        const long nRss = m_oForwarder.ResidentKiB();
        // The maximum is taken over the samples read here and in Finish; a peak between two of
        // them is not seen.
        m_nRssMax = std::max(m_nRssMax, nRss);
        m_nRssLast = nRss;
        std::printf("SOAK t=%.0f s rss_kb=%ld host_to_bus=%u/%u bus_to_host=%u/%u drops=%zu silences=%u\n", dNow, nRss,
                    m_sHostToBus.m_nReceived.load(), m_sHostToBus.m_nSent.load(), m_sBusToHost.m_nReceived.load(),
                    m_sBusToHost.m_nSent.load(), m_adReconnectS.size(), m_nSilences);
    }

    int Finish() {
        // Memory and Running must be read before Stop: afterwards the process is gone from /proc
        // and its output has ended, which would look like a forwarder that died early.
        const long nRss = m_oForwarder.ResidentKiB();
        m_nRssMax = std::max(m_nRssMax, nRss);
        m_nRssLast = nRss;
        const bool bRunning = m_oForwarder.Running();
        const int nExit = m_oForwarder.Stop(15.0);
        const std::string sCounters = m_oForwarder.LastCounters();
        const uint32_t nOutOfOrder = m_sHostToBus.m_nOutOfOrder.load() + m_sBusToHost.m_nOutOfOrder.load();
        const uint32_t nMissing = m_sHostToBus.m_nMissing.load() + m_sBusToHost.m_nMissing.load();
        // Each condition can fail the run alone. bRunning catches a forwarder that ended by itself
        // with status 0, which nExit would not show.
        const bool bOk = !m_bFailed && bRunning && nExit == 0 && m_nLost == 0 && nOutOfOrder == 0 && nMissing == 0;
        // The arguments must stay in the order of the keys. seconds is measured at this point, so
        // it includes connecting, the last pause and stopping the forwarder.
        std::printf(
            "RESULT seconds=%.0f rate=%u host_to_bus_sent=%u host_to_bus_received=%u bus_to_host_sent=%u "
            "bus_to_host_received=%u lost_while_connected=%u skipped=%u out_of_order=%u drops=%zu "
            "reconnect_s_min=%.2f reconnect_s_median=%.2f reconnect_s_max=%.2f silences=%u detect_s_max=%.2f "
            "recover_s_max=%.2f rss_kb_first=%ld rss_kb_max=%ld rss_kb_last=%ld forwarder_exit=%d verdict=%s\n",
            SecondsSince(m_tStart), m_o.m_nRate, m_sHostToBus.m_nSent.load(), m_sHostToBus.m_nReceived.load(),
            m_sBusToHost.m_nSent.load(), m_sBusToHost.m_nReceived.load(), m_nLost, nMissing, nOutOfOrder,
            m_adReconnectS.size(), Smallest(m_adReconnectS), Median(m_adReconnectS), Largest(m_adReconnectS),
            m_nSilences, Largest(m_adDetectS), Largest(m_adRecoverS), m_nRssFirst, m_nRssMax, m_nRssLast, nExit,
            bOk ? "ok" : "FAILED");
        std::printf("SOAK forwarder counters: %s\n", sCounters.empty() ? "none printed" : sCounters.c_str());
        return bOk ? 0 : 2;
    }

    // Paced with absolute due times, one frame each way per period, while traffic is on.
    void Send() {
        // The time between two pairs of frames: 500 frames per second gives 2 ms.
        const auto tPeriod =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / m_o.m_nRate));
        Clock::time_point tDue = Clock::now();
        while (!m_bStop.load()) {
            if (!m_bTraffic.load()) {
                m_bSending = false;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // Moves the due time along with the pause. Without this, the sender would make up
                // for the whole pause with a burst as soon as traffic resumes.
                tDue = Clock::now();
                continue;
            }
            // Stays true through the sleep at the end of the loop and is cleared when the loop
            // next finds the traffic off, so Quiesce may wait for up to one period.
            m_bSending = true;
            if (!m_bTraffic.load()) {
                continue;  // the pause began before this frame: Quiesce waits for m_bSending
            }
            SendOne(m_nHostFd, kHostToBusId, m_sHostToBus);
            SendOne(m_nBusFd, kBusToHostId, m_sBusToHost);
            // Adding to the due time, not to the current time, keeps a late wake-up from slowing
            // the average rate: the next sleep is shorter, or is skipped if its time has passed.
            tDue += tPeriod;
            std::this_thread::sleep_until(tDue);
        }
        m_bSending = false;
    }

    void SendOne(const int nFd, const canid_t nId, SDirection& sDirection) {
        can_frame sFrame{};
        sFrame.can_id = nId;
        sFrame.can_dlc = 8;
        // A write that fails leaves m_nSent alone, so the next frame uses the same number again. A
        // full send queue therefore lowers the rate but leaves no gap that would look like a lost
        // frame.
        const uint32_t nSeq = sDirection.m_nSent.load();
        std::memcpy(sFrame.data, &nSeq, sizeof nSeq);
        // The id fills bytes 4 to 7; OnFrame does not look at them.
        std::memcpy(sFrame.data + 4, &nId, sizeof nSeq);
        ssize_t n = -1;
        while ((n = ::write(nFd, &sFrame, sizeof sFrame)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof sFrame)) {
            ++sDirection.m_nSent;
        }
    }

    void Receive() {
        pollfd asPoll[2] = {{m_nHostFd, POLLIN, 0}, {m_nBusFd, POLLIN, 0}};
        while (!m_bStop.load()) {
            // The 100 ms timeout lets the loop look at m_bStop even when no frames arrive.
            if (::poll(asPoll, 2, 100) <= 0) {
                continue;
            }
            for (pollfd& s : asPoll) {
                if ((s.revents & POLLIN) == 0) {
                    continue;
                }
                can_frame sFrame{};
                // Takes one frame from each ready socket per round; if more are queued, the next
                // poll returns at once. What arrives on the host socket was written on the bus,
                // hence the crossed choice of direction below.
                if (::read(s.fd, &sFrame, sizeof sFrame) == static_cast<ssize_t>(sizeof sFrame)) {
                    (s.fd == m_nHostFd ? m_sBusToHost : m_sHostToBus).OnFrame(sFrame);
                }
            }
        }
    }

    // Constant after construction, so the threads read it without a lock.
    const SOptions m_o;
    CForwarder m_oForwarder;
    int m_nHostFd = -1;
    int m_nBusFd = -1;
    SDirection m_sHostToBus;
    SDirection m_sBusToHost;
    std::atomic<bool> m_bStop{false};
    // Written by the main thread, read by the sender.
    std::atomic<bool> m_bTraffic{false};
    // Written by the sender, read by Quiesce.
    std::atomic<bool> m_bSending{false};
    std::thread m_oSender;
    std::thread m_oReceiver;
    // Main thread only.
    Clock::time_point m_tStart{};
    bool m_bFailed = false;
    // Added up by Quiesce from sent minus received, apart from the gaps that OnFrame counts in
    // m_nMissing.
    uint32_t m_nLost = 0;
    unsigned int m_nSilences = 0;
    std::vector<double> m_adReconnectS;
    std::vector<double> m_adDetectS;
    std::vector<double> m_adRecoverS;
    long m_nRssFirst = 0;
    long m_nRssMax = 0;
    long m_nRssLast = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each SOAK line appear at once even when the output goes to a file or a
    // pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::signal(SIGPIPE, SIG_IGN);
    SOptions o;
    const int nStatus = ParseCommandLine(argc, argv, o);
    // 0 after --help and 1 for a usage error; -1 means go on.
    if (nStatus >= 0) {
        return nStatus;
    }
    CSoak oSoak(std::move(o));
    // The status is settled before oSoak is destroyed; its destructor then joins the threads and
    // closes the sockets.
    return oSoak.Run();
}
