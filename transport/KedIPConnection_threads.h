// Internal to the transport: the two worker threads that a CKedIPConnection owns. Not a public
// header; only the connection's own sources include it.
#pragma once

#include <sys/types.h>

#include <atomic>

#include "runtime/libKedMutex.h"
#include "runtime/libKedThread.h"
#include "transport/KedIPConnection.h"

// The reading thread: works on the socket it was given when created, cuts what arrives into
// messages and hands them to BaseDataInd(). Ends by itself within one wait slice (1 s) after the
// connection leaves state 3 (at once when the socket is shut down); the UDP server's thread runs
// until it is terminated or its socket fails.
class CKedIPConnection::CReadThread : public CKedThread {
public:
    CReadThread(CKedIPConnection& oConnection, SocketHandle poSocket);
    ~CReadThread() override;

    // True on the reading thread of oConnection.
    static bool IsCurrentFor(const CKedIPConnection* poConnection);

protected:
    void Run() override;

private:
    // The loops, one per kind of socket: a TCP stream, a UDP client's datagrams, the UDP server's.
    void RunTcp(int nFd);
    void RunUdpClient(int nFd);
    void RunUdpServer(int nFd);
    // The TCP and UDP client loops go on while this holds.
    bool LinkIsUp();
    // Waits one slice for nFd; true when it is readable. A failed wait takes the link down.
    bool AwaitReadable(int nFd);
    // True when a receive's result is data; a closed or broken link is taken down, EINTR retried.
    bool TookBytes(ssize_t nReceived);
    // Runs fHandle (everything one receive brought) between the owner's DataIndBegin() and
    // DataIndEnd(); the end comes also when fHandle throws.
    template <class FHandle>
    void HandleReceive(FHandle&& fHandle) {
        m_oConnection.DataIndBegin();
        try {
            fHandle();
        } catch (...) {
            m_oConnection.DataIndEnd();
            throw;
        }
        m_oConnection.DataIndEnd();
    }

    CKedIPConnection& m_oConnection;
    SocketHandle m_poSocket;  // given up when Run() returns, so the descriptor closes with the link
};

// The keep-alive thread: one tick per quarter interval (at least 10 ms). Its pause waits on a wake
// event, so RequestStop() ends it without waiting out a tick.
class CKedIPConnection::CAliveThread : public CKedThread {
public:
    explicit CAliveThread(CKedIPConnection& oConnection);
    ~CAliveThread() override;

    void RequestStop();

protected:
    void Run() override;

private:
    void Supervise();
    void Pause(uint32_t nMs);

    CKedIPConnection& m_oConnection;
    CKedEvent m_oWakeEvent;
    std::atomic<bool> m_bStop{false};
};
