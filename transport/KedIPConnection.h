// CKedIPConnection: the socket connection that carries gateway telegrams (TCP, or UDP as client or
// as the UDP server connection of a server container), with its own small connection protocol
// (connect and disconnect handshakes, keep-alive) and a dedicated reading thread that cuts the
// stream into messages and hands every message it does not consume itself to DataInd().
//
// Results of the requests (EResult): RESULT_OK (1), RESULT_SOCKET_ERROR (2), RESULT_NOT_CONNECTED
// (3), RESULT_TIMEOUT (4), RESULT_NOT_ALLOWED (5: not in this state, or an unknown protocol) and
// RESULT_LIMIT_REACHED (7: refused by the peer's connection limit). States: CKedIPBase::EState.
//
// Threads and locks:
// - DataReq() may be called from any thread at once (application, keep-alive thread, reading
//   thread); whole telegrams are serialised by m_oSendMutex, so the bytes of two telegrams never
//   interleave on the stream, not even across partial sends.
// - ConnectInd(), DataInd(), DataIndBegin(), DataIndEnd() and IsConnectMsgAccepted() run on the
//   reading thread, except that ConnectReq() reports a successful connect with ConnectInd(true) on
//   its caller's thread and the link-down sequence reports ConnectInd(false) on whichever thread
//   ends the link (exactly once per link). No lock of this class is held while they run.
// - State and every field shared between threads are atomics; texts and the peer address are
//   under m_oPeerMutex, the two thread pointers under m_oThreadMutex. Locks are never nested.
// - A derived class must call StopConnection() first in its own destructor, so that no
//   indication reaches it while it is being destroyed. The connection must not be destroyed, and
//   ConnectReq() not called, from its own reading thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/libKedMutex.h"
#include "transport/KedIPBase.h"
#include "transport/KedMsg.h"

class CKedIPServerContainer;

class CKedIPConnection : public CKedIPBase {
public:
    // The results of the requests below, as every layer names them (protocol/KedLinkStates.h).
    enum EResult : int {
        RESULT_OK = KEDLINK_TRANSPORT_OK,
        RESULT_SOCKET_ERROR = KEDLINK_TRANSPORT_SOCKET_ERROR,
        RESULT_NOT_CONNECTED = KEDLINK_TRANSPORT_NOT_CONNECTED,
        RESULT_TIMEOUT = KEDLINK_TRANSPORT_TIMEOUT,
        RESULT_NOT_ALLOWED = KEDLINK_TRANSPORT_NOT_ALLOWED,
        RESULT_LIMIT_REACHED = KEDLINK_TRANSPORT_LIMIT_REACHED,
    };
    enum EAliveMode : int { ALIVE_OFF = 0, ALIVE_ACTIVE = 1, ALIVE_PASSIVE = 2 };

    // Command number of a CAN device's restart request, which the UDP server passes on from any sender.
    static constexpr uint16_t kRestartRequestCode = 0x020C;

    // Client connection: no container, prefix 0, no connection protocol, disconnected, TCP.
    CKedIPConnection();
    // Accepted socket of a server container (nSocket is owned from here on). For TCP the socket
    // options are applied; on success the state is 3 and a reading thread exists (not started:
    // StartReadThread()). On failure the socket is closed and the state stays 1.
    CKedIPConnection(CKedIPServerContainer* poContainer, uint8_t nPrefix, EProtocol eProtocol, int nSocket,
                     bool bConnectionProtocol);
    // UDP server connection bound to nPort on sLocalAddress (empty: any IPv4 address). State 5 and
    // a reading thread (not started) on success, disconnected on failure.
    CKedIPConnection(uint8_t nPrefix, uint16_t nPort, bool bConnectionProtocol, const std::string& sLocalAddress = "");
    // Disconnects (DisconnectReq(500) when connected) and joins both threads.
    ~CKedIPConnection() override;

    // Indications, called with the link coming up or going down, with each received message that
    // the connection does not consume (length field included), and on the accepting side to ask
    // whether a connect request's text is acceptable. The base versions do nothing / accept.
    virtual void ConnectInd(bool bConnected);
    virtual void DataInd(const unsigned char* pData, uint16_t nLength);
    virtual bool IsConnectMsgAccepted(const std::string& sText);
    // Around everything that one receive of the reading thread (a TCP read, a datagram) brings:
    // DataIndBegin() before its first message is handled, DataIndEnd() after its last, also when
    // a message ended the link or an indication threw. So an owner can do once per receive what
    // it would otherwise do per message (take a lock, hand on what it collected: nothing that
    // DataInd() received waits for later data past DataIndEnd()). Both on the reading thread;
    // the base versions do nothing.
    virtual void DataIndBegin();
    virtual void DataIndEnd();

    // Connects to sHost:nPort within nTimeoutMs (then, with the connection protocol, runs the
    // connect handshake within the same deadline). Blocks up to about nTimeoutMs; a peer that
    // closes the link during the handshake ends it at once with RESULT_NOT_CONNECTED. Returns
    // RESULT_OK, _SOCKET_ERROR, _NOT_CONNECTED, _TIMEOUT, _NOT_ALLOWED or _LIMIT_REACHED; every
    // failure leaves the connection disconnected with no socket.
    [[nodiscard]] int ConnectReq(const std::string& sHost, uint16_t nPort, uint32_t nTimeoutMs, uint8_t nPrefix,
                                 EProtocol eProtocol, const std::string& sConnectText, bool bConnectionProtocol);

    // Why the calling thread's last ConnectReq failed before the connection protocol, as the
    // system put it: the errno of the failing step (ECONNREFUSED: nobody listens on the port;
    // ETIMEDOUT: no connect finished in time; ENETUNREACH, ...) or the resolver's EAI_ code for a
    // host name that does not resolve. Both 0 after a success and after a failure of the connect
    // handshake (a refusal or a time-out of the peer's answer: the result says all there is).
    // Kept per thread, as errno is: the caller that sees the failure may no longer have the
    // connection (the handle table destroys a client whose connect failed).
    struct SConnectFailure {
        int m_nErrno = 0;
        int m_nResolverError = 0;
    };
    static SConnectFailure LastConnectFailure();
    // The system's text of a failure ("Connection refused", "Name or service not known"); empty
    // when both codes are 0.
    static std::string ConnectFailureText(const SConnectFailure& sFailure);
    // Sends one whole telegram within nTimeoutMs (one budget for the whole telegram, including
    // the wait for another sender to finish). Returns RESULT_OK, RESULT_SOCKET_ERROR (send
    // error; the link stays up), RESULT_NOT_CONNECTED (disconnected), RESULT_TIMEOUT (the link is
    // closed when the socket did not take the bytes in time) or RESULT_NOT_ALLOWED (connecting,
    // disconnecting). Any thread.
    [[nodiscard]] int DataReq(const unsigned char* pData, uint16_t nLength, uint32_t nTimeoutMs);
    [[nodiscard]] int DataReq(const CKedMsg& oMsg, uint32_t nTimeoutMs);
    // Orderly disconnect: with the connection protocol a disconnect request and up to nTimeoutMs
    // for its confirmation; then the link-down sequence. Returns RESULT_OK,
    // RESULT_SOCKET_ERROR, RESULT_TIMEOUT or RESULT_NOT_ALLOWED.
    [[nodiscard]] int DisconnectReq(uint32_t nTimeoutMs);
    // Immediate link-down without telegrams. Returns RESULT_OK, or RESULT_NOT_ALLOWED when not
    // connected.
    [[nodiscard]] int CloseConnection();

    // Keep-alive: SetAlive(n > 0) supervises the link with interval n ms (ticks of n/4 ms, at
    // least 10), SetAlive(0) switches supervision off and tells the peer. Returns RESULT_NOT_CONNECTED when not
    // connected, else the code of the alive request it sends. While this side supervises, the
    // peer's alive requests are answered but change neither the mode nor the interval; without
    // SetAlive the first one with an interval makes this side supervise with the peer's interval.
    [[nodiscard]] int SetAlive(uint32_t nIntervalMs);
    // Sends one alive request carrying the current interval. Returns the DataReq code.
    [[nodiscard]] int AliveReq(uint32_t nTimeoutMs);

    // Applies SO_KEEPALIVE, TCP_KEEPIDLE 5 s, TCP_KEEPINTVL 1 s, TCP_KEEPCNT 5 (any failure:
    // RESULT_SOCKET_ERROR) and TCP_NODELAY (not checked). Returns RESULT_OK or RESULT_SOCKET_ERROR.
    [[nodiscard]] static int SetSocketOptions(int nSocket);

    // One whole received message from the reading thread (psSender only on the UDP server).
    // Consumes the connection protocol's telegrams and passes everything else to DataInd().
    void BaseDataInd(const unsigned char* pData, uint16_t nLength, const sockaddr_storage* psSender,
                     uint32_t nSenderLen);

    // For the server container: starts the reading thread created by the accepting or UDP server
    // constructor. False when there is none or it is already running.
    bool StartReadThread();
    // True when a reading thread exists and has not finished.
    bool IsReadThreadActive() const;
    // Ends the link (DisconnectReq(500) when connected; the UDP server closes its socket) and joins
    // the reading and alive threads. Idempotent; blocks up to about 1.5 s. Not from the reading thread.
    void StopConnection();

    int GetAliveMode() const { return m_nAliveMode.load(); }
    uint32_t GetAliveInterval() const { return m_nAliveInterval.load(); }
    uint8_t GetPrefix() const { return m_nPrefix.load(); }
    bool UsesConnectionProtocol() const { return m_bConnectionProtocol.load(); }
    bool IsUdpServer() const { return m_bUdpServer; }
    CKedIPServerContainer* GetContainer() const { return m_poContainer; }
    std::string GetPeerAddressText() const;
    std::string GetHost() const;
    uint16_t GetPort() const { return m_nPort.load(); }

    // The six command codes formed from a prefix: (prefix & 0x7F) * 256 + number.
    static uint16_t CommandCode(uint8_t nPrefix, uint16_t nNumber) { return KedLinkCommandCode(nPrefix, nNumber); }

protected:
    // Answers a peer's alive request (reading thread).
    void HandleAliveReq(const unsigned char* pData, uint16_t nLength);
    // The link-down sequence: once per link (connected -> disconnecting), ConnectInd(false), then
    // disconnected with the socket closed, or back to waiting on the UDP server. Does nothing when
    // not connected.
    void LinkDown();

private:
    class CReadThread;
    class CAliveThread;

    // Command numbers of the connection's own telegrams (the low byte of their codes; a
    // confirmation adds kKedLinkConfirmationBit).
    static constexpr uint16_t kNumberConnect = 0x01;
    static constexpr uint16_t kNumberDisconnect = 0x02;
    static constexpr uint16_t kNumberAlive = 0x0D;

    // ConnectReq's steps: resolve and connect to every address at once, keep the first that
    // connects (Install: it becomes the link and gets its reading thread), then the handshake.
    int Connect(const std::string& sHost, uint16_t nPort, uint32_t nTimeoutMs, uint8_t nPrefix, EProtocol eProtocol,
                const std::string& sConnectText, bool bConnectionProtocol);
    int Install(CKedFileDescriptor&& oSocket, const std::string& sHost, uint16_t nPort);
    int Handshake(const std::string& sConnectText, std::chrono::steady_clock::time_point tDeadline);
    void SetPrefix(uint8_t nPrefix);
    void SetPeer(const sockaddr_storage& sAddr, socklen_t nLen);
    bool SenderIsPeer(const sockaddr_storage* psSender, uint32_t nSenderLen) const;
    int SendTcp(const unsigned char* pData, uint16_t nLength, uint32_t nTimeoutMs);
    int SendUdp(const unsigned char* pData, uint16_t nLength, uint32_t nTimeoutMs);
    void SendReply(uint16_t nCode, uint16_t nMsgID, unsigned char nResult, uint32_t nTimeoutMs);
    void HandleConnectReq(const unsigned char* pData, uint16_t nLength);
    void HandleServerConnect(const unsigned char* pData, uint16_t nLength, const sockaddr_storage* psSender,
                             uint32_t nSenderLen);
    // Stores the result byte, sets *pbAnswered (when given), then signals oEvent.
    void HandleConfirmation(const unsigned char* pData, uint16_t nLength, std::atomic<uint8_t>& nResult,
                            CKedEvent& oEvent, std::atomic<bool>* pbAnswered);
    void HandleDisconnectReq(const unsigned char* pData, uint16_t nLength);
    void FollowPeerInterval(uint32_t nIntervalMs);
    bool EnsureAliveThread();
    void StopAliveThread();
    void NoteSent();
    void AwaitLinkDownDone() const;

    CKedIPServerContainer* const m_poContainer = nullptr;
    CKedEvent m_oConnectEvent;
    CKedEvent m_oDisconnectEvent;
    std::atomic<uint8_t> m_nConnectResult{0};
    // True once the current connect attempt's confirmation came: the connect event is signalled
    // by it and by the link-down sequence, and an answer that came before the close counts.
    std::atomic<bool> m_bConnectAnswered{false};
    std::atomic<uint8_t> m_nDisconnectResult{0};
    std::atomic<bool> m_bDisconnectAnswered{false};
    std::atomic<uint16_t> m_nConnectReqCode{0x0001};
    std::atomic<uint16_t> m_nConnectCnfCode{0x8001};
    std::atomic<uint16_t> m_nDisconnectReqCode{0x0002};
    std::atomic<uint16_t> m_nDisconnectCnfCode{0x8002};
    std::atomic<uint16_t> m_nAliveReqCode{0x000D};
    std::atomic<uint16_t> m_nAliveCnfCode{0x800D};
    std::atomic<uint8_t> m_nPrefix{0};
    std::atomic<bool> m_bConnectionProtocol{false};

    mutable CKedMutex m_oPeerMutex;  // guards the two texts and the base's peer address
    std::string m_sPeerAddress;
    std::string m_sHost;
    std::atomic<uint16_t> m_nPort{0};

    mutable CKedMutex m_oThreadMutex;  // guards the two pointers (not the threads' work)
    std::unique_ptr<CReadThread> m_poReadThread;
    std::unique_ptr<CAliveThread> m_poAliveThread;

    // Time-out of this side's own sends: that of the last successful ConnectReq (1000 ms on the
    // accepting side). It bounds the answer to a peer's alive request, whose interval is the peer's.
    std::atomic<uint32_t> m_nSendTimeoutMs{1000};

    std::atomic<int> m_nAliveMode{ALIVE_OFF};
    std::atomic<uint32_t> m_nTickCounter{0};
    std::atomic<uint32_t> m_nAliveInterval{0};
    std::atomic<uint32_t> m_nLastSendTick{0};
    std::atomic<uint32_t> m_nLastReceiveTick{0};
    const bool m_bUdpServer = false;

    // Serialises whole telegrams on the stream; held only while one telegram is being sent.
    CKedMutex m_oSendMutex;
};
