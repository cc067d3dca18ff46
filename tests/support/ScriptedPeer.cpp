#include "tests/support/ScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kedtest {

namespace {

void SendAll(int nFd, const Bytes& aoBytes) {
    size_t nDone = 0;
    while (nDone < aoBytes.size()) {
        const ssize_t n = ::send(nFd, aoBytes.data() + nDone, aoBytes.size() - nDone, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // the client is gone; its EOF is seen by the reader
        nDone += static_cast<size_t>(n);
    }
}

}  // namespace

std::vector<Bytes> CScriptedPeer::AnswerConnectionProtocol(const Bytes& aoTelegram) {
    const uint16_t nCode = TelegramCode(aoTelegram);
    if (aoTelegram.size() < 7 || (nCode & 0x8000) != 0)
        return {};
    switch (nCode & 0x00FF) {
        case 0x01:  // connect request
        case 0x02:  // disconnect request
        case 0x0D:  // alive request
            return {MakeConfirmation(aoTelegram, {0x00})};
        default: return {};
    }
}

std::vector<Bytes> CScriptedPeer::AnswerEverything(const Bytes& aoTelegram) {
    std::vector<Bytes> aoReplies = AnswerConnectionProtocol(aoTelegram);
    if (!aoReplies.empty())
        return aoReplies;
    const uint16_t nCode = TelegramCode(aoTelegram);
    if (aoTelegram.size() < 7 || (nCode & 0x8000) != 0 || (nCode & 0x00FF) == 0x03)
        return {};
    return {MakeConfirmation(aoTelegram, {0x00})};
}

CScriptedPeer::CScriptedPeer(const std::string& sAddress, uint16_t nPort, int nBacklog)
    : m_sAddress(sAddress), m_oHandler(&CScriptedPeer::AnswerConnectionProtocol) {
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nFd < 0)
        return;
    const int nOne = 1;
    ::setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
    sockaddr_in sAddr{};
    sAddr.sin_family = AF_INET;
    sAddr.sin_port = htons(nPort);
    if (::inet_pton(AF_INET, sAddress.c_str(), &sAddr.sin_addr) != 1 ||
        ::bind(nFd, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr) != 0 || ::listen(nFd, nBacklog) != 0) {
        std::fprintf(stderr, "CScriptedPeer: cannot listen on %s:%u: %s\n", sAddress.c_str(), nPort, strerror(errno));
        ::close(nFd);
        return;
    }
    socklen_t nLen = sizeof sAddr;
    ::getsockname(nFd, reinterpret_cast<sockaddr*>(&sAddr), &nLen);
    m_nPort = ntohs(sAddr.sin_port);
    if (::pipe2(m_anWakePipe, O_CLOEXEC) != 0) {
        ::close(nFd);
        return;
    }
    m_nListenFd = nFd;
    m_oThread = std::thread([this] { Run(); });
}

CScriptedPeer::~CScriptedPeer() { Stop(); }

void CScriptedPeer::Stop() {
    if (m_oThread.joinable()) {
        m_bStop = true;
        const char c = 0;
        (void)!::write(m_anWakePipe[1], &c, 1);
        m_oThread.join();
    }
    std::lock_guard<std::mutex> oLock(m_oMutex);
    for (SClient& s : m_aoClients)
        ::close(s.m_nFd);
    m_aoClients.clear();
    if (m_nListenFd >= 0)
        ::close(m_nListenFd);
    m_nListenFd = -1;
    for (int& n : m_anWakePipe) {
        if (n >= 0)
            ::close(n);
        n = -1;
    }
    m_oChanged.notify_all();
}

void CScriptedPeer::SetHandler(Handler oHandler) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_oHandler = std::move(oHandler);
}

void CScriptedPeer::Run() {
    pthread_setname_np(pthread_self(), "scripted-peer");
    std::vector<pollfd> aoPoll;
    std::vector<int> anIndex;
    while (!m_bStop) {
        aoPoll.clear();
        anIndex.clear();
        aoPoll.push_back({m_anWakePipe[0], POLLIN, 0});
        aoPoll.push_back({m_nListenFd, POLLIN, 0});
        {
            std::lock_guard<std::mutex> oLock(m_oMutex);
            for (const SClient& s : m_aoClients) {
                aoPoll.push_back({s.m_nFd, POLLIN, 0});
                anIndex.push_back(s.m_nIndex);
            }
        }
        if (::poll(aoPoll.data(), aoPoll.size(), 200) <= 0)
            continue;
        if (aoPoll[1].revents & POLLIN) {
            const int nFd = ::accept4(m_nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (nFd >= 0) {
                const int nOne = 1;
                ::setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);
                std::lock_guard<std::mutex> oLock(m_oMutex);
                m_aoClients.push_back({nFd, static_cast<int>(m_nAccepted++), {}});
                m_bNewestClosed = false;
                m_oChanged.notify_all();
            }
        }
        for (size_t i = 2; i < aoPoll.size(); ++i) {
            if (!(aoPoll[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            SClient* pClient = nullptr;
            {
                std::lock_guard<std::mutex> oLock(m_oMutex);
                for (SClient& s : m_aoClients)
                    if (s.m_nIndex == anIndex[i - 2])
                        pClient = &s;
            }
            // Only this thread adds or removes clients, so the pointer stays valid meanwhile.
            if (pClient)
                HandleReadable(*pClient);
        }
    }
}

void CScriptedPeer::HandleReadable(SClient& sClient) {
    uint8_t aoBuffer[65536];
    const ssize_t n = ::recv(sClient.m_nFd, aoBuffer, sizeof aoBuffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        std::lock_guard<std::mutex> oLock(m_oMutex);
        for (size_t i = 0; i < m_aoClients.size(); ++i)
            if (&m_aoClients[i] == &sClient) {
                CloseClientLocked(i);
                break;
            }
        return;
    }
    sClient.m_aoPending.insert(sClient.m_aoPending.end(), aoBuffer, aoBuffer + n);
    size_t nStart = 0;
    std::vector<Bytes> aoTelegrams;
    while (sClient.m_aoPending.size() - nStart >= 2) {
        const size_t nSize =
            static_cast<size_t>(sClient.m_aoPending[nStart] | (sClient.m_aoPending[nStart + 1] << 8)) + 2;
        if (sClient.m_aoPending.size() - nStart < nSize)
            break;
        aoTelegrams.emplace_back(sClient.m_aoPending.begin() + static_cast<long>(nStart),
                                 sClient.m_aoPending.begin() + static_cast<long>(nStart + nSize));
        nStart += nSize;
    }
    sClient.m_aoPending.erase(sClient.m_aoPending.begin(), sClient.m_aoPending.begin() + static_cast<long>(nStart));

    for (const Bytes& t : aoTelegrams) {
        Handler oHandler;
        {
            std::lock_guard<std::mutex> oLock(m_oMutex);
            m_aoReceived.push_back({sClient.m_nIndex, t});
            oHandler = m_oHandler;
            m_oChanged.notify_all();
        }
        const std::vector<Bytes> aoReplies = oHandler ? oHandler(t) : std::vector<Bytes>{};
        std::lock_guard<std::mutex> oLock(m_oMutex);
        for (const Bytes& r : aoReplies)
            SendAll(sClient.m_nFd, r);
    }
}

void CScriptedPeer::CloseClientLocked(size_t nPos) {
    const bool bNewest = nPos + 1 == m_aoClients.size();
    ::close(m_aoClients[nPos].m_nFd);
    m_aoClients.erase(m_aoClients.begin() + static_cast<long>(nPos));
    if (bNewest)
        m_bNewestClosed = true;
    m_oChanged.notify_all();
}

std::vector<CScriptedPeer::SReceived> CScriptedPeer::ReceivedAll() const {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    return m_aoReceived;
}

std::vector<Bytes> CScriptedPeer::Received() const {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    std::vector<Bytes> ao;
    for (const SReceived& s : m_aoReceived)
        ao.push_back(s.m_aoBytes);
    return ao;
}

std::vector<Bytes> CScriptedPeer::ReceivedWithCode(uint16_t nCode) const {
    std::vector<Bytes> ao;
    for (Bytes& t : Received())
        if (TelegramCode(t) == nCode)
            ao.push_back(std::move(t));
    return ao;
}

void CScriptedPeer::ClearReceived() {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_aoReceived.clear();
}

bool CScriptedPeer::WaitFor(const std::function<bool(const std::vector<Bytes>&)>& oPredicate, int nTimeoutMs) const {
    std::unique_lock<std::mutex> oLock(m_oMutex);
    return m_oChanged.wait_for(oLock, std::chrono::milliseconds(nTimeoutMs), [&] {
        std::vector<Bytes> ao;
        for (const SReceived& s : m_aoReceived)
            ao.push_back(s.m_aoBytes);
        return oPredicate(ao);
    });
}

bool CScriptedPeer::WaitForTelegrams(size_t nCount, int nTimeoutMs) const {
    std::unique_lock<std::mutex> oLock(m_oMutex);
    return m_oChanged.wait_for(oLock, std::chrono::milliseconds(nTimeoutMs),
                               [&] { return m_aoReceived.size() >= nCount; });
}

bool CScriptedPeer::WaitForCode(uint16_t nCode, int nTimeoutMs) const {
    return WaitFor(
        [nCode](const std::vector<Bytes>& ao) {
            for (const Bytes& t : ao)
                if (TelegramCode(t) == nCode)
                    return true;
            return false;
        },
        nTimeoutMs);
}

bool CScriptedPeer::WaitForAccepted(size_t nCount, int nTimeoutMs) const {
    std::unique_lock<std::mutex> oLock(m_oMutex);
    return m_oChanged.wait_for(oLock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_nAccepted >= nCount; });
}

bool CScriptedPeer::WaitForClientClosed(int nTimeoutMs) const {
    std::unique_lock<std::mutex> oLock(m_oMutex);
    return m_oChanged.wait_for(oLock, std::chrono::milliseconds(nTimeoutMs), [&] { return m_bNewestClosed; });
}

size_t CScriptedPeer::AcceptedCount() const {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    return m_nAccepted;
}

size_t CScriptedPeer::OpenClientCount() const {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    return m_aoClients.size();
}

bool CScriptedPeer::Send(const Bytes& aoRaw) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    if (m_aoClients.empty())
        return false;
    SendAll(m_aoClients.back().m_nFd, aoRaw);
    return true;
}

void CScriptedPeer::CloseClient() {
    // Only the peer thread closes descriptors; shutting down here makes it see EOF and do so.
    std::lock_guard<std::mutex> oLock(m_oMutex);
    if (!m_aoClients.empty())
        ::shutdown(m_aoClients.back().m_nFd, SHUT_RDWR);
}

}  // namespace kedtest
