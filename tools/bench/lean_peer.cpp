/*
 * Plays the gateway end of one TCP connection. Listen opens the socket and starts a thread in Run,
 * which cuts the byte stream into telegrams and gives each to Handle; Handle passes a CAN write of
 * the current run to the SFlow or has a confirmation sent through Send. Other threads may call
 * Send too, so Run replaces or closes the client socket only under m_oSendMutex. SetFlow and
 * WaitReady work on atomics alone.
 */
#include "tools/bench/lean_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fps {

namespace {

constexpr uint16_t kConfirmationBit = 0x8000;
constexpr uint8_t kCommandCanWrite = 0x03;
constexpr uint8_t kCommandAlive = 0x0D;
constexpr size_t kTelegramOverhead = 7;  // length (2), code (2), message id (2), check byte (1)
constexpr size_t kCanWriteFixed = 5;     // identifier (4), flags (1)
constexpr size_t kReceiveBufferBytes = 256 * 1024;

// XORs code, message id and data: the loop skips the two length bytes and stops before the last
// byte, the place of the check byte itself.
uint8_t CheckByte(const uint8_t* p, size_t nSize) {
    uint8_t n = 0;
    for (size_t i = 2; i + 1 < nSize; ++i) {
        n ^= p[i];
    }
    return n;
}

}  // namespace

void AppendTelegram(std::vector<uint8_t>& ao, uint16_t nCode, uint16_t nMsgId, const uint8_t* pData, size_t nData) {
    const size_t nStart = ao.size();
    // The length field counts what follows it: one data byte gives 6 in the field and 8 bytes in
    // all.
    const size_t nLen = nData + kTelegramOverhead - 2;
    ao.push_back(static_cast<uint8_t>(nLen));
    ao.push_back(static_cast<uint8_t>(nLen >> 8));
    ao.push_back(static_cast<uint8_t>(nCode));
    ao.push_back(static_cast<uint8_t>(nCode >> 8));
    ao.push_back(static_cast<uint8_t>(nMsgId));
    ao.push_back(static_cast<uint8_t>(nMsgId >> 8));
    ao.insert(ao.end(), pData, pData + nData);
    ao.push_back(0);
    // The pointer is taken only here because the appends may have moved the buffer; nStart keeps
    // telegrams already in ao out of the XOR.
    ao.back() = CheckByte(ao.data() + nStart, ao.size() - nStart);
}

CLeanPeer::~CLeanPeer() {
    // The thread has to end before the sockets close, since Run polls and reads them without a
    // lock.
    m_bStop = true;
    if (m_oThread.joinable()) {
        m_oThread.join();
    }
    if (m_nClient >= 0) {
        ::close(m_nClient);
    }
    if (m_nListen >= 0) {
        ::close(m_nListen);
    }
}

bool CLeanPeer::Listen(const std::string& sAddress, int nPort) {
    m_nListen = ::socket(AF_INET, SOCK_STREAM, 0);
    const int nOne = 1;
    ::setsockopt(m_nListen, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(static_cast<uint16_t>(nPort));
    if (::inet_pton(AF_INET, sAddress.c_str(), &s.sin_addr) != 1 ||
        ::bind(m_nListen, reinterpret_cast<sockaddr*>(&s), sizeof s) < 0 || ::listen(m_nListen, 4) < 0) {
        std::perror("peer listen");
        return false;
    }
    m_oThread = std::thread([this] { Run(); });
    return true;
}

bool CLeanPeer::WaitReady(bool bNeedsAlive, int nTimeoutMs) {
    const uint64_t nEnd = NowUs() + static_cast<uint64_t>(nTimeoutMs) * 1000u;
    while (NowUs() < nEnd) {
        if (m_nClientAtomic.load() >= 0 && (!bNeedsAlive || m_bAliveSeen.load())) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

bool CLeanPeer::Send(const uint8_t* p, size_t n) {
    // Held until the last byte is out, so that confirmations and indications never interleave, and
    // so that Run cannot close the descriptor in the middle of a send.
    std::lock_guard<std::mutex> o(m_oSendMutex);
    const int nFd = m_nClientAtomic.load();
    if (nFd < 0) {
        return false;
    }
    while (n > 0) {
        const ssize_t r = ::send(nFd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void CLeanPeer::SetFlow(SFlow* pFlow, uint32_t nRun) {
    // The run number is stored first: Handle loads the flow before the number, so whoever sees the
    // new flow also sees its number.
    m_nRun = nRun;
    m_pFlow = pFlow;
}

void CLeanPeer::Run() {
    pthread_setname_np(pthread_self(), "fps-peer");
    std::vector<uint8_t> aoBuffer(kReceiveBufferBytes);
    size_t nFill = 0;
    while (!m_bStop) {
        pollfd aoPoll[2] = {{m_nListen, POLLIN, 0}, {m_nClient, POLLIN, 0}};
        // The 100 ms limit lets an idle thread notice m_bStop.
        if (::poll(aoPoll, m_nClient >= 0 ? 2 : 1, 100) <= 0) {
            continue;
        }
        if (aoPoll[0].revents & POLLIN) {
            const int nFd = ::accept(m_nListen, nullptr, nullptr);
            if (nFd >= 0) {
                const int nOne = 1;
                ::setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
                std::lock_guard<std::mutex> o(m_oSendMutex);
                if (m_nClient >= 0) {
                    ::close(m_nClient);
                }
                m_nClient = nFd;
                m_nClientAtomic = nFd;
                // A telegram cut short on the old connection must not be joined to the first bytes
                // of the new one.
                nFill = 0;
            }
            // aoPoll[1] still describes the descriptor just replaced, so poll again before
            // reading.
            continue;
        }
        if (m_nClient < 0 || !(aoPoll[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            continue;
        }
        const ssize_t r = ::recv(m_nClient, aoBuffer.data() + nFill, aoBuffer.size() - nFill, 0);
        if (r <= 0) {
            std::lock_guard<std::mutex> o(m_oSendMutex);
            ::close(m_nClient);
            m_nClient = -1;
            m_nClientAtomic = -1;
            continue;
        }
        nFill += static_cast<size_t>(r);
        size_t nStart = 0;
        while (nFill - nStart >= 2) {
            // At most 65535 + 2 bytes, far below the buffer's 262144, so an unfinished telegram
            // always leaves recv room; with none it would return 0 and look like a disconnect.
            const size_t nSize = static_cast<size_t>(aoBuffer[nStart] | (aoBuffer[nStart + 1] << 8)) + 2;
            if (nFill - nStart < nSize) {
                break;
            }
            Handle(aoBuffer.data() + nStart, nSize);
            nStart += nSize;
        }
        std::memmove(aoBuffer.data(), aoBuffer.data() + nStart, nFill - nStart);
        nFill -= nStart;
    }
}

void CLeanPeer::Handle(const uint8_t* t, size_t nSize) {
    if (nSize < kTelegramOverhead) {
        return;
    }
    const uint16_t nCode = static_cast<uint16_t>(t[2] | (t[3] << 8));
    const uint16_t nMsgId = static_cast<uint16_t>(t[4] | (t[5] << 8));
    // Answering a confirmation could set both ends confirming each other without end.
    if (nCode & kConfirmationBit) {
        return;
    }
    if ((nCode & 0xFF) == kCommandCanWrite) {
        // Identifier (4), flags (1), data: the sequence number and the send time.
        SFlow* pFlow = m_pFlow.load();
        // 7 + 5 + 8 = 20 bytes: identifier at 6, flags at 10, sequence number at 11, send time at
        // 15, check byte at 19. CAN writes get no confirmation.
        if (nSize >= kTelegramOverhead + kCanWriteFixed + 8 && pFlow) {
            const uint32_t nId = GetU32(t + 6);
            if (nId == (kCanToGatewayBase | (m_nRun.load() & 0xFF))) {
                pFlow->Receive(GetU32(t + 11), GetU32(t + 15));
            }
        }
        return;
    }
    if ((nCode & 0xFF) == kCommandAlive) {
        m_bAliveSeen = true;
    }
    m_aoAnswer.clear();
    const uint8_t nResult = 0;
    // The request's own code with the top bit set, so 0x020D is answered as 0x820D under the same
    // message id.
    AppendTelegram(m_aoAnswer, static_cast<uint16_t>(nCode | kConfirmationBit), nMsgId, &nResult, 1);
    Send(m_aoAnswer.data(), m_aoAnswer.size());
}

}  // namespace fps
