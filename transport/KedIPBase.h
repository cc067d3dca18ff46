// CKedIPBase: what every socket endpoint of the IP transport has: a connection state, a protocol,
// one socket and the peer (or bound local) address. Also the two address helpers of the transport.
//
// The socket is held through a shared handle: a thread that works on the socket (the reading
// thread, a sender) takes its own reference, and CloseSocket() only shuts the socket down and drops
// the object's reference. The descriptor is closed when the last user lets go, so its number can
// never be handed to a new socket while an old user still reads or writes it; the shutdown wakes a
// reading thread that waits on the socket at once.
//
// Thread safety: the state and the descriptor number are atomics and may be read from any thread.
// The socket handle is guarded by a mutex of its own. The peer address fields belong to the
// derived class, which guards them (CKedIPConnection: its peer mutex; CKedIPServer: written once
// in its constructor).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "protocol/KedLinkStates.h"
#include "runtime/KedFileDescriptor.h"
#include "runtime/libKedMutex.h"

class CKedIPBase {
public:
    enum EProtocol : int { PROTOCOL_TCP = 1, PROTOCOL_UDP = 2 };

    // Connection states, as every layer names them (protocol/KedLinkStates.h); the values are
    // visible to applications.
    enum EState : int {
        STATE_DISCONNECTED = KEDLINK_STATE_DISCONNECTED,
        STATE_CONNECTING = KEDLINK_STATE_CONNECTING,
        STATE_CONNECTED = KEDLINK_STATE_CONNECTED,
        STATE_DISCONNECTING = KEDLINK_STATE_DISCONNECTING,
        STATE_UDP_SERVER_WAITING = KEDLINK_STATE_UDP_SERVER_WAITING,
    };

    using SocketHandle = std::shared_ptr<CKedFileDescriptor>;

    CKedIPBase() = default;
    virtual ~CKedIPBase();
    CKedIPBase(const CKedIPBase&) = delete;
    CKedIPBase& operator=(const CKedIPBase&) = delete;

    // When a socket is held: shut it down, let go of it (the descriptor is closed once no thread
    // uses it any more) and set the state to 1. Any thread; does not block.
    void CloseSocket();

    int GetState() const { return m_nState.load(); }
    EProtocol GetProtocol() const { return m_eProtocol.load(); }
    // The descriptor number, -1 when none. For comparisons and logging only: use GetSocketHandle()
    // to work on the socket.
    int GetSocket() const { return m_nSocket.load(); }
    // A reference to the socket that keeps it open while the caller uses it; empty when none.
    SocketHandle GetSocketHandle() const;

protected:
    // Takes ownership of nFd (-1: none) and replaces any socket held before (which is closed as
    // CloseSocket does, without changing the state).
    void SetSocket(int nFd);

    std::atomic<int> m_nState{STATE_DISCONNECTED};
    std::atomic<EProtocol> m_eProtocol{PROTOCOL_TCP};
    std::atomic<int> m_nSocket{-1};
    socklen_t m_nPeerAddrLen = 0;
    sockaddr_storage m_sPeerAddr{};

private:
    mutable CKedMutex m_oSocketMutex;  // guards m_poSocket
    SocketHandle m_poSocket;
};

// Formats an IPv4 or IPv6 address numerically into pBuffer (nSize bytes; callers pass 46) and
// returns pBuffer; returns null for any other family or when formatting fails.
char* getIpStr(const sockaddr* psAddr, char* pBuffer, uint32_t nSize);

// False when the lengths or families differ; IPv4: port and address equal; otherwise the whole
// structures compared bytewise over their length.
bool SockaddrsAreEqual(const sockaddr* psA, socklen_t nLenA, const sockaddr* psB, socklen_t nLenB);
