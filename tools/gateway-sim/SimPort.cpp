#include "tools/gateway-sim/SimPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/KedSocketAddress.h"
#include "tools/gateway-sim/SimListen.h"
#include "tools/gateway-sim/SimLog.h"
#include "transport/KedIPConnection.h"
#include "transport/KedIPServerContainer.h"

namespace kedsim {

namespace {

// In milliseconds, for each single DataReq. The broadcasting methods hold m_oLinksMutex across
// their sends, so two hosts that both run into the time-out can keep Register, Unregister and
// StatusText waiting for about 2 s.
constexpr uint32_t kSendTimeoutMs = 1000;

std::string PeerText(int nFd) {
    sockaddr_in sAddr{};
    socklen_t nLen = sizeof sAddr;
    if (nFd < 0 || getpeername(nFd, reinterpret_cast<sockaddr*>(&sAddr), &nLen) != 0 || sAddr.sin_family != AF_INET) {
        return "?";
    }
    const sockaddr* const psAddr = reinterpret_cast<const sockaddr*>(&sAddr);
    return KedIpAddressText(psAddr) + ":" + std::to_string(KedIpPort(psAddr));
}

std::string PortLabel(const SPortConfig& sConfig) {
    const SDeviceFamily* const psFamily = KedLinkFindFamily(sConfig.m_nDeviceType);
    const std::string sPort = "port " + std::to_string(sConfig.m_nPort);
    return sConfig.m_nDeviceType == kDeviceTypeCan || psFamily == nullptr ? sPort : psFamily->m_sName + (" " + sPort);
}

// The port's model; a CAN model stands in for a device type without one, which Start() refuses.
std::unique_ptr<CDeviceModel> MakeModel(const SPortConfig& sConfig) {
    std::unique_ptr<CDeviceModel> poModel =
        CreateDeviceModel(sConfig.m_nDeviceType, sConfig.m_nPort, sConfig.m_sInterface.empty(), sConfig.m_sParams);
    return poModel ? std::move(poModel) : std::make_unique<CGatewayModel>(sConfig.m_nPort, true);
}

}  // namespace

// One link to a host. The transport's reading thread calls DataInd with each whole telegram.
class CSimConnection : public CKedIPConnection {
public:
    CSimConnection(CSimPort& oPort, CKedIPServerContainer* poContainer, int nFd)
        : CKedIPConnection(poContainer, oPort.Model().DeviceType(), CKedIPBase::PROTOCOL_TCP, nFd, false),
          m_oPort(oPort),
          m_sPeer(PeerText(nFd)) {
        // Registered last, when m_sPeer is already set: from here on other threads can reach the
        // link through the port's link set.
        m_oPort.Register(this);
    }
    // This cannot be left to the base destructor: by then m_sPeer is gone and virtual calls no
    // longer reach the overrides below.
    ~CSimConnection() override {
        // No indication may reach this object while it is being destroyed: end the link and join
        // its threads first, then leave the port's link set.
        StopConnection();
        m_oPort.Unregister(this);
    }

    // Both branches only log. A link that went down stays in the port's set until its destructor
    // runs, which is why the senders check GetState() first.
    void ConnectInd(bool bConnected) override {
        if (bConnected) {
            m_oPort.OnLinkUp(*this);
        } else {
            m_oPort.OnLinkDown(*this);
        }
    }
    void DataInd(const unsigned char* pData, uint16_t nLength) override { m_oPort.OnTelegram(*this, pData, nLength); }

    const std::string& Peer() const { return m_sPeer; }
    // Atomic because OnTelegram increments it while another thread may log it in OnLinkDown.
    // Malformed telegrams count too, as the increment comes before the model's check.
    std::atomic<uint64_t> m_nTelegrams{0};

private:
    CSimPort& m_oPort;
    const std::string m_sPeer;
};

class CSimContainer : public CKedIPServerContainer {
public:
    CSimContainer(CSimPort& oPort, int nMaxConnections, uint16_t nTcpPort)
        : CKedIPServerContainer(oPort.Model().DeviceType(), nMaxConnections, nTcpPort, false), m_oPort(oPort) {}

protected:
    CKedIPConnection* CreateNewClass(CKedIPBase::EProtocol eProtocol, int nFd) override {
        if (eProtocol != CKedIPBase::PROTOCOL_TCP) {
            return nullptr;
        }
        try {
            return new CSimConnection(m_oPort, this, nFd);
        } catch (...) {
            return nullptr;  // the container refuses the socket with result 0xFF
        }
    }

private:
    CSimPort& m_oPort;
};

// Members are initialised in the order of their declaration in the class, so m_poModel must be
// declared before m_pCanModel. The cast relies on each model that reports the CAN type being a
// CGatewayModel; for other types the pointer stays null and the bus methods return early.
CSimPort::CSimPort(const SPortConfig& sConfig)
    : m_sConfig(sConfig),
      m_sLabel(PortLabel(sConfig)),
      m_poModel(MakeModel(sConfig)),
      m_pCanModel(m_poModel->DeviceType() == kDeviceTypeCan ? static_cast<CGatewayModel*>(m_poModel.get()) : nullptr) {}

std::string CSimPort::Describe() const {
    if (IsCan()) {
        return m_sConfig.m_sInterface.empty() ? "loop-back mode" : "interface " + m_sConfig.m_sInterface;
    }
    return m_poModel->Describe();
}

// Destroying a joinable std::thread ends the process, so the accept thread has to be joined here.
// After an explicit Stop() the second call finds no thread to join and no container.
CSimPort::~CSimPort() { Stop(); }

bool CSimPort::Start(std::string& sError) {
    if (m_poModel->DeviceType() != m_sConfig.m_nDeviceType) {
        sError = "device type " + std::to_string(m_sConfig.m_nDeviceType) + " has no simulator model";
        return false;
    }
    uint16_t nBoundPort = 0;
    if (!ListenTcp(m_sConfig.m_sAddress, TcpPort(), 16, m_oListenFd, nBoundPort, sError)) {
        return false;
    }
    m_poContainer = std::make_unique<CSimContainer>(*this, m_sConfig.m_nMaxConnections, TcpPort());
    m_pContainer = m_poContainer.get();

    if (IsCan() && !m_sConfig.m_sInterface.empty()) {
        std::string sCanError;
        if (!m_oCan.Open(
                m_sConfig.m_sInterface, m_sConfig.m_nPort, [this](const SCanFrame& s) { OnBusFrame(s); }, sCanError)) {
            sError = "CAN interface " + m_sConfig.m_sInterface + ": " + sCanError;
            Stop();
            return false;
        }
    }
    m_bStopping = false;
    if (!StartThread(m_oAcceptThread, "accept", &CSimPort::AcceptLoop, sError) ||
        !StartThread(m_oTrickleThread, "trickle", &CSimPort::TrickleLoop, sError)) {
        Stop();
        return false;
    }
    return true;
}

bool CSimPort::StartThread(std::thread& oThread, const char* sRole, void (CSimPort::*pfnLoop)(), std::string& sError) {
    try {
        oThread = std::thread([this, sRole, pfnLoop] {
            char acName[16];
            std::snprintf(acName, sizeof acName, "sim-%s%u", sRole, m_sConfig.m_nPort);
            pthread_setname_np(pthread_self(), acName);
            try {
                (this->*pfnLoop)();
            } catch (...) {
                SimLog("%s: %s thread ended on an exception", m_sLabel.c_str(), sRole);
            }
        });
    } catch (...) {
        sError = std::string("cannot start the ") + sRole + " thread";
        return false;
    }
    return true;
}

void CSimPort::TrickleLoop() {
    // The bytes of one long status confirmation, one at a time, over and over: a host that reads
    // them never gets a whole telegram in any time that matters.
    const ByteVector aoTelegram = CDeviceModel::BuildTelegram(
        static_cast<uint16_t>(kConfirmationBit | CommandCode(m_sConfig.m_nDeviceType, 0x0A)), 0x7FFE,
        ByteVector(200, 'x'));
    size_t nAt = 0;
    std::unique_lock<std::mutex> oLock(m_oStopMutex);
    while (!m_bStopping.load()) {
        const uint32_t nMs = GetLinkFaults().m_nTrickleMs;
        if (nMs == 0) {
            nAt = 0;
            m_oStopCv.wait(oLock);
            continue;
        }
        const bool bChanged = m_oStopCv.wait_for(oLock, std::chrono::milliseconds(nMs), [&] {
            return m_bStopping.load() || GetLinkFaults().m_nTrickleMs != nMs;
        });
        if (bChanged) {
            continue;
        }
        oLock.unlock();
        static_cast<void>(SendRawToAllLinks(ByteVector{aoTelegram[nAt]}));
        nAt = (nAt + 1) % aoTelegram.size();
        oLock.lock();
    }
}

void CSimPort::AcceptLoop() {
    pollfd sPoll{m_oListenFd.Get(), POLLIN, 0};
    while (!m_bStopping.load()) {
        sPoll.revents = 0;
        const int n = poll(&sPoll, 1, 100);
        if (n <= 0) {
            continue;
        }
        const int nFd = accept4(m_oListenFd.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (nFd < 0) {
            continue;
        }
        ++m_nAccepted;
        // The container owns the socket from here on, also when it refuses it.
        static_cast<void>(m_poContainer->AddClient(CKedIPBase::PROTOCOL_TCP, nFd));
    }
}

void CSimPort::Stop() {
    m_bStopping = true;
    { std::lock_guard<std::mutex> oLock(m_oStopMutex); }
    m_oStopCv.notify_all();
    if (m_oAcceptThread.joinable()) {
        m_oAcceptThread.join();
    }
    if (m_oTrickleThread.joinable()) {
        m_oTrickleThread.join();
    }
    m_oListenFd.Reset();
    if (m_poContainer) {
        DropAllLinks();
        // Let every link's reading thread end before the container deletes the link objects, so no
        // thread is inside a link while it is destroyed.
        const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < tDeadline) {
            m_poContainer->RemoveClient(-1);
            {
                std::lock_guard<std::mutex> oLock(m_oLinksMutex);
                if (m_apoLinks.empty()) {
                    break;
                }
            }
            std::unique_lock<std::mutex> oLock(m_oStopMutex);
            m_oStopCv.wait_for(oLock, std::chrono::milliseconds(50));
        }
        m_pContainer = nullptr;
        m_poContainer.reset();
    }
    // Only now: the links were the ones writing to the interface.
    m_oCan.Close();
}

void CSimPort::Housekeeping() {
    if (m_poContainer) {
        static_cast<void>(m_poContainer->CountActiveTCPConnections());
    }
}

void CSimPort::Register(CSimConnection* poLink) {
    std::lock_guard<std::mutex> oLock(m_oLinksMutex);
    m_apoLinks.insert(poLink);
}

// Blocks while a broadcast holds the mutex. This is what keeps a link's destructor from finishing
// during a send to it.
void CSimPort::Unregister(CSimConnection* poLink) {
    std::lock_guard<std::mutex> oLock(m_oLinksMutex);
    m_apoLinks.erase(poLink);
}

void CSimPort::OnLinkUp(CSimConnection& oLink) {
    SimLog("%s: host %s connected", m_sLabel.c_str(), oLink.Peer().c_str());
}

void CSimPort::OnLinkDown(CSimConnection& oLink) {
    SimLog("%s: link to host %s closed after %llu telegrams", m_sLabel.c_str(), oLink.Peer().c_str(),
           static_cast<unsigned long long>(oLink.m_nTelegrams.load()));
}

void CSimPort::SetLinkFaults(const SLinkFaults& sFaults) {
    {
        std::lock_guard<std::mutex> oLock(m_oFaultsMutex);
        m_sLinkFaults = sFaults;
    }
    // The trickle thread waits on the stop condition for a change.
    { std::lock_guard<std::mutex> oLock(m_oStopMutex); }
    m_oStopCv.notify_all();
}

// Returns a copy, so OnTelegram works with one consistent set of faults; a change applies from a
// later telegram on.
SLinkFaults CSimPort::GetLinkFaults() const {
    std::lock_guard<std::mutex> oLock(m_oFaultsMutex);
    return m_sLinkFaults;
}

// True when the whole delay has passed, false when Stop() cut it short. For a delay of 500 ms and
// a Stop() after 200 ms it returns false at about 200 ms.
bool CSimPort::WaitDelay(uint32_t nDelayMs) {
    std::unique_lock<std::mutex> oLock(m_oStopMutex);
    return !m_oStopCv.wait_for(oLock, std::chrono::milliseconds(nDelayMs), [this] { return m_bStopping.load(); });
}

void CSimPort::WriteToBus(const std::vector<SCanFrame>& asFrames) {
    for (const SCanFrame& sFrame : asFrames) {
        if (m_sConfig.m_bVerbose) {
            SimLog("%s: frame to bus: id 0x%X flags %u dlc %zu", m_sLabel.c_str(), sFrame.m_nId,
                   static_cast<unsigned int>(sFrame.m_nFlags), sFrame.m_aoData.size());
        }
        if (m_oCan.Write(sFrame)) {
            ++m_nBusWrites;
        }
    }
}

void CSimPort::OnTelegram(CSimConnection& oLink, const uint8_t* pBytes, size_t nLenBytes) {
    const uint64_t nCount = ++oLink.m_nTelegrams;
    SLinkContext sContext;
    CSimContainer* const pContainer = m_pContainer.load();
    const uint16_t nConnectCode = CommandCode(m_sConfig.m_nDeviceType, kCmdConnect);
    if (nLenBytes >= 4 && (pBytes[2] | (pBytes[3] << 8)) == nConnectCode && pContainer != nullptr) {
        sContext.m_bLimitExceeded = pContainer->IsConnectionLimitExceeded();
    }
    SModelOutput sOut = m_poModel->HandleTelegram(pBytes, nLenBytes, sContext);
    const SLinkFaults sFaults = GetLinkFaults();
    if (m_sConfig.m_bVerbose) {
        SimLog("%s: %s -> 0x%04X, %zu bytes%s, %zu answers", m_sLabel.c_str(), oLink.Peer().c_str(), sOut.m_nCmdCode,
               nLenBytes, sOut.m_bMalformed ? " (malformed, dropped)" : "", sOut.m_aoReplies.size());
    } else if (sOut.m_bMalformed) {
        SimLog("%s: malformed telegram of %zu bytes from %s dropped", m_sLabel.c_str(), nLenBytes,
               oLink.Peer().c_str());
    }
    WriteToBus(sOut.m_aoBusFrames);
    for (const ByteVector& aoEcho : sOut.m_aoEchoes) {
        SendToAllLinks(aoEcho);
    }
    // While the port trickles, the trickled bytes are all it sends.
    if (sFaults.m_nTrickleMs > 0) {
        sOut.m_aoReplies.clear();
    }
    if (!sOut.m_aoReplies.empty() && sFaults.m_nDelayMs > 0 && !WaitDelay(sFaults.m_nDelayMs)) {
        return;
    }
    for (const ByteVector& aoReply : sOut.m_aoReplies) {
        static_cast<void>(SendTelegram(oLink, aoReply, sFaults));
    }
    const bool bConnectAccepted = sOut.m_nCmdCode == nConnectCode && !sOut.m_aoReplies.empty() && !sOut.m_bCloseLink;
    if (bConnectAccepted) {
        SimLog("%s: host %s connect request accepted", m_sLabel.c_str(), oLink.Peer().c_str());
        if (sFaults.m_bMalformedOnConnect) {
            const ByteVector aoBad = CDeviceModel::BuildMalformed(true, m_sConfig.m_nDeviceType);
            static_cast<void>(oLink.DataReq(aoBad.data(), static_cast<uint16_t>(aoBad.size()), kSendTimeoutMs));
        }
    } else if (sOut.m_nCmdCode == nConnectCode && sOut.m_bCloseLink && !sOut.m_aoReplies.empty()) {
        const ByteVector& aoReply = sOut.m_aoReplies.front();
        SimLog("%s: host %s connect request refused with result %u", m_sLabel.c_str(), oLink.Peer().c_str(),
               static_cast<unsigned int>(aoReply[6]));
    } else if (sOut.m_nCmdCode == CommandCode(m_sConfig.m_nDeviceType, kCmdDisconnect) && sOut.m_bCloseLink) {
        SimLog("%s: host %s disconnect request", m_sLabel.c_str(), oLink.Peer().c_str());
    }
    if (sOut.m_bCloseLink) {
        static_cast<void>(oLink.CloseConnection());
    } else if (sFaults.m_nDropAfter > 0 && nCount >= sFaults.m_nDropAfter) {
        SimLog("%s: dropping the link to %s after %llu telegrams", m_sLabel.c_str(), oLink.Peer().c_str(),
               static_cast<unsigned long long>(nCount));
        static_cast<void>(oLink.CloseConnection());
    }
}

void CSimPort::OnBusFrame(const SCanFrame& sFrame) {
    if (m_pCanModel == nullptr) {
        return;
    }
    const ByteVector aoIndication = m_pCanModel->BuildBusIndication(sFrame);
    if (aoIndication.empty()) {
        return;
    }
    if (m_sConfig.m_bVerbose) {
        // Flags byte of a CAN data indication: after length, code, id and the 4-byte identifier.
        const bool bData = aoIndication.size() > 10 && aoIndication[2] == 0x03 && aoIndication[3] == 0x02;
        SimLog("%s: indication: id 0x%X flags %u code 0x%02X%02X", m_sLabel.c_str(), sFrame.m_nId,
               bData ? static_cast<unsigned int>(aoIndication[10]) : 0u, aoIndication[3], aoIndication[2]);
    }
    SendToAllLinks(aoIndication);
}

int CSimPort::SendTelegram(CSimConnection& oLink, const ByteVector& aoTelegram, const SLinkFaults& sFaults) {
    if (!sFaults.m_bWrongCheck || aoTelegram.empty()) {
        return oLink.DataReq(aoTelegram.data(), static_cast<uint16_t>(aoTelegram.size()), kSendTimeoutMs);
    }
    ByteVector aoBroken = aoTelegram;
    aoBroken.back() = static_cast<uint8_t>(aoBroken.back() ^ 0x5A);
    return oLink.DataReq(aoBroken.data(), static_cast<uint16_t>(aoBroken.size()), kSendTimeoutMs);
}

int CSimPort::SendToAllLinks(const ByteVector& aoTelegram) {
    const SLinkFaults sFaults = GetLinkFaults();
    if (m_poModel->GetFaults().m_bSilent || sFaults.m_nTrickleMs > 0) {
        return 0;
    }
    int nReached = 0;
    // Held across the sends: a link cannot be deleted while it is being written to. Sends are
    // bounded by their time-out, and a link that goes down inside DataReq only reports it.
    std::lock_guard<std::mutex> oLock(m_oLinksMutex);
    for (CSimConnection* poLink : m_apoLinks) {
        if (poLink->GetState() != CKedIPBase::STATE_CONNECTED) {
            continue;
        }
        if (SendTelegram(*poLink, aoTelegram, sFaults) == 1) {
            ++nReached;
            ++m_nIndications;
        } else {
            ++m_nIndicationFailures;
        }
    }
    return nReached;
}

int CSimPort::DropAllLinks() {
    int nDropped = 0;
    std::lock_guard<std::mutex> oLock(m_oLinksMutex);
    for (CSimConnection* poLink : m_apoLinks) {
        if (poLink->CloseConnection() == 1) {
            ++nDropped;
        }
    }
    return nDropped;
}

int CSimPort::SendMalformed(bool bWrongCheck) {
    const ByteVector aoBad = CDeviceModel::BuildMalformed(bWrongCheck, m_sConfig.m_nDeviceType);
    int nReached = 0;
    std::lock_guard<std::mutex> oLock(m_oLinksMutex);
    for (CSimConnection* poLink : m_apoLinks) {
        if (poLink->GetState() != CKedIPBase::STATE_CONNECTED) {
            continue;
        }
        if (poLink->DataReq(aoBad.data(), static_cast<uint16_t>(aoBad.size()), kSendTimeoutMs) == 1) {
            ++nReached;
        }
    }
    return nReached;
}

int CSimPort::SendRawToAllLinks(const ByteVector& aoBytes) {
    int nReached = 0;
    std::lock_guard<std::mutex> oLock(m_oLinksMutex);
    for (CSimConnection* poLink : m_apoLinks) {
        if (poLink->GetState() != CKedIPBase::STATE_CONNECTED) {
            continue;
        }
        bool bSent = true;
        for (size_t nAt = 0; nAt < aoBytes.size() && bSent; nAt += 0xFFFF) {
            const size_t nChunk = std::min<size_t>(0xFFFF, aoBytes.size() - nAt);
            bSent = poLink->DataReq(aoBytes.data() + nAt, static_cast<uint16_t>(nChunk), kSendTimeoutMs) == 1;
        }
        nReached += bSent ? 1 : 0;
    }
    return nReached;
}

int CSimPort::SendLengthFFFF() {
    ByteVector ao{0xFF, 0xFF};
    Put16(ao, static_cast<uint16_t>(kConfirmationBit | CommandCode(m_sConfig.m_nDeviceType, 0x0A)));
    Put16(ao, 0x7FFF);
    ao.insert(ao.end(), 8, 'x');
    return SendRawToAllLinks(ao);
}

int CSimPort::CutLinks() {
    SCanFrame sFrame;
    sFrame.m_nId = 0x7CC;
    sFrame.m_aoData = {1, 2, 3, 4, 5, 6, 7, 8};
    const ByteVector aoWhole =
        m_pCanModel != nullptr
            ? m_pCanModel->BuildBusIndication(sFrame)
            : CDeviceModel::BuildTelegram(
                  static_cast<uint16_t>(kConfirmationBit | CommandCode(m_sConfig.m_nDeviceType, 0x0A)), 0x7FFF,
                  ByteVector(8, 'x'));
    const ByteVector aoHalf(aoWhole.begin(), aoWhole.begin() + static_cast<std::ptrdiff_t>(aoWhole.size() / 2));
    int nCut = 0;
    std::lock_guard<std::mutex> oLock(m_oLinksMutex);
    for (CSimConnection* poLink : m_apoLinks) {
        if (poLink->GetState() != CKedIPBase::STATE_CONNECTED) {
            continue;
        }
        static_cast<void>(poLink->DataReq(aoHalf.data(), static_cast<uint16_t>(aoHalf.size()), kSendTimeoutMs));
        if (poLink->CloseConnection() == 1) {
            ++nCut;
        }
    }
    return nCut;
}

int CSimPort::SendGarbage(const size_t nBytes, const uint32_t nSeed) {
    // xorshift32: the same seed gives the same bytes, so a finding can be repeated.
    uint32_t nState = nSeed != 0 ? nSeed : 0x2545F491u;
    ByteVector ao(nBytes);
    for (uint8_t& n : ao) {
        nState ^= nState << 13;
        nState ^= nState >> 17;
        nState ^= nState << 5;
        n = static_cast<uint8_t>(nState >> 24);
    }
    return SendRawToAllLinks(ao);
}

int CSimPort::FloodConfirmations(const uint32_t nCount, const size_t nDataBytes) {
    const uint16_t nCode = static_cast<uint16_t>(kConfirmationBit | CommandCode(m_sConfig.m_nDeviceType, 0x0A));
    int nReached = 0;
    std::lock_guard<std::mutex> oLock(m_oLinksMutex);
    for (CSimConnection* poLink : m_apoLinks) {
        bool bSent = poLink->GetState() == CKedIPBase::STATE_CONNECTED;
        // A host that stops reading ends the flood for its link at the first send that times out.
        for (uint32_t i = 0; i < nCount && bSent; ++i) {
            ByteVector aoData(nDataBytes, static_cast<uint8_t>(i));
            if (!aoData.empty()) {
                aoData[0] = kResultOk;
            }
            const ByteVector ao = CDeviceModel::BuildTelegram(nCode, static_cast<uint16_t>(0x4000 + i), aoData);
            bSent = poLink->DataReq(ao.data(), static_cast<uint16_t>(ao.size()), kSendTimeoutMs) == 1;
        }
        nReached += bSent ? 1 : 0;
    }
    return nReached;
}

int CSimPort::SendAliveRequest(const uint32_t nIntervalMs) {
    ByteVector aoData;
    Put32(aoData, nIntervalMs);
    return SendRawToAllLinks(CDeviceModel::BuildTelegram(CommandCode(m_sConfig.m_nDeviceType, kCmdAlive), 0, aoData));
}

int CSimPort::FloodFrames(const uint32_t nCount, const uint32_t nId) {
    if (m_pCanModel == nullptr) {
        return 0;
    }
    int nReached = 0;
    std::lock_guard<std::mutex> oLock(m_oLinksMutex);
    for (CSimConnection* poLink : m_apoLinks) {
        bool bSent = poLink->GetState() == CKedIPBase::STATE_CONNECTED;
        for (uint32_t i = 0; i < nCount && bSent; ++i) {
            SCanFrame sFrame;
            sFrame.m_nId = nId;
            sFrame.m_nFlags = nId > 0x7FF ? kFlagExtended : 0;
            Put32(sFrame.m_aoData, i);
            const ByteVector ao = m_pCanModel->BuildBusIndication(sFrame);
            bSent = !ao.empty() && poLink->DataReq(ao.data(), static_cast<uint16_t>(ao.size()), kSendTimeoutMs) == 1;
            m_nIndications += bSent ? 1 : 0;
        }
        nReached += bSent ? 1 : 0;
    }
    return nReached;
}

int CSimPort::InjectFrame(const SCanFrame& sFrame) {
    if (m_pCanModel == nullptr) {
        return 0;
    }
    if (!m_sConfig.m_sInterface.empty()) {
        static_cast<void>(m_oCan.Write(sFrame));
    }
    const ByteVector aoIndication = m_pCanModel->BuildBusIndication(sFrame);
    return aoIndication.empty() ? 0 : SendToAllLinks(aoIndication);
}

std::string CSimPort::StatusText() const {
    const SModelCounters c = m_poModel->GetCounters();
    size_t nLinks = 0;
    {
        std::lock_guard<std::mutex> oLock(m_oLinksMutex);
        for (CSimConnection* poLink : m_apoLinks) {
            if (poLink->GetState() == CKedIPBase::STATE_CONNECTED) {
                ++nLinks;
            }
        }
    }
    const SDeviceFamily* const psFamily = KedLinkFindFamily(m_sConfig.m_nDeviceType);
    const char* const sWhat = IsCan() ? (m_sConfig.m_sInterface.empty() ? "loop-back" : m_sConfig.m_sInterface.c_str())
                                      : (psFamily != nullptr ? psFamily->m_sTitle : "?");
    char acText[640];
    const int n = std::snprintf(
        acText, sizeof acText,
        "%s (%s:%u, %s): links=%zu accepted=%llu telegrams=%llu malformed=%llu confirmations=%llu "
        "connects=%llu disconnects=%llu alives=%llu ",
        m_sLabel.c_str(), m_sConfig.m_sAddress.c_str(), TcpPort(), sWhat, nLinks,
        static_cast<unsigned long long>(m_nAccepted.load()), static_cast<unsigned long long>(c.m_nTelegrams),
        static_cast<unsigned long long>(c.m_nMalformed), static_cast<unsigned long long>(c.m_nConfirmations),
        static_cast<unsigned long long>(c.m_nConnects), static_cast<unsigned long long>(c.m_nDisconnects),
        static_cast<unsigned long long>(c.m_nAlives));
    if (IsCan() && n > 0 && static_cast<size_t>(n) < sizeof acText) {
        std::snprintf(acText + n, sizeof acText - static_cast<size_t>(n),
                      "frames_to_bus=%llu bad_writes=%llu frames_from_bus=%llu indications=%llu "
                      "indication_failures=%llu bus_write_errors=%llu ",
                      static_cast<unsigned long long>(c.m_nFramesWritten),
                      static_cast<unsigned long long>(c.m_nBadWrites),
                      static_cast<unsigned long long>(m_oCan.GetFramesRead()),
                      static_cast<unsigned long long>(m_nIndications.load()),
                      static_cast<unsigned long long>(m_nIndicationFailures.load()),
                      static_cast<unsigned long long>(m_oCan.GetWriteErrors()));
    }
    return std::string(acText) + "| " + m_poModel->Summary();
}

}  // namespace kedsim
