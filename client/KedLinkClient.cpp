#include "client/KedLinkClient.h"

#include "runtime/KedStringFunc.h"
#include "runtime/KedTimeDiff.h"
#include "trace/TraceServer.h"

#include <cstring>
#include <ios>

// The engine's trace texts are what trace readers and their filters match, misspellings included
// ("data sended", "from parter"): do not correct them.

namespace {

// Command numbers common to every device family.
constexpr unsigned char kCmdRestart = 0x0C;
constexpr unsigned char kCmdInfo = 0x09;
constexpr unsigned char kCmdStatus = 0x0A;
constexpr unsigned char kCmdReadDigital = 0x40;
constexpr unsigned char kCmdWriteDigital = 0x41;
constexpr unsigned char kCmdReadAnalog = 0x42;
constexpr unsigned char kCmdWriteAnalog = 0x43;

// The default port of a client without a device type. By the gateway's rule it would be 4999; 5099
// looks like a slip, but it is the value this client has always used: keep it.
constexpr unsigned short kDefaultPortWithoutType = 5099;

// Largest telegram that is serialised on the stack before sending (any CAN write: 5 + 255
// data bytes + 7); a longer one (block transfers) is serialised into a string.
constexpr std::size_t kStackTelegramBytes = 288;

}  // namespace

// ---- CConnection --------------------------------------------------------------------

CKedLinkClient::CConnection::~CConnection() {
    // Join the threads while this object is still whole: they call its overrides.
    StopConnection();
    // Cleared after the join, because the overrides still load this pointer while the threads run.
    m_poParent.store(nullptr);
}

// Forwards to the parent's gated entry point, not straight to ConInd, so a detached client hears
// nothing more. Without a parent the event is dropped.
void CKedLinkClient::CConnection::ConnectInd(const bool bConnected) {
    CKedLinkClient* const poParent = m_poParent.load();
    if (poParent != nullptr) {
        poParent->ConnectIndFromConnection(bConnected);
    }
}

void CKedLinkClient::CConnection::DataInd(const unsigned char* pData, const unsigned short nLength) {
    CKedLinkClient* const poParent = m_poParent.load();
    if (poParent != nullptr) {
        poParent->DeliverFromConnection(pData, nLength);
    }
}

void CKedLinkClient::CConnection::DataIndBegin() {
    CKedLinkClient* const poParent = m_poParent.load();
    if (poParent != nullptr) {
        poParent->BeginReceiveFromConnection();
    }
}

void CKedLinkClient::CConnection::DataIndEnd() {
    CKedLinkClient* const poParent = m_poParent.load();
    if (poParent != nullptr) {
        poParent->EndReceiveFromConnection();
    }
}

// ---- CMessageItem -------------------------------------------------------------------

CKedLinkClient::CMessageItem::CMessageItem(CKedLinkMsg* poMsg, const unsigned long long nSerial)
    : m_poMsg(poMsg), m_oTime(CKedLocalTime::CurrentLocalTime()), m_nSerial(nSerial) {}

// ---- construction -------------------------------------------------------------------

CKedLinkClient::CKedLinkClient(const EKedLinkDevice eDeviceType, const unsigned int nTimeoutMs)
    : m_nTimeout(nTimeoutMs), m_eDeviceType(eDeviceType) {
    m_oConnection.SetParentClass(this);
}

CKedLinkClient::~CKedLinkClient() {
    DetachDelivery();
    if (GetConnectState() == KEDLINK_STATE_CONNECTED) {
        static_cast<void>(m_oConnection.DisconnectReq(m_nTimeout));
    }
    // The reading thread may still be working through received bytes; it must be gone
    // before the members it reaches through the connection (the delivery gate) are.
    m_oConnection.StopConnection();
    CKedMutexLock oLock(m_oMutexMsgMap);
    m_aoMsgMap.clear();
    m_asArrivals.clear();
    m_nStoredBytes = 0;
}

void CKedLinkClient::DetachDelivery() {
    // The reading thread holds m_oDeliveryMutex for the whole of each delivery, so taking
    // it here waits for a delivery in progress; the flag stops the following ones.
    const std::lock_guard<std::recursive_mutex> oLock(m_oDeliveryMutex);
    // The mutex is recursive, so a hook may call this from inside its own delivery without a
    // deadlock. In that case the call does not wait, and the surrounding delivery still runs to
    // its end.
    m_bDeliveryDetached = true;
}

void CKedLinkClient::DeliverFromConnection(const unsigned char* pData, const unsigned short nLength) {
    if (m_oReceivingThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        if (!m_bDeliveryDetached) {
            DataInd(pData, nLength);
        }
        return;
    }
    const std::lock_guard<std::recursive_mutex> oLock(m_oDeliveryMutex);
    if (!m_bDeliveryDetached) {
        DataInd(pData, nLength);
    }
}

void CKedLinkClient::BeginReceiveFromConnection() {
    // Held until EndReceiveFromConnection, which the reading thread runs after every receive
    // whatever happened inside it: one lock per receive instead of one per telegram.
    m_oDeliveryMutex.lock();
    m_oReceivingThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void CKedLinkClient::EndReceiveFromConnection() {
    if (!m_bDeliveryDetached) {
        DataIndEnd();
    }
    m_oReceivingThread.store(std::thread::id(), std::memory_order_relaxed);
    m_oDeliveryMutex.unlock();
}

void CKedLinkClient::ConnectIndFromConnection(const bool bConnected) {
    // ConnectInd(false) may come from the caller's own thread inside a transport request
    // (a failed send or handshake) while the reading thread delivers: the same gate
    // serialises both.
    const std::lock_guard<std::recursive_mutex> oLock(m_oDeliveryMutex);
    if (!m_bDeliveryDetached) {
        ConInd(bConnected);
    }
}

// ---- connection ---------------------------------------------------------------------

int CKedLinkClient::Connect(const std::string& sAddress, unsigned short nPort, const unsigned char nProtocol,
                            const bool bConnectionProtocol) {
    if (nPort == 0) {
        nPort =
            m_eDeviceType == 0 ? kDefaultPortWithoutType : KedLinkTcpPort(static_cast<unsigned int>(m_eDeviceType), 0);
    }
    const int nResult =
        m_oConnection.ConnectReq(sAddress, nPort, m_nTimeout, static_cast<unsigned char>(m_eDeviceType),
                                 static_cast<CKedIPBase::EProtocol>(nProtocol), std::string(), bConnectionProtocol);
    return ConvertTCPRetCode(nResult);
}

int CKedLinkClient::Disconnect() { return ConvertTCPRetCode(m_oConnection.DisconnectReq(m_nTimeout)); }

int CKedLinkClient::Open() {
    m_nMsgCounter.store(2);
    // Ids start again: a split request of the session before will never be confirmed under its id.
    CKedMutexLock oLock(m_oMutexMsgMap);
    m_aoPendingFetches.clear();
    return 0;
}

int CKedLinkClient::Close() { return Disconnect(); }

int CKedLinkClient::GetConnectState() { return m_oConnection.GetState(); }

std::string CKedLinkClient::GetAddress() { return m_oConnection.GetHost(); }

int CKedLinkClient::ConvertTCPRetCode(const int nTransportResult) {
    if (nTransportResult == KEDLINK_TRANSPORT_OK) {
        return KEDLINK_OK;
    }
    // The peer's connection limit is the one transport result that becomes a gateway result byte.
    if (nTransportResult == KEDLINK_TRANSPORT_LIMIT_REACHED) {
        return KEDLINK_RESULT_MAX_CONNECTIONS;
    }
    return static_cast<int>(static_cast<unsigned int>(nTransportResult) << 16);
}

std::string CKedLinkClient::GetErrorMsg(const int nErrorCode) { return KedLinkErrorMsg(nErrorCode); }

// ---- tracing ------------------------------------------------------------------------

void CKedLinkClient::Trace(const unsigned int nLevel, const char* sFile, const int nLine, const std::string& sText) {
    // The outcome is ignored, so a failed trace does not change the result of a request. The level
    // is cut to 8 bits and the line number to 16.
    static_cast<void>(CTraceServer::SendTraceMessage(static_cast<unsigned char>(nLevel),
                                                     static_cast<unsigned char>(kTraceCategory), kTraceBitmask,
                                                     static_cast<unsigned short>(nLine), sFile, sText.c_str(), 0));
}

void CKedLinkClient::TraceRequestImpl(const SCommand& sCommand, const void* pTraceParams,
                                      const TraceParamsFn pfTraceParams) {
    // Checked before the text is built, so an untraced request pays neither for the stream nor for
    // the address look-up. The parameters come as an untyped pointer with the function that knows
    // how to print them.
    if (!WouldTrace(sCommand.m_nTraceLevel)) {
        return;
    }
    std::ostringstream oText;
    oText << sCommand.m_sTraceText << GetAddress();
    if (pfTraceParams != nullptr) {
        pfTraceParams(pTraceParams, oText);
    }
    Trace(sCommand.m_nTraceLevel, sCommand.m_sFile, sCommand.m_nLine, oText.str());
}

void CKedLinkClient::TraceSentTelegram(const int nResult, const unsigned char* pBytes, const std::size_t nSize) const {
    if (!WouldTrace(kTraceLevelEngine)) {
        return;
    }
    Trace(kTraceLevelEngine, __FILE__, __LINE__, "data sended RC=" + std::to_string(nResult));
    Trace(kTraceLevelEngine, __FILE__, __LINE__,
          KedMemDump(pBytes, static_cast<unsigned int>(nSize), 0xFFFFFFFFu, 0xFFFFFFFFu));
}

// ---- the request pattern ------------------------------------------------------------

short CKedLinkClient::NextMsgID() {
    // Atomic increment of a signed type wraps (two's complement): 32767 + 1 gives -32768.
    return m_nMsgCounter.fetch_add(1);
}

unsigned short CKedLinkClient::CommandCode(const unsigned char nCommand) const {
    return KedLinkCommandCode(static_cast<unsigned int>(m_eDeviceType), nCommand);
}

// Runs a whole request: trace, build, send, wait, check, decode. A null pnTimeoutMs means the
// client's own time-out. A non-zero result may come from the transport, from the check of the
// confirmation or from the device.
int CKedLinkClient::RequestImpl(const SCommand& sCommand, std::string&& sPayload, const void* pTraceParams,
                                const TraceParamsFn pfTraceParams, const void* pDecode, const DecodeFn pfDecode,
                                const unsigned int* pnTimeoutMs) {
    TraceRequestImpl(sCommand, pTraceParams, pfTraceParams);
    const CKedLinkMsg oRequest(CommandCode(sCommand.m_nCommand), NextMsgID(), std::move(sPayload));
    CKedLinkMsg* poConfirmation = nullptr;
    int nResult = SendMsg(oRequest, poConfirmation, pnTimeoutMs);
    // Takes ownership before the result is looked at: a confirmation with a bad checksum or the
    // wrong command comes back together with an error code and has to be deleted too.
    const std::unique_ptr<CKedLinkMsg> poOwned(poConfirmation);
    if (nResult == 0 && poOwned) {
        nResult = DecodeConfirmation(sCommand, *poOwned, pDecode, pfDecode);
    }
    return nResult;
}

// The decoder runs when the device reports success, or regardless of the result byte if the
// command asks for that; the returned code is the device's in both cases. Byte 0 of the data is
// the result byte, so decoders start at offset 1. The field view lasts for this call only, so they
// must copy out what they need.
int CKedLinkClient::DecodeConfirmation(const SCommand& sCommand, const CKedLinkMsg& oConfirmation, const void* pDecode,
                                       const DecodeFn pfDecode) {
    const int nResult = GetCnfRetCode(oConfirmation);
    if (pfDecode != nullptr && (nResult == 0 || sCommand.m_bDecodeOnGatewayFailure)) {
        pfDecode(pDecode, CFields(oConfirmation.GetData()));
    }
    return nResult;
}

// Sends without waiting for an answer. An oversized telegram is refused before anything reaches
// the transport.
int CKedLinkClient::SendMsg(const CKedLinkMsg& oRequest) {
    // A longer data block would not fit the 16-bit length field and the transport's
    // 16-bit send length: the peer would receive a cut, misframed telegram.
    if (oRequest.GetData().size() > CKedLinkMsg::kMaxDataBytes) {
        KEDLINK_CLIENT_TRACE(kTraceLevelEngine,
                             "telegram of " << oRequest.GetData().size() << " data bytes is too long to send");
        return KEDLINK_ERR_INVALID_PARAMETER;
    }
    const std::size_t nSize = oRequest.GetMessageSize();
    unsigned char anStack[kStackTelegramBytes];
    // Declared outside the branch below because pBytes may point into it until the telegram has
    // been sent and traced.
    std::string sHeap;
    const unsigned char* pBytes = anStack;
    if (nSize <= sizeof(anStack)) {
        static_cast<void>(oRequest.GetMessageData(anStack, sizeof(anStack)));
    } else {
        sHeap = oRequest.GetMessageData();
        pBytes = reinterpret_cast<const unsigned char*>(sHeap.data());
    }
    const int nResult =
        ConvertTCPRetCode(m_oConnection.DataReq(pBytes, static_cast<unsigned short>(nSize), m_nTimeout));
    TraceSentTelegram(nResult, pBytes, nSize);
    return nResult;
}

int CKedLinkClient::SendMsg(const CKedLinkMsg& oRequest, CKedLinkMsg*& poConfirmation,
                            const unsigned int* pnTimeoutMs) {
    poConfirmation = nullptr;
    // Before the event is reset: a refused request must not disturb a wait running elsewhere.
    const int nRefused = AdmitRequest();
    if (nRefused != 0) {
        KEDLINK_CLIENT_TRACE(kTraceLevelEngine, GetErrorMsg(nRefused) << ": 0x" << std::hex << nRefused);
        return nRefused;
    }
    m_oMsgEvent.Reset();
    DropEarlierConfirmation(oRequest.GetMsgID());
    const int nResult = SendMsg(oRequest);
    if (nResult != 0) {
        KEDLINK_CLIENT_TRACE(kTraceLevelEngine, GetErrorMsg(nResult) << ": 0x" << std::hex << nResult);
        return nResult;
    }
    poConfirmation = WaitForMsg(oRequest.GetMsgID(), pnTimeoutMs);
    return CheckConfirmation(poConfirmation, oRequest.GetCmdCode());
}

// The order of the checks decides the error: no telegram is a time-out, then the checksum is
// tested, and only then the command code, which means little in a damaged telegram. The code must
// be the request's with the confirmation bit added, so an answer to another command under the same
// id is refused.
int CKedLinkClient::CheckConfirmation(const CKedLinkMsg* poConfirmation, const unsigned short nRequestCode) {
    int nResult = 0;
    if (poConfirmation == nullptr) {
        nResult = KEDLINK_ERR_TIMEOUT;
    } else if (!poConfirmation->IsCRCValid()) {
        nResult = KEDLINK_ERR_TELEGRAM_CRC;
    } else if (poConfirmation->GetCmdCode() != (nRequestCode | CKedLinkMsg::kConfirmationBit)) {
        nResult = KEDLINK_ERR_NOT_CONFIRMED;
    } else {
        return 0;
    }
    KEDLINK_CLIENT_TRACE(kTraceLevelEngine, GetErrorMsg(nResult) << ": 0x" << std::hex << nResult);
    return nResult;
}

// Moves the confirmation into the caller's object and deletes the shell. After a failed send or a
// time-out oConfirmation keeps its old content; after a failed check it holds the refused
// telegram.
int CKedLinkClient::SendMsg(const CKedLinkMsg& oRequest, CKedLinkMsg& oConfirmation, const unsigned int* pnTimeoutMs) {
    CKedLinkMsg* poConfirmation = nullptr;
    const int nResult = SendMsg(oRequest, poConfirmation, pnTimeoutMs);
    if (poConfirmation != nullptr) {
        oConfirmation = std::move(*poConfirmation);
        delete poConfirmation;
    }
    return nResult;
}

// ---- split request ------------------------------------------------------------------

int CKedLinkClient::FetchConfirmationImpl(const SCommand& sCommand, const short nMsgID, const void* pDecode,
                                          const DecodeFn pfDecode, const unsigned int* pnTimeoutMs) {
    const std::unique_ptr<CKedLinkMsg> poConfirmation(WaitForMsg(nMsgID, pnTimeoutMs));
    ReleaseFetch(nMsgID);
    const int nResult = CheckConfirmation(poConfirmation.get(), CommandCode(sCommand.m_nCommand));
    if (nResult != 0) {
        return nResult;
    }
    return DecodeConfirmation(sCommand, *poConfirmation, pDecode, pfDecode);
}

// ---- waiting ------------------------------------------------------------------------

CKedLinkMsg* CKedLinkClient::WaitForMsg(const short nMsgID, const unsigned int* pnTimeoutMs) {
    // The deadline is fixed once, so foreign confirmations cannot stretch the wait: with 1000 ms
    // and a wake-up for another id after 300 ms, the next wait lasts about 700 ms. Once the
    // deadline has passed, the rest is negative and the loop ends with null.
    unsigned int nWaitMs = pnTimeoutMs != nullptr ? *pnTimeoutMs : m_nTimeout;
    const CKedLocalTime oDeadline = CKedLocalTime::CurrentLocalTime() + CKedTimeDiff(static_cast<long long>(nWaitMs));
    // Announced before the first look at the table, so the clean-up on the reading thread already
    // spares this id when its confirmation arrives.
    SetAwaitedMsgID(nMsgID);
    CKedLinkMsg* poMsg = GetMsg(nMsgID);
    // A time-out of 2^31 ms or more reads negative: only an already stored one is taken.
    while (static_cast<int>(nWaitMs) >= 0 && poMsg == nullptr) {
        if (!m_oMsgEvent.Wait(nWaitMs)) {
            break;
        }
        poMsg = GetMsg(nMsgID);
        if (poMsg != nullptr) {
            break;
        }
        // Another id's confirmation woke us: wait only for the rest of the time.
        nWaitMs = static_cast<unsigned int>(
            static_cast<int>((oDeadline - CKedLocalTime::CurrentLocalTime()).GetTotalMilliSeconds()));
    }
    SetAwaitedMsgID(kNoAwaitedMsgID);
    // This clean-up does not spare the awaited id, so it runs after the wait is over and the
    // telegram has been taken out.
    RemoveOldMsgs();
    return poMsg;
}

// Locked because the reading thread compares this id while it trims the table. There is room for
// one id, so the protection covers one waiter at a time.
void CKedLinkClient::SetAwaitedMsgID(const int nMsgID) {
    CKedMutexLock oLock(m_oMutexMsgMap);
    m_nAwaitedMsgID = nMsgID;
}

// Takes the telegram out of the table and hands it to the caller, who must delete it; null when
// nothing is stored under the id. The entry in the arrival queue stays behind as a dead one.
CKedLinkMsg* CKedLinkClient::GetMsg(const short nMsgID) {
    CKedMutexLock oLock(m_oMutexMsgMap);
    const auto it = m_aoMsgMap.find(nMsgID);
    if (it == m_aoMsgMap.end()) {
        return nullptr;
    }
    // The size has to be read before PopMsg, which takes the telegram out of the item.
    m_nStoredBytes -= it->second.GetSize();
    CKedLinkMsg* const poMsg = it->second.PopMsg();
    m_aoMsgMap.erase(it);
    CompactArrivals();
    return poMsg;
}

void CKedLinkClient::RemoveOldMsgs() {
    CKedLocalTime oLimit = CKedLocalTime::CurrentLocalTime();
    // The age limit follows the client's time-out, not the one given for a single call. The
    // division is an integer one: a time-out below 100 yields 0, and then whatever was stored
    // before this moment is dropped.
    oLimit.SubTime(0, 0, 0, m_nTimeout / 100, 0, 0, 0);
    CKedMutexLock oLock(m_oMutexMsgMap);
    for (auto it = m_aoMsgMap.begin(); it != m_aoMsgMap.end();) {
        if (it->second.GetTime() < oLimit) {
            KEDLINK_CLIENT_TRACE(kTraceLevelEngine, "deleting obsolete confirmation telegram from parter");
            m_nStoredBytes -= it->second.GetSize();
            it = m_aoMsgMap.erase(it);
        } else {
            ++it;
        }
    }
    CompactArrivals();
}

std::size_t CKedLinkClient::GetStoredCount() {
    CKedMutexLock oLock(m_oMutexMsgMap);
    return m_aoMsgMap.size();
}

std::size_t CKedLinkClient::GetStoredBytes() {
    CKedMutexLock oLock(m_oMutexMsgMap);
    return m_nStoredBytes;
}

// An arrival entry is live while the table still holds that very item under its id. If id 5
// arrives with serial 10 and again with serial 11, the entry with 10 is dead although id 5 is
// still stored. The caller holds the table mutex.
bool CKedLinkClient::IsLiveArrival(const std::size_t nIndex) const {
    const SArrival& sArrival = m_asArrivals[nIndex];
    const auto it = m_aoMsgMap.find(sArrival.m_nMsgID);
    return it != m_aoMsgMap.end() && it->second.GetSerial() == sArrival.m_nSerial;
}

// Keeps the byte count in step with the table. The caller holds the mutex and passes a valid
// iterator; the arrival entry is left to the caller.
void CKedLinkClient::EraseStored(const std::map<short, CMessageItem>::iterator it) {
    m_nStoredBytes -= it->second.GetSize();
    m_aoMsgMap.erase(it);
}

void CKedLinkClient::CompactArrivals() {
    // Taken and replaced items leave dead entries behind; once they outnumber the live ones, one
    // pass drops them all, so the order costs O(1) per confirmation on average.
    if (m_asArrivals.size() <= 2 * m_aoMsgMap.size() + 16) {
        // With 10 stored telegrams up to 36 entries are tolerated, and the 37th starts the pass.
        // The constant 16 keeps a nearly empty table from being compacted again and again.
        return;
    }
    std::deque<SArrival> asLive;
    for (std::size_t i = 0; i < m_asArrivals.size(); ++i) {
        if (IsLiveArrival(i)) {
            asLive.push_back(m_asArrivals[i]);
        }
    }
    m_asArrivals.swap(asLive);
}

void CKedLinkClient::DropStaleOnStore(const CKedLocalTime& oNewest) {
    // Without a waiter nothing else would ever run the clean-up (a bridge only writes without
    // waiting), so the oldest is checked here; only it, since the rest are younger.
    CKedLocalTime oLimit = oNewest;
    oLimit.SubTime(0, 0, 0, m_nTimeout / 100, 0, 0, 0);
    // Dead entries are removed from the front until a live one decides. The loop stops at the
    // first that is young enough or awaited; stale ones behind an awaited entry stay for a later
    // call.
    while (!m_asArrivals.empty()) {
        if (!IsLiveArrival(0)) {
            m_asArrivals.pop_front();
            continue;
        }
        // The find cannot miss: IsLiveArrival(0) has just found this id in the table, and the
        // mutex is still held.
        const auto it = m_aoMsgMap.find(m_asArrivals.front().m_nMsgID);
        if (!(it->second.GetTime() < oLimit) || it->first == m_nAwaitedMsgID) {
            return;
        }
        KEDLINK_CLIENT_TRACE(kTraceLevelEngine, "deleting obsolete confirmation telegram from parter");
        EraseStored(it);
        m_asArrivals.pop_front();
    }
}

void CKedLinkClient::DropBeyondBounds() {
    // A peer may confirm ids nobody asked for, as fast and as large as it likes. The confirmations
    // of split requests are a caller's, not the peer's: they stay, and the bounds apply to the
    // rest. There are at most kMaxPendingFetches of them, one telegram each (a second with the
    // same id replaces the first), so the peer cannot grow the table through them either.
    if (m_aoMsgMap.size() <= kMaxStoredConfirmations && m_nStoredBytes <= kMaxStoredConfirmationBytes) {
        return;
    }
    std::size_t nClaimedCount = 0;
    std::size_t nClaimedBytes = 0;
    for (const auto& oPending : m_aoPendingFetches) {
        const auto it = m_aoMsgMap.find(oPending.first);
        if (it != m_aoMsgMap.end()) {
            ++nClaimedCount;
            nClaimedBytes += it->second.GetSize();
        }
    }
    // Oldest first; the newest item alone is always within both bounds, so the walk ends before
    // it, and a waiter's own confirmation is passed over (it is about to be taken).
    for (std::size_t i = 0; i < m_asArrivals.size(); ++i) {
        if (m_aoMsgMap.size() - nClaimedCount <= kMaxStoredConfirmations &&
            m_nStoredBytes - nClaimedBytes <= kMaxStoredConfirmationBytes) {
            break;
        }
        if (!IsLiveArrival(i)) {
            continue;
        }
        const short nMsgID = m_asArrivals[i].m_nMsgID;
        if (nMsgID == m_nAwaitedMsgID || IsClaimed(nMsgID)) {
            continue;
        }
        KEDLINK_CLIENT_TRACE(kTraceLevelEngine, "deleting oldest unclaimed confirmation telegram, table limit reached");
        EraseStored(m_aoMsgMap.find(nMsgID));
    }
    while (!m_asArrivals.empty() && !IsLiveArrival(0)) {
        m_asArrivals.pop_front();
    }
}

bool CKedLinkClient::ClaimNextFetch(short& nMsgID) {
    const CKedLocalTime oNow = CKedLocalTime::CurrentLocalTime();
    CKedLocalTime oLimit = oNow;
    oLimit.SubTime(0, 0, 0, m_nTimeout / 100, 0, 0, 0);
    CKedMutexLock oLock(m_oMutexMsgMap);
    if (m_aoPendingFetches.size() >= kMaxPendingFetches) {
        // A request whose confirmation never came (lost with a link, or never sent by the gateway)
        // would hold its place for ever; past the stale age a fetch could not count on it anyway.
        for (auto it = m_aoPendingFetches.begin(); it != m_aoPendingFetches.end();) {
            if (it->second < oLimit && m_aoMsgMap.count(it->first) == 0) {
                it = m_aoPendingFetches.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (m_aoPendingFetches.size() >= kMaxPendingFetches) {
        KEDLINK_CLIENT_TRACE(kTraceLevelEngine, GetErrorMsg(KEDLINK_ERR_TOO_MANY_PENDING)
                                                    << ": 0x" << std::hex << KEDLINK_ERR_TOO_MANY_PENDING);
        return false;
    }
    nMsgID = NextMsgID();
    m_aoPendingFetches[nMsgID] = oNow;
    return true;
}

void CKedLinkClient::ReleaseFetch(const short nMsgID) {
    CKedMutexLock oLock(m_oMutexMsgMap);
    m_aoPendingFetches.erase(nMsgID);
}

// ---- receive path -------------------------------------------------------------------

bool CKedLinkClient::ParseIncoming(CKedLinkMsg& oMsg, const unsigned char* pData, const unsigned short nLength) {
    // Refuses what cannot be read as a telegram. The checksum of a confirmation is judged in
    // CheckConfirmation, where the waiting request can be given its own error code.
    if (!oMsg.SetMessage(pData, nLength)) {
        if (WouldTrace(kTraceLevelEngine)) {
            Trace(kTraceLevelEngine, __FILE__, __LINE__, "invalid incoming telegram from parter is discarded.");
            Trace(kTraceLevelEngine, __FILE__, __LINE__, KedMemDump(pData, nLength, 0xFFFFFFFFu, 0xFFFFFFFFu));
        }
        return false;
    }
    if (WouldTrace(kTraceLevelEngine)) {
        // Serialises the telegram again just for the dump, which is why it sits behind the trace
        // check.
        const std::string sBytes = oMsg.GetMessageData();
        Trace(kTraceLevelEngine, __FILE__, __LINE__, "incoming telegram from parter");
        Trace(kTraceLevelEngine, __FILE__, __LINE__,
              KedMemDump(sBytes.data(), static_cast<unsigned int>(sBytes.size()), 0xFFFFFFFFu, 0xFFFFFFFFu));
    }
    return true;
}

// The caller owns the result; null when the bytes are not a telegram.
CKedLinkMsg* CKedLinkClient::ToMsg(const unsigned char* pData, const unsigned short nLength) {
    std::unique_ptr<CKedLinkMsg> poMsg(new CKedLinkMsg());
    return ParseIncoming(*poMsg, pData, nLength) ? poMsg.release() : nullptr;
}

void CKedLinkClient::DataInd(const unsigned char* pData, const unsigned short nLength) {
    // A subclass that delivers an indication from the received bytes needs no telegram object
    // and no copy of its data. With the engine's trace on, the ordinary road traces it.
    if (CKedLinkMsg::IsWhole(pData, nLength)) {
        const unsigned short nCmdCode = CKedLinkMsg::ReadCmdCode(pData);
        if ((nCmdCode & CKedLinkMsg::kConfirmationBit) == 0 && !WouldTrace(kTraceLevelEngine) &&
            DataIndInPlace(nCmdCode, pData + CKedLinkMsg::kHeaderBytes, nLength - CKedLinkMsg::kFrameOverheadBytes)) {
            return;
        }
    }
    // An indication that no subclass keeps leaves its telegram object (and the capacity of
    // its data block) for the next one: steady indication traffic allocates nothing.
    std::unique_ptr<CKedLinkMsg> poMsg = std::move(m_poSpareMsg);
    if (!poMsg) {
        poMsg.reset(new CKedLinkMsg());
    }
    if (!ParseIncoming(*poMsg, pData, nLength)) {
        m_poSpareMsg = std::move(poMsg);
        return;
    }
    if (!poMsg->IsConfirmation()) {
        if (DataIndRespond(poMsg.get())) {
            static_cast<void>(poMsg.release());  // the subclass owns it now
        } else {
            m_poSpareMsg = std::move(poMsg);
        }
        return;
    }
    StoreConfirmation(poMsg.release());
}

// Takes ownership of poMsg. Storing, trimming and signalling happen under one lock, so a waiter
// does not see the table half updated.
void CKedLinkClient::StoreConfirmation(CKedLinkMsg* poMsg) {
    const short nMsgID = poMsg->GetMsgID();
    const unsigned long long nSerial = m_nNextSerial.fetch_add(1);
    CMessageItem oItem(poMsg, nSerial);
    // Size and time are read now because oItem is moved into the table below.
    const std::size_t nSize = oItem.GetSize();
    const CKedLocalTime oArrived = oItem.GetTime();
    CKedMutexLock oLock(m_oMutexMsgMap);
    // A second confirmation with the same id replaces (and deletes) the first.
    const auto itOld = m_aoMsgMap.find(nMsgID);
    if (itOld != m_aoMsgMap.end()) {
        m_nStoredBytes -= itOld->second.GetSize();
        // The earlier arrival entry for this id is dead from here on, because the stored serial
        // has changed.
        itOld->second = std::move(oItem);
    } else {
        m_aoMsgMap.emplace(nMsgID, std::move(oItem));
    }
    m_nStoredBytes += nSize;
    // Queued before the trimming, so the newest entry is at the back when the limits are applied.
    m_asArrivals.push_back({nMsgID, nSerial});
    DropStaleOnStore(oArrived);
    DropBeyondBounds();
    CompactArrivals();
    // Signals whatever the id; WaitForMsg looks for its own and goes back to waiting if it is not
    // there.
    m_oMsgEvent.Signal();
}

void CKedLinkClient::DropEarlierConfirmation(const short nMsgID) {
    CKedMutexLock oLock(m_oMutexMsgMap);
    const auto it = m_aoMsgMap.find(nMsgID);
    if (it == m_aoMsgMap.end()) {
        return;
    }
    KEDLINK_CLIENT_TRACE(kTraceLevelEngine, "deleting obsolete confirmation telegram from parter");
    EraseStored(it);
    CompactArrivals();
}

void CKedLinkClient::ConInd(bool) {}

void CKedLinkClient::DataIndEnd() {}

// The default keeps nothing, so DataInd reuses the telegram object. An override runs on the
// delivering thread with the gate locked and should return quickly.
bool CKedLinkClient::DataIndRespond(CKedLinkMsg*) { return false; }

bool CKedLinkClient::DataIndInPlace(unsigned short, const unsigned char*, std::size_t) { return false; }

// Adds the device type as the second byte, so equal result bytes of different families stay
// distinct: type 3 with result 0x10 gives 0x0310. Success is plain 0 without a device part. Empty
// data has no result byte and counts as an invalid confirmation.
int CKedLinkClient::GetCnfRetCode(const CKedLinkMsg& oConfirmation) {
    const int nDevicePart = static_cast<int>((static_cast<unsigned int>(m_eDeviceType) << 8) & 0xFFFFu);
    const std::string& sData = oConfirmation.GetData();
    if (sData.empty()) {
        return KEDLINK_ERR_CONFIRMATION_INVALID | nDevicePart;
    }
    const unsigned char nResultByte = static_cast<unsigned char>(sData[0]);
    if (nResultByte == 0) {
        return 0;
    }
    return nResultByte | nDevicePart;
}

// ---- commands common to every device ------------------------------------------------

// Restart traces "CLOSE requested to ": not a slip, the text that trace readers know it by.
int CKedLinkClient::Restart() { return Request({kCmdRestart, 4, "CLOSE requested to ", __FILE__, __LINE__}); }

// The block is filled before the request, so after a failure it holds zeros and the device type at
// index 18. A reply overwrites it from the start; the preset type survives unless the reply brings
// at least 19 bytes after the result byte. A null psInfo just asks for the result code.
int CKedLinkClient::Info(SKedLinkDeviceInfo* psInfo) {
    if (psInfo != nullptr) {
        std::memset(psInfo->m_anInfo, 0, sizeof(psInfo->m_anInfo));
        psInfo->m_anInfo[18] = static_cast<unsigned char>(m_eDeviceType);
    }
    return Request({kCmdInfo, 8, "INFO requested to ", __FILE__, __LINE__}, std::string(), nullptr,
                   [psInfo](const CFields& oCnf) {
                       if (psInfo == nullptr || !oCnf.Has(1)) {
                           return;
                       }
                       // Has(1) above keeps this subtraction from wrapping on empty data. Longer
                       // replies are cut to the size of the block.
                       std::size_t nCopy = oCnf.Size() - 1;
                       if (nCopy > sizeof(psInfo->m_anInfo)) {
                           nCopy = sizeof(psInfo->m_anInfo);
                       }
                       std::memcpy(psInfo->m_anInfo, oCnf.Bytes(1), nCopy);
                   });
}

int CKedLinkClient::Status(std::string& sStatus) {
    return Request({kCmdStatus, 8, "STATUS requested to ", __FILE__, __LINE__}, std::string(), nullptr,
                   [&sStatus](const CFields& oCnf) {
                       // The text is the data after the result byte, so it takes at least two
                       // bytes. With a shorter reply or an error sStatus keeps its old content.
                       if (oCnf.Has(2)) {
                           sStatus.assign(reinterpret_cast<const char*>(oCnf.Bytes(1)), oCnf.Size() - 1);
                       }
                   });
}

int CKedLinkClient::BaseReadDigital(unsigned int& nFirstValue, unsigned int& nSecondValue) {
    bool bReceived = false;
    return BaseReadDigital(nFirstValue, nSecondValue, bReceived);
}

int CKedLinkClient::BaseReadDigital(unsigned int& nFirstValue, unsigned int& nSecondValue, bool& bReceived) {
    // The values are decoded from a confirmation of 9 bytes or more whatever its result
    // byte says; a shorter one is judged by its result byte like every other command.
    SCommand sCommand{kCmdReadDigital, 4, "READ DIGITAL requested to ", __FILE__, __LINE__};
    sCommand.m_bDecodeOnGatewayFailure = true;
    bReceived = false;
    return Request(sCommand, std::string(), nullptr, [&](const CFields& oCnf) {
        if (oCnf.Has(9)) {
            nFirstValue = oCnf.Get<unsigned int>(1);
            nSecondValue = oCnf.Get<unsigned int>(5);
            bReceived = true;
        }
    });
}

int CKedLinkClient::BaseWriteDigital(const unsigned int nOutputBits) {
    return Request(
        {kCmdWriteDigital, 4, "WRITE DIGITAL requested to ", __FILE__, __LINE__}, CPayload().U32(nOutputBits).Take(),
        [nOutputBits](std::ostream& oText) { oText << ", OutputBits=0x" << std::hex << nOutputBits; }, nullptr);
}

int CKedLinkClient::ReadAnalog(unsigned int& nValue, unsigned int* panValues, unsigned short& nCount) {
    bool bValueReceived = false;
    return ReadAnalog(nValue, panValues, nCount, bValueReceived);
}

int CKedLinkClient::ReadAnalog(unsigned int& nValue, unsigned int* panValues, unsigned short& nCount,
                               bool& bValueReceived) {
    const unsigned short nCapacity = nCount;
    bValueReceived = false;
    const int nResult = Request({kCmdReadAnalog, 4, "READ ANALOG requested to ", __FILE__, __LINE__}, std::string(),
                                nullptr, [&](const CFields& oCnf) {
                                    nCount = 0;
                                    if (!oCnf.Has(5)) {
                                        return;
                                    }
                                    nValue = oCnf.Get<unsigned int>(1);
                                    bValueReceived = true;
                                    const std::size_t nSent = (oCnf.Size() - 5) / 4;
                                    for (std::size_t i = 0; i < nSent && i < nCapacity && panValues != nullptr; ++i) {
                                        panValues[i] = oCnf.Get<unsigned int>(5 + 4 * i);
                                    }
                                    nCount = static_cast<unsigned short>(nSent);
                                });
    if (nResult != 0) {
        nCount = 0;
    }
    return nResult;
}

// The count is not sent as a field of its own; it shows in the data length alone, 4 bytes per
// value. With a null panValues the payload stays empty.
int CKedLinkClient::WriteAnalog(const unsigned int* panValues, const unsigned short nCount) {
    CPayload oPayload(4u * nCount);
    for (unsigned short i = 0; panValues != nullptr && i < nCount; ++i) {
        oPayload.U32(panValues[i]);
    }
    return Request(
        {kCmdWriteAnalog, 4, "WRITE ANALOG requested to ", __FILE__, __LINE__}, oPayload.Take(),
        [nCount](std::ostream& oText) { oText << ", OutputCount=0x" << std::hex << nCount; }, nullptr);
}
