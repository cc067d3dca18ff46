#include "trace/TraceServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/KedSocketAddress.h"
#include "runtime/libKedThread.h"
#include "trace/TraceTelegram.h"

// Serves the activate and get-categories requests of trace clients on the output's socket.
class CTraceServer::CReceiveThread : public CKedThread {
public:
    CReceiveThread() : CKedThread(0) { SetThreadName("ked-trace-rx"); }
    ~CReceiveThread() override { Terminate(); }
    CReceiveThread(const CReceiveThread&) = delete;
    CReceiveThread& operator=(const CReceiveThread&) = delete;

    // Makes Run() leave as soon as its wait or receive returns; Disable() then wakes that call by
    // shutting the socket's receive side down, so a stop does not wait out a one-second slice.
    void RequestStop() { m_bStopRequested.store(true); }

protected:
    void Run() override;

private:
    std::atomic<bool> m_bStopRequested{false};
};

// Definition order matters at exit: the objects are destroyed in reverse, so the closing guard at the
// end runs Disable() (joining the receiving thread) while the mutexes and strings still exist.
CKedMutex CTraceServer::m_oClientMutex;
sockaddr_storage CTraceServer::m_sSockAddr{};
std::string CTraceServer::m_sClientHost;
uint16_t CTraceServer::m_nClientUdpPort = 0;
CKedMutex CTraceServer::m_oTelegramCounterMutex;
uint16_t CTraceServer::m_nTelegramCounter = 0;
CKedMutex CTraceServer::m_oCategoryNamesMutex;
std::string CTraceServer::m_asCategoryNames[CTraceServer::kCategoryCount];
CKedMutex CTraceServer::m_oLifecycleMutex;
std::unique_ptr<CTraceServer::CReceiveThread> CTraceServer::m_poReceiveThread;

namespace {

// Closes an output that the program left open, before the state above is destroyed. Trace calls
// made later by other static destructors find the socket at -1 and touch nothing else.
struct SCloseAtExit {
    SCloseAtExit() = default;
    SCloseAtExit(const SCloseAtExit&) = delete;
    SCloseAtExit& operator=(const SCloseAtExit&) = delete;
    ~SCloseAtExit() { (void)CTraceServer::Disable(); }
};
SCloseAtExit g_oCloseAtExit;

// File name and text share what one datagram can carry after header and fixed message fields.
constexpr size_t kMessageFixedBytes = 21;
constexpr size_t kMaxTextBytes = KED_TRACE_MAX_DATAGRAM_BYTES - KED_TRACE_HEADER_BYTES - kMessageFixedBytes;
constexpr size_t kMaxRequestBytes = 65535;

size_t BoundedLength(const char* sText, const size_t nMaxBytes) {
    return sText == nullptr ? 0 : strnlen(sText, nMaxBytes);
}

}  // namespace

uint16_t CTraceServer::NextCounter() {
    const CKedMutexLock oLock(m_oTelegramCounterMutex);
    return m_nTelegramCounter++;
}

int CTraceServer::SendTraceMessage(const uint8_t nLevel, const uint8_t nCategory, const uint32_t nBitmask,
                                   const uint16_t nLine, const char* sFile, const char* sMessage,
                                   const uint8_t nExtra) {
    if (m_nSocket.load(std::memory_order_relaxed) == -1) {
        return -1;
    }
    if (m_nAddrLen.load(std::memory_order_acquire) == 0) {
        return -2;
    }
    if ((m_nActiveLevels.load(std::memory_order_relaxed) & nLevel) == 0) {
        return -3;
    }
    if (nCategory >= kCategoryCount) {
        return -4;
    }
    if ((m_anCategoryFilters[nCategory].load(std::memory_order_relaxed) & nBitmask) == 0) {
        return -5;
    }

    try {
        CTraceMessageTelegram oTelegram;
        timeval sNow{};
        if (gettimeofday(&sNow, nullptr) == 0) {
            oTelegram.SetTimeStamp(static_cast<uint32_t>(sNow.tv_sec), static_cast<uint32_t>(sNow.tv_usec));
        }
        oTelegram.SetCounter(NextCounter());
        oTelegram.SetLevel(nLevel);
        oTelegram.SetCategory(nCategory);
        oTelegram.SetBitmask(nBitmask);
        oTelegram.SetExtra(nExtra);
        oTelegram.SetLine(nLine);
        // Cut so that the datagram fits one UDP payload: the file name keeps its room first.
        const size_t nFileBytes = BoundedLength(sFile, kMaxTextBytes);
        const size_t nTextBytes = BoundedLength(sMessage, kMaxTextBytes - nFileBytes);
        oTelegram.SetFileName(static_cast<uint16_t>(nFileBytes), sFile);
        oTelegram.SetMessageText(static_cast<uint16_t>(nTextBytes), sMessage);
        const std::vector<uint8_t> anDatagram = oTelegram.GetDatagram();

        ssize_t nSent = -1;
        {
            const CKedMutexLock oLock(m_oClientMutex);
            // Looked at again under the lock: Disable may have closed the socket since the checks.
            const int nSocket = m_nSocket.load(std::memory_order_relaxed);
            const socklen_t nAddrLen = m_nAddrLen.load(std::memory_order_relaxed);
            if (nSocket == -1) {
                return -1;
            }
            if (nAddrLen == 0) {
                return -2;
            }
            nSent = sendto(nSocket, anDatagram.data(), anDatagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&m_sSockAddr), nAddrLen);
        }
        if (nSent < 0 || static_cast<size_t>(nSent) < anDatagram.size()) {
            return -6;
        }
        return 0;
    } catch (...) {
        // Out of memory while building the message: it is lost like any other unsent message.
        return -6;
    }
}

int CTraceServer::Init(const uint16_t nPort) { return Init(nPort, nullptr); }

int CTraceServer::Init(const uint16_t nPort, const char* sLocalAddress) {
    const CKedMutexLock oLifecycle(m_oLifecycleMutex);
    if (m_nSocket.load() != -1) {
        fprintf(stderr, "CTraceServer: Trace output already open on port %u; call Disable first.\n",
                static_cast<unsigned>(m_nServerUdpPort.load()));
        return INIT_ALREADY_OPEN;
    }

    addrinfo sHints{};
    sHints.ai_flags = AI_PASSIVE;
    sHints.ai_family = AF_INET;
    sHints.ai_socktype = SOCK_DGRAM;
    char sPort[8];
    snprintf(sPort, sizeof sPort, "%u", static_cast<unsigned>(nPort));
    addrinfo* pResults = nullptr;
    const bool bOneAddress = sLocalAddress != nullptr && sLocalAddress[0] != '\0';
    const int nResolved = getaddrinfo(bOneAddress ? sLocalAddress : nullptr, sPort, &sHints, &pResults);
    if (nResolved != 0) {
        fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(nResolved));
        return nResolved;
    }
    int nSocket = -1;
    for (const addrinfo* pResult = pResults; pResult != nullptr; pResult = pResult->ai_next) {
        nSocket = socket(pResult->ai_family, pResult->ai_socktype | SOCK_CLOEXEC, pResult->ai_protocol);
        if (nSocket == -1) {
            continue;
        }
        if (bind(nSocket, pResult->ai_addr, pResult->ai_addrlen) == 0) {
            break;
        }
        close(nSocket);
        nSocket = -1;
    }
    freeaddrinfo(pResults);
    if (nSocket == -1) {
        fprintf(stderr, "CTraceServer: Could not bind to port %u.\n", static_cast<unsigned>(nPort));
        return -2;
    }

    // Port 0 lets the system choose; record the port actually bound so clients can be told.
    uint16_t nBoundPort = nPort;
    sockaddr_in sBound{};
    socklen_t nBoundLen = sizeof sBound;
    if (nPort == 0 && getsockname(nSocket, reinterpret_cast<sockaddr*>(&sBound), &nBoundLen) == 0) {
        nBoundPort = ntohs(sBound.sin_port);
    }

    std::unique_ptr<CReceiveThread> poThread;
    try {
        poThread = std::make_unique<CReceiveThread>();
    } catch (...) {
        poThread.reset();
    }
    m_nServerUdpPort.store(nBoundPort);
    m_nSocket.store(nSocket);  // before the start: the receiving thread reads it
    if (!poThread || !poThread->Start()) {
        poThread.reset();
        m_nSocket.store(-1);
        m_nServerUdpPort.store(0);
        close(nSocket);
        fprintf(stderr, "CTraceServer: Could not start the receiving thread.\n");
        return INIT_NO_THREAD;
    }
    m_poReceiveThread = std::move(poThread);
    return 0;
}

uint16_t CTraceServer::ParseTracePort(const uint16_t nDefaultPort, const int argc, const char* const* argv) {
    uint16_t nPort = nDefaultPort;
    if (argc < 3 || argv == nullptr) {
        return nPort;
    }
    for (int i = 1; i < argc - 1; ++i) {
        if (argv[i] == nullptr || strcmp(argv[i], "-traceport") != 0) {
            continue;
        }
        const char* sValue = argv[i + 1] != nullptr ? argv[i + 1] : "";
        const unsigned long nValue = strtoul(sValue, nullptr, 0);
        if (nValue >= 1 && nValue <= 65535) {
            printf("CTraceServer: Found traceport parameter: Using port %lu instead of the default of %u.\n", nValue,
                   static_cast<unsigned>(nPort));
            fflush(stdout);
            nPort = static_cast<uint16_t>(nValue);
        } else {
            fprintf(stderr,
                    "CTraceServer: Invalid trace port %s: valid values are 1-65535. Using default value of %u "
                    "instead.\n",
                    sValue, static_cast<unsigned>(nPort));
        }
        ++i;  // the value is not scanned as an option
    }
    return nPort;
}

int CTraceServer::Init(const uint16_t nDefaultPort, const int argc, const char* const* argv) {
    return Init(ParseTracePort(nDefaultPort, argc, argv));
}

int CTraceServer::Disable() {
    const CKedMutexLock oLifecycle(m_oLifecycleMutex);
    const int nSocket = m_nSocket.load();
    if (nSocket == -1) {
        return -1;
    }
    if (m_poReceiveThread) {
        m_poReceiveThread->RequestStop();
        // Linux wakes a poll on the socket even though it reports ENOTCONN for an unconnected UDP
        // socket; should it not, the receiving thread still leaves after its one-second slice.
        (void)shutdown(nSocket, SHUT_RD);
        m_poReceiveThread.reset();
    }
    int nClosed = 0;
    {
        const CKedMutexLock oLock(m_oClientMutex);
        m_nSocket.store(-1);
        m_nAddrLen.store(0);
        m_nActiveLevels.store(0);
        for (std::atomic<uint32_t>& nFilter : m_anCategoryFilters) {
            nFilter.store(0);
        }
        nClosed = close(nSocket);
        m_sSockAddr = sockaddr_storage{};
        m_sClientHost.clear();
        m_nClientUdpPort = 0;
    }
    m_nServerUdpPort.store(0);
    {
        const CKedMutexLock oLock(m_oTelegramCounterMutex);
        m_nTelegramCounter = 0;
    }
    return nClosed;
}

int CTraceServer::SetCategoryName(const uint8_t nCategory, const uint8_t nLenBytes, const char* sName) {
    if (nCategory >= kCategoryCount) {
        return -1;
    }
    try {
        const CKedMutexLock oLock(m_oCategoryNamesMutex);
        if (sName == nullptr || nLenBytes == 0) {
            m_asCategoryNames[nCategory].clear();
        } else {
            m_asCategoryNames[nCategory].assign(sName, nLenBytes);
        }
    } catch (...) {
        return -1;
    }
    return 0;
}

int CTraceServer::RegisterStatusSource(CStatusSource* /*poSource*/, uint8_t /*nCategory*/, uint32_t /*nBitmask*/) {
    return -1;
}

int CTraceServer::UnRegisterStatusSource(CStatusSource* /*poSource*/) { return -1; }

uint32_t CTraceServer::GetCategoryFilter(const unsigned int nCategory) {
    return nCategory < kCategoryCount ? m_anCategoryFilters[nCategory].load(std::memory_order_relaxed) : 0;
}

std::string CTraceServer::GetClientHost() {
    const CKedMutexLock oLock(m_oClientMutex);
    return m_sClientHost;
}

uint16_t CTraceServer::GetClientUdpPort() {
    const CKedMutexLock oLock(m_oClientMutex);
    return m_nClientUdpPort;
}

void CTraceServer::HandleRequest(const uint8_t* pBytes, const size_t nLenBytes, const sockaddr_storage& sFrom,
                                 const socklen_t nFromLen) {
    const CTraceTelegram oTelegram(pBytes, nLenBytes);
    switch (oTelegram.GetType()) {
        case KED_TRACE_TYPE_ACTIVATE_REQ: {
            const CTraceActivateReqTelegram oRequest(oTelegram);
            const unsigned nCalculated = oRequest.CalcCrc() & 0xFFu;
            if (oRequest.GetCrc() != nCalculated) {
                fprintf(stderr, "received activate request telegram with invalid CRC\n");
                fprintf(stderr, "received CRC=%02x\tcalculated CRC=%02x\n", static_cast<unsigned>(oRequest.GetCrc()),
                        nCalculated);
                return;
            }
            m_nActiveLevels.store(oRequest.GetTraceLevel());
            const unsigned nCount = oRequest.GetBitmaskCount();
            for (unsigned i = 0; i < kCategoryCount; ++i) {
                m_anCategoryFilters[i].store(i < nCount ? oRequest.GetFilterBitmask(i) : 0);
            }

            const sockaddr* const psFrom = reinterpret_cast<const sockaddr*>(&sFrom);
            std::string sHost = KedIpAddressText(psFrom);
            const uint16_t nPort = KedIpPort(psFrom);
            {
                const CKedMutexLock oLock(m_oClientMutex);
                m_sSockAddr = sFrom;
                m_sClientHost = std::move(sHost);
                m_nClientUdpPort = nPort;
                m_nAddrLen.store(nFromLen, std::memory_order_release);
            }
            if (WouldSend(0x04, 1, 0x02)) {
                (void)SendTraceMessage(0x04, 1, 0x02, __LINE__, __FILE__,
                                       "CTraceServer::CReceiveThread::Run(): received ActivateRequest", 0);
            }
            return;
        }
        case KED_TRACE_TYPE_GET_CATEGORIES_REQ: {
            CTraceGetCategoriesCnfTelegram oReply;
            oReply.SetCounter(NextCounter());
            {
                const CKedMutexLock oLock(m_oCategoryNamesMutex);
                int nHighest = -1;
                for (unsigned i = 0; i < kCategoryCount; ++i) {
                    if (!m_asCategoryNames[i].empty()) {
                        nHighest = static_cast<int>(i);
                    }
                }
                for (int i = 0; i <= nHighest; ++i) {
                    const std::string& sName = m_asCategoryNames[i];
                    (void)oReply.SetCategoryName(static_cast<uint8_t>(i), static_cast<uint8_t>(sName.size()),
                                                 sName.data());
                }
            }
            const std::vector<uint8_t> anDatagram = oReply.GetDatagram();
            // The reply goes to whoever asked, not to the activated client; its loss is not looked at.
            (void)sendto(m_nSocket.load(), anDatagram.data(), anDatagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&sFrom), nFromLen);
            return;
        }
        default:
            fprintf(stderr, "received unexpected telegram with type 0x%02x\n",
                    static_cast<unsigned>(oTelegram.GetType()));
            return;
    }
}

void CTraceServer::CReceiveThread::Run() {
    try {
        std::vector<uint8_t> anBuffer(kMaxRequestBytes);
        // Disable() joins this thread before it closes the socket, so the number stays valid here.
        const int nSocket = m_nSocket.load();
        while (!IsTerminationRequested() && !m_bStopRequested.load()) {
            // poll rather than select: select cannot watch a descriptor number of 1024 or above.
            pollfd sPoll{nSocket, POLLIN, 0};
            const int nReady = poll(&sPoll, 1, 1000);
            if (m_bStopRequested.load()) {
                break;
            }
            if (nReady <= 0) {
                continue;
            }
            sockaddr_storage sFrom{};
            socklen_t nFromLen = sizeof sFrom;
            const ssize_t nReceived =
                recvfrom(nSocket, anBuffer.data(), anBuffer.size(), 0, reinterpret_cast<sockaddr*>(&sFrom), &nFromLen);
            // After the stop request a receive may return 0 because of the shutdown: not a datagram.
            if (m_bStopRequested.load()) {
                break;
            }
            if (nReceived < 0) {
                continue;
            }
            HandleRequest(anBuffer.data(), static_cast<size_t>(nReceived), sFrom,
                          nFromLen <= sizeof sFrom ? nFromLen : static_cast<socklen_t>(sizeof sFrom));
        }
    } catch (...) {
        // Out of memory: the thread ends and the output stops serving requests; messages to an
        // already activated client still go out.
    }
}
