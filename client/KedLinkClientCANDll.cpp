#include "client/KedLinkClientCANDll.h"

#include <cstring>

namespace {

constexpr unsigned char kTraceLevelIndication = 8;

// Indication codes of a CAN gateway (bit 15 clear).
constexpr unsigned short kIndFrame = 0x0203;
constexpr unsigned short kIndSYNC = 0x0264;
constexpr unsigned short kIndEMCY = 0x0266;
constexpr unsigned short kIndPDO = 0x0267;
constexpr unsigned short kIndGUARD = 0x026C;
constexpr unsigned short kIndUndefined = 0x026D;

// Identifier (4) and flags (1) precede the frame data of CAN and UNDEFINED indications.
constexpr std::size_t kFrameHeaderBytes = 5;
// Bit 2 of the flags byte says that the telegram ends with a time stamp, which must not be counted
// as frame data.
constexpr unsigned char kFlagTimestamp = 0x04;
// Two 4-byte integers at the very end of the telegram: seconds, then microseconds.
constexpr std::size_t kTimestampBytes = 8;

// Fixed fields of the CANopen indications.
constexpr std::size_t kPDOHeaderBytes = 3;
// Node id (1), error code (2), error register (1) and manufacturer bytes (5) make 9.
constexpr std::size_t kEMCYBytes = 9;
constexpr std::size_t kGUARDBytes = 2;
constexpr std::size_t kManufacturerBytes = 5;
// Limit for polled PDO and UNDEFINED data; longer data is cut to this. The callbacks do not have
// this limit, so they can see more bytes than a poller does.
constexpr std::size_t kMaxPolledCANopenBytes = 8;

const char* const kInvalidFrameText = "Invalid CAN-Telegram received.";

// Frame length and time stamp from the bytes after the flags byte, in full width: a
// data block of 263 bytes is a 258-byte frame, not a 2-byte one.
unsigned int DecodeFrameTime(const unsigned char nFlags, const unsigned char* pData, const std::size_t nCount,
                             timeval& oTime) {
    // Cleared first, so that a frame without a usable time stamp reports 0 seconds and 0
    // microseconds.
    oTime.tv_sec = 0;
    oTime.tv_usec = 0;
    if ((nFlags & kFlagTimestamp) == 0) {
        return static_cast<unsigned int>(nCount);
    }
    // The flag promises a time stamp that does not fit, so the result is an empty frame with time
    // zero. This check also keeps the subtraction below from wrapping around.
    if (nCount < kTimestampBytes) {
        return 0;
    }
    // The time stamp follows the data, so its position depends on the length. With 16 bytes after
    // the flags byte, the frame is 16 - 8 = 8 bytes, the seconds start at byte 8 and the
    // microseconds at byte 12.
    const std::size_t nLength = nCount - kTimestampBytes;
    int nSeconds = 0;
    int nMicroseconds = 0;
    CKedLinkMsg::FromChar(nSeconds, pData + nLength);
    CKedLinkMsg::FromChar(nMicroseconds, pData + nLength + 4);
    oTime.tv_sec = nSeconds;
    oTime.tv_usec = nMicroseconds;
    return static_cast<unsigned int>(nLength);
}

// Reads four bytes unchecked; callers have made sure of the 5 header bytes beforehand.
unsigned int ReadIdentifier(const unsigned char* pData) {
    unsigned int nIdentifier = 0;
    CKedLinkMsg::FromChar(nIdentifier, pData);
    return nIdentifier;
}

unsigned short ReadU16(const unsigned char* pData) {
    unsigned short nValue = 0;
    CKedLinkMsg::FromChar(nValue, pData);
    return nValue;
}

// The PDO's data length as its length byte says, but never beyond the telegram.
std::size_t PDOAvailableLength(const CKedLinkMsg& oMsg) {
    // Needs a telegram of at least 3 bytes, or the subtraction wraps around. DataIndRespond checks
    // this before it delivers or queues a PDO. Example: a 9-byte telegram carries 6 data bytes, so
    // a length byte of 8 yields 6, and one of 4 yields 4.
    const std::size_t nCarried = oMsg.GetData().size() - kPDOHeaderBytes;
    const std::size_t nClaimed = oMsg.GetDataBytes()[2];
    return nClaimed < nCarried ? nClaimed : nCarried;
}

// A queued CAN or UNDEFINED indication as the polling functions hand it out. Queued
// telegrams passed the delivery's checks, so the identifier and flags are there.
struct SPolledFrame {
    const unsigned char* m_pBytes;  // into the popped telegram, which outlives this
    unsigned int m_nLength;         // clipped to the caller's buffer
    timeval m_oTime;
};

// The result points into oMsg, so oMsg must stay alive and unchanged while the result is in use.
SPolledFrame DecodePolledFrame(const CKedLinkMsg& oMsg, const unsigned int nMaxBytes) {
    SPolledFrame sFrame{oMsg.GetDataBytes(), 0, {}};
    sFrame.m_nLength = DecodeFrameTime(sFrame.m_pBytes[4], sFrame.m_pBytes + kFrameHeaderBytes,
                                       oMsg.GetData().size() - kFrameHeaderBytes, sFrame.m_oTime);
    // Clipping comes after decoding, because the time stamp is found from the full length. A
    // 12-byte UNDEFINED frame is reported as 8 bytes but keeps its correct time.
    if (sFrame.m_nLength > nMaxBytes) {
        sFrame.m_nLength = nMaxBytes;
    }
    return sFrame;
}

// The out-parameters CANGetMessage and CANopenGetUndefined share; null ones are skipped.
void StorePolledFrame(const SPolledFrame& sFrame, int* pnIdentifier, unsigned char* pnLength, char* pData,
                      int* pnSeconds, int* pnMicroseconds) {
    if (pnIdentifier != nullptr) {
        *pnIdentifier = static_cast<int>(ReadIdentifier(sFrame.m_pBytes));
    }
    if (pnLength != nullptr) {
        *pnLength = static_cast<unsigned char>(sFrame.m_nLength);
    }
    // Copies the clipped length without knowing the size of the caller's buffer, which must hold
    // the maximum that was given to DecodePolledFrame.
    if (pData != nullptr && sFrame.m_nLength != 0) {
        std::memcpy(pData, sFrame.m_pBytes + kFrameHeaderBytes, sFrame.m_nLength);
    }
    if (pnSeconds != nullptr) {
        *pnSeconds = static_cast<int>(sFrame.m_oTime.tv_sec);
    }
    if (pnMicroseconds != nullptr) {
        *pnMicroseconds = static_cast<int>(sFrame.m_oTime.tv_usec);
    }
}

}  // namespace

// ---- CKedLinkMsgQueue ---------------------------------------------------------------

CKedLinkMsgQueue::~CKedLinkMsgQueue() = default;

// A full queue refuses the new telegram and keeps the older ones. The refusal comes before the
// move, so oMsg is then left as it was.
bool CKedLinkMsgQueue::Push(CKedLinkMsg&& oMsg) {
    CKedMutexLock oLock(m_oMutex);
    if (m_aoMsgs.size() >= m_nMaxSize.load()) {
        return false;
    }
    m_aoMsgs.push_back(std::move(oMsg));
    return true;
}

// Returns how many telegrams remain after this one, so 0 still means that one was delivered and -1
// means the queue was empty. With two queued, successive calls return 1, 0 and -1.
int CKedLinkMsgQueue::Pop(CKedLinkMsg& oMsg) {
    CKedMutexLock oLock(m_oMutex);
    if (m_aoMsgs.empty()) {
        return -1;
    }
    oMsg = std::move(m_aoMsgs.front());
    m_aoMsgs.pop_front();
    return static_cast<int>(m_aoMsgs.size());
}

int CKedLinkMsgQueue::Count() {
    CKedMutexLock oLock(m_oMutex);
    return static_cast<int>(m_aoMsgs.size());
}

void CKedLinkMsgQueue::Clear() {
    CKedMutexLock oLock(m_oMutex);
    m_aoMsgs.clear();
}

// ---- CKedLinkClientCANDll -----------------------------------------------------------

CKedLinkClientCANDll::CKedLinkClientCANDll(const int nHandle, const int nTimeoutMs)
    : CKedLinkClientCAN(static_cast<unsigned int>(nTimeoutMs)), m_nHandle(nHandle) {}

CKedLinkClientCANDll::~CKedLinkClientCANDll() {
    // Wait for a delivery in progress and stop later ones before the queues go away.
    DetachDelivery();
    m_pCallback.store(nullptr);
    m_pCallbackEx.store(nullptr);
    m_pPDOCallback.store(nullptr);
    m_pSYNCCallback.store(nullptr);
    m_pEMCYCallback.store(nullptr);
    m_pGUARDCallback.store(nullptr);
    m_pUndefinedCallback.store(nullptr);
    m_pBatchEndCallback.store(nullptr);
}

// At most one of the two frame callbacks stays set, the one registered last. Passing null here
// clears both, after which frames go to the CAN queue if queueing is on.
void CKedLinkClientCANDll::SetCallback(const TCallback pCallback) {
    m_pCallback.store(pCallback);
    m_pCallbackEx.store(nullptr);
}

// The counterpart of SetCallback for receivers that also want the time stamp. The plain callback
// has to be cleared, since DeliverFrame asks for it first and would otherwise keep using it.
void CKedLinkClientCANDll::SetCallbackEx(const TCallbackEx pCallback) {
    m_pCallbackEx.store(pCallback);
    m_pCallback.store(nullptr);
}

void CKedLinkClientCANDll::SetBatchEndCallback(const TBatchEndCallback pCallback) {
    m_pBatchEndCallback.store(pCallback);
}

// Replaces all five callbacks at once. A null entry sends that kind to its queue instead, so an
// application can mix callbacks and polling by kind.
void CKedLinkClientCANDll::CANopenSetCallback(const TPDOCallback pPDO, const TSYNCCallback pSYNC,
                                              const TEMCYCallback pEMCY, const TGUARDCallback pGUARD,
                                              const TUndefinedCallback pUndefined) {
    m_pPDOCallback.store(pPDO);
    m_pSYNCCallback.store(pSYNC);
    m_pEMCYCallback.store(pEMCY);
    m_pGUARDCallback.store(pGUARD);
    m_pUndefinedCallback.store(pUndefined);
}

// Sets the limit for each of the six queues separately, not for their sum. Zero switches queueing
// off and discards what is waiting.
void CKedLinkClientCANDll::SetMaxSizePerQueue(const unsigned int nMaxSize) {
    CKedLinkMsgQueue* const apoQueues[] = {&m_oQueuePDO,   &m_oQueueSYNC,      &m_oQueueEMCY,
                                           &m_oQueueGUARD, &m_oQueueUndefined, &m_oQueueCAN};
    if (nMaxSize != 0) {
        for (CKedLinkMsgQueue* poQueue : apoQueues) {
            poQueue->SetMaxSize(nMaxSize);
        }
        // Switched on after the limits are in place, so that a delivery which sees the flag set
        // also finds the new limits.
        m_bQueueEnabled.store(true);
        return;
    }
    // Switched off before the queues are emptied, so that deliveries reading the flag from here on
    // drop their telegrams instead of refilling them.
    m_bQueueEnabled.store(false);
    for (CKedLinkMsgQueue* poQueue : apoQueues) {
        poQueue->Clear();
    }
}

unsigned int CKedLinkClientCANDll::GetTime(const unsigned char nFlags, const unsigned char* pData,
                                           const unsigned short nCount, timeval& oTime) {
    if ((nFlags & kFlagTimestamp) == 0) {
        KEDLINK_CLIENT_TRACE(kTraceLevelIndication, "CAN Message has no timestamp.");
    }
    return DecodeFrameTime(nFlags, pData, nCount, oTime);
}

// ---- delivery (reading thread) ------------------------------------------------------

template <class TKindCallback, class FCall>
void CKedLinkClientCANDll::DeliverOrEnqueue(const std::atomic<TKindCallback>& oCallback, CKedLinkMsgQueue& oQueue,
                                            CKedLinkMsg& oMsg, FCall&& fCall) {
    // The pointer is loaded once and that copy is both tested and called, so clearing the callback
    // from another thread in between cannot lead to a call through null. A callback that was just
    // replaced may therefore still be called once more.
    if (const TKindCallback pCallback = oCallback.load()) {
        fCall(pCallback);
    } else {
        Enqueue(oQueue, oMsg);
    }
}

// Runs on the reading thread and calls the callbacks directly, so a slow callback holds up this
// delivery. Data pointers handed to a callback point into the telegram and are valid only during
// the call; a receiver that needs the bytes later must copy them. Unknown command codes are
// ignored, and the result is false in all cases.
bool CKedLinkClientCANDll::DataIndRespond(CKedLinkMsg* poMsg) {
    CKedLinkMsg& oMsg = *poMsg;
    const unsigned char* const pData = oMsg.GetDataBytes();
    switch (oMsg.GetCmdCode()) {
        case kIndFrame: DeliverFrame(oMsg); break;
        case kIndSYNC:
            if (HasFields(oMsg, "SYNC Indication.", 1)) {
                // SYNC, EMCY, PDO and GUARD telegrams are not decoded for a time stamp, so their
                // callbacks get 0 for the last two arguments.
                DeliverOrEnqueue(m_pSYNCCallback, m_oQueueSYNC, oMsg,
                                 [&](const TSYNCCallback pCallback) { pCallback(pData[0], m_nHandle, 0, 0); });
            }
            break;
        case kIndEMCY:
            if (HasFields(oMsg, "EMCY Indication.", kEMCYBytes)) {
                DeliverOrEnqueue(m_pEMCYCallback, m_oQueueEMCY, oMsg, [&](const TEMCYCallback pCallback) {
                    // Byte 0 is the node id, bytes 1 and 2 the error code, byte 3 the error
                    // register and bytes 4 to 8 the manufacturer field. The length check for 9
                    // bytes covers all of these reads.
                    pCallback(pData[0], ReadU16(pData + 1), pData[3], pData + 4, m_nHandle, 0, 0);
                });
            }
            break;
        case kIndPDO:
            if (HasFields(oMsg, "PDO Indication.", kPDOHeaderBytes)) {
                DeliverOrEnqueue(m_pPDOCallback, m_oQueuePDO, oMsg, [&](const TPDOCallback pCallback) {
                    // The length fits the 8-bit argument, because PDOAvailableLength never returns
                    // more than the telegram's own length byte.
                    pCallback(pData[0], pData[1], static_cast<unsigned char>(PDOAvailableLength(oMsg)),
                              reinterpret_cast<const char*>(pData + kPDOHeaderBytes), m_nHandle, 0, 0);
                });
            }
            break;
        case kIndGUARD:
            if (HasFields(oMsg, "GUARD Indication.", kGUARDBytes)) {
                DeliverOrEnqueue(m_pGUARDCallback, m_oQueueGUARD, oMsg, [&](const TGUARDCallback pCallback) {
                    pCallback(pData[0], pData[1], m_nHandle, 0, 0);
                });
            }
            break;
        case kIndUndefined:
            if (HasFields(oMsg, "UNDEFINED Indication.", kFrameHeaderBytes)) {
                DeliverUndefined(oMsg);
            }
            break;
        default: break;
    }
    return false;
}

// Checks a minimum: longer telegrams pass. The callbacks and the polling functions read fixed
// offsets without further checks, so nBytes must cover the fixed fields that they read for this
// kind.
bool CKedLinkClientCANDll::HasFields(const CKedLinkMsg& oMsg, const char* const sKindText, const std::size_t nBytes) {
    KEDLINK_CLIENT_TRACE(kTraceLevelIndication, sKindText);
    if (oMsg.GetData().size() >= nBytes) {
        return true;
    }
    KEDLINK_CLIENT_TRACE(kTraceLevelIndication,
                         "CANopen indication 0x" << std::hex << oMsg.GetCmdCode() << " too short, dropped.");
    return false;
}

bool CKedLinkClientCANDll::DecodeFrame(const unsigned char* pData, const std::size_t nSize, SFrame& sFrame) {
    if (nSize < kFrameHeaderBytes) {
        KEDLINK_CLIENT_TRACE(kTraceLevelIndication, kInvalidFrameText);
        return false;
    }
    sFrame.m_nFlags = pData[4];
    sFrame.m_nLength = GetTime(sFrame.m_nFlags, pData + kFrameHeaderBytes,
                               static_cast<unsigned short>(nSize - kFrameHeaderBytes), sFrame.m_oTime);
    if (sFrame.m_nLength > kMaxFrameBytes) {
        KEDLINK_CLIENT_TRACE(kTraceLevelIndication, kInvalidFrameText);
        return false;
    }
    sFrame.m_nIdentifier = ReadIdentifier(pData);
    sFrame.m_pData = reinterpret_cast<const char*>(pData + kFrameHeaderBytes);
    return true;
}

void CKedLinkClientCANDll::CallFrameCallback(const SFrame& sFrame, const TCallback pCallback,
                                             const TCallbackEx pCallbackEx) {
    m_bFramesSinceEnd = true;
    if (pCallback != nullptr) {
        pCallback(sFrame.m_nIdentifier, sFrame.m_pData, static_cast<int>(sFrame.m_nLength), sFrame.m_nFlags, m_nHandle);
    } else {
        pCallbackEx(sFrame.m_nIdentifier, sFrame.m_pData, static_cast<int>(sFrame.m_nLength), sFrame.m_nFlags,
                    m_nHandle, static_cast<int>(sFrame.m_oTime.tv_sec), static_cast<int>(sFrame.m_oTime.tv_usec));
    }
}

void CKedLinkClientCANDll::DeliverFrame(CKedLinkMsg& oMsg) {
    SFrame sFrame;
    if (!DecodeFrame(oMsg.GetDataBytes(), oMsg.GetData().size(), sFrame)) {
        return;
    }
    const TCallback pCallback = m_pCallback.load();
    const TCallbackEx pCallbackEx = m_pCallbackEx.load();
    if (pCallback != nullptr || pCallbackEx != nullptr) {
        CallFrameCallback(sFrame, pCallback, pCallbackEx);
    } else {
        Enqueue(m_oQueueCAN, oMsg);
    }
}

bool CKedLinkClientCANDll::DataIndInPlace(const unsigned short nCmdCode, const unsigned char* pData,
                                          const std::size_t nDataBytes) {
    if (nCmdCode != kIndFrame) {
        return false;
    }
    // The five-argument callback wins over the seven-argument one, as in DeliverFrame; without
    // either the frame is queued, and a queue keeps a telegram of its own.
    const TCallback pCallback = m_pCallback.load();
    const TCallbackEx pCallbackEx = m_pCallbackEx.load();
    if (pCallback == nullptr && pCallbackEx == nullptr) {
        return false;
    }
    SFrame sFrame;
    if (DecodeFrame(pData, nDataBytes, sFrame)) {
        CallFrameCallback(sFrame, pCallback, pCallbackEx);
    }
    return true;
}

void CKedLinkClientCANDll::DataIndEnd() {
    if (!m_bFramesSinceEnd) {
        return;
    }
    m_bFramesSinceEnd = false;
    if (const TBatchEndCallback pCallback = m_pBatchEndCallback.load()) {
        pCallback(m_nHandle);
    }
}

// Relies on the caller having checked for the 5 header bytes. Unlike a CAN frame, the data may be
// up to 255 bytes long here; a poller later gets at most 8 of them.
void CKedLinkClientCANDll::DeliverUndefined(CKedLinkMsg& oMsg) {
    const unsigned char* const pData = oMsg.GetDataBytes();
    const std::size_t nSize = oMsg.GetData().size();
    timeval oTime;
    const unsigned int nLength =
        GetTime(pData[4], pData + kFrameHeaderBytes, static_cast<unsigned short>(nSize - kFrameHeaderBytes), oTime);
    // The callback's length is 8 bits wide: a longer frame cannot be told truthfully.
    if (nLength > 0xFF) {
        KEDLINK_CLIENT_TRACE(kTraceLevelIndication, kInvalidFrameText);
        return;
    }
    DeliverOrEnqueue(m_pUndefinedCallback, m_oQueueUndefined, oMsg, [&](const TUndefinedCallback pCallback) {
        // The first two telegram bytes are passed both as part of the identifier and as separate
        // arguments. CANopenGetUndefined reports the same two bytes.
        pCallback(static_cast<int>(ReadIdentifier(pData)), pData[0], pData[1], static_cast<unsigned char>(nLength),
                  reinterpret_cast<const char*>(pData + kFrameHeaderBytes), m_nHandle, static_cast<int>(oTime.tv_sec),
                  static_cast<int>(oTime.tv_usec));
    });
}

void CKedLinkClientCANDll::Enqueue(CKedLinkMsgQueue& oQueue, CKedLinkMsg& oMsg) {
    // With queueing off and no callback set, the telegram is dropped without a trace message. The
    // same happens below when the queue is full, since the result of Push is ignored.
    if (!m_bQueueEnabled.load()) {
        return;
    }
    // The engine deletes the telegram after the delivery, so the queue may take its
    // contents instead of a copy.
    static_cast<void>(oQueue.Push(std::move(oMsg)));
}

// ---- polling (any thread) -----------------------------------------------------------

int CKedLinkClientCANDll::CANGetMessage(int* pnIdentifier, char* pData, unsigned char* pnLength, int* pnFlags,
                                        int* pnSeconds, int* pnMicroseconds) {
    CKedLinkMsg oMsg;
    const int nLeft = m_oQueueCAN.Pop(oMsg);
    if (nLeft < 0) {
        return -1;
    }
    // Queued frames passed DeliverFrame's checks: at least 5 bytes, at most 64 data bytes.
    const SPolledFrame sFrame = DecodePolledFrame(oMsg, kMaxFrameBytes);
    if (pnFlags != nullptr) {
        // Polled flags are the byte read as signed, unlike the callbacks' 0..255: the polling
        // interface has always given them so, and its callers rely on it.
        *pnFlags = static_cast<signed char>(sFrame.m_pBytes[4]);  // NOLINT(bugprone-signed-char-misuse)
    }
    StorePolledFrame(sFrame, pnIdentifier, pnLength, pData, pnSeconds, pnMicroseconds);
    return nLeft;
}

int CKedLinkClientCANDll::CANopenGetPDO(unsigned char* pnNodeID, unsigned char* pnPDOType, unsigned char* pnLength,
                                        char* pData) {
    CKedLinkMsg oMsg;
    const int nLeft = m_oQueuePDO.Pop(oMsg);
    if (nLeft < 0) {
        return -1;
    }
    const unsigned char* const pBytes = oMsg.GetDataBytes();
    std::size_t nLength = PDOAvailableLength(oMsg);
    // Callers need a buffer of 8 bytes. A longer PDO loses its tail, and the reported length is
    // the shortened one, so the caller cannot tell that bytes were cut.
    if (nLength > kMaxPolledCANopenBytes) {
        nLength = kMaxPolledCANopenBytes;
    }
    if (pnNodeID != nullptr) {
        *pnNodeID = pBytes[0];
    }
    if (pnPDOType != nullptr) {
        *pnPDOType = pBytes[1];
    }
    if (pnLength != nullptr) {
        *pnLength = static_cast<unsigned char>(nLength);
    }
    if (pData != nullptr && nLength != 0) {
        std::memcpy(pData, pBytes + kPDOHeaderBytes, nLength);
    }
    return nLeft;
}

int CKedLinkClientCANDll::CANopenGetSYNC(unsigned char* pnByte) {
    CKedLinkMsg oMsg;
    const int nLeft = m_oQueueSYNC.Pop(oMsg);
    if (nLeft < 0) {
        return -1;
    }
    // HasFields required at least one byte before the telegram was queued, so byte 0 exists.
    if (pnByte != nullptr) {
        *pnByte = oMsg.GetDataBytes()[0];
    }
    return nLeft;
}

int CKedLinkClientCANDll::CANopenGetEMCY(unsigned char* pnNodeID, unsigned short* pnErrorCode,
                                         unsigned char* pnErrorRegister, unsigned char* pManufacturer) {
    CKedLinkMsg oMsg;
    const int nLeft = m_oQueueEMCY.Pop(oMsg);
    if (nLeft < 0) {
        return -1;
    }
    const unsigned char* const pBytes = oMsg.GetDataBytes();
    if (pnNodeID != nullptr) {
        *pnNodeID = pBytes[0];
    }
    if (pnErrorCode != nullptr) {
        *pnErrorCode = ReadU16(pBytes + 1);
    }
    if (pnErrorRegister != nullptr) {
        *pnErrorRegister = pBytes[3];
    }
    if (pManufacturer != nullptr) {
        // Copies a fixed 5 bytes, so the caller's buffer must hold at least that many. The 9-byte
        // check before queueing guarantees the source.
        std::memcpy(pManufacturer, pBytes + 4, kManufacturerBytes);
    }
    return nLeft;
}

int CKedLinkClientCANDll::CANopenGetGUARD(unsigned char* pnNodeID, unsigned char* pnState) {
    CKedLinkMsg oMsg;
    const int nLeft = m_oQueueGUARD.Pop(oMsg);
    if (nLeft < 0) {
        return -1;
    }
    if (pnNodeID != nullptr) {
        *pnNodeID = oMsg.GetDataBytes()[0];
    }
    if (pnState != nullptr) {
        *pnState = oMsg.GetDataBytes()[1];
    }
    return nLeft;
}

int CKedLinkClientCANDll::CANopenGetUndefined(int* pnIdentifier, unsigned char* pnByte0, unsigned char* pnByte1,
                                              unsigned char* pnLength, char* pData, int* pnSeconds,
                                              int* pnMicroseconds) {
    CKedLinkMsg oMsg;
    const int nLeft = m_oQueueUndefined.Pop(oMsg);
    if (nLeft < 0) {
        return -1;
    }
    // Data is cut to 8 bytes, while the time stamp still comes from the end of the full telegram.
    // The flags byte is not among the outputs, so a time of 0 is the sign of a frame without a
    // time stamp.
    const SPolledFrame sFrame = DecodePolledFrame(oMsg, kMaxPolledCANopenBytes);
    if (pnByte0 != nullptr) {
        *pnByte0 = sFrame.m_pBytes[0];
    }
    if (pnByte1 != nullptr) {
        *pnByte1 = sFrame.m_pBytes[1];
    }
    StorePolledFrame(sFrame, pnIdentifier, pnLength, pData, pnSeconds, pnMicroseconds);
    return nLeft;
}
