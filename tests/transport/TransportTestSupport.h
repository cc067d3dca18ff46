// Shared helpers of the transport tests: a connection that records its indications, condition
// waits with deadlines, and raw loopback sockets for what the scripted peer cannot do.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ScriptedPeer.h"
#include "tests/support/WaitUntil.h"
#include "transport/KedIPConnection.h"

namespace kedtest {

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded towards zero: 1.9 ms gives 1.
inline int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Each callback records under m_oMutex and then notifies m_oChanged, so a test thread can wait for
// an indication instead of sleeping. The records only grow; nothing clears them between phases of
// a test.
class CRecordingConnection : public CKedIPConnection {
public:
    using CKedIPConnection::CKedIPConnection;
    // Stops the connection here because the overrides and the recording members are already gone
    // when the base destructor runs.
    ~CRecordingConnection() override { StopConnection(); }

    void ConnectInd(bool bConnected) override {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        m_abConnectInds.push_back(bConnected);
        // Pushed under the same lock as the flag, so both vectors keep matching indexes.
        m_atConnectInds.push_back(Clock::now());
        m_sEvents += bConnected ? 'u' : 'x';
        m_oChanged.notify_all();
    }
    void DataInd(const unsigned char* pData, uint16_t nLength) override {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        // Copies the bytes, so the record does not depend on pData after the callback returns.
        m_aoData.emplace_back(pData, pData + nLength);
        m_sEvents += 'd';
        m_oChanged.notify_all();
    }
    void DataIndBegin() override { AddEvent('['); }
    void DataIndEnd() override { AddEvent(']'); }
    // A test makes this end refuse a connection by having the peer send exactly this text.
    bool IsConnectMsgAccepted(const std::string& sText) override { return sText != "refuse me"; }

    std::vector<bool> ConnectInds() const {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        return m_abConnectInds;
    }
    Clock::time_point LastConnectIndTime() const {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        // Without any indication the result is the clock's epoch, not the current time.
        return m_atConnectInds.empty() ? Clock::time_point() : m_atConnectInds.back();
    }
    std::vector<Bytes> Data() const {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        return m_aoData;
    }
    // Passes m_aoData by reference without the lock; WaitCount reads it only once it holds the
    // mutex.
    bool WaitForData(size_t nCount, int nTimeoutMs) const { return WaitCount(m_aoData, nCount, nTimeoutMs); }
    bool WaitForConnectInds(size_t nCount, int nTimeoutMs) const {
        return WaitCount(m_abConnectInds, nCount, nTimeoutMs);
    }
    // Everything the owner was told, one letter each: [ and ] around a receive, d a message,
    // u and x the link coming up and going down.
    std::string Events() const {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        return m_sEvents;
    }
    bool WaitForEvents(const std::string& sEvents, int nTimeoutMs) const {
        std::unique_lock<std::mutex> oLock(m_oMutex);
        // Compares the whole history since construction, not its newest part: after "u[d]",
        // waiting for "[d]" runs into the timeout.
        return m_oChanged.wait_for(oLock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_sEvents == sEvents; });
    }

private:
    void AddEvent(char cEvent) {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        m_sEvents += cEvent;
        m_oChanged.notify_all();
    }
    template <class T>
    bool WaitCount(const std::vector<T>& aoItems, size_t nCount, int nTimeoutMs) const {
        // The count includes items recorded before the call, so waiting for one more needs the old
        // count plus one. The predicate is tested first, so a count already reached returns at
        // once.
        std::unique_lock<std::mutex> oLock(m_oMutex);
        return m_oChanged.wait_for(oLock, std::chrono::milliseconds(nTimeoutMs),
                                   [&] { return aoItems.size() >= nCount; });
    }

    // Mutable so that the const getters and waits can lock it.
    mutable std::mutex m_oMutex;
    mutable std::condition_variable m_oChanged;
    std::vector<bool> m_abConnectInds;
    std::vector<Clock::time_point> m_atConnectInds;
    std::vector<Bytes> m_aoData;
    std::string m_sEvents;
};

inline sockaddr_in LoopbackAddress(uint16_t nPort, const char* sAddress = "127.0.0.1") {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(nPort);
    ::inet_pton(AF_INET, sAddress, &s.sin_addr);
    return s;
}

// Returns the port in host byte order; after a bind to port 0 this is how the caller learns which
// one the kernel chose.
inline uint16_t BoundPort(int nFd) {
    sockaddr_in s{};
    socklen_t n = sizeof(s);
    ::getsockname(nFd, reinterpret_cast<sockaddr*>(&s), &n);
    return ntohs(s.sin_port);
}

// A loopback port that nothing listens on (bound once, then released).
inline uint16_t UnusedPort() {
    const int nFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in s = LoopbackAddress(0);
    ::bind(nFd, reinterpret_cast<sockaddr*>(&s), sizeof(s));
    // Must be read before the close, while the descriptor still refers to the bound socket.
    const uint16_t nPort = BoundPort(nFd);
    ::close(nFd);
    return nPort;
}

// Bytes received on nFd that nobody has read yet.
inline int UnreadBytes(int nFd) {
    int n = 0;
    // -1 marks a failed query, so it cannot be mistaken for an empty receive queue.
    return ::ioctl(nFd, FIONREAD, &n) == 0 ? n : -1;
}

inline void SendRaw(int nFd, const Bytes& ao) {
    size_t nDone = 0;
    while (nDone < ao.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; otherwise SIGPIPE would end the test process.
        const ssize_t n = ::send(nFd, ao.data() + nDone, ao.size() - nDone, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        nDone += static_cast<size_t>(n);
    }
}

// Reads up to nMax bytes within nTimeoutMs (or until the peer closes); returns what arrived.
inline Bytes ReceiveRaw(int nFd, size_t nMax, int nTimeoutMs, bool* pbClosed = nullptr) {
    Bytes ao;
    // With a timeout of 0 the loop is not entered and nothing is read, even if bytes are waiting.
    const Clock::time_point tEnd = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
    if (pbClosed != nullptr) {
        *pbClosed = false;
    }
    while (ao.size() < nMax && Clock::now() < tEnd) {
        // 10000 microseconds, so a silent peer blocks recv for about 10 ms before the deadline is
        // checked again. The setting stays on the socket after the return.
        timeval sTimeout{0, 10000};
        ::setsockopt(nFd, SOL_SOCKET, SO_RCVTIMEO, &sTimeout, sizeof(sTimeout));
        unsigned char ac[4096];
        // Never asks for more than is still wanted, so bytes beyond nMax stay queued for a later
        // call.
        const ssize_t n = ::recv(nFd, ac, std::min(sizeof(ac), nMax - ao.size()), 0);
        // The requested size is above zero here, so 0 means that the peer closed its sending side.
        if (n == 0) {
            if (pbClosed != nullptr) {
                *pbClosed = true;
            }
            break;
        }
        // A negative result, such as the 10 ms timeout, adds nothing and the loop tries again
        // until tEnd.
        if (n > 0) {
            ao.insert(ao.end(), ac, ac + n);
        }
    }
    return ao;
}

}  // namespace kedtest
