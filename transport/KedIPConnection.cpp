#include "transport/KedIPConnection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/KedSocketAddress.h"
#include "transport/KedIPConnection_threads.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDestructorDisconnectMs = 500;

// What the calling thread's last connect attempt failed on (LastConnectFailure).
thread_local CKedIPConnection::SConnectFailure tsLastConnectFailure;

void NoteConnectErrno(const int nErrno) {
    tsLastConnectFailure.m_nErrno = nErrno;
    tsLastConnectFailure.m_nResolverError = 0;
}
constexpr uint32_t kLinkDownWaitMs = 2000;

Clock::time_point DeadlineAfter(uint32_t nTimeoutMs) {
    // 0xFFFFFFFF means no limit; ~49 days is far enough to stand for it.
    return Clock::now() + std::chrono::milliseconds(nTimeoutMs);
}

// Milliseconds left to a deadline, never negative, clamped for poll().
int MsLeft(Clock::time_point tDeadline) {
    // The cast drops fractions, so less than a millisecond left already counts as 0 and makes
    // poll() return at once.
    const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - Clock::now()).count();
    if (nLeft <= 0) {
        return 0;
    }
    // 0xFFFFFFFF ms does not fit an int; unclamped it could turn negative, which poll() takes as
    // wait forever.
    return nLeft > INT_MAX ? INT_MAX : static_cast<int>(nLeft);
}

uint32_t MsLeftU32(Clock::time_point tDeadline) { return static_cast<uint32_t>(MsLeft(tDeadline)); }

bool SetBlocking(int nFd, bool bBlocking) {
    // The present flags are read first so that only O_NONBLOCK changes and other status flags
    // survive.
    const int nFlags = ::fcntl(nFd, F_GETFL, 0);
    if (nFlags < 0) {
        return false;
    }
    const int nNew = bBlocking ? (nFlags & ~O_NONBLOCK) : (nFlags | O_NONBLOCK);
    return ::fcntl(nFd, F_SETFL, nNew) == 0;
}

// The connects under way to every address of one host, one socket each.
struct SPendingConnects {
    std::vector<CKedFileDescriptor> m_aoSockets;
    // These entries hold bare descriptor numbers while m_aoSockets owns the sockets.
    // PickConnected() uses one index for both, so neither vector may be sorted or shortened alone.
    std::vector<pollfd> m_asPoll;  // one entry per socket, same order
};

// Resolves sHost:nPort and starts a non-blocking connect to each address it gives; addresses
// whose socket or connect fails at once are left out. False when the name does not resolve.
bool StartConnects(const std::string& sHost, uint16_t nPort, CKedIPBase::EProtocol eProtocol,
                   SPendingConnects& sPending) {
    addrinfo sHints{};
    sHints.ai_family = AF_UNSPEC;
    sHints.ai_socktype = eProtocol == CKedIPBase::PROTOCOL_TCP ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* psResults = nullptr;
    const std::string sPort = std::to_string(nPort);
    const int nResolved = ::getaddrinfo(sHost.c_str(), sPort.c_str(), &sHints, &psResults);
    if (nResolved != 0) {
        tsLastConnectFailure.m_nResolverError = nResolved;
        tsLastConnectFailure.m_nErrno = nResolved == EAI_SYSTEM ? errno : 0;
        return false;
    }
    const std::unique_ptr<addrinfo, void (*)(addrinfo*)> poResults(psResults, ::freeaddrinfo);
    for (const addrinfo* p = psResults; p != nullptr; p = p->ai_next) {
        CKedFileDescriptor oSocket(::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol));
        if (!oSocket || !SetBlocking(oSocket.Get(), false)) {
            NoteConnectErrno(errno);
            continue;
        }
        if (::connect(oSocket.Get(), p->ai_addr, p->ai_addrlen) != 0 && errno != EINPROGRESS) {
            NoteConnectErrno(errno);
            continue;
        }
        sPending.m_asPoll.push_back(pollfd{oSocket.Get(), POLLOUT, 0});
        sPending.m_aoSockets.push_back(std::move(oSocket));
    }
    return true;
}

// Waits up to nTimeoutMs (the whole time-out again, as select() would: the resolver's time is not
// deducted) until connects finish. Returns 1, 2 (the wait failed) or 3 (none finished in time, or
// none was started: every address failed at once, and waiting would change nothing).
int AwaitConnects(SPendingConnects& sPending, uint32_t nTimeoutMs) {
    if (sPending.m_asPoll.empty()) {
        return CKedIPConnection::RESULT_NOT_CONNECTED;
    }
    const Clock::time_point tWaitEnd = DeadlineAfter(nTimeoutMs);
    int nReady = 0;
    for (;;) {
        nReady = ::poll(sPending.m_asPoll.data(), sPending.m_asPoll.size(),
                        nTimeoutMs == KED_WAIT_INFINITE ? -1 : MsLeft(tWaitEnd));
        if (nReady >= 0 || errno != EINTR) {
            break;
        }
    }
    if (nReady < 0) {
        NoteConnectErrno(errno);
        return CKedIPConnection::RESULT_SOCKET_ERROR;
    }
    if (nReady == 0) {
        NoteConnectErrno(ETIMEDOUT);
        return CKedIPConnection::RESULT_NOT_CONNECTED;
    }
    return CKedIPConnection::RESULT_OK;
}

// Of the finished connects, lowest descriptor first, the first socket that takes blocking mode
// and (TCP) the socket options; the others are closed. Empty when none does.
CKedFileDescriptor PickConnected(SPendingConnects& sPending, CKedIPBase::EProtocol eProtocol) {
    const std::vector<pollfd>& asPoll = sPending.m_asPoll;
    std::vector<size_t> anReady;
    for (size_t i = 0; i < asPoll.size(); ++i) {
        if ((asPoll[i].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            anReady.push_back(i);
        }
    }
    std::sort(anReady.begin(), anReady.end(), [&asPoll](size_t a, size_t b) { return asPoll[a].fd < asPoll[b].fd; });
    CKedFileDescriptor oChosen;
    for (const size_t i : anReady) {
        const int nFd = sPending.m_aoSockets[i].Get();
        if (!SetBlocking(nFd, true)) {
            NoteConnectErrno(errno);
            continue;
        }
        if (eProtocol == CKedIPBase::PROTOCOL_TCP &&
            CKedIPConnection::SetSocketOptions(nFd) != CKedIPConnection::RESULT_OK) {
            NoteConnectErrno(errno);
            continue;
        }
        oChosen = std::move(sPending.m_aoSockets[i]);
        break;
    }
    sPending.m_aoSockets.clear();
    return oChosen;
}

}  // namespace

CKedIPConnection::CKedIPConnection() = default;

CKedIPConnection::CKedIPConnection(CKedIPServerContainer* poContainer, uint8_t nPrefix, EProtocol eProtocol,
                                   int nSocket, bool bConnectionProtocol)
    : m_poContainer(poContainer) {
    SetPrefix(nPrefix);
    m_bConnectionProtocol.store(bConnectionProtocol);
    m_eProtocol.store(eProtocol);
    if (nSocket == -1) {
        return;
    }
    CKedFileDescriptor oSocket(nSocket);
    sockaddr_storage sPeer{};
    socklen_t nPeerLen = sizeof(sPeer);
    if ((eProtocol == PROTOCOL_TCP && SetSocketOptions(nSocket) != RESULT_OK) ||
        ::getpeername(nSocket, reinterpret_cast<sockaddr*>(&sPeer), &nPeerLen) != 0) {
        m_nPeerAddrLen = 0;
        return;  // oSocket closes the descriptor; the state stays 1
    }
    SetPeer(sPeer, nPeerLen);
    SetSocket(oSocket.Release());
    m_nState.store(STATE_CONNECTED);
    const CKedMutexLock oLock(m_oThreadMutex);
    m_poReadThread = std::make_unique<CReadThread>(*this, GetSocketHandle());
}

CKedIPConnection::~CKedIPConnection() {
    StopConnection();
    CloseSocket();
}

void CKedIPConnection::StopConnection() {
    if (m_nState.load() == STATE_CONNECTED) {
        (void)DisconnectReq(kDestructorDisconnectMs);
    }
    if (m_bUdpServer) {
        CloseSocket();
    }
    std::unique_ptr<CReadThread> poReader;
    {
        const CKedMutexLock oLock(m_oThreadMutex);
        poReader = std::move(m_poReadThread);
    }
    poReader.reset();
    StopAliveThread();
}

void CKedIPConnection::ConnectInd(bool /*bConnected*/) {}

void CKedIPConnection::DataInd(const unsigned char* /*pData*/, uint16_t /*nLength*/) {}

bool CKedIPConnection::IsConnectMsgAccepted(const std::string& /*sText*/) { return true; }

void CKedIPConnection::DataIndBegin() {}

void CKedIPConnection::DataIndEnd() {}

void CKedIPConnection::SetPrefix(uint8_t nPrefix) {
    m_nPrefix.store(nPrefix);
    m_nConnectReqCode.store(CommandCode(nPrefix, kNumberConnect));
    m_nConnectCnfCode.store(CommandCode(nPrefix, kKedLinkConfirmationBit | kNumberConnect));
    m_nDisconnectReqCode.store(CommandCode(nPrefix, kNumberDisconnect));
    m_nDisconnectCnfCode.store(CommandCode(nPrefix, kKedLinkConfirmationBit | kNumberDisconnect));
    m_nAliveReqCode.store(CommandCode(nPrefix, kNumberAlive));
    m_nAliveCnfCode.store(CommandCode(nPrefix, kKedLinkConfirmationBit | kNumberAlive));
}

void CKedIPConnection::SetPeer(const sockaddr_storage& sAddr, socklen_t nLen) {
    const sockaddr* const psAddr = reinterpret_cast<const sockaddr*>(&sAddr);
    const std::string sText = KedIpAddressText(psAddr);
    const CKedMutexLock oLock(m_oPeerMutex);
    m_sPeerAddr = sAddr;
    m_nPeerAddrLen = nLen;
    m_sPeerAddress = sText;
    m_sHost = sText;
    m_nPort.store(KedIpPort(psAddr));
}

bool CKedIPConnection::SenderIsPeer(const sockaddr_storage* psSender, uint32_t nSenderLen) const {
    if (psSender == nullptr) {
        return false;
    }
    const CKedMutexLock oLock(m_oPeerMutex);
    return SockaddrsAreEqual(reinterpret_cast<const sockaddr*>(psSender), nSenderLen,
                             reinterpret_cast<const sockaddr*>(&m_sPeerAddr), m_nPeerAddrLen);
}

std::string CKedIPConnection::GetPeerAddressText() const {
    const CKedMutexLock oLock(m_oPeerMutex);
    return m_sPeerAddress;
}

std::string CKedIPConnection::GetHost() const {
    const CKedMutexLock oLock(m_oPeerMutex);
    return m_sHost;
}

int CKedIPConnection::SetSocketOptions(int nSocket) {
    const int nOn = 1;
    // An idle link is probed after 5 s and then every second; 5 unanswered probes end it, so a
    // vanished peer is noticed after roughly 10 s. These options must all succeed, while a failure
    // of TCP_NODELAY below is accepted, since it affects only how soon small telegrams leave.
    const int nIdleS = 5;
    const int nIntervalS = 1;
    const int nCount = 5;
    if (::setsockopt(nSocket, SOL_SOCKET, SO_KEEPALIVE, &nOn, sizeof(nOn)) != 0 ||
        ::setsockopt(nSocket, IPPROTO_TCP, TCP_KEEPIDLE, &nIdleS, sizeof(nIdleS)) != 0 ||
        ::setsockopt(nSocket, IPPROTO_TCP, TCP_KEEPINTVL, &nIntervalS, sizeof(nIntervalS)) != 0 ||
        ::setsockopt(nSocket, IPPROTO_TCP, TCP_KEEPCNT, &nCount, sizeof(nCount)) != 0) {
        return RESULT_SOCKET_ERROR;
    }
    (void)::setsockopt(nSocket, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
    return RESULT_OK;
}

void CKedIPConnection::LinkDown() {
    int nExpected = STATE_CONNECTED;
    if (!m_nState.compare_exchange_strong(nExpected, STATE_DISCONNECTING)) {
        return;  // another thread is already taking this link down, or it is not up
    }
    ConnectInd(false);
    if (m_bUdpServer) {
        {
            const CKedMutexLock oLock(m_oPeerMutex);
            m_nPeerAddrLen = 0;
        }
        m_nState.store(STATE_UDP_SERVER_WAITING);
    } else {
        CloseSocket();
        m_nState.store(STATE_DISCONNECTED);
    }
    // A connect or disconnect handshake waiting for its confirmation learns at once that none can
    // come (a gateway may close its side on a disconnect request instead of confirming it).
    m_oConnectEvent.Signal();
    m_oDisconnectEvent.Signal();
}

void CKedIPConnection::AwaitLinkDownDone() const {
    // Another thread (the reader on a peer's close) may be inside the link-down sequence; callers
    // promise state 1 on return. Bounded, because that sequence runs the owner's ConnectInd(false).
    if (CReadThread::IsCurrentFor(this)) {
        // The reading thread may itself be running the link-down sequence further up its stack,
        // and would here wait for its own progress until the limit passed.
        return;
    }
    const Clock::time_point tEnd = DeadlineAfter(kLinkDownWaitMs);
    // Only state 4 is waited for. After 2000 ms the method returns even if the owner's
    // ConnectInd(false) has not, so the state can then still be 4.
    while (m_nState.load() == STATE_DISCONNECTING && Clock::now() < tEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int CKedIPConnection::CloseConnection() {
    if (m_nState.load() != STATE_CONNECTED) {
        return RESULT_NOT_ALLOWED;
    }
    // Drops the link without sending a disconnect request. If another thread changed the state
    // since the test, the exchange in LinkDown() fails and nothing is done twice.
    LinkDown();
    return RESULT_OK;
}

int CKedIPConnection::ConnectReq(const std::string& sHost, uint16_t nPort, uint32_t nTimeoutMs, uint8_t nPrefix,
                                 EProtocol eProtocol, const std::string& sConnectText, bool bConnectionProtocol) {
    tsLastConnectFailure = SConnectFailure();
    try {
        const int nResult = Connect(sHost, nPort, nTimeoutMs, nPrefix, eProtocol, sConnectText, bConnectionProtocol);
        if (nResult == RESULT_OK) {
            m_nSendTimeoutMs.store(nTimeoutMs);
        }
        return nResult;
    } catch (...) {
        // Out of memory (or threads): no exception leaves the transport.
        if (m_nState.load() == STATE_CONNECTED) {
            LinkDown();
        } else if (m_nState.load() == STATE_CONNECTING) {
            CloseSocket();
            m_nState.store(STATE_DISCONNECTED);
        }
        return RESULT_SOCKET_ERROR;
    }
}

CKedIPConnection::SConnectFailure CKedIPConnection::LastConnectFailure() { return tsLastConnectFailure; }

std::string CKedIPConnection::ConnectFailureText(const SConnectFailure& sFailure) {
    if (sFailure.m_nResolverError != 0 && sFailure.m_nResolverError != EAI_SYSTEM) {
        return ::gai_strerror(sFailure.m_nResolverError);
    }
    if (sFailure.m_nErrno != 0) {
        char acText[128];
        // The GNU strerror_r: it returns the text, in acText or a static string of its own.
        return ::strerror_r(sFailure.m_nErrno, acText, sizeof acText);
    }
    return std::string();
}

int CKedIPConnection::Connect(const std::string& sHost, uint16_t nPort, uint32_t nTimeoutMs, uint8_t nPrefix,
                              EProtocol eProtocol, const std::string& sConnectText, bool bConnectionProtocol) {
    if (m_nState.load() != STATE_DISCONNECTED || m_bUdpServer || CReadThread::IsCurrentFor(this)) {
        return RESULT_NOT_ALLOWED;
    }
    if (eProtocol != PROTOCOL_TCP && eProtocol != PROTOCOL_UDP) {
        return RESULT_SOCKET_ERROR;
    }
    int nExpected = STATE_DISCONNECTED;
    if (!m_nState.compare_exchange_strong(nExpected, STATE_CONNECTING)) {
        return RESULT_NOT_ALLOWED;  // a concurrent ConnectReq got there first
    }
    // The previous link's reading thread must be gone before a new socket exists: it works on
    // the old socket and would otherwise run the link-down sequence of the new link.
    std::unique_ptr<CReadThread> poOldReader;
    {
        const CKedMutexLock oLock(m_oThreadMutex);
        poOldReader = std::move(m_poReadThread);
    }
    poOldReader.reset();

    SetPrefix(nPrefix);
    m_bConnectionProtocol.store(bConnectionProtocol);
    m_nAliveMode.store(ALIVE_OFF);
    m_eProtocol.store(eProtocol);
    m_oConnectEvent.Reset();
    m_bConnectAnswered.store(false);
    const Clock::time_point tDeadline = DeadlineAfter(nTimeoutMs);

    SPendingConnects sPending;
    int nResult = StartConnects(sHost, nPort, eProtocol, sPending) ? AwaitConnects(sPending, nTimeoutMs)
                                                                   : static_cast<int>(RESULT_NOT_CONNECTED);
    if (nResult == RESULT_OK) {
        CKedFileDescriptor oSocket = PickConnected(sPending, eProtocol);
        nResult = oSocket ? Install(std::move(oSocket), sHost, nPort) : static_cast<int>(RESULT_NOT_CONNECTED);
    }
    if (nResult != RESULT_OK) {
        m_nState.store(STATE_DISCONNECTED);  // sPending closes every socket
        return nResult;
    }
    if (!bConnectionProtocol) {
        ConnectInd(true);
        return RESULT_OK;
    }
    return Handshake(sConnectText, tDeadline);
}

int CKedIPConnection::Install(CKedFileDescriptor&& oSocket, const std::string& sHost, uint16_t nPort) {
    sockaddr_storage sPeer{};
    socklen_t nPeerLen = sizeof(sPeer);
    if (::getpeername(oSocket.Get(), reinterpret_cast<sockaddr*>(&sPeer), &nPeerLen) != 0) {
        // A refused connect is seen here; the socket keeps the connect's own error.
        const int nPeerError = errno;
        int nConnectError = 0;
        socklen_t nErrorLen = sizeof(nConnectError);
        const bool bKept = ::getsockopt(oSocket.Get(), SOL_SOCKET, SO_ERROR, &nConnectError, &nErrorLen) == 0;
        NoteConnectErrno(bKept && nConnectError != 0 ? nConnectError : nPeerError);
        const CKedMutexLock oLock(m_oPeerMutex);
        m_nPeerAddrLen = 0;
        return RESULT_SOCKET_ERROR;  // a refused connection is seen here
    }
    SetPeer(sPeer, nPeerLen);
    {
        const CKedMutexLock oLock(m_oPeerMutex);
        m_sHost = sHost;
    }
    m_nPort.store(nPort);
    SetSocket(oSocket.Release());
    m_nState.store(STATE_CONNECTED);
    const CKedMutexLock oLock(m_oThreadMutex);
    m_poReadThread = std::make_unique<CReadThread>(*this, GetSocketHandle());
    (void)m_poReadThread->Start();
    return RESULT_OK;
}

int CKedIPConnection::Handshake(const std::string& sConnectText, std::chrono::steady_clock::time_point tDeadline) {
    const CKedMsg oRequest(m_nConnectReqCode.load(), 1, reinterpret_cast<const unsigned char*>(sConnectText.data()),
                           static_cast<uint16_t>(std::min<size_t>(sConnectText.size(), 0xFFF8)));
    const auto Refuse = [this](int nCode) {
        (void)CloseConnection();
        AwaitLinkDownDone();
        return nCode;
    };
    const int nSent = DataReq(oRequest, MsLeftU32(tDeadline));
    if (nSent != RESULT_OK) {
        // The peer may have closed already, the reading thread be taking the link down (state 4,
        // which DataReq reports as 5): that is the same close as one seen while waiting below.
        return Refuse(nSent == RESULT_TIMEOUT || m_nState.load() == STATE_CONNECTED ? nSent : RESULT_NOT_CONNECTED);
    }
    if (!m_oConnectEvent.Wait(MsLeftU32(tDeadline))) {
        return Refuse(RESULT_TIMEOUT);
    }
    // Woken by the link-down sequence: a gateway that accepts and closes at once (one that is
    // restarting, say) has ended the attempt; waiting out the time-out would gain nothing. A
    // refusal that came before the close (the peer closes after refusing) is the answer.
    if (!m_bConnectAnswered.load()) {
        return Refuse(RESULT_NOT_CONNECTED);
    }
    const uint8_t nResult = m_nConnectResult.load();
    if (nResult == 0) {
        ConnectInd(true);
        return RESULT_OK;
    }
    return Refuse(nResult == 1 ? RESULT_LIMIT_REACHED : RESULT_NOT_CONNECTED);
}

int CKedIPConnection::DataReq(const CKedMsg& oMsg, uint32_t nTimeoutMs) {
    std::string sBytes;
    try {
        oMsg.GetMessageData(sBytes);
    } catch (...) {
        return RESULT_SOCKET_ERROR;
    }
    // Checked before the cast to 16 bits, which would turn 65 536 bytes into a length of 0 and
    // report success for nothing sent.
    if (sBytes.size() > 0xFFFF) {
        return RESULT_SOCKET_ERROR;
    }
    return DataReq(reinterpret_cast<const unsigned char*>(sBytes.data()), static_cast<uint16_t>(sBytes.size()),
                   nTimeoutMs);
}

int CKedIPConnection::DataReq(const unsigned char* pData, uint16_t nLength, uint32_t nTimeoutMs) {
    const int nState = m_nState.load();
    if (nState != STATE_CONNECTED) {
        // State 1 gives not connected. Connecting, disconnecting and a UDP server still waiting
        // for a peer give not allowed.
        return nState == STATE_DISCONNECTED ? RESULT_NOT_CONNECTED : RESULT_NOT_ALLOWED;
    }
    switch (m_eProtocol.load()) {
        case PROTOCOL_TCP: return SendTcp(pData, nLength, nTimeoutMs);
        case PROTOCOL_UDP: return SendUdp(pData, nLength, nTimeoutMs);
    }
    return RESULT_NOT_ALLOWED;
}

void CKedIPConnection::NoteSent() {
    // The tick of the last send is recorded only in ALIVE_ACTIVE mode; in other modes it keeps its
    // old value.
    if (m_nAliveMode.load() == ALIVE_ACTIVE) {
        m_nLastSendTick.store(m_nTickCounter.load());
    }
}

int CKedIPConnection::SendTcp(const unsigned char* pData, uint16_t nLength, uint32_t nTimeoutMs) {
    if (nLength == 0) {
        NoteSent();
        return RESULT_OK;
    }
    const bool bNoLimit = nTimeoutMs == KED_WAIT_INFINITE;
    const Clock::time_point tDeadline = DeadlineAfter(nTimeoutMs);
    const SocketHandle poSocket = GetSocketHandle();
    if (!poSocket) {
        return RESULT_NOT_CONNECTED;
    }
    const int nFd = poSocket->Get();
    int nResult = RESULT_OK;
    bool bLinkDown = false;
    {
        // The uncontended case takes the lock without reading the clock.
        if (!m_oSendMutex.Lock(0) && !m_oSendMutex.Lock(bNoLimit ? KED_WAIT_INFINITE : MsLeftU32(tDeadline))) {
            // Another sender held the stream for our whole budget; it reports its own time-out.
            return RESULT_TIMEOUT;
        }
        const CKedMutexLock oUnlock(m_oSendMutex, std::adopt_lock);
        // Send first and wait only when the socket has no room: a telegram normally leaves in
        // this one call, without a wait call before it.
        size_t nDone = 0;
        for (;;) {
            const ssize_t nSent = ::send(nFd, pData + nDone, nLength - nDone, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (nSent >= 0) {
                nDone += static_cast<size_t>(nSent);
                if (nDone == nLength) {
                    break;
                }
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                nResult = RESULT_SOCKET_ERROR;  // the link stays as it is; the reader sees it break
                break;
            }
            if (!bNoLimit && Clock::now() > tDeadline) {
                nResult = RESULT_TIMEOUT;
                bLinkDown = true;
                break;
            }
            pollfd sPoll{nFd, POLLOUT, 0};
            const int nReady = ::poll(&sPoll, 1, bNoLimit ? -1 : MsLeft(tDeadline));
            if (nReady == 0) {
                nResult = RESULT_TIMEOUT;
                bLinkDown = true;
                break;
            }
            if (nReady < 0 && errno != EINTR) {
                nResult = RESULT_SOCKET_ERROR;
                bLinkDown = true;
                break;
            }
        }
    }
    // Outside the send lock: the link-down sequence calls the owner's ConnectInd(false).
    if (bLinkDown) {
        LinkDown();
    }
    if (nResult == RESULT_OK) {
        NoteSent();
    }
    return nResult;
}

int CKedIPConnection::SendUdp(const unsigned char* pData, uint16_t nLength, uint32_t nTimeoutMs) {
    const SocketHandle poSocket = GetSocketHandle();
    if (!poSocket) {
        return RESULT_NOT_CONNECTED;
    }
    pollfd sPoll{poSocket->Get(), POLLOUT, 0};
    int nReady = 0;
    const Clock::time_point tDeadline = DeadlineAfter(nTimeoutMs);
    for (;;) {
        nReady = ::poll(&sPoll, 1, nTimeoutMs == KED_WAIT_INFINITE ? -1 : MsLeft(tDeadline));
        if (nReady >= 0 || errno != EINTR) {
            break;
        }
    }
    if (nReady == 0) {
        LinkDown();
        return RESULT_TIMEOUT;
    }
    if (nReady < 0 || (sPoll.revents & POLLOUT) == 0) {
        return RESULT_SOCKET_ERROR;
    }
    sockaddr_storage sPeer{};
    socklen_t nPeerLen = 0;
    {
        const CKedMutexLock oLock(m_oPeerMutex);
        sPeer = m_sPeerAddr;
        nPeerLen = m_nPeerAddrLen;
    }
    if (::sendto(poSocket->Get(), pData, nLength, MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&sPeer), nPeerLen) < 0) {
        return RESULT_SOCKET_ERROR;
    }
    NoteSent();
    return RESULT_OK;
}

int CKedIPConnection::DisconnectReq(uint32_t nTimeoutMs) {
    if (m_nState.load() != STATE_CONNECTED) {
        return RESULT_NOT_ALLOWED;
    }
    int nResult = RESULT_OK;
    if (m_bConnectionProtocol.load()) {
        m_bDisconnectAnswered.store(false);
        m_oDisconnectEvent.Reset();
        const CKedMsg oRequest(m_nDisconnectReqCode.load(), 0, nullptr, 0);
        nResult = DataReq(oRequest, nTimeoutMs);
        if (nResult == RESULT_OK) {
            // Woken without a confirmation: the link went down first, and the result is the one
            // the time-out would have given.
            if (m_oDisconnectEvent.Wait(nTimeoutMs) && m_bDisconnectAnswered.load()) {
                nResult = m_nDisconnectResult.load() != 0 ? RESULT_SOCKET_ERROR : RESULT_OK;
            } else {
                nResult = RESULT_TIMEOUT;
            }
        }
        if (m_nState.load() != STATE_CONNECTED) {
            AwaitLinkDownDone();
            return nResult;
        }
    }
    LinkDown();
    return nResult;
}
