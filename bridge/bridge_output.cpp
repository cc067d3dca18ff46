#include "bridge/bridge_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Interrupts a write that a reader holds up. Only the writer thread leaves it unblocked (see
// Start), so it never cuts into a socket call of the library. SIGURG is otherwise ignored by
// default, so a stray one from outside changes nothing.
constexpr int kWakeSignal = SIGURG;

void OnWake(int /*nSignal*/) {}

bool SameFile(const struct stat& sA, const struct stat& sB) { return sA.st_dev == sB.st_dev && sA.st_ino == sB.st_ino; }

}  // namespace

CBridgeOutput::~CBridgeOutput() { Stop(0); }

bool CBridgeOutput::Start() {
    if (m_bStarted.load()) {
        return true;
    }
    struct stat asStat[2] = {};
    const bool abStat[2] = {::fstat(STDOUT_FILENO, &asStat[0]) == 0, ::fstat(STDERR_FILENO, &asStat[1]) == 0};
    m_bSameStream = abStat[0] && abStat[1] && SameFile(asStat[0], asStat[1]);
    // systemd sets JOURNAL_STREAM to "<device>:<inode>" of the stream it connected; a program whose
    // output was redirected elsewhere inherits the variable but not the stream.
    const char* const sJournal = std::getenv("JOURNAL_STREAM");
    uintmax_t nDevice = 0;
    uintmax_t nInode = 0;
    if (sJournal != nullptr && std::sscanf(sJournal, "%ju:%ju", &nDevice, &nInode) == 2) {
        for (int i = 0; i < 2; ++i) {
            m_abJournal[i] = abStat[i] && static_cast<uintmax_t>(asStat[i].st_dev) == nDevice &&
                             static_cast<uintmax_t>(asStat[i].st_ino) == nInode;
        }
    }

    struct sigaction sAction {};
    sAction.sa_handler = OnWake;
    sigemptyset(&sAction.sa_mask);
    sAction.sa_flags = 0;  // no SA_RESTART: the interrupted write must return
    sigset_t sWake;
    sigemptyset(&sWake);
    sigaddset(&sWake, kWakeSignal);
    // Blocked here, before any other thread exists, so that every later thread inherits the block.
    if (::sigaction(kWakeSignal, &sAction, nullptr) != 0 || ::pthread_sigmask(SIG_BLOCK, &sWake, nullptr) != 0) {
        return false;
    }
    try {
        m_oThread = std::thread([this] { Run(); });
    } catch (...) {
        return false;
    }
    m_nThread = m_oThread.native_handle();
    m_bStarted.store(true);
    return true;
}

void CBridgeOutput::Print(EOutputStream eStream, EOutputPriority ePriority, const char* sFormat, ...) {
    SLine sLine;
    sLine.m_eStream = eStream;
    sLine.m_ePriority = ePriority;
    va_list pArguments;
    va_start(pArguments, sFormat);
    const int nWritten = std::vsnprintf(sLine.m_acText, sizeof sLine.m_acText, sFormat, pArguments);
    va_end(pArguments);
    if (nWritten <= 0) {
        return;
    }
    size_t nLength = static_cast<size_t>(nWritten);
    if (nLength >= sizeof sLine.m_acText) {
        nLength = sizeof sLine.m_acText - 1;
        const size_t nFormat = std::strlen(sFormat);
        if (nFormat > 0 && sFormat[nFormat - 1] == '\n') {
            sLine.m_acText[nLength - 1] = '\n';
        }
    }
    sLine.m_nLength = static_cast<uint16_t>(nLength);

    if (!m_bStarted.load()) {
        const std::lock_guard<std::mutex> oLock(m_oWriteMutex);
        Write(sLine);
        return;
    }
    const std::lock_guard<std::mutex> oLock(m_oMutex);
    if (m_nCount == kQueuedLines) {
        m_nDropped.store(m_nDropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return;
    }
    SLine& sSlot = m_asQueue[(m_nHead + m_nCount) % kQueuedLines];
    sSlot.m_eStream = sLine.m_eStream;
    sSlot.m_ePriority = sLine.m_ePriority;
    sSlot.m_nLength = sLine.m_nLength;
    std::memcpy(sSlot.m_acText, sLine.m_acText, nLength);
    ++m_nCount;
    m_oChanged.notify_all();
}

bool CBridgeOutput::Flush(int nTimeoutMs) {
    if (!m_bStarted.load()) {
        return true;
    }
    std::unique_lock<std::mutex> oLock(m_oMutex);
    return m_oChanged.wait_for(oLock, std::chrono::milliseconds(nTimeoutMs),
                               [this] { return (m_nCount == 0 && !m_bWriting) || m_bDone; });
}

void CBridgeOutput::Stop(int nTimeoutMs) {
    if (!m_bStarted.load()) {
        return;
    }
    bool bDone = false;
    {
        std::unique_lock<std::mutex> oLock(m_oMutex);
        m_bStopping = true;
        m_oChanged.notify_all();
        bDone = m_oChanged.wait_for(oLock, std::chrono::milliseconds(nTimeoutMs), [this] { return m_bDone; });
    }
    if (!bDone) {
        m_bAbandon.store(true);
        // Repeated: a signal that comes just before the writer enters its write is lost.
        for (;;) {
            ::pthread_kill(m_nThread, kWakeSignal);
            std::unique_lock<std::mutex> oLock(m_oMutex);
            if (m_oChanged.wait_for(oLock, std::chrono::milliseconds(10), [this] { return m_bDone; })) {
                break;
            }
        }
    }
    m_oThread.join();
    m_bStarted.store(false);
}

void CBridgeOutput::Run() {
    ::pthread_setname_np(::pthread_self(), "bridge-output");
    // Every signal of the process goes to the other threads; this one takes only the wake-up.
    sigset_t sMask;
    sigfillset(&sMask);
    sigdelset(&sMask, kWakeSignal);
    ::pthread_sigmask(SIG_SETMASK, &sMask, nullptr);

    for (;;) {
        SLine sLine;
        {
            std::unique_lock<std::mutex> oLock(m_oMutex);
            m_oChanged.wait(oLock, [this] { return m_nCount > 0 || m_bStopping; });
            if (m_nCount == 0 || m_bAbandon.load()) {
                break;
            }
            const SLine& sFirst = m_asQueue[m_nHead];
            sLine.m_eStream = sFirst.m_eStream;
            sLine.m_ePriority = sFirst.m_ePriority;
            sLine.m_nLength = sFirst.m_nLength;
            std::memcpy(sLine.m_acText, sFirst.m_acText, sFirst.m_nLength);
            m_nHead = (m_nHead + 1) % kQueuedLines;
            --m_nCount;
            m_bWriting = true;
        }
        Write(sLine);
        bool bEmpty = false;
        {
            const std::lock_guard<std::mutex> oLock(m_oMutex);
            m_bWriting = false;
            bEmpty = m_nCount == 0;
            m_oChanged.notify_all();
        }
        if (bEmpty && !m_bAbandon.load()) {
            ReportDropped();
        }
    }
    const std::lock_guard<std::mutex> oLock(m_oMutex);
    m_bDone = true;
    m_oChanged.notify_all();
}

void CBridgeOutput::ReportDropped() {
    const uint64_t nDropped = m_nDropped.load(std::memory_order_relaxed);
    if (nDropped == m_nDroppedReported) {
        return;
    }
    SLine sLine;
    sLine.m_eStream = EOutputStream::Stderr;
    sLine.m_ePriority = EOutputPriority::Warning;
    const int nWritten = std::snprintf(sLine.m_acText, sizeof sLine.m_acText,
                                       "+++ error: %" PRIu64 " lines of output dropped, nobody read them in time\n",
                                       nDropped - m_nDroppedReported);
    sLine.m_nLength = static_cast<uint16_t>(nWritten);
    m_nDroppedReported = nDropped;
    Write(sLine);
}

void CBridgeOutput::Write(const SLine& sLine) {
    const int nFd = sLine.m_eStream == EOutputStream::Stdout ? STDOUT_FILENO : STDERR_FILENO;
    const size_t nStream = sLine.m_eStream == EOutputStream::Stdout ? 0 : 1;
    if (!m_abJournal[nStream]) {
        static_cast<void>(WriteAll(nFd, sLine.m_acText, sLine.m_nLength));
        return;
    }
    // Each line that begins here gets its priority; text that continues a line does not.
    bool& bAtLineStart = m_abAtLineStart[m_bSameStream ? 0 : nStream];
    char acPrefixed[kLineBytes * 2];
    size_t nOut = 0;
    const char acPrefix[4] = {'<', static_cast<char>('0' + static_cast<int>(sLine.m_ePriority)), '>', '\0'};
    for (size_t i = 0; i < sLine.m_nLength; ++i) {
        if (bAtLineStart) {
            std::memcpy(acPrefixed + nOut, acPrefix, 3);
            nOut += 3;
        }
        acPrefixed[nOut++] = sLine.m_acText[i];
        bAtLineStart = sLine.m_acText[i] == '\n';
    }
    static_cast<void>(WriteAll(nFd, acPrefixed, nOut));
}

bool CBridgeOutput::WriteAll(int nFd, const char* pData, size_t nLength) {
    while (nLength > 0) {
        const ssize_t nWritten = ::write(nFd, pData, nLength);
        if (nWritten > 0) {
            pData += nWritten;
            nLength -= static_cast<size_t>(nWritten);
            continue;
        }
        if (nWritten < 0 && errno == EINTR) {
            if (m_bAbandon.load()) {
                return false;
            }
            continue;
        }
        if (nWritten < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A stream inherited in non-blocking mode: wait for room in slices, so that a stop is seen.
            pollfd sPoll{nFd, POLLOUT, 0};
            while (!m_bAbandon.load() && ::poll(&sPoll, 1, 100) == 0) {
            }
            if (m_bAbandon.load()) {
                return false;
            }
            continue;
        }
        return false;  // a broken stream: the line is lost, the bridge goes on
    }
    return true;
}

bool KeepStandardDescriptorsOpen() {
    for (int nFd = STDIN_FILENO; nFd <= STDERR_FILENO; ++nFd) {
        if (::fcntl(nFd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number is nFd itself, since the ones below it are open by now.
        const int nNull = ::open("/dev/null", nFd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (nNull < 0) {
            return false;
        }
        if (nNull != nFd) {
            const int nDup = ::dup2(nNull, nFd);
            ::close(nNull);
            if (nDup != nFd) {
                return false;
            }
        }
    }
    return true;
}
