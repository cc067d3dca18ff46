/*
 * Swaps the shared socket handle in and out under one mutex, but shuts the old socket down only
 * after the lock is released. Two stateless address helpers follow.
 */
#include "transport/KedIPBase.h"

#include <netinet/in.h>

#include <cstring>

#include "runtime/KedSocketAddress.h"

CKedIPBase::~CKedIPBase() { CloseSocket(); }

void CKedIPBase::CloseSocket() {
    SocketHandle poOld;
    {
        const CKedMutexLock oLock(m_oSocketMutex);
        if (!m_poSocket) {
            // A repeated call ends here and leaves the state alone, even if it has since moved on
            // to connecting.
            return;
        }
        // poOld outlives the lock, so a close by the last reference never runs with the mutex
        // held.
        poOld.swap(m_poSocket);
        m_nSocket.store(-1);
    }
    // shutdown() wakes a reading thread blocked in select() on this socket; the close itself
    // waits for the last user (see the header).
    (void)::shutdown(poOld->Get(), SHUT_RDWR);
    m_nState.store(STATE_DISCONNECTED);
}

CKedIPBase::SocketHandle CKedIPBase::GetSocketHandle() const {
    const CKedMutexLock oLock(m_oSocketMutex);
    return m_poSocket;
}

void CKedIPBase::SetSocket(int nFd) {
    SocketHandle poNew = nFd >= 0 ? std::make_shared<CKedFileDescriptor>(nFd) : SocketHandle();
    SocketHandle poOld;
    {
        const CKedMutexLock oLock(m_oSocketMutex);
        poOld.swap(m_poSocket);
        m_poSocket = std::move(poNew);
        // Stored under the lock, so that concurrent calls cannot leave number and handle from
        // different sockets.
        m_nSocket.store(nFd);
    }
    if (poOld) {
        (void)::shutdown(poOld->Get(), SHUT_RDWR);
    }
}

char* getIpStr(const sockaddr* psAddr, char* pBuffer, uint32_t nSize) {
    return KedFormatIpAddress(psAddr, pBuffer, nSize);
}

bool SockaddrsAreEqual(const sockaddr* psA, socklen_t nLenA, const sockaddr* psB, socklen_t nLenB) {
    if (psA == nullptr || psB == nullptr || nLenA != nLenB || psA->sa_family != psB->sa_family) {
        return false;
    }
    if (psA->sa_family == AF_INET) {
        const auto* psA4 = reinterpret_cast<const sockaddr_in*>(psA);
        const auto* psB4 = reinterpret_cast<const sockaddr_in*>(psB);
        // Fields are compared singly because differing sin_zero padding would make memcmp reject
        // equal addresses.
        return psA4->sin_port == psB4->sin_port && psA4->sin_addr.s_addr == psB4->sin_addr.s_addr;
    }
    return std::memcmp(psA, psB, nLenA) == 0;
}
