// CKedIPServerContainer: the accepting side of the IP transport. It listens on one port for TCP
// clients (optionally with a UDP server connection on the same port number), creates one
// connection per accepted socket through CreateNewClass(), limits the number of connected TCP
// clients through the connect handshake, and removes finished connections.
//
// Applications derive from it and override CreateNewClass() (and CreateUdpServer()) to create
// their own connection classes. An optional local address lets several containers serve the same
// port on different addresses (127.0.0.1, 127.0.0.2, ...).
//
// Thread safety: the listen thread calls AddClient(); connections' reading threads call
// IsConnectionLimitExceeded(); any thread may call CountActiveTCPConnections() and
// RemoveClient(). The client list is walked and changed only under m_oGuard, which is never held
// while application code runs (CreateNewClass, ConnectInd, connection destructors). Lock order:
// m_oGuard before a connection's own locks.
#pragma once

#include <cstdint>
#include <forward_list>
#include <memory>
#include <string>

#include "runtime/libKedMutex.h"
#include "transport/KedIPConnection.h"
#include "transport/KedIPServer.h"

class CKedIPServerContainer {
public:
    // Stores the settings; nothing is opened. nPort 0 asks for an ephemeral port (GetPort() then
    // reports the bound one once listening). sLocalAddress empty: bind any IPv4 address.
    CKedIPServerContainer(uint8_t nPrefix, int nMaxConnections, uint16_t nPort, bool bWithUdp,
                          const std::string& sLocalAddress = "");
    // Stops the listen thread, then destroys every connection (which disconnects and joins it).
    virtual ~CKedIPServerContainer();
    CKedIPServerContainer(const CKedIPServerContainer&) = delete;
    CKedIPServerContainer& operator=(const CKedIPServerContainer&) = delete;

    // Opens the TCP server (and the UDP server connection when asked for); later calls do nothing.
    void StartListening();
    // Stops the listen thread and destroys every connection. Idempotent; the destructor calls it.
    // A derived container calls it first in its own destructor, so that neither the listen thread
    // (through CreateNewClass) nor a connection reaches it while it is being destroyed. Blocks
    // while the connections disconnect and join (up to about 1.5 s each).
    void Shutdown();

    // Listen thread: takes over nSocket. True when a connection was created for it; false when
    // CreateNewClass refused (the peer then gets a connect confirmation with result 0xFF).
    bool AddClient(CKedIPBase::EProtocol eProtocol, int nSocket);
    // Deletes every connection that has nSocket as descriptor or is closed (disconnected), provided its
    // reading thread has ended; never the UDP server connection. True when a removed one had
    // nSocket. Blocks while the removed connections are joined.
    bool RemoveClient(int nSocket);
    // Connected TCP clients (connected; the UDP server connection not counted), after RemoveClient(-1).
    int CountActiveTCPConnections();
    // True when more clients are connected than the maximum (the asker counts itself).
    bool IsConnectionLimitExceeded();

    // Creates the connection for an accepted socket; ownership passes to the container. Null
    // refuses the client. Called by the listen thread without the guard held.
    virtual CKedIPConnection* CreateNewClass(CKedIPBase::EProtocol eProtocol, int nSocket);
    // Creates the UDP server connection for nPort; ownership passes to the container.
    virtual CKedIPConnection* CreateUdpServer(uint16_t nPort);

    uint8_t GetPrefix() const { return m_nPrefix; }
    int GetMaxConnections() const { return m_nMaxConnections; }
    uint16_t GetPort() const { return m_nPort; }
    const std::string& GetLocalAddress() const { return m_sLocalAddress; }
    bool IsListening() const { return m_bListening; }
    // 5 while the TCP server listens, 1 otherwise (also before StartListening).
    int GetServerState() const;
    // The UDP server connection, null when there is none. Owned by the container.
    CKedIPConnection* GetUdpServer() const { return m_poUdpServer; }

private:
    using ClientList = std::forward_list<std::unique_ptr<CKedIPConnection>>;

    const uint8_t m_nPrefix;
    const int m_nMaxConnections;
    CKedMutex m_oGuard;      // guards m_aoClients
    ClientList m_aoClients;  // newest first; includes the UDP server connection
    CKedIPConnection* m_poUdpServer = nullptr;
    const bool m_bWithUdp;
    std::unique_ptr<CKedIPServer> m_poServer;
    uint16_t m_nPort;
    bool m_bListening = false;
    const std::string m_sLocalAddress;
};
