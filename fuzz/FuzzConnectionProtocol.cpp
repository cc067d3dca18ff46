// The connection protocol over a real socket pair on loopback: the input (after its first byte)
// is what the peer sends to an accepted connection with the connection protocol on, completed to
// whole telegrams and followed by a marker telegram. The reading thread answers connect,
// disconnect and alive requests, takes confirmations, goes down on a broken stream or a
// disconnect request, and hands everything else on; the marker arriving in DataInd (or the link
// going down) shows that every byte before it was handled. With keep-alive switched on by this
// side (first byte, bit 0), no peer request may change its mode or interval.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "fuzz/FuzzSupport.h"
#include "protocol/KedLinkDevices.h"
#include "transport/KedIPConnection.h"

namespace {

using kedfuzz::Bytes;

constexpr uint8_t kPrefix = KEDLINK_DEVICE_CAN;  // the bridge's connection
constexpr uint32_t kIntervalMs = 10000;
constexpr uint16_t kMarkerCode = 0x027E;  // no telegram of the connection protocol

Bytes MarkerTelegram(uint16_t nMsgID) {
    Bytes ao{13,
             0,
             static_cast<uint8_t>(kMarkerCode),
             static_cast<uint8_t>(kMarkerCode >> 8),
             static_cast<uint8_t>(nMsgID),
             static_cast<uint8_t>(nMsgID >> 8),
             'K',
             'E',
             'D',
             'F',
             'U',
             'Z',
             'Z',
             0};
    ao.push_back(kedfuzz::CheckByte(ao.data(), ao.size() + 1));
    return ao;
}

class CFuzzConnection : public CKedIPConnection {
public:
    CFuzzConnection(int nSocket, Bytes aoMarker)
        : CKedIPConnection(nullptr, kPrefix, PROTOCOL_TCP, nSocket, true), m_aoMarker(std::move(aoMarker)) {}
    ~CFuzzConnection() override { StopConnection(); }

    void DataInd(const unsigned char* pData, uint16_t nLength) override {
        if (Bytes(pData, pData + nLength) == m_aoMarker) {
            const std::lock_guard<std::mutex> oLock(m_oMutex);
            m_bMarkerSeen = true;
            m_oChanged.notify_all();
        }
    }
    void ConnectInd(bool bConnected) override {
        const std::lock_guard<std::mutex> oLock(m_oMutex);
        m_bDown = m_bDown || !bConnected;
        m_oChanged.notify_all();
    }
    // False when neither happened within the deadline: the reading thread hangs.
    bool WaitMarkerOrDown() {
        std::unique_lock<std::mutex> oLock(m_oMutex);
        return m_oChanged.wait_for(oLock, std::chrono::seconds(10), [this] { return m_bMarkerSeen || m_bDown; });
    }

private:
    const Bytes m_aoMarker;
    std::mutex m_oMutex;  // guards the two flags
    std::condition_variable m_oChanged;
    bool m_bMarkerSeen = false;
    bool m_bDown = false;
};

int Listener() {
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    KED_FUZZ_CHECK(::bind(nFd, reinterpret_cast<sockaddr*>(&s), sizeof(s)) == 0);
    KED_FUZZ_CHECK(::listen(nFd, 4) == 0);
    return nFd;
}

// libFuzzer's timer signal interrupts blocking calls (EINTR): every one here is repeated.
int ConnectTo(const sockaddr_in& sAddr) {
    const int nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int nRc = ::connect(nFd, reinterpret_cast<const sockaddr*>(&sAddr), sizeof(sAddr));
    if (nRc != 0 && errno == EINTR) {
        // The connection goes on being made; once writable it is there.
        pollfd sPoll{nFd, POLLOUT, 0};
        while ((nRc = ::poll(&sPoll, 1, 10000)) < 0 && errno == EINTR) {
        }
        nRc = nRc == 1 ? 0 : -1;
    }
    KED_FUZZ_CHECK(nRc == 0);
    return nFd;
}

int Accept(int nListen) {
    int nFd = -1;
    while ((nFd = ::accept4(nListen, nullptr, nullptr, SOCK_CLOEXEC)) < 0 && errno == EINTR) {
    }
    KED_FUZZ_CHECK(nFd >= 0);
    return nFd;
}

bool WaitForState(const CKedIPConnection& oConnection, int nState) {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (oConnection.GetState() != nState) {
        if (std::chrono::steady_clock::now() >= tEnd) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const int nListen = Listener();
    static uint16_t nRound = 0;
    if (nSize == 0) {
        return 0;
    }
    const bool bSupervise = (pData[0] & 0x01) != 0;

    sockaddr_in sAddr{};
    socklen_t nAddrLen = sizeof(sAddr);
    KED_FUZZ_CHECK(::getsockname(nListen, reinterpret_cast<sockaddr*>(&sAddr), &nAddrLen) == 0);
    const int nPeer = ConnectTo(sAddr);
    const int nAccepted = Accept(nListen);

    const Bytes aoMarker = MarkerTelegram(++nRound);
    auto poConnection = std::make_unique<CFuzzConnection>(nAccepted, aoMarker);
    KED_FUZZ_CHECK(poConnection->GetState() == CKedIPBase::STATE_CONNECTED);
    KED_FUZZ_CHECK(poConnection->StartReadThread());
    if (bSupervise) {
        KED_FUZZ_CHECK(poConnection->SetAlive(kIntervalMs) == CKedIPConnection::RESULT_OK);
    }

    // Whole telegrams only, so that the marker is read as one; a broken stream ends the link.
    Bytes aoStream(pData + 1, pData + nSize);
    kedfuzz::SCut sCut = kedfuzz::CutStream(aoStream.data(), aoStream.size());
    while (!sCut.m_bBroken && sCut.m_nMissing != 0) {
        aoStream.insert(aoStream.end(), sCut.m_nMissing, 0);
        sCut = kedfuzz::CutStream(aoStream.data(), aoStream.size());
    }
    if (!sCut.m_bBroken) {
        aoStream.insert(aoStream.end(), aoMarker.begin(), aoMarker.end());
    }
    static_cast<void>(kedfuzz::SendAll(nPeer, aoStream));
    KED_FUZZ_CHECK(poConnection->WaitMarkerOrDown());
    if (bSupervise && poConnection->GetState() == CKedIPBase::STATE_CONNECTED) {
        KED_FUZZ_CHECK(poConnection->GetAliveMode() == CKedIPConnection::ALIVE_ACTIVE);
        KED_FUZZ_CHECK(poConnection->GetAliveInterval() == kIntervalMs);
    }

    // The peer leaves first, so the connection goes down by itself and is destroyed unconnected.
    ::close(nPeer);
    KED_FUZZ_CHECK(WaitForState(*poConnection, CKedIPBase::STATE_DISCONNECTED));
    poConnection.reset();
    return 0;
}
