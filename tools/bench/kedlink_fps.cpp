// kedlink-fps: the load driver of the end-to-end frames-per-second and latency measurement of a
// CAN forwarder.
//
// The program is both ends of the forwarder under test: it writes and reads frames on one SocketCAN
// interface, and its lean gateway peer (lean_peer.h) serves the gateway's TCP port. The forwarder
// (the bridge, or the reference forwarder) is started as a child process after "--" and its CPU
// time is read from /proc. Without a forwarder ("--instrument") it measures the virtual bus alone,
// from one of its own sockets to another.
//
// Every frame carries a sequence number (data bytes 0-3) and its send time in microseconds of the
// monotonic clock (bytes 4-7); the run number is in the low byte of the 11-bit identifier, so late
// frames of an earlier run never count. Every run is bounded in frames and in time.
//
//   kedlink-fps [--name N] [--can IF] [--address A] [--port P] [--frames N] [--seconds S]
//               [--window W] [--only MODE:DIR]... [--syscalls]
//               (--wakeup | --instrument | -- FORWARDER ARGS...)
// Output: one "RESULT key=value ..." line per run on stdout. --only limits the runs to the named
// ones (for example --only 8000:gw2can); --wakeup measures only the machine's timer wake-ups;
// --syscalls also counts the forwarder's system calls during each run (syscall_counter.h), which
// slows it down: its CPU and latency figures are then not the forwarder's own.
#include <dirent.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/bench/fps_flow.h"
#include "tools/bench/lean_peer.h"
#include "tools/bench/syscall_counter.h"

namespace {

using fps::AppendTelegram;
using fps::CLeanPeer;
using fps::GetU32;
using fps::kCanToGatewayBase;
using fps::kGatewayToCanBase;
using fps::NowUs;
using fps::PutU32;
using fps::SFlow;

void SleepUntilUs(uint64_t nDueUs) {
    const uint64_t nNow = NowUs();
    if (nDueUs <= nNow) {
        return;
    }
    const uint64_t nDelta = nDueUs - nNow;
    timespec s{static_cast<time_t>(nDelta / 1000000u), static_cast<long>((nDelta % 1000000u) * 1000u)};
    nanosleep(&s, nullptr);
}

struct SOptions {
    std::string m_sName = "forwarder";
    std::string m_sInterface = "can0";
    std::string m_sAddress = "127.0.0.1";
    int m_nPort = 5001;
    uint32_t m_nFrames = 100000;
    double m_dSeconds = 2.0;
    uint32_t m_nWindow = 512;
    bool m_bInstrument = false;
    bool m_bWakeup = false;
    bool m_bSyscalls = false;
    std::vector<std::string> m_asOnly;  // "MODE:DIR" runs to do, empty: all
    std::vector<std::string> m_asForwarder;
};

int OpenCan(const std::string& sInterface, uint32_t nFilterId, uint32_t nFilterMask) {
    const int nFd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (nFd < 0) {
        std::perror("socket(PF_CAN)");
        return -1;
    }
    ifreq sIfr{};
    std::snprintf(sIfr.ifr_name, sizeof sIfr.ifr_name, "%s", sInterface.c_str());
    if (::ioctl(nFd, SIOCGIFINDEX, &sIfr) < 0) {
        std::perror("SIOCGIFINDEX");
        ::close(nFd);
        return -1;
    }
    if (nFilterMask != 0) {
        can_filter sFilter{nFilterId, nFilterMask};
        ::setsockopt(nFd, SOL_CAN_RAW, CAN_RAW_FILTER, &sFilter, sizeof sFilter);
    } else {
        ::setsockopt(nFd, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0);  // a pure sender
    }
    sockaddr_can sAddr{};
    sAddr.can_family = AF_CAN;
    sAddr.can_ifindex = sIfr.ifr_ifindex;
    if (::bind(nFd, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr) < 0) {
        std::perror("bind(can)");
        ::close(nFd);
        return -1;
    }
    return nFd;
}

// CPU time (user + system, all threads) of a process in nanoseconds, from the scheduler.
uint64_t ProcessCpuNs(pid_t nPid) {
    if (nPid <= 0) {
        return 0;
    }
    const std::string sDir = "/proc/" + std::to_string(nPid) + "/task";
    DIR* pDir = opendir(sDir.c_str());
    if (!pDir) {
        return 0;
    }
    uint64_t nTotal = 0;
    while (dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.') {
            continue;
        }
        const std::string sPath = sDir + "/" + pEntry->d_name + "/schedstat";
        if (FILE* f = std::fopen(sPath.c_str(), "r")) {
            unsigned long long n = 0;
            if (std::fscanf(f, "%llu", &n) == 1) {
                nTotal += n;
            }
            std::fclose(f);
        }
    }
    closedir(pDir);
    return nTotal;
}

void PrintResult(const SOptions& o, const std::string& sMode, const std::string& sDirection, uint32_t nSent,
                 SFlow& sFlow, uint64_t nStartUs, double dCpuUsPerFrame, const std::string& sSyscalls = "") {
    std::vector<uint32_t> an;
    {
        std::lock_guard<std::mutex> l(sFlow.m_oMutex);
        an = sFlow.m_anLatencyUs;
    }
    std::sort(an.begin(), an.end());
    auto Pct = [&](double p) -> double {
        if (an.empty()) {
            return 0;
        }
        return an[std::min(an.size() - 1, static_cast<size_t>(p * static_cast<double>(an.size() - 1)))];
    };
    const uint64_t nEnd = sFlow.m_nLastReceiveUs.load();
    const double dSeconds = nEnd > nStartUs ? static_cast<double>(nEnd - nStartUs) / 1e6 : 0;
    const double dRate = dSeconds > 0 ? sFlow.m_nReceived.load() / dSeconds : 0;
    const uint32_t nMissing = nSent - std::min(nSent, sFlow.m_nReceived.load());
    std::printf(
        "RESULT fwd=%s mode=%s dir=%s sent=%u received=%u lost=%u misordered=%u rate=%.0f "
        "p50_us=%.0f p99_us=%.0f max_us=%.0f cpu_us_per_frame=%.2f%s\n",
        o.m_sName.c_str(), sMode.c_str(), sDirection.c_str(), nSent, sFlow.m_nReceived.load(),
        std::max(nMissing, sFlow.m_nLost.load()), sFlow.m_nMisordered.load(), dRate, Pct(0.5), Pct(0.99),
        an.empty() ? 0.0 : an.back(), dCpuUsPerFrame, sSyscalls.c_str());
    std::fflush(stdout);
}

// " syscalls_per_frame=T calls=NAME:N,...,other:N": the forwarder's system calls per forwarded
// frame, in all and by name (those of no named kind as "other").
std::string SyscallsPerFrame(const fps::SSyscallCounts& sCounts, uint32_t nFrames) {
    if (nFrames == 0) {
        return " syscalls_per_frame=0";
    }
    const double dFrames = static_cast<double>(nFrames);
    char acNumber[32];
    std::snprintf(acNumber, sizeof acNumber, "%.2f", sCounts.m_dTotal / dFrames);
    std::string sText = std::string(" syscalls_per_frame=") + acNumber + " calls=";
    double dNamed = 0;
    for (const auto& oCall : sCounts.m_aoBy) {
        dNamed += oCall.second;
        if (oCall.second / dFrames >= 0.005) {
            std::snprintf(acNumber, sizeof acNumber, "%.2f", oCall.second / dFrames);
            sText += oCall.first + ":" + acNumber + ",";
        }
    }
    std::snprintf(acNumber, sizeof acNumber, "%.2f", std::max(0.0, sCounts.m_dTotal - dNamed) / dFrames);
    return sText + "other:" + acNumber;
}

// The machine's own bound on latency: how late a thread that sleeps until a due time gets the
// CPU back, at the paced rates. Every frame on its way through virtual bus and forwarder needs
// two to four such wake-ups (hub, forwarder threads, receiver).
void MeasureWakeups(const SOptions& o) {
    prctl(PR_SET_TIMERSLACK, 1UL);
    for (const uint32_t nRate : {8000u, 20000u}) {
        const uint32_t nCount = static_cast<uint32_t>(nRate * o.m_dSeconds);
        SFlow sFlow;
        sFlow.Reset(nCount);
        const uint64_t nStart = NowUs();
        for (uint32_t i = 0; i < nCount; ++i) {
            const uint64_t nDue = nStart + static_cast<uint64_t>(i + 1) * 1000000u / nRate;
            SleepUntilUs(nDue);
            sFlow.Receive(i, static_cast<uint32_t>(nDue));
        }
        PrintResult(o, std::to_string(nRate), "timer-wakeup", nCount, sFlow, nStart, 0);
    }
    // One hop from one thread to another blocked in recv on a local socket, as the virtual bus
    // and a forwarder make it several times per frame.
    for (const uint32_t nRate : {8000u, 20000u}) {
        const uint32_t nCount = static_cast<uint32_t>(nRate * o.m_dSeconds);
        int anPair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, anPair) != 0) {
            return;
        }
        SFlow sFlow;
        sFlow.Reset(nCount);
        std::thread oReceiver([&] {
            pthread_setname_np(pthread_self(), "fps-wakeup");
            uint32_t an[2];
            while (::recv(anPair[1], an, sizeof an, 0) == static_cast<ssize_t>(sizeof an)) {
                sFlow.Receive(an[0], an[1]);
            }
        });
        const uint64_t nStart = NowUs();
        for (uint32_t i = 0; i < nCount; ++i) {
            SleepUntilUs(nStart + static_cast<uint64_t>(i + 1) * 1000000u / nRate);
            const uint32_t an[2] = {i, static_cast<uint32_t>(NowUs())};
            (void)!::send(anPair[0], an, sizeof an, MSG_NOSIGNAL);
        }
        ::shutdown(anPair[0], SHUT_WR);
        oReceiver.join();
        ::close(anPair[0]);
        ::close(anPair[1]);
        PrintResult(o, std::to_string(nRate), "socket-wakeup", nCount, sFlow, nStart, 0);
    }
}

class CBench {
public:
    explicit CBench(const SOptions& o) : m_o(o) {}

    int Main() {
        prctl(PR_SET_TIMERSLACK, 1UL);
        m_nCanTx = OpenCan(m_o.m_sInterface, 0, 0);
        m_nCanRx = OpenCan(m_o.m_sInterface, m_o.m_bInstrument ? kCanToGatewayBase : kGatewayToCanBase, 0x700);
        if (m_nCanTx < 0 || m_nCanRx < 0) {
            return 2;
        }
        m_oCanReader = std::thread([this] { ReadCan(); });
        if (m_o.m_bInstrument) {
            RunAll({"can2can"});
        } else {
            if (!m_oPeer.Listen(m_o.m_sAddress, m_o.m_nPort)) {
                return 2;
            }
            if (!StartForwarder()) {
                return 2;
            }
            const bool bBridge = m_o.m_sName.find("bridge") != std::string::npos;
            if (!m_oPeer.WaitReady(bBridge, 15000) || !Probe()) {
                std::fprintf(stderr, "kedlink-fps: forwarder %s did not come up\n", m_o.m_sName.c_str());
                StopForwarder();
                return 3;
            }
            RunAll({"can2gw", "gw2can", "both"});
            StopForwarder();
        }
        m_bStop = true;
        m_oCanReader.join();
        ::close(m_nCanTx);
        ::close(m_nCanRx);
        return m_bFailed ? 4 : 0;
    }

private:
    void RunAll(const std::vector<std::string>& asDirections) {
        for (const std::string& sDir : asDirections) {
            RunOnce("max", sDir, 0);
        }
        for (const uint32_t nRate : {8000u, 20000u}) {
            for (const std::string& sDir : asDirections) {
                RunOnce(std::to_string(nRate), sDir, nRate);
            }
        }
    }

    bool StartForwarder() {
        m_nChild = fork();
        if (m_nChild == 0) {
            std::vector<char*> apArgs;
            for (const std::string& s : m_o.m_asForwarder) {
                apArgs.push_back(const_cast<char*>(s.c_str()));
            }
            apArgs.push_back(nullptr);
            const int nNull = ::open("/dev/null", O_WRONLY);
            if (nNull >= 0) {
                dup2(nNull, 1);
                dup2(nNull, 2);
            }
            execvp(apArgs[0], apArgs.data());
            _exit(127);
        }
        return m_nChild > 0;
    }

    void StopForwarder() {
        if (m_nChild <= 0) {
            return;
        }
        kill(m_nChild, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(m_nChild, nullptr, WNOHANG) == m_nChild) {
                m_nChild = -1;
                return;
            }
            usleep(50000);
        }
        kill(m_nChild, SIGKILL);
        waitpid(m_nChild, nullptr, 0);
        m_nChild = -1;
    }

    // Run 0: one frame each way until both arrive, so that both ends are known to be in place.
    bool Probe() {
        SFlow sUp, sDown;
        sUp.Reset(16);
        sDown.Reset(16);
        m_nRun = 0;
        m_oPeer.SetFlow(&sUp, 0);
        m_pCanFlow = &sDown;
        bool bOk = false;
        for (uint32_t i = 0; i < 100 && !bOk; ++i) {
            if (sUp.m_nReceived == 0) {
                SendCan(i);
            }
            if (sDown.m_nReceived == 0) {
                SendIndications(i, 1);
            }
            usleep(100000);
            bOk = sUp.m_nReceived > 0 && sDown.m_nReceived > 0;
        }
        m_oPeer.SetFlow(nullptr, 0);
        m_pCanFlow = nullptr;
        return bOk;
    }

    void SendCan(uint32_t nSeq) {
        can_frame s{};
        s.can_id = kCanToGatewayBase | (m_nRun & 0xFF);
        s.can_dlc = 8;
        PutU32(s.data, nSeq);
        PutU32(s.data + 4, static_cast<uint32_t>(NowUs()));
        while (::write(m_nCanTx, &s, sizeof s) != static_cast<ssize_t>(sizeof s)) {
            if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
                return;
            }
            usleep(100);
        }
    }

    void SendIndications(uint32_t nFirstSeq, uint32_t nCount) {
        std::vector<uint8_t>& ao = m_aoSendBuffer;
        ao.clear();
        const uint32_t nNow = static_cast<uint32_t>(NowUs());
        for (uint32_t i = 0; i < nCount; ++i) {
            uint8_t aoData[13];
            PutU32(aoData, kGatewayToCanBase | (m_nRun & 0xFF));
            aoData[4] = 0;
            PutU32(aoData + 5, nFirstSeq + i);
            PutU32(aoData + 9, nNow);
            AppendTelegram(ao, 0x0203, 0, aoData, sizeof aoData);
        }
        m_oPeer.Send(ao.data(), ao.size());
    }

    void ReadCan() {
        pthread_setname_np(pthread_self(), "fps-canrx");
        can_frame s;
        while (!m_bStop) {
            pollfd p{m_nCanRx, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            if (::read(m_nCanRx, &s, sizeof s) != static_cast<ssize_t>(sizeof s)) {
                continue;
            }
            SFlow* pFlow = m_pCanFlow.load();
            const uint32_t nWanted =
                (m_o.m_bInstrument ? kCanToGatewayBase : kGatewayToCanBase) | (m_nRun.load() & 0xFF);
            if (pFlow && s.can_dlc == 8 && (s.can_id & CAN_EFF_MASK) == nWanted) {
                pFlow->Receive(GetU32(s.data), GetU32(s.data + 4));
            }
        }
    }

    // The frames of one direction, paced at nRate frames per second from nStartUs, or (nRate 0) as
    // fast as a window of m_nWindow frames in flight allows; until nDeadlineUs at the latest.
    struct SPace {
        uint32_t m_nFrames;
        uint32_t m_nRate;
        uint64_t m_nStartUs;
        uint64_t m_nDeadlineUs;
    };

    // Waits until frame i may leave: its due time, or room in the window for nCount more frames.
    void WaitForTurn(const SPace& sPace, const uint32_t i, const uint32_t nCount, const SFlow& sFlow) const {
        if (sPace.m_nRate) {
            SleepUntilUs(sPace.m_nStartUs + static_cast<uint64_t>(i) * 1000000u / sPace.m_nRate);
            return;
        }
        while (i - std::min(i, sFlow.m_nReceived.load()) + nCount > m_o.m_nWindow && NowUs() < sPace.m_nDeadlineUs) {
            usleep(20);
        }
    }

    // SocketCAN to gateway, one frame at a time.
    void SendUp(const SPace& sPace, const SFlow& sFlow) {
        for (uint32_t i = 0; i < sPace.m_nFrames && NowUs() < sPace.m_nDeadlineUs; ++i) {
            WaitForTurn(sPace, i, 1, sFlow);
            SendCan(i);
        }
    }

    // Gateway to SocketCAN, in batches of 32 indications when not paced.
    void SendDown(const SPace& sPace, const SFlow& sFlow) {
        const uint32_t nBatch = sPace.m_nRate ? 1 : 32;
        for (uint32_t i = 0; i < sPace.m_nFrames && NowUs() < sPace.m_nDeadlineUs;) {
            const uint32_t nCount = std::min(nBatch, sPace.m_nFrames - i);
            WaitForTurn(sPace, i, nCount, sFlow);
            SendIndications(i, nCount);
            i += nCount;
        }
    }

    bool IsSelected(const std::string& sMode, const std::string& sDirection) const {
        return m_o.m_asOnly.empty() ||
               std::find(m_o.m_asOnly.begin(), m_o.m_asOnly.end(), sMode + ":" + sDirection) != m_o.m_asOnly.end();
    }

    // One run: nRate 0 = as fast as the window allows, else paced at nRate frames per second
    // for the configured number of seconds.
    void RunOnce(const std::string& sMode, const std::string& sDirection, uint32_t nRate) {
        ++m_nRun;
        if (!IsSelected(sMode, sDirection)) {
            return;
        }
        const bool bUp = sDirection == "can2gw" || sDirection == "both" || sDirection == "can2can";
        const bool bDown = sDirection == "gw2can" || sDirection == "both";
        const uint32_t nFrames = nRate ? static_cast<uint32_t>(nRate * m_o.m_dSeconds) : m_o.m_nFrames;
        SFlow sUp, sDown;
        sUp.Reset(nFrames);
        sDown.Reset(nFrames);
        if (m_o.m_bInstrument) {
            m_pCanFlow = &sUp;
        } else {
            m_oPeer.SetFlow(&sUp, m_nRun);
            m_pCanFlow = &sDown;
        }
        fps::CSyscallCounter oCounter;
        if (m_o.m_bSyscalls && !oCounter.Start(m_nChild)) {
            std::fprintf(stderr, "kedlink-fps: cannot count system calls: %s\n", oCounter.Error().c_str());
            m_bFailed = true;
            return;
        }
        const uint64_t nCpuStart = ProcessCpuNs(m_nChild);
        const uint64_t nStart = NowUs();
        const SPace sPace{nFrames, nRate, nStart, nStart + 60u * 1000000u};
        std::thread oUp, oDown;
        if (bUp) {
            oUp = std::thread([&] { SendUp(sPace, sUp); });
        }
        if (bDown) {
            oDown = std::thread([&] { SendDown(sPace, sDown); });
        }
        if (oUp.joinable()) {
            oUp.join();
        }
        if (oDown.joinable()) {
            oDown.join();
        }
        // Wait for the last frames, then a quiet moment so that nothing of this run is left in flight.
        while (NowUs() < sPace.m_nDeadlineUs &&
               ((bUp && sUp.m_nReceived < nFrames) || (bDown && sDown.m_nReceived < nFrames))) {
            usleep(1000);
        }
        const uint64_t nCpu = ProcessCpuNs(m_nChild) - nCpuStart;
        fps::SSyscallCounts sCounts;
        if (m_o.m_bSyscalls && !oCounter.Stop(sCounts)) {
            std::fprintf(stderr, "kedlink-fps: cannot count system calls: %s\n", oCounter.Error().c_str());
            m_bFailed = true;
        }
        usleep(200000);
        m_oPeer.SetFlow(nullptr, 0);
        m_pCanFlow = nullptr;
        const uint32_t nTotal = (bUp ? sUp.m_nReceived.load() : 0) + (bDown ? sDown.m_nReceived.load() : 0);
        const double dCpuPerFrame = nTotal && m_nChild > 0 ? static_cast<double>(nCpu) / 1000.0 / nTotal : 0;
        const std::string sSyscalls = m_o.m_bSyscalls ? SyscallsPerFrame(sCounts, nTotal) : "";
        Report(sMode, sDirection, sPace, bUp ? sUp : sDown, sDown, dCpuPerFrame, sSyscalls);
    }

    // The result lines of a run: both flows for "both", else the one flow of the direction.
    void Report(const std::string& sMode, const std::string& sDirection, const SPace& sPace, SFlow& sFlow, SFlow& sDown,
                const double dCpuPerFrame, const std::string& sSyscalls) const {
        if (sDirection == "both") {
            PrintResult(m_o, sMode, "both:can2gw", sPace.m_nFrames, sFlow, sPace.m_nStartUs, dCpuPerFrame, sSyscalls);
            PrintResult(m_o, sMode, "both:gw2can", sPace.m_nFrames, sDown, sPace.m_nStartUs, dCpuPerFrame, sSyscalls);
        } else {
            PrintResult(m_o, sMode, sDirection, sPace.m_nFrames, sFlow, sPace.m_nStartUs, dCpuPerFrame, sSyscalls);
        }
    }

    const SOptions& m_o;
    CLeanPeer m_oPeer;
    int m_nCanTx = -1, m_nCanRx = -1;
    pid_t m_nChild = -1;
    std::atomic<bool> m_bStop{false};
    bool m_bFailed = false;  // a run could not be measured as asked
    std::atomic<uint32_t> m_nRun{0};
    std::atomic<SFlow*> m_pCanFlow{nullptr};
    std::thread m_oCanReader;
    std::vector<uint8_t> m_aoSendBuffer;  // used by one sending thread at a time
};

void Usage(const char* s) {
    std::fprintf(stderr,
                 "Usage: %s [--name N] [--can IF] [--address A] [--port P] [--frames N] [--seconds S] "
                 "[--window W] [--only MODE:DIR]... [--syscalls] (--wakeup | --instrument | -- FORWARDER ARGS...)\n",
                 s);
}

// The options that take a value.
bool TakesValue(const std::string& s) {
    return s == "--name" || s == "--can" || s == "--address" || s == "--port" || s == "--frames" || s == "--seconds" ||
           s == "--only" || s == "--window";
}

// Stores the value v of option s (one that TakesValue).
void SetValue(const std::string& s, const char* const v, SOptions& o) {
    if (s == "--name") {
        o.m_sName = v;
    } else if (s == "--can") {
        o.m_sInterface = v;
    } else if (s == "--address") {
        o.m_sAddress = v;
    } else if (s == "--port") {
        o.m_nPort = std::atoi(v);
    } else if (s == "--frames") {
        o.m_nFrames = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    } else if (s == "--seconds") {
        o.m_dSeconds = std::atof(v);
    } else if (s == "--only") {
        o.m_asOnly.push_back(v);
    } else {
        o.m_nWindow = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
    }
}

// The command line into o; false after a usage error (printed).
bool ParseCommandLine(const int argc, char** const argv, SOptions& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string s = argv[i];
        if (s == "--") {
            for (++i; i < argc; ++i) {
                o.m_asForwarder.push_back(argv[i]);
            }
        } else if (s == "--wakeup") {
            o.m_bWakeup = true;
            o.m_sName = "machine";
        } else if (s == "--instrument") {
            o.m_bInstrument = true;
            o.m_sName = "instrument";
        } else if (s == "--syscalls") {
            o.m_bSyscalls = true;
        } else if (TakesValue(s) && i + 1 < argc) {
            SetValue(s, argv[++i], o);
        } else {
            Usage(argv[0]);
            return false;
        }
    }
    return true;
}

// Runs what the options ask for; the exit status.
int Run(const SOptions& o, const char* const sProgram) {
    if (o.m_bWakeup) {
        MeasureWakeups(o);
        return 0;
    }
    if (o.m_bInstrument == !o.m_asForwarder.empty() || o.m_nFrames == 0 || o.m_nWindow == 0) {
        Usage(sProgram);
        return 1;
    }
    if (o.m_sAddress.rfind("127.", 0) != 0) {
        std::fprintf(stderr, "kedlink-fps: the peer serves loopback addresses (127.x.y.z) only\n");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    CBench oBench(o);
    return oBench.Main();
}

}  // namespace

int main(int argc, char** argv) {
    SOptions o;
    if (!ParseCommandLine(argc, argv, o)) {
        return 1;
    }
    return Run(o, argv[0]);
}
