#include "tools/gateway-sim/ControlChannel.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "tools/gateway-sim/SimListen.h"

namespace kedsim {

namespace {

constexpr size_t kMaxClients = 8;
constexpr size_t kMaxLineBytes = 4096;

// One connection. m_sPending keeps the bytes received after the last newline; an empty m_oFd marks
// the client for removal at the end of the pass.
struct SClient {
    CKedFileDescriptor m_oFd;
    std::string m_sPending;
};

void SendAll(int nFd, const std::string& s) {
    size_t nDone = 0;
    while (nDone < s.size()) {
        const ssize_t n = send(nFd, s.data() + nDone, s.size() - nDone, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        nDone += static_cast<size_t>(n);
    }
}

}  // namespace

CControlChannel::~CControlChannel() { Stop(); }

bool CControlChannel::Start(const std::string& sAddress, uint16_t nPort, LineHandler fnHandler, std::string& sError) {
    if (!ListenTcp(sAddress, nPort, 4, m_oListenFd, m_nPort, sError)) {
        return false;
    }
    m_fnHandler = std::move(fnHandler);
    m_bStop = false;
    try {
        m_oThread = std::thread([this] {
            pthread_setname_np(pthread_self(), "sim-control");
            try {
                Loop();
            } catch (...) {
                std::fprintf(stderr, "kedlink-gateway-sim: control channel ended on an exception\n");
            }
        });
    } catch (...) {
        sError = "cannot start the control thread";
        m_oListenFd.Reset();
        return false;
    }
    return true;
}

namespace {

// Takes a waiting connection; beyond kMaxClients it is told so and closed.
void AcceptClient(const int nListenFd, std::vector<SClient>& aoClients) {
    CKedFileDescriptor oClient(accept4(nListenFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (oClient && aoClients.size() < kMaxClients) {
        aoClients.push_back({std::move(oClient), {}});
    } else if (oClient) {
        SendAll(oClient.Get(), "error: too many control clients\n");
    }
}

// Answers every whole line the client has sent (empty lines are skipped, a trailing CR dropped).
void AnswerLines(SClient& sClient, const CControlChannel::LineHandler& fnHandler) {
    size_t nEnd;
    while ((nEnd = sClient.m_sPending.find('\n')) != std::string::npos) {
        std::string sLine = sClient.m_sPending.substr(0, nEnd);
        sClient.m_sPending.erase(0, nEnd + 1);
        if (!sLine.empty() && sLine.back() == '\r') {
            sLine.pop_back();
        }
        if (sLine.empty()) {
            continue;
        }
        std::string sAnswer;
        try {
            sAnswer = fnHandler(sLine);
        } catch (...) {
            sAnswer = "error: command failed";
        }
        SendAll(sClient.m_oFd.Get(), sAnswer + "\n");
    }
}

// Reads what a client sent and answers it; a client that closed, failed or sent a line longer
// than kMaxLineBytes is closed (and dropped by the caller).
void ServeClient(SClient& sClient, const CControlChannel::LineHandler& fnHandler) {
    char acBuffer[1024];
    const ssize_t n = recv(sClient.m_oFd.Get(), acBuffer, sizeof acBuffer, 0);
    if (n <= 0) {
        sClient.m_oFd.Reset();
        return;
    }
    sClient.m_sPending.append(acBuffer, static_cast<size_t>(n));
    AnswerLines(sClient, fnHandler);
    if (sClient.m_sPending.size() > kMaxLineBytes) {
        SendAll(sClient.m_oFd.Get(), "error: line too long\n");
        sClient.m_oFd.Reset();
    }
}

void DropClosedClients(std::vector<SClient>& aoClients) {
    std::vector<SClient> aoOpen;
    for (SClient& sClient : aoClients) {
        if (sClient.m_oFd) {
            aoOpen.push_back(std::move(sClient));
        }
    }
    aoClients.swap(aoOpen);
}

}  // namespace

void CControlChannel::Loop() {
    std::vector<SClient> aoClients;
    while (!m_bStop.load()) {
        std::vector<pollfd> asPoll;
        asPoll.push_back({m_oListenFd.Get(), POLLIN, 0});
        for (const SClient& sClient : aoClients) {
            asPoll.push_back({sClient.m_oFd.Get(), POLLIN, 0});
        }
        if (poll(asPoll.data(), asPoll.size(), 200) <= 0) {
            continue;
        }
        if ((asPoll[0].revents & POLLIN) != 0) {
            AcceptClient(m_oListenFd.Get(), aoClients);
        }
        for (size_t i = 1; i < asPoll.size(); ++i) {
            if (asPoll[i].revents != 0) {
                ServeClient(aoClients[i - 1], m_fnHandler);
            }
        }
        DropClosedClients(aoClients);
    }
}

void CControlChannel::Stop() {
    m_bStop = true;
    if (m_oThread.joinable()) {
        m_oThread.join();
    }
    m_oListenFd.Reset();
}

}  // namespace kedsim
