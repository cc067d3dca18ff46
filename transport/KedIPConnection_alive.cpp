// Keep-alive supervision of CKedIPConnection: SetAlive(), AliveReq(), the answer to a peer's
// alive request and the alive thread's tick loop.
#include <algorithm>
#include <memory>

#include "transport/KedIPConnection.h"
#include "transport/KedIPConnection_threads.h"

namespace {

constexpr uint32_t kMinTickMs = 10;
constexpr uint32_t kDeadLinkDisconnectMs = 1000;
constexpr uint32_t kShortReplyTimeoutMs = 1000;

uint32_t TickMs(uint32_t nIntervalMs) { return std::max(nIntervalMs / 4, kMinTickMs); }

}  // namespace

CKedIPConnection::CAliveThread::CAliveThread(CKedIPConnection& oConnection)
    : CKedThread(0), m_oConnection(oConnection) {
    SetThreadName("ked-ip-alive");
}

CKedIPConnection::CAliveThread::~CAliveThread() {
    RequestStop();
    (void)Terminate();
}

void CKedIPConnection::CAliveThread::RequestStop() {
    m_bStop.store(true);
    m_oWakeEvent.Signal();
}

void CKedIPConnection::CAliveThread::Pause(uint32_t nMs) {
    if (!m_bStop.load()) {
        (void)m_oWakeEvent.Wait(nMs);
    }
}

void CKedIPConnection::CAliveThread::Run() {
    try {
        Supervise();
    } catch (...) {
        // Building a telegram ran out of memory: supervision ends, the link stays as it is.
    }
}

void CKedIPConnection::CAliveThread::Supervise() {
    CKedIPConnection& o = m_oConnection;
    while (!m_bStop.load() && !IsTerminationRequested()) {
        if (o.m_nAliveMode.load() == ALIVE_OFF) {
            Pause(TickMs(o.m_nAliveInterval.load()));
            continue;
        }
        if (o.m_nState.load() != STATE_CONNECTED) {
            // Supervision ends with the link; a new SetAlive or alive request starts it again.
            // "Off" is published last, so that whoever sees it sees the cleared interval too.
            o.m_nAliveInterval.store(0);
            o.m_nTickCounter.store(0);
            o.m_nLastSendTick.store(0);
            o.m_nLastReceiveTick.store(0);
            o.m_nAliveMode.store(ALIVE_OFF);
            Pause(kMinTickMs);
            continue;
        }
        const uint32_t nTick = o.m_nTickCounter.load() + 1;
        o.m_nTickCounter.store(nTick);
        if (nTick > o.m_nLastReceiveTick.load() + 4) {
            (void)o.DisconnectReq(kDeadLinkDisconnectMs);  // nothing arrived for five ticks
        }
        if (o.m_nAliveMode.load() == ALIVE_ACTIVE &&
            (o.m_nLastSendTick.load() + 2 < nTick || nTick > o.m_nLastReceiveTick.load() + 2)) {
            (void)o.AliveReq(o.m_nAliveInterval.load() / 2);
        }
        Pause(TickMs(o.m_nAliveInterval.load()));
    }
}

bool CKedIPConnection::EnsureAliveThread() {
    const CKedMutexLock oLock(m_oThreadMutex);
    if (m_poAliveThread) {
        return true;
    }
    try {
        m_poAliveThread = std::make_unique<CAliveThread>(*this);
    } catch (...) {
        return false;  // no supervision; the requests themselves still go out
    }
    return m_poAliveThread->Start();
}

void CKedIPConnection::StopAliveThread() {
    std::unique_ptr<CAliveThread> poOld;
    {
        const CKedMutexLock oLock(m_oThreadMutex);
        poOld = std::move(m_poAliveThread);
    }
    // Joined outside the lock: the alive thread may be inside DisconnectReq, whose wait (at most
    // 1000 ms) ends before it sees the stop request.
    poOld.reset();
}

int CKedIPConnection::SetAlive(uint32_t nIntervalMs) {
    if (m_nState.load() != STATE_CONNECTED) {
        return RESULT_NOT_CONNECTED;
    }
    if (nIntervalMs == 0) {
        m_nAliveMode.store(ALIVE_OFF);
        StopAliveThread();
        m_nAliveInterval.store(0);
        return AliveReq(0);
    }
    m_nAliveInterval.store(nIntervalMs);
    (void)EnsureAliveThread();
    m_nAliveMode.store(ALIVE_ACTIVE);
    return AliveReq(nIntervalMs);
}

int CKedIPConnection::AliveReq(uint32_t nTimeoutMs) {
    const std::string sInterval = CKedMsg::ToChar(m_nAliveInterval.load());
    const CKedMsg oRequest(m_nAliveReqCode.load(), 0, reinterpret_cast<const unsigned char*>(sInterval.data()),
                           static_cast<uint16_t>(sInterval.size()));
    return DataReq(oRequest, nTimeoutMs);
}

void CKedIPConnection::HandleAliveReq(const unsigned char* pData, uint16_t nLength) {
    const CKedMsg oRequest(pData, nLength);
    if (!oRequest.IsValid() || !oRequest.IsCRCValid()) {
        return;
    }
    unsigned char nResult = 0;
    uint32_t nReplyTimeoutMs = kShortReplyTimeoutMs;
    if (nLength > 10) {
        uint32_t nIntervalMs = 0;
        CKedMsg::FromChar(nIntervalMs, pData + 6);
        FollowPeerInterval(nIntervalMs);
        if (nIntervalMs != 0) {
            // The interval is the peer's to choose, up to the infinite wait: a peer that then stops
            // reading must not hold the reading thread longer than any other send of this side.
            nReplyTimeoutMs = std::min(nIntervalMs, m_nSendTimeoutMs.load());
        }
    } else {
        nResult = 0xFF;
    }
    const CKedMsg oReply(m_nAliveCnfCode.load(), oRequest.GetMsgID(), &nResult, 1);
    (void)DataReq(oReply, nReplyTimeoutMs);
}

void CKedIPConnection::FollowPeerInterval(uint32_t nIntervalMs) {
    // The side that switched supervision on keeps the interval its application chose: otherwise a
    // peer could switch dead-link detection off (0) or stretch its tick to days, and then fall silent.
    if (m_nAliveMode.load() == ALIVE_ACTIVE) {
        return;
    }
    m_nAliveInterval.store(nIntervalMs);
    if (nIntervalMs == 0) {
        m_nAliveMode.store(ALIVE_OFF);
        StopAliveThread();
        return;
    }
    int nExpected = ALIVE_OFF;
    if (m_nAliveMode.compare_exchange_strong(nExpected, ALIVE_PASSIVE)) {
        // This request is the first sign of life of the supervised link.
        m_nLastReceiveTick.store(m_nTickCounter.load());
        (void)EnsureAliveThread();
    }
}
