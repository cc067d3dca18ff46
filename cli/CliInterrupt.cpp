#include "cli/CliInterrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <thread>

#include "cli/CliStatus.h"
#include "runtime/KedFileDescriptor.h"

namespace kedcli {

namespace {

std::atomic<bool> gbInterrupted{false};
std::atomic<bool> gbReported{false};
std::atomic<bool> gbJson{false};
std::atomic<int> gnGraceMs{kInterruptGraceMs};
std::atomic<int> gnOpenLineFd{-1};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// A SIGINT from the process that sent the first one within this time is the same request delivered
// again. A terminal's Ctrl-C comes from the kernel (no sender), so a second one always counts.
constexpr auto kRepeatedSignalWindow = std::chrono::milliseconds(500);

constexpr char kInterruptedLine[] = "kedlink: interrupted\n";
constexpr char kInterruptedJson[] = "{\"error\":\"interrupted\",\"status\":130}\n";

void OnInterrupt(int /*nSignal*/) { gbInterrupted.store(true); }

sigset_t InterruptSet() {
    sigset_t sSet;
    sigemptyset(&sSet);
    sigaddset(&sSet, SIGINT);
    return sSet;
}

// Writes to nFd unless that would block (a pipe nobody reads, a terminal stopped with ^S): the
// process must end in any case.
void WriteUnlessBlocked(const int nFd, const char* const pText, const std::size_t nLenBytes) {
    pollfd sOut{nFd, POLLOUT, 0};
    if (::poll(&sOut, 1, 0) == 1 && (sOut.revents & POLLOUT) != 0) {
        static_cast<void>(::write(nFd, pText, nLenBytes));
    }
}

// Ends a progress line that is still open: the display flushes after every redraw, so nothing of
// it waits in a buffer that this write would overtake.
void EndOpenLine() {
    const int nFd = gnOpenLineFd.exchange(-1);
    if (nFd >= 0) {
        WriteUnlessBlocked(nFd, "\n", 1);
    }
}

void ReportBeforeExit() {
    if (gbReported.exchange(true)) {
        return;
    }
    EndOpenLine();
    WriteUnlessBlocked(STDERR_FILENO, kInterruptedLine, sizeof kInterruptedLine - 1);
    if (gbJson.load()) {
        // Straight to the descriptor: whatever stdio still buffers for stdout is never written.
        WriteUnlessBlocked(STDOUT_FILENO, kInterruptedJson, sizeof kInterruptedJson - 1);
    }
}

}  // namespace

class CInterruptWatch::CWatcher {
public:
    // False when the watcher cannot be had; nothing is left changed then.
    bool Start() {
        const sigset_t sSet = InterruptSet();
        if (pthread_sigmask(SIG_BLOCK, &sSet, &m_sOldMask) != 0) {
            return false;
        }
        m_oSignals.Reset(::signalfd(-1, &sSet, SFD_CLOEXEC));
        int anStop[2] = {-1, -1};
        if (m_oSignals && ::pipe2(anStop, O_CLOEXEC) == 0) {
            m_oStopRead.Reset(anStop[0]);
            m_oStopWrite.Reset(anStop[1]);
            try {
                m_oThread = std::thread([this] { Watch(); });
                return true;
            } catch (const std::system_error&) {
            }
        }
        static_cast<void>(pthread_sigmask(SIG_SETMASK, &m_sOldMask, nullptr));
        return false;
    }

    ~CWatcher() {
        if (m_oThread.joinable()) {
            const char c = 0;
            static_cast<void>(::write(m_oStopWrite.Get(), &c, 1));
            m_oThread.join();
            static_cast<void>(pthread_sigmask(SIG_SETMASK, &m_sOldMask, nullptr));
        }
    }

private:
    // What the next wait saw.
    enum class EEvent { eStop, eSignal, eTimeOut };

    // Waits for a stop, a signal (its sender in *pnSender) or the time-out.
    EEvent WaitFor(const int nTimeoutMs, uint32_t* const pnSender) {
        pollfd asFds[2] = {{m_oStopRead.Get(), POLLIN, 0}, {m_oSignals.Get(), POLLIN, 0}};
        for (;;) {
            const int n = ::poll(asFds, 2, nTimeoutMs);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n == 0) {
                return EEvent::eTimeOut;
            }
            // A poll that fails for any other reason leaves nothing to watch: as a stop.
            if (n < 0 || asFds[0].revents != 0) {
                return EEvent::eStop;
            }
            signalfd_siginfo sInfo{};
            static_cast<void>(::read(m_oSignals.Get(), &sInfo, sizeof sInfo));
            *pnSender = sInfo.ssi_pid;
            return EEvent::eSignal;
        }
    }

    void Watch() {
        pthread_setname_np(pthread_self(), "kedlink-sigint");
        uint32_t nFirstSender = 0;
        if (WaitFor(-1, &nFirstSender) != EEvent::eSignal) {
            return;
        }
        const auto tFirst = std::chrono::steady_clock::now();
        gbInterrupted.store(true);
        // The command's own way out (its next step sees the flag, closes the device, returns 130)
        // is the better one; it gets the grace time. A second SIGINT does not wait for it.
        const auto tEnd = tFirst + std::chrono::milliseconds(gnGraceMs.load());
        for (;;) {
            const auto tNow = std::chrono::steady_clock::now();
            const auto nLeftMs = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - tNow).count();
            uint32_t nSender = 0;
            const EEvent eEvent = WaitFor(nLeftMs > 0 ? static_cast<int>(nLeftMs) : 0, &nSender);
            if (eEvent == EEvent::eStop) {
                return;
            }
            // timeout(1), and supervisors like it, pass a signal on twice: to the process and to
            // its process group. That is one request, not a second Ctrl-C.
            const bool bEcho = eEvent == EEvent::eSignal && nSender == nFirstSender && nSender != 0 &&
                               std::chrono::steady_clock::now() - tFirst < kRepeatedSignalWindow;
            if ((eEvent == EEvent::eSignal && !bEcho) || nLeftMs <= 0) {
                break;
            }
        }
        ReportBeforeExit();
        // Whatever the blocked step holds (the stdio lock of a full pipe, a wait inside the
        // library) stays held: no destructor or exit handler may run into it. Not even _exit,
        // which a sanitizer's runtime wraps with a flush of the standard streams.
        static_cast<void>(::syscall(SYS_exit_group, kExitInterrupted));
    }

    sigset_t m_sOldMask{};
    CKedFileDescriptor m_oSignals;
    CKedFileDescriptor m_oStopRead;
    CKedFileDescriptor m_oStopWrite;
    std::thread m_oThread;
};

CInterruptWatch::CInterruptWatch() {
    auto poWatcher = std::make_unique<CWatcher>();
    if (poWatcher->Start()) {
        m_poWatcher = std::move(poWatcher);
        return;
    }
    struct sigaction sAction {};
    sAction.sa_handler = &OnInterrupt;
    sigemptyset(&sAction.sa_mask);
    sAction.sa_flags = static_cast<int>(SA_RESETHAND);
    static_cast<void>(sigaction(SIGINT, &sAction, nullptr));
}

CInterruptWatch::~CInterruptWatch() {
    if (m_poWatcher == nullptr) {
        struct sigaction sAction {};
        sAction.sa_handler = SIG_DFL;
        sigemptyset(&sAction.sa_mask);
        static_cast<void>(sigaction(SIGINT, &sAction, nullptr));
    }
}

bool CInterruptWatch::IsWatching() const { return m_poWatcher != nullptr; }

bool Interrupted() { return gbInterrupted.load(); }

void RequestInterrupt() { gbInterrupted.store(true); }

void ClearInterrupt() {
    gbInterrupted.store(false);
    gbReported.store(false);
}

void ReportInterruptAsJson(const bool bJson) { gbJson.store(bJson); }

void SetInterruptGraceMs(const int nGraceMs) { gnGraceMs.store(nGraceMs); }

bool ReportInterrupted(FILE* const pErr) {
    if (gbReported.exchange(true)) {
        return false;
    }
    EndOpenLine();
    std::fprintf(pErr, "kedlink: interrupted\n");
    return true;
}

void NoteOpenLine(const int nFd) { gnOpenLineFd.store(nFd); }

bool TakeOpenLine(const int nFd) {
    int nExpected = nFd;
    return gnOpenLineFd.compare_exchange_strong(nExpected, -1);
}

}  // namespace kedcli
