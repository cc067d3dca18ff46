#include "transport/KedIPServerContainer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <string>

#include "transport/KedMsg.h"

CKedIPServerContainer::CKedIPServerContainer(uint8_t nPrefix, int nMaxConnections, uint16_t nPort, bool bWithUdp,
                                             const std::string& sLocalAddress)
    : m_nPrefix(nPrefix),
      m_nMaxConnections(nMaxConnections),
      m_bWithUdp(bWithUdp),
      m_nPort(nPort),
      m_sLocalAddress(sLocalAddress) {}

CKedIPServerContainer::~CKedIPServerContainer() { Shutdown(); }

void CKedIPServerContainer::Shutdown() {
    m_poServer.reset();
    ClientList aoClients;
    {
        const CKedMutexLock oLock(m_oGuard);
        aoClients.swap(m_aoClients);
        m_poUdpServer = nullptr;
    }
    // Destroyed outside the guard: a connection's reading thread may be waiting for it inside
    // IsConnectionLimitExceeded(), and the destructor joins that thread.
    aoClients.clear();
}

void CKedIPServerContainer::StartListening() {
    if (m_bListening) {
        return;
    }
    try {
        m_poServer = std::make_unique<CKedIPServer>(this, m_nPort, m_sLocalAddress);
    } catch (...) {
        return;  // out of memory: not listening; a later call tries again
    }
    if (m_nPort == 0 && m_poServer->GetBoundPort() != 0) {
        m_nPort = m_poServer->GetBoundPort();  // the UDP server shares the ephemeral port number
    }
    if (m_bWithUdp && m_poUdpServer == nullptr) {
        std::unique_ptr<CKedIPConnection> poUdp;
        try {
            poUdp.reset(CreateUdpServer(m_nPort));
        } catch (...) {
            poUdp.reset();
        }
        if (poUdp) {
            const CKedMutexLock oLock(m_oGuard);
            (void)poUdp->StartReadThread();
            m_poUdpServer = poUdp.get();
            m_aoClients.push_front(std::move(poUdp));
        }
    }
    m_bListening = true;
}

int CKedIPServerContainer::GetServerState() const {
    return m_poServer ? m_poServer->GetState() : CKedIPBase::STATE_DISCONNECTED;
}

CKedIPConnection* CKedIPServerContainer::CreateNewClass(CKedIPBase::EProtocol eProtocol, int nSocket) {
    return new CKedIPConnection(this, m_nPrefix, eProtocol, nSocket, true);
}

CKedIPConnection* CKedIPServerContainer::CreateUdpServer(uint16_t nPort) {
    return new CKedIPConnection(m_nPrefix, nPort, true, m_sLocalAddress);
}

bool CKedIPServerContainer::AddClient(CKedIPBase::EProtocol eProtocol, int nSocket) {
    (void)RemoveClient(-1);
    std::unique_ptr<CKedIPConnection> poNew;
    try {
        poNew.reset(CreateNewClass(eProtocol, nSocket));
    } catch (...) {
        // Out of memory. A connection constructor that got as far as taking the socket has
        // closed it already; closing the number again could hit someone else's descriptor.
        return false;
    }
    if (!poNew) {
        const unsigned char nRefused = 0xFF;
        const CKedMsg oRefusal(CKedIPConnection::CommandCode(m_nPrefix, 0x8001), 1, &nRefused, 1);
        std::string sBytes;
        oRefusal.GetMessageData(sBytes);
        (void)::send(nSocket, sBytes.data(), sBytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ::close(nSocket);
        return false;
    }
    // Not yet in the list, so no other thread can reach it while the owner is told. A connection
    // whose set-up failed is not connected and is not told so.
    if (poNew->GetState() == CKedIPBase::STATE_CONNECTED) {
        poNew->ConnectInd(true);
    }
    const CKedMutexLock oLock(m_oGuard);
    // In the list before its reading thread runs: its own connect request counts it.
    CKedIPConnection* const poConnection = poNew.get();
    m_aoClients.push_front(std::move(poNew));
    (void)poConnection->StartReadThread();
    return true;
}

bool CKedIPServerContainer::RemoveClient(int nSocket) {
    ClientList aoRemoved;  // nodes are moved, not allocated
    bool bFound = false;
    {
        const CKedMutexLock oLock(m_oGuard);
        auto itBefore = m_aoClients.before_begin();
        for (auto it = m_aoClients.begin(); it != m_aoClients.end(); it = std::next(itBefore)) {
            CKedIPConnection* const po = it->get();
            const bool bHasSocket = po->GetSocket() == nSocket;
            const bool bMatches = bHasSocket || po->GetState() == CKedIPBase::STATE_DISCONNECTED;
            if (po != m_poUdpServer && bMatches && !po->IsReadThreadActive()) {
                bFound = bFound || bHasSocket;
                aoRemoved.splice_after(aoRemoved.before_begin(), m_aoClients, itBefore);
            } else {
                itBefore = it;
            }
        }
    }
    // Joined outside the guard (see Shutdown).
    aoRemoved.clear();
    return bFound;
}

int CKedIPServerContainer::CountActiveTCPConnections() {
    (void)RemoveClient(-1);
    const CKedMutexLock oLock(m_oGuard);
    int nCount = 0;
    for (const auto& po : m_aoClients) {
        if (po.get() != m_poUdpServer && po->GetState() == CKedIPBase::STATE_CONNECTED) {
            ++nCount;
        }
    }
    return nCount;
}

bool CKedIPServerContainer::IsConnectionLimitExceeded() { return CountActiveTCPConnections() > m_nMaxConnections; }
