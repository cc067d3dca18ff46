/*
 * Binds a TCP port, listens on it and passes accepted sockets to the container from a thread of
 * its own. The constructor does the whole set-up and records the outcome in the state, which the
 * thread reads once at its start to decide whether to run. After that the thread alternates short
 * waits with accepts until it is asked to stop.
 */
#include "transport/KedIPServer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "runtime/libKedThread.h"
#include "transport/KedIPBind.h"
#include "transport/KedIPServerContainer.h"

namespace {
// Limits how long the destructor waits for an idle listen thread to notice the request to stop.
constexpr int kAcceptSliceMs = 100;
}  // namespace

class CKedIPServer::CListenThread : public CKedThread {
public:
    explicit CListenThread(CKedIPServer& oServer) : CKedThread(0), m_oServer(oServer) {
        SetThreadName("ked-ip-listen");
    }
    ~CListenThread() override { (void)Terminate(); }

protected:
    void Run() override {
        if (m_oServer.GetState() != STATE_UDP_SERVER_WAITING) {
            return;
        }
        const SocketHandle poSocket = m_oServer.GetSocketHandle();
        if (!poSocket) {
            return;
        }
        while (!IsTerminationRequested()) {
            pollfd sPoll{poSocket->Get(), POLLIN, 0};
            // A time-out and a failed wait are treated alike: back to the termination check, then
            // another try.
            if (::poll(&sPoll, 1, kAcceptSliceMs) <= 0) {
                continue;
            }
            sockaddr_storage sPeer{};
            socklen_t nPeerLen = sizeof(sPeer);
            const int nFd = ::accept4(poSocket->Get(), reinterpret_cast<sockaddr*>(&sPeer), &nPeerLen, SOCK_CLOEXEC);
            if (nFd < 0) {
                continue;
            }
            (void)m_oServer.m_poContainer->AddClient(PROTOCOL_TCP, nFd);
        }
    }

private:
    CKedIPServer& m_oServer;
};

CKedIPServer::CKedIPServer(CKedIPServerContainer* poContainer, uint16_t nPort, const std::string& sLocalAddress)
    : m_poContainer(poContainer), m_nPort(nPort) {
    CKedFileDescriptor oBound = KedIPBindPassive(SOCK_STREAM, nPort, sLocalAddress);
    if (!oBound) {
        return;
    }
    socklen_t nLen = sizeof(m_sPeerAddr);
    // Asks the system for the address actually bound, which is how a port chosen for nPort 0
    // becomes known.
    if (::getsockname(oBound.Get(), reinterpret_cast<sockaddr*>(&m_sPeerAddr), &nLen) == 0) {
        m_nPeerAddrLen = nLen;
        if (m_sPeerAddr.ss_family == AF_INET) {
            m_nBoundPort = ntohs(reinterpret_cast<const sockaddr_in&>(m_sPeerAddr).sin_port);
        }
    }
    const int nFd = oBound.Get();
    SetSocket(oBound.Release());
    m_poListenThread = std::make_unique<CListenThread>(*this);
    const int nBacklog = m_poContainer != nullptr ? m_poContainer->GetMaxConnections() : 1;
    // Must be stored before the thread starts, because Run() returns at once in any other state.
    m_nState.store(::listen(nFd, nBacklog) == 0 ? STATE_UDP_SERVER_WAITING : STATE_DISCONNECTED);
    (void)m_poListenThread->Start();
}

CKedIPServer::~CKedIPServer() {
    // The thread goes first, since its loop still uses the socket and this object.
    m_poListenThread.reset();
    CloseSocket();
}
