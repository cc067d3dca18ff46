#include "client/KedLinkClientCAN.h"

#include "runtime/KedTimeDiff.h"

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ios>

namespace {

constexpr unsigned char kTraceLevelCommand = 4;

// CAN port commands.
constexpr unsigned char kCmdWrite = 0x03;
constexpr unsigned char kCmdSetConfig = 0x05;
constexpr unsigned char kCmdGetConfig = 0x06;
constexpr unsigned char kCmdSetGlobals = 0x07;
constexpr unsigned char kCmdGetGlobals = 0x08;
constexpr unsigned char kCmdSetTime = 0x0B;
constexpr unsigned char kCmdGetTime = 0x0E;
constexpr unsigned char kCmdSetFilter = 0x20;
constexpr unsigned char kCmdGetFilter = 0x21;
constexpr unsigned char kCmdGetPowerStatus = 0x22;
constexpr unsigned char kCmdSetPowerRelais = 0x23;
constexpr unsigned char kCmdSetActivePowerSupplies = 0x24;
constexpr unsigned char kCmdSetZCardParameter = 0x51;
constexpr unsigned char kCmdGetZCardParameter = 0x52;

// CANopen commands.
constexpr unsigned char kCmdCANopenSetConfig = 0x60;
constexpr unsigned char kCmdCANopenGetConfig = 0x61;
constexpr unsigned char kCmdCANopenSetSYNCMode = 0x62;
constexpr unsigned char kCmdCANopenSendNMT = 0x63;
constexpr unsigned char kCmdCANopenSendSYNC = 0x64;
constexpr unsigned char kCmdCANopenSendTIME = 0x65;
constexpr unsigned char kCmdCANopenSendPDO = 0x67;
constexpr unsigned char kCmdCANopenSendSDORead = 0x68;
constexpr unsigned char kCmdCANopenSendSDOWrite = 0x69;
constexpr unsigned char kCmdCANopenSendSDOReadBlock = 0x6A;
constexpr unsigned char kCmdCANopenSendSDOWriteBlock = 0x6B;

constexpr unsigned int kWriteFixedBytes = 5;  // identifier and flags

// 1970-01-01 00:00 in zone 0 as milliseconds since 0000-01-01: the instant that the
// text "01.01.1970" denotes, without parsing that text for every frame.
constexpr long long kEpoch1970Ms = 62167219200000LL;

constexpr long long kMilliSecondsPerHour = 3600000;

// The second (UTC, since 1970) whose zone was looked up last, shifted up by 8 bits, and that
// zone (whole hours, as a signed byte) in the low 8 bits: one word, so that threads writing at
// the same time share it without a lock. All ones until the first look-up.
std::atomic<uint64_t> g_nZoneOfSecond{~uint64_t{0}};

// The host's local wall-clock time since 1970, to the millisecond, that an unconfirmed write
// hands back. A zone changes only on a whole second (a daylight-saving switch, a new TZ), so the
// C library's conversion, which takes a lock and several hundred instructions, runs once per
// second of the clock instead of once per frame. The clock itself is read on every call.
long long HostLocalMilliSeconds() {
    struct timeval sNow {};
    gettimeofday(&sNow, nullptr);
    const uint64_t nPacked = g_nZoneOfSecond.load(std::memory_order_relaxed);
    if (sNow.tv_sec >= 0 && (nPacked >> 8) == static_cast<uint64_t>(sNow.tv_sec)) {
        // The low byte holds the zone offset in hours as a signed value.
        const int nZone =
            static_cast<int8_t>(static_cast<uint8_t>(nPacked & 0xFF));  // NOLINT(bugprone-signed-char-misuse)
        return static_cast<long long>(sNow.tv_sec) * 1000 + static_cast<long long>(sNow.tv_usec) / 1000 +
               nZone * kMilliSecondsPerHour;
    }
    static const CKedLocalTime oEpoch(kEpoch1970Ms, 0);
    const CKedLocalTime oLocal = CKedLocalTime::CurrentLocalTime();
    const long long nLocalMs = (oLocal - oEpoch).GetTotalMilliSeconds();
    const int nZone = oLocal.GetTimezone();
    const long long nUtcSecond = (nLocalMs - nZone * kMilliSecondsPerHour) / 1000;
    if (nUtcSecond >= 0 && nZone >= INT8_MIN && nZone <= INT8_MAX) {
        g_nZoneOfSecond.store(
            (static_cast<uint64_t>(nUtcSecond) << 8) | static_cast<uint8_t>(static_cast<int8_t>(nZone)),
            std::memory_order_relaxed);
    }
    return nLocalMs;
}

// Status (byte 1) and the value from the bytes 2..5 that are present, least significant first;
// nAnswerBytes: how many of those five bytes there were.
void DecodeSdoStatusValue(const CKedLinkClient::CFields& oCnf, unsigned char& nStatus, unsigned int& nValue,
                          unsigned char& nAnswerBytes) {
    constexpr std::size_t kSdoAnswerBytes = 5;
    const std::size_t nAfterResult = oCnf.Size() > 0 ? oCnf.Size() - 1 : 0;
    nAnswerBytes = static_cast<unsigned char>(nAfterResult < kSdoAnswerBytes ? nAfterResult : kSdoAnswerBytes);
    if (oCnf.Has(2)) {
        nStatus = oCnf.U8(1);
    }
    if (!oCnf.Has(3)) {
        return;
    }
    unsigned int nAssembled = 0;
    for (std::size_t i = 0; i < 4 && oCnf.Has(3 + i); ++i) {
        nAssembled |= static_cast<unsigned int>(oCnf.U8(2 + i)) << (8 * i);
    }
    nValue = nAssembled;
}

// The byte written as a single character, as the gateway's tools show these fields.
char AsChar(unsigned char nValue) { return static_cast<char>(nValue); }

}  // namespace

CKedLinkClientCAN::CKedLinkClientCAN(const unsigned int nTimeoutMs) : CKedLinkClient(KEDLINK_DEVICE_CAN, nTimeoutMs) {}

// Detaching is done in this body, while the class's own members and its override of DataIndRespond
// are still in place.
CKedLinkClientCAN::~CKedLinkClientCAN() { DetachDelivery(); }

// This client uses no indications; false means that it has not kept the telegram.
bool CKedLinkClientCAN::DataIndRespond(CKedLinkMsg*) { return false; }

// Opens the connection first because the configuration is sent over it. SetConfig also sets the
// mode that Write uses. If SetConfig fails, its error is returned and the base class's Open is not
// undone here.
int CKedLinkClientCAN::Open(const bool bConfirmData, const bool bMonitor) {
    const int nResult = CKedLinkClient::Open();
    if (nResult != 0) {
        return nResult;
    }
    return SetConfig(bConfirmData, bMonitor);
}

int CKedLinkClientCAN::StartAlive(const unsigned int nIntervalSeconds) {
    // Seconds become milliseconds in unsigned arithmetic, so the interval must not exceed 4294967
    // s. The caller gets 0 whatever SetAlive returns.
    static_cast<void>(GetConnection()->SetAlive(nIntervalSeconds * 1000u));
    return 0;
}

// ---- configuration ------------------------------------------------------------------

int CKedLinkClientCAN::SetConfig(const bool bConfirmData, const bool bMonitor) {
    const int nResult = Request(
        {kCmdSetConfig, kTraceLevelCommand, "SET_CONFIG requested to ", __FILE__, __LINE__},
        CPayload().Flag(bConfirmData).Flag(bMonitor).Take(),
        [&](std::ostream& oText) { oText << ", ConfirmData=" << bConfirmData << ", Monitor=" << bMonitor; }, nullptr);
    // Write changes its way of sending only after the gateway has accepted the new setting; after
    // an error it keeps the earlier one.
    if (nResult == 0) {
        m_bConfirmData.store(bConfirmData);
    }
    return nResult;
}

int CKedLinkClientCAN::GetConfig(bool& bConfirmData, bool& bMonitor) {
    bool bReceived = false;
    return GetConfig(bConfirmData, bMonitor, bReceived);
}

int CKedLinkClientCAN::GetConfig(bool& bConfirmData, bool& bMonitor, bool& bReceived) {
    bReceived = false;
    return Request({kCmdGetConfig, kTraceLevelCommand, "GET_CONFIG requested to ", __FILE__, __LINE__}, std::string(),
                   nullptr, [&](const CFields& oCnf) {
                       if (oCnf.Has(3)) {
                           bConfirmData = oCnf.Flag(1);
                           bMonitor = oCnf.Flag(2);
                           m_bConfirmData.store(bConfirmData);
                           bReceived = true;
                       }
                   });
}

int CKedLinkClientCAN::SetGlobals(const unsigned int nBaudrate, const unsigned char nOperatingMode,
                                  const bool bTermination, const bool bHighSpeed, const bool bTimestampOn) {
    // On the wire the mode comes before the baud rate, unlike in the parameter list: 1 + 4 bytes
    // and 3 flags make 8. GetGlobals reads the same order back, shifted by the result byte.
    return Request(
        {kCmdSetGlobals, kTraceLevelCommand, "SET_GLOBALS requested to ", __FILE__, __LINE__},
        CPayload(8).U8(nOperatingMode).U32(nBaudrate).Flag(bTermination).Flag(bHighSpeed).Flag(bTimestampOn).Take(),
        [&](std::ostream& oText) {
            oText << ", Operating mode=" << AsChar(nOperatingMode) << ", Baudrate=" << nBaudrate
                  << ", Termination=" << bTermination << ", HighSpeed=" << bHighSpeed
                  << ", TimestampOn=" << bTimestampOn;
        },
        nullptr);
}

int CKedLinkClientCAN::GetGlobals(unsigned int& nBaudrate, unsigned char& nOperatingMode, bool& bTermination,
                                  bool& bHighSpeed, bool& bTimestampOn) {
    bool bReceived = false;
    return GetGlobals(nBaudrate, nOperatingMode, bTermination, bHighSpeed, bTimestampOn, bReceived);
}

int CKedLinkClientCAN::GetGlobals(unsigned int& nBaudrate, unsigned char& nOperatingMode, bool& bTermination,
                                  bool& bHighSpeed, bool& bTimestampOn, bool& bReceived) {
    bReceived = false;
    return Request({kCmdGetGlobals, kTraceLevelCommand, "GET_GLOBALS requested to ", __FILE__, __LINE__}, std::string(),
                   nullptr, [&](const CFields& oCnf) {
                       if (!oCnf.Has(6)) {
                           return;
                       }
                       nOperatingMode = oCnf.U8(1);
                       nBaudrate = oCnf.Get<unsigned int>(2);
                       bTermination = oCnf.Has(7) && oCnf.Flag(6);
                       bHighSpeed = oCnf.Has(8) && oCnf.Flag(7);
                       bTimestampOn = oCnf.Has(9) && oCnf.Flag(8);
                       bReceived = true;
                   });
}

int CKedLinkClientCAN::SetTime(const timeval& oTime) {
    // Both parts travel as signed 32-bit numbers, so the seconds must not exceed 2147483647.
    const int nSeconds = static_cast<int>(oTime.tv_sec);
    const int nMicroseconds = static_cast<int>(oTime.tv_usec);
    return Request(
        {kCmdSetTime, kTraceLevelCommand, "SET_TIME requested to ", __FILE__, __LINE__},
        CPayload(8).S32(nSeconds).S32(nMicroseconds).Take(),
        [&](std::ostream& oText) { oText << ", oTime.tv_sec=" << nSeconds << ", oTime.tv_usec=" << nMicroseconds; },
        nullptr);
}

int CKedLinkClientCAN::GetTime(bool& bFlag, timeval& oTime) {
    bool bReceived = false;
    return GetTime(bFlag, oTime, bReceived);
}

int CKedLinkClientCAN::GetTime(bool& bFlag, timeval& oTime, bool& bReceived) {
    bReceived = false;
    return Request({kCmdGetTime, kTraceLevelCommand, "GET_TIME requested to ", __FILE__, __LINE__}, std::string(),
                   nullptr, [&](const CFields& oCnf) {
                       if (oCnf.Has(10)) {
                           bFlag = oCnf.U8(1) != 0;
                           oTime.tv_sec = oCnf.Get<int>(2);
                           oTime.tv_usec = oCnf.Get<int>(6);
                           bReceived = true;
                       }
                   });
}

int CKedLinkClientCAN::SetFilter(const SConfigFilter& sFilter) {
    CPayload oPayload(sizeof(sFilter.m_anFilter));
    for (const unsigned int nWord : sFilter.m_anFilter) {
        oPayload.U32(nWord);
    }
    return Request({kCmdSetFilter, kTraceLevelCommand, "SET_FILTER requested to ", __FILE__, __LINE__},
                   oPayload.Take());
}

int CKedLinkClientCAN::GetFilter(SConfigFilter& sFilter) {
    bool bReceived = false;
    return GetFilter(sFilter, bReceived);
}

int CKedLinkClientCAN::GetFilter(SConfigFilter& sFilter, bool& bReceived) {
    bReceived = false;
    return Request({kCmdGetFilter, kTraceLevelCommand, "GET_FILTER requested to ", __FILE__, __LINE__}, std::string(),
                   nullptr, [&](const CFields& oCnf) {
                       if (!oCnf.Has(65)) {
                           return;
                       }
                       for (std::size_t i = 0; i < 16; ++i) {
                           sFilter.m_anFilter[i] = oCnf.Get<unsigned int>(1 + 4 * i);
                       }
                       bReceived = true;
                   });
}

// The three lists follow the fixed fields without gaps, so the place of the second and third
// depends on the counts before them. The counts handed back are the gateway's own and can be
// larger than nMax1 to nMax3, so a caller must not read its arrays up to the count alone.
int CKedLinkClientCAN::GetPowerStatus(const unsigned char nMax1, unsigned char& nCount1, const unsigned char nMax2,
                                      unsigned char& nCount2, const unsigned char nMax3, unsigned char& nCount3,
                                      short& nValue1, unsigned short& nValue2, unsigned short& nValue3, bool& bFlag,
                                      unsigned short* panList1, bool* pbList2, bool* pbList3) {
    return Request({kCmdGetPowerStatus, kTraceLevelCommand, "GET_POWERSTATUS requested to ", __FILE__, __LINE__},
                   std::string(), nullptr, [&](const CFields& oCnf) {
                       if (!oCnf.Has(13)) {
                           return;
                       }
                       nCount1 = oCnf.U8(1);
                       nCount2 = oCnf.U8(2);
                       nCount3 = oCnf.U8(3);
                       nValue1 = oCnf.Get<short>(4);
                       nValue2 = oCnf.Get<unsigned short>(6);
                       nValue3 = oCnf.Get<unsigned short>(8);
                       bFlag = (oCnf.U8(10) & 1) != 0;
                       // Every entry advances the position, stored or not; only entries inside the
                       // data block are read.
                       std::size_t nPos = 11;
                       // Entries of 2 bytes. With nCount1 = 3 and nMax1 = 2, two are stored but
                       // the position still goes from 11 to 17, where the second list begins.
                       for (unsigned int i = 0; i < nCount1; ++i, nPos += 2) {
                           if (panList1 != nullptr && i < nMax1 && oCnf.Has(nPos + 2)) {
                               panList1[i] = oCnf.Get<unsigned short>(nPos);
                           }
                       }
                       // One byte per entry, of which bit 0 counts. An entry beyond the end of the
                       // data block leaves its array element unchanged.
                       for (unsigned int i = 0; i < nCount2; ++i, ++nPos) {
                           if (pbList2 != nullptr && i < nMax2 && oCnf.Has(nPos + 1)) {
                               pbList2[i] = (oCnf.U8(nPos) & 1) != 0;
                           }
                       }
                       for (unsigned int i = 0; i < nCount3; ++i, ++nPos) {
                           if (pbList3 != nullptr && i < nMax3 && oCnf.Has(nPos + 1)) {
                               pbList3[i] = (oCnf.U8(nPos) & 1) != 0;
                           }
                       }
                   });
}

int CKedLinkClientCAN::SetPowerRelais(const bool bRelayOn) {
    const unsigned char nData = bRelayOn ? 1 : 0;
    return Request(
        {kCmdSetPowerRelais, kTraceLevelCommand, "SET_POWERRELAIS requested to ", __FILE__, __LINE__},
        CPayload().U8(nData).Take(), [&](std::ostream& oText) { oText << ", cData=" << AsChar(nData); }, nullptr);
}

int CKedLinkClientCAN::SetActivePowerSupplies(const unsigned int nBitmask) {
    return Request(
        {kCmdSetActivePowerSupplies, kTraceLevelCommand, "SET_POWERACTIVESUPPLIES requested to ", __FILE__, __LINE__},
        CPayload().U32(nBitmask).Take(), [&](std::ostream& oText) { oText << ", nBitmask=" << nBitmask; }, nullptr);
}

int CKedLinkClientCAN::SetZCardParameter(const unsigned char nZCardInterval, const unsigned short nZCardIDStart,
                                         const unsigned short nZCardIDEnd) {
    // The gateway expects the end identifier twice (7 bytes).
    return Request(
        {kCmdSetZCardParameter, kTraceLevelCommand, "SET_ZCARD_PI requested to ", __FILE__, __LINE__},
        CPayload(7).U8(nZCardInterval).U16(nZCardIDStart).U16(nZCardIDEnd).U16(nZCardIDEnd).Take(),
        [&](std::ostream& oText) {
            oText << ", ZCardInterval=" << AsChar(nZCardInterval) << ", ZCardIDStart=" << nZCardIDStart
                  << ", ZCardIDEnd=" << nZCardIDEnd;
        },
        nullptr);
}

int CKedLinkClientCAN::GetZCardParameter(unsigned char& nZCardInterval, unsigned short& nZCardIDStart,
                                         unsigned short& nZCardIDEnd) {
    return Request({kCmdGetZCardParameter, kTraceLevelCommand, "GET_ZCARD_PI requested to ", __FILE__, __LINE__},
                   std::string(), nullptr, [&](const CFields& oCnf) {
                       // Unlike the request, the answer holds the end identifier once: 1 + 1 + 2 +
                       // 2 = 6 bytes.
                       if (oCnf.Has(6)) {
                           nZCardInterval = oCnf.U8(1);
                           nZCardIDStart = oCnf.Get<unsigned short>(2);
                           nZCardIDEnd = oCnf.Get<unsigned short>(4);
                       }
                   });
}

// ---- the frame path -----------------------------------------------------------------

int CKedLinkClientCAN::Write(const int nIdentifier, const char* pData, const unsigned char nLength,
                             const unsigned char nFlags, int* pnSeconds, int* pnMicroseconds) {
    SCommand sCommand{kCmdWrite, kTraceLevelCommand, "WRITE requested to ", __FILE__, __LINE__};
    const auto oTraceParams = [nIdentifier](std::ostream& oText) {
        oText << ",nIdentifier=0x" << std::hex << nIdentifier;
    };
    // Up to 10 data bytes the payload stays in the string's inline buffer: no allocation.
    std::string sPayload = CPayload(kWriteFixedBytes + nLength).S32(nIdentifier).U8(nFlags).Raw(pData, nLength).Take();

    // Read once per frame, so a change made by another thread meanwhile takes effect with the next
    // frame.
    if (m_bConfirmData.load()) {
        // The gateway's time stamp of the transmission, from a confirmation that passed the
        // engine's checks, whatever its result byte.
        sCommand.m_bDecodeOnGatewayFailure = true;
        return Request(sCommand, std::move(sPayload), oTraceParams, [&](const CFields& oCnf) {
            // Seconds are in bytes 1 to 4, microseconds in 5 to 8. Either pointer may be null, and
            // a shorter confirmation leaves both targets unchanged.
            if (oCnf.Has(9)) {
                if (pnSeconds != nullptr) {
                    *pnSeconds = oCnf.Get<int>(1);
                }
                if (pnMicroseconds != nullptr) {
                    *pnMicroseconds = oCnf.Get<int>(5);
                }
            }
        });
    }

    // From here on nothing waits for an answer: the request gets an id of its own and is sent
    // directly, past Request, so its trace has to be written here. The return value tells only how
    // the sending went, not what the gateway did with the frame.
    TraceRequest(sCommand, oTraceParams);
    const CKedLinkMsg oRequest(CommandCode(kCmdWrite), NextMsgID(), std::move(sPayload));
    const int nResult = SendMsg(oRequest);
    // The clock is read after the sending and only when a time is wanted. The times are filled in
    // even when the sending failed, and they are local time rather than UTC.
    if (pnSeconds != nullptr || pnMicroseconds != nullptr) {
        const long long nLocalMs = HostLocalMilliSeconds();
        if (pnSeconds != nullptr) {
            *pnSeconds = static_cast<int>(nLocalMs / 1000);
        }
        // Evaluated from left to right: 4600250 ms leaves 250, which becomes 250000 microseconds,
        // next to the 4600 seconds above.
        if (pnMicroseconds != nullptr) {
            *pnMicroseconds = static_cast<int>(nLocalMs % 1000 * 1000);
        }
    }
    return nResult;
}

// ---- CANopen ------------------------------------------------------------------------

int CKedLinkClientCAN::CANopenSetConfig(const unsigned char nMode) {
    return Request(
        {kCmdCANopenSetConfig, kTraceLevelCommand, "CANOPEN_SET_CONFIG requested to ", __FILE__, __LINE__},
        CPayload().U8(nMode).Take(), [&](std::ostream& oText) { oText << ", CANOpenModus=" << AsChar(nMode); },
        nullptr);
}

int CKedLinkClientCAN::CANopenGetConfig(unsigned char& nMode) {
    bool bReceived = false;
    return CANopenGetConfig(nMode, bReceived);
}

int CKedLinkClientCAN::CANopenGetConfig(unsigned char& nMode, bool& bReceived) {
    bReceived = false;
    return Request({kCmdCANopenGetConfig, kTraceLevelCommand, "CANOPEN_GET_CONFIG requested to ", __FILE__, __LINE__},
                   std::string(), nullptr, [&](const CFields& oCnf) {
                       if (oCnf.Has(2)) {
                           nMode = oCnf.U8(1);
                           bReceived = true;
                       }
                   });
}

int CKedLinkClientCAN::CANopenSetSYNCMode(const unsigned short nPeriod) {
    return Request(
        {kCmdCANopenSetSYNCMode, kTraceLevelCommand, "CANOPEN_SYNC_MODE requested to ", __FILE__, __LINE__},
        CPayload().U16(nPeriod).Take(), [&](std::ostream& oText) { oText << ", PeriodTime=" << nPeriod; }, nullptr);
}

int CKedLinkClientCAN::CANopenSendNMT(const unsigned char nNodeID, const unsigned char nNMTCommand) {
    return Request(
        {kCmdCANopenSendNMT, kTraceLevelCommand, "CANOPEN_NMT requested to ", __FILE__, __LINE__},
        CPayload().U8(nNodeID).U8(nNMTCommand).Take(),
        [&](std::ostream& oText) { oText << ", NodeID=" << AsChar(nNodeID) << ", NMTTyp=" << AsChar(nNMTCommand); },
        nullptr);
}

int CKedLinkClientCAN::CANopenSendSYNC() {
    return Request({kCmdCANopenSendSYNC, kTraceLevelCommand, "CANOPEN_SYNC requested to ", __FILE__, __LINE__});
}

int CKedLinkClientCAN::CANopenSendTIME(const unsigned short nDay, const unsigned int nMilliseconds) {
    return Request(
        {kCmdCANopenSendTIME, kTraceLevelCommand, "CANOPEN_TIME requested to ", __FILE__, __LINE__},
        CPayload(6).U16(nDay).U32(nMilliseconds).Take(),
        [&](std::ostream& oText) { oText << ", Day=" << nDay << ", Ms=" << nMilliseconds; }, nullptr);
}

int CKedLinkClientCAN::CANopenSendPDO(const unsigned char nNodeID, const unsigned char nPDOType,
                                      const unsigned char nLength, const char* pData) {
    // nLength itself is not sent; it shows only in the size of the payload, 2 + nLength bytes. For
    // 8 data bytes that is 10.
    return Request(
        {kCmdCANopenSendPDO, kTraceLevelCommand, "CANOPEN_PDO requested to ", __FILE__, __LINE__},
        CPayload(2u + nLength).U8(nNodeID).U8(nPDOType).Raw(pData, nLength).Take(),
        [&](std::ostream& oText) { oText << ", NodeID=" << AsChar(nNodeID) << ", PDOTyp=" << AsChar(nPDOType); },
        nullptr);
}

int CKedLinkClientCAN::CANopenSendSDORead(const unsigned char nNodeID, const unsigned short nIndex,
                                          const unsigned char nSubindex, const unsigned short nTimeoutMs,
                                          unsigned char& nStatus, unsigned int& nValue) {
    unsigned char nAnswerBytes = 0;
    return CANopenSendSDORead(nNodeID, nIndex, nSubindex, nTimeoutMs, nStatus, nValue, nAnswerBytes);
}

int CKedLinkClientCAN::CANopenSendSDORead(const unsigned char nNodeID, const unsigned short nIndex,
                                          const unsigned char nSubindex, const unsigned short nTimeoutMs,
                                          unsigned char& nStatus, unsigned int& nValue, unsigned char& nAnswerBytes) {
    const unsigned int nWaitMs = 2u * nTimeoutMs;
    nAnswerBytes = 0;
    return Request(
        {kCmdCANopenSendSDORead, kTraceLevelCommand, "CANOPEN_SDO_READ requested to ", __FILE__, __LINE__},
        CPayload(6).U8(nNodeID).U16(nIndex).U8(nSubindex).U16(nTimeoutMs).Take(),
        [&](std::ostream& oText) {
            oText << ", NodeID=" << AsChar(nNodeID) << ", Index=" << nIndex << ", Subindex=" << AsChar(nSubindex)
                  << ", Timeout=" << nTimeoutMs;
        },
        [&](const CFields& oCnf) { DecodeSdoStatusValue(oCnf, nStatus, nValue, nAnswerBytes); }, &nWaitMs);
}

int CKedLinkClientCAN::CANopenSendSDOWrite(const unsigned char nNodeID, const unsigned char nSDOWriteType,
                                           const unsigned short nIndex, const unsigned char nSubindex,
                                           const unsigned short nTimeoutMs, const unsigned int nValue,
                                           unsigned char& nStatus, unsigned int& nResultValue) {
    unsigned char nAnswerBytes = 0;
    return CANopenSendSDOWrite(nNodeID, nSDOWriteType, nIndex, nSubindex, nTimeoutMs, nValue, nStatus, nResultValue,
                               nAnswerBytes);
}

int CKedLinkClientCAN::CANopenSendSDOWrite(const unsigned char nNodeID, const unsigned char nSDOWriteType,
                                           const unsigned short nIndex, const unsigned char nSubindex,
                                           const unsigned short nTimeoutMs, const unsigned int nValue,
                                           unsigned char& nStatus, unsigned int& nResultValue,
                                           unsigned char& nAnswerBytes) {
    const unsigned int nWaitMs = 2u * nTimeoutMs;
    nAnswerBytes = 0;
    return Request(
        {kCmdCANopenSendSDOWrite, kTraceLevelCommand, "CANOPEN_SDO_WRITE requested to ", __FILE__, __LINE__},
        CPayload(11).U8(nNodeID).U8(nSDOWriteType).U16(nIndex).U8(nSubindex).U16(nTimeoutMs).U32(nValue).Take(),
        [&](std::ostream& oText) {
            oText << ", SDOWriteTyp=" << AsChar(nSDOWriteType) << ", NodeID=" << AsChar(nNodeID) << ", Index=" << nIndex
                  << ", Subindex=" << AsChar(nSubindex) << ", Timeout=" << nTimeoutMs;
        },
        [&](const CFields& oCnf) { DecodeSdoStatusValue(oCnf, nStatus, nResultValue, nAnswerBytes); }, &nWaitMs);
}

int CKedLinkClientCAN::CANopenSendSDOReadBlock(const unsigned char nNodeID, const unsigned short nIndex,
                                               const unsigned char nSubindex, const unsigned short nTimeoutMs,
                                               const unsigned short nBufferSize, unsigned char& nStatus,
                                               unsigned short& nLength, unsigned char* pBuffer) {
    const unsigned int nWaitMs = 2u * nTimeoutMs;
    // nBufferSize is not part of the request; it limits only what is copied from the answer.
    return Request(
        {kCmdCANopenSendSDOReadBlock, kTraceLevelCommand, "CANOPEN_SDO_READ_BLOCK requested to ", __FILE__, __LINE__},
        CPayload(6).U8(nNodeID).U16(nIndex).U8(nSubindex).U16(nTimeoutMs).Take(),
        [&](std::ostream& oText) {
            oText << ", NodeID=" << AsChar(nNodeID) << ", Index=" << nIndex << ", Subindex=" << AsChar(nSubindex)
                  << ", Timeout=" << nTimeoutMs;
        },
        [&](const CFields& oCnf) {
            // Without this test the subtraction below would wrap round for an answer of less than
            // 2 bytes.
            if (!oCnf.Has(2)) {
                return;
            }
            nStatus = oCnf.U8(1);
            std::size_t nCopy = oCnf.Size() - 2;
            // An answer of 12 bytes carries 10 bytes of data; with nBufferSize = 8 the first 8 are
            // copied and nLength becomes 8.
            if (nCopy > nBufferSize) {
                nCopy = nBufferSize;
            }
            // A null buffer gives a length of 0, while the status is still handed back.
            if (pBuffer == nullptr) {
                nCopy = 0;
            }
            if (nCopy != 0) {
                std::memcpy(pBuffer, oCnf.Bytes(2), nCopy);
            }
            nLength = static_cast<unsigned short>(nCopy);
        },
        &nWaitMs);
}

int CKedLinkClientCAN::CANopenSendSDOWriteBlock(const unsigned char nNodeID, const unsigned short nIndex,
                                                const unsigned char nSubindex, const unsigned short nTimeoutMs,
                                                const unsigned short nLength, const char* pData, unsigned char& nStatus,
                                                unsigned int& nResultValue) {
    const unsigned int nWaitMs = 2u * nTimeoutMs;
    return Request(
        {kCmdCANopenSendSDOWriteBlock, kTraceLevelCommand, "CANOPEN_SDO_WRITE_BLOCK requested to ", __FILE__, __LINE__},
        CPayload(6u + nLength).U8(nNodeID).U16(nIndex).U8(nSubindex).U16(nTimeoutMs).Raw(pData, nLength).Take(),
        [&](std::ostream& oText) {
            oText << ", NodeID=" << AsChar(nNodeID) << ", Index=" << nIndex << ", Subindex=" << AsChar(nSubindex)
                  << ", Timeout=" << nTimeoutMs;
        },
        [&](const CFields& oCnf) {
            unsigned char nAnswerBytes = 0;
            DecodeSdoStatusValue(oCnf, nStatus, nResultValue, nAnswerBytes);
        },
        &nWaitMs);
}
