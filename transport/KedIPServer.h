// CKedIPServer: the TCP listening socket of a server container and its listen thread, which
// accepts clients and hands each accepted socket to the container's AddClient().
//
// Thread safety: created and destroyed by the container's owner; the listen thread is the only
// other thread that touches it. State (5 listening, 1 not) may be read from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "transport/KedIPBase.h"

class CKedIPServerContainer;

class CKedIPServer : public CKedIPBase {
public:
    // Binds nPort (0: an ephemeral port) on sLocalAddress (empty: any IPv4 address), listens with
    // the container's maximum connections as backlog and starts the listen thread. State 5 on
    // success, 1 when anything failed (nothing is reported further).
    CKedIPServer(CKedIPServerContainer* poContainer, uint16_t nPort, const std::string& sLocalAddress = "");
    // Terminates and joins the listen thread (within about 100 ms), then closes the socket.
    ~CKedIPServer() override;

    // The port actually bound (the ephemeral one when 0 was asked for), 0 when not bound.
    uint16_t GetBoundPort() const { return m_nBoundPort; }
    uint16_t GetPort() const { return m_nPort; }

private:
    class CListenThread;

    CKedIPServerContainer* const m_poContainer;
    std::unique_ptr<CListenThread> m_poListenThread;
    const uint16_t m_nPort;
    uint16_t m_nBoundPort = 0;
};
