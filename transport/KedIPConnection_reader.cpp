// The receive path of CKedIPConnection: the reading thread's loops, the UDP server constructor
// and BaseDataInd(), which answers the connection protocol's own telegrams.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "transport/KedIPBind.h"
#include "transport/KedIPConnection.h"
#include "transport/KedIPConnection_threads.h"
#include "transport/KedIPServerContainer.h"
#include "transport/KedStreamFramer.h"

namespace {

constexpr int kWaitSliceMs = 1000;
constexpr size_t kDatagramBufferSize = 65527;
constexpr uint32_t kReplyTimeoutMs = 1000;

// Marks the connection the calling thread is reading for. Run() sets it on entry and clears it on
// the way out, so IsCurrentFor() needs no lock; on other threads it stays null.
thread_local const CKedIPConnection* tl_poReadingFor = nullptr;

// Low byte first, whatever the byte order of the host: the bytes 34 12 (hex) give 0x1234.
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A receive time-out of one wait slice on a blocking socket (see RunTcp); false when the socket
// is non-blocking or the option cannot be set.
bool SetReceiveSlice(int nFd) {
    const int nFlags = ::fcntl(nFd, F_GETFL);
    const timeval sSlice{kWaitSliceMs / 1000, 0};
    return nFlags >= 0 && (nFlags & O_NONBLOCK) == 0 &&
           ::setsockopt(nFd, SOL_SOCKET, SO_RCVTIMEO, &sSlice, sizeof(sSlice)) == 0;
}

// 1: readable, 0: time-out, -1: the wait failed.
int WaitReadable(int nFd) {
    pollfd sPoll{nFd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&sPoll, 1, kWaitSliceMs);
        if (n >= 0) {
            // An error or hang-up on the socket also makes poll() return a positive count.
            // Readable therefore means that a receive has something to report, which may be a
            // failure.
            return n > 0 ? 1 : 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

// Cuts one datagram into messages; a message claiming more than the rest ends the datagram.
template <class FSink>
void CutDatagram(const unsigned char* p, size_t nSize, FSink&& oSink) {
    size_t nOffset = 0;
    // The length field does not count its own two bytes. With 12 bytes and a first length of 5,
    // the first message takes 7 bytes; a length of 3 at offset 7 takes the other 5, and the loop
    // ends with nothing left. Even a length of 0 advances by 2, so the loop cannot stall, and
    // nOffset never passes nSize, so the subtraction cannot wrap.
    while (nSize - nOffset > 2) {
        const size_t nMessage = static_cast<size_t>(Le16(p + nOffset)) + 2;
        if (nMessage > nSize - nOffset) {
            return;
        }
        oSink(p + nOffset, static_cast<uint16_t>(nMessage));
        nOffset += nMessage;
    }
}

}  // namespace

CKedIPConnection::CReadThread::CReadThread(CKedIPConnection& oConnection, SocketHandle poSocket)
    : CKedThread(0), m_oConnection(oConnection), m_poSocket(std::move(poSocket)) {
    SetThreadName(oConnection.IsUdpServer() ? "ked-udp-server" : "ked-ip-read");
}

// Stops the thread here and not in the base class, because Run() works with members of this class
// that are gone once the base destructor runs.
CKedIPConnection::CReadThread::~CReadThread() { (void)Terminate(); }

bool CKedIPConnection::CReadThread::IsCurrentFor(const CKedIPConnection* poConnection) {
    return tl_poReadingFor == poConnection;
}

void CKedIPConnection::CReadThread::Run() {
    tl_poReadingFor = &m_oConnection;
    // Moved into a local so that the handle is released on each way out of Run(), while the loops
    // work with the plain descriptor number.
    const SocketHandle poSocket = std::move(m_poSocket);
    if (poSocket) {
        try {
            // Asked before the protocol: the UDP server is set to PROTOCOL_UDP as well, so the
            // protocol alone would not tell it from a UDP client.
            if (m_oConnection.IsUdpServer()) {
                RunUdpServer(poSocket->Get());
            } else if (m_oConnection.GetProtocol() == PROTOCOL_TCP) {
                RunTcp(poSocket->Get());
            } else {
                RunUdpClient(poSocket->Get());
            }
        } catch (...) {
            // An indication threw (no exception may leave a module): the link cannot be trusted.
            m_oConnection.LinkDown();
        }
    }
    tl_poReadingFor = nullptr;
}

bool CKedIPConnection::CReadThread::LinkIsUp() {
    return m_oConnection.GetState() == STATE_CONNECTED && !IsTerminationRequested();
}

bool CKedIPConnection::CReadThread::AwaitReadable(int nFd) {
    const int nWait = WaitReadable(nFd);
    if (nWait < 0) {
        m_oConnection.LinkDown();
    }
    return nWait > 0;
}

// Reads errno, so it must follow the receive with no other library call in between.
bool CKedIPConnection::CReadThread::TookBytes(ssize_t nReceived) {
    if (nReceived < 0 && errno == EINTR) {
        return false;
    }
    if (nReceived <= 0) {
        m_oConnection.LinkDown();  // the peer closed, or the link broke
        return false;
    }
    return true;
}

void CKedIPConnection::CReadThread::RunTcp(int nFd) {
    CKedIPConnection& o = m_oConnection;
    CKedStreamFramer oFramer;
    // The wait and the receive in one call: with a receive time-out of one wait slice, a blocking
    // recv() takes the next block as soon as it is there, and gives up after the slice (EAGAIN),
    // when the loop looks at the link and the termination request as it would after a 1-second
    // select. One system call per block where a wait and a receive took two; shutdown() of the
    // socket wakes it as it woke the wait. A socket that is non-blocking, or refuses the option,
    // is waited on first.
    const bool bTimedReceive = SetReceiveSlice(nFd);
    while (LinkIsUp()) {
        if (!bTimedReceive && !AwaitReadable(nFd)) {
            continue;
        }
        const ssize_t nReceived = ::recv(nFd, oFramer.ReceivePtr(), oFramer.ReceiveSize(), 0);
        if (nReceived < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;  // a slice without data
        }
        if (!TookBytes(nReceived)) {
            continue;
        }
        bool bWhole = true;
        HandleReceive([&] {
            bWhole = oFramer.Commit(static_cast<size_t>(nReceived),
                                    [&o](const unsigned char* p, uint16_t n) { o.BaseDataInd(p, n, nullptr, 0); });
        });
        if (!bWhole) {
            o.LinkDown();  // a length no 16-bit indication can carry: the stream is broken
        }
    }
}

void CKedIPConnection::CReadThread::RunUdpClient(int nFd) {
    CKedIPConnection& o = m_oConnection;
    std::unique_ptr<unsigned char[]> pBuffer(new unsigned char[kDatagramBufferSize]);
    while (LinkIsUp()) {
        if (!AwaitReadable(nFd)) {
            continue;
        }
        const ssize_t nReceived = ::recv(nFd, pBuffer.get(), kDatagramBufferSize, 0);
        if (TookBytes(nReceived) && nReceived >= 3) {
            HandleReceive([&] {
                CutDatagram(pBuffer.get(), static_cast<size_t>(nReceived),
                            [&o](const unsigned char* p, uint16_t n) { o.BaseDataInd(p, n, nullptr, 0); });
            });
        }
    }
}

void CKedIPConnection::CReadThread::RunUdpServer(int nFd) {
    CKedIPConnection& o = m_oConnection;
    std::unique_ptr<unsigned char[]> pBuffer(new unsigned char[kDatagramBufferSize]);
    while (!IsTerminationRequested()) {
        const int nWait = WaitReadable(nFd);
        if (nWait == 0) {
            continue;
        }
        sockaddr_storage sSender{};
        socklen_t nSenderLen = sizeof(sSender);
        ssize_t nReceived = -1;
        if (nWait > 0) {
            nReceived = ::recvfrom(nFd, pBuffer.get(), kDatagramBufferSize, 0, reinterpret_cast<sockaddr*>(&sSender),
                                   &nSenderLen);
            if (nReceived < 0 && errno == EINTR) {
                continue;
            }
            // An empty datagram is legal and anyone may send one: it must not end the server.
            // Only a socket that was shut down (the connection is closing) reads 0 for good.
            if (nReceived == 0 && o.GetSocket() == nFd) {
                continue;
            }
        }
        if (nReceived <= 0) {
            o.LinkDown();
            return;
        }
        if (nReceived >= 3) {
            HandleReceive([&] {
                CutDatagram(pBuffer.get(), static_cast<size_t>(nReceived),
                            [&o, &sSender, nSenderLen](const unsigned char* p, uint16_t n) {
                                o.BaseDataInd(p, n, &sSender, nSenderLen);
                            });
            });
        }
    }
}

CKedIPConnection::CKedIPConnection(uint8_t nPrefix, uint16_t nPort, bool bConnectionProtocol,
                                   const std::string& sLocalAddress)
    : m_bUdpServer(true) {
    SetPrefix(nPrefix);
    m_bConnectionProtocol.store(bConnectionProtocol);
    m_eProtocol.store(PROTOCOL_UDP);
    CKedFileDescriptor oBound = KedIPBindPassive(SOCK_DGRAM, nPort, sLocalAddress);
    if (!oBound) {
        return;
    }
    SetSocket(oBound.Release());
    {
        const CKedMutexLock oLock(m_oThreadMutex);
        m_poReadThread = std::make_unique<CReadThread>(*this, GetSocketHandle());
    }
    m_nState.store(STATE_UDP_SERVER_WAITING);
}

bool CKedIPConnection::StartReadThread() {
    const CKedMutexLock oLock(m_oThreadMutex);
    return m_poReadThread && m_poReadThread->Start();
}

bool CKedIPConnection::IsReadThreadActive() const {
    const CKedMutexLock oLock(m_oThreadMutex);
    if (!m_poReadThread) {
        return false;
    }
    const int nState = m_poReadThread->GetState();
    return nState == CKedThread::STATE_STARTING || nState == CKedThread::STATE_RUNNING;
}

void CKedIPConnection::BaseDataInd(const unsigned char* pData, uint16_t nLength, const sockaddr_storage* psSender,
                                   uint32_t nSenderLen) {
    if (!m_bConnectionProtocol.load()) {
        DataInd(pData, nLength);
        return;
    }
    if (m_nAliveMode.load() != ALIVE_OFF) {
        m_nLastReceiveTick.store(m_nTickCounter.load());
    }
    const uint16_t nCode = nLength >= 7 ? Le16(pData + 2) : 0;
    // The connection's own codes are the prefix's numbers 1, 2 and 13, requests and
    // confirmations alike: a message with any other low byte is the owner's (every CAN frame).
    const uint8_t nNumber = static_cast<uint8_t>(nCode & 0xFF);
    if (!m_bUdpServer && nNumber != kNumberConnect && nNumber != kNumberDisconnect && nNumber != kNumberAlive) {
        DataInd(pData, nLength);
        return;
    }
    if (m_bUdpServer) {
        if (nLength >= 7 && nCode == m_nConnectReqCode.load()) {
            HandleServerConnect(pData, nLength, psSender, nSenderLen);
            return;
        }
        const bool bFromAnySender = nLength >= 7 && nCode == kRestartRequestCode;
        if (!bFromAnySender && (m_nState.load() != STATE_CONNECTED || !SenderIsPeer(psSender, nSenderLen))) {
            return;
        }
    }
    if (nLength < 7) {
        DataInd(pData, nLength);
        return;
    }
    if (nCode == m_nAliveReqCode.load()) {
        HandleAliveReq(pData, nLength);
    } else if (nCode == m_nAliveCnfCode.load()) {
        // already counted as a sign of life
    } else if (nCode == m_nConnectReqCode.load()) {
        HandleConnectReq(pData, nLength);
    } else if (nCode == m_nConnectCnfCode.load()) {
        HandleConfirmation(pData, nLength, m_nConnectResult, m_oConnectEvent, &m_bConnectAnswered);
    } else if (nCode == m_nDisconnectReqCode.load()) {
        HandleDisconnectReq(pData, nLength);
    } else if (nCode == m_nDisconnectCnfCode.load()) {
        HandleConfirmation(pData, nLength, m_nDisconnectResult, m_oDisconnectEvent, &m_bDisconnectAnswered);
    } else {
        DataInd(pData, nLength);
    }
}

void CKedIPConnection::SendReply(uint16_t nCode, uint16_t nMsgID, unsigned char nResult, uint32_t nTimeoutMs) {
    const CKedMsg oReply(nCode, nMsgID, &nResult, 1);
    (void)DataReq(oReply, nTimeoutMs);
}

void CKedIPConnection::HandleConnectReq(const unsigned char* pData, uint16_t nLength) {
    const CKedMsg oRequest(pData, nLength);
    if (!oRequest.IsValid() || !oRequest.IsCRCValid()) {
        return;
    }
    unsigned char nResult = 0;
    // This connection is already in the container's list and counts itself: with a maximum of 2,
    // the third client sees 3 > 2 and gets result 1. The check also removes finished connections,
    // but not this one, whose reading thread is still active.
    if (m_poContainer != nullptr && m_poContainer->IsConnectionLimitExceeded()) {
        nResult = 1;
    } else if (!IsConnectMsgAccepted(oRequest.GetData())) {
        nResult = 0xFF;
    }
    // The answer goes out before LinkDown(), so that a refused peer can still learn the reason.
    SendReply(m_nConnectCnfCode.load(), oRequest.GetMsgID(), nResult, kReplyTimeoutMs);
    if (nResult != 0) {
        LinkDown();
    }
}

void CKedIPConnection::HandleServerConnect(const unsigned char* pData, uint16_t nLength,
                                           const sockaddr_storage* psSender, uint32_t nSenderLen) {
    const CKedMsg oRequest(pData, nLength);
    if (!oRequest.IsValid() || !oRequest.IsCRCValid() || psSender == nullptr || nSenderLen > sizeof(sockaddr_storage)) {
        return;
    }
    // The peer and the state are set before ConnectInd() and the reply, so both already run on a
    // connected link with a known peer.
    SetPeer(*psSender, nSenderLen);
    m_nState.store(STATE_CONNECTED);
    ConnectInd(true);
    const unsigned char nResult = IsConnectMsgAccepted(oRequest.GetData()) ? 0 : 0xFF;
    SendReply(m_nConnectCnfCode.load(), oRequest.GetMsgID(), nResult, kReplyTimeoutMs);
    if (nResult != 0) {
        LinkDown();
    }
}

void CKedIPConnection::HandleConfirmation(const unsigned char* pData, uint16_t nLength, std::atomic<uint8_t>& nResult,
                                          CKedEvent& oEvent, std::atomic<bool>* pbAnswered) {
    if (nLength == 7) {
        return;  // no result byte
    }
    const CKedMsg oConfirmation(pData, nLength);
    if (!oConfirmation.IsValid() || !oConfirmation.IsCRCValid()) {
        return;
    }
    nResult.store(static_cast<uint8_t>(oConfirmation.GetData()[0]));
    if (pbAnswered != nullptr) {
        pbAnswered->store(true);
    }
    oEvent.Signal();
}

void CKedIPConnection::HandleDisconnectReq(const unsigned char* pData, uint16_t nLength) {
    const CKedMsg oRequest(pData, nLength);
    if (!oRequest.IsValid() || !oRequest.IsCRCValid()) {
        return;
    }
    // Confirms with the request's own message ID, and before the link goes down, as nothing could
    // be sent afterwards.
    SendReply(m_nDisconnectCnfCode.load(), oRequest.GetMsgID(), 0, kReplyTimeoutMs);
    LinkDown();
}
