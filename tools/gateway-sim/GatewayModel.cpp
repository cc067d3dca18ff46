#include "tools/gateway-sim/GatewayModel.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kedsim {

namespace {

constexpr uint8_t kDeviceTypeCan = 2;
constexpr uint16_t kConfirmationBit = 0x8000;
constexpr size_t kHeaderBytes = 6;  // length, command code, message id
constexpr size_t kMinTelegramBytes = 7;
constexpr size_t kMaxClassicDataBytes = 8;
constexpr size_t kMaxAnalogValues = 64;

// Connection protocol command numbers (device prefix in the high byte).
constexpr uint8_t kConnect = 0x01;
constexpr uint8_t kDisconnect = 0x02;
constexpr uint8_t kAlive = 0x0D;

// Command numbers of the common and CAN commands.
enum ECommand : uint8_t {
    eWrite = 0x03,
    eSetConfig = 0x05,
    eGetConfig = 0x06,
    eSetGlobals = 0x07,
    eGetGlobals = 0x08,
    eInfo = 0x09,
    eStatus = 0x0A,
    eSetTime = 0x0B,
    eRestart = 0x0C,
    eGetTime = 0x0E,
    eSetFilter = 0x20,
    eGetFilter = 0x21,
    eGetPowerStatus = 0x22,
    eSetPowerRelais = 0x23,
    eSetActivePowerSupplies = 0x24,
    eReadDigital = 0x40,
    eWriteDigital = 0x41,
    eReadAnalog = 0x42,
    eWriteAnalog = 0x43,
    eSetZCard = 0x51,
    eGetZCard = 0x52,
    eCanopenSetConfig = 0x60,
    eCanopenGetConfig = 0x61,
    eCanopenSyncMode = 0x62,
    eCanopenNmt = 0x63,
    eCanopenSync = 0x64,
    eCanopenTime = 0x65,
    eCanopenEmcy = 0x66,
    eCanopenPdo = 0x67,
    eCanopenSdoRead = 0x68,
    eCanopenSdoWrite = 0x69,
    eCanopenSdoReadBlock = 0x6A,
    eCanopenSdoWriteBlock = 0x6B,
    eCanopenGuard = 0x6C,
    eCanopenUndefined = 0x6D,
};

constexpr uint16_t Code(uint8_t nCmd) { return static_cast<uint16_t>((kDeviceTypeCan << 8) | nCmd); }

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void Put16(ByteVector& ao, uint16_t n) {
    ao.push_back(static_cast<uint8_t>(n & 0xFF));
    ao.push_back(static_cast<uint8_t>(n >> 8));
}

void Put32(ByteVector& ao, uint32_t n) {
    for (int i = 0; i < 4; ++i)
        ao.push_back(static_cast<uint8_t>((n >> (8 * i)) & 0xFF));
}

uint8_t Xor(const uint8_t* p, size_t n) {
    uint8_t nCheck = 0;
    for (size_t i = 0; i < n; ++i)
        nCheck = static_cast<uint8_t>(nCheck ^ p[i]);
    return nCheck;
}

int64_t HostNowUs() {
    timeval sNow{};
    gettimeofday(&sNow, nullptr);
    return static_cast<int64_t>(sNow.tv_sec) * 1000000 + sNow.tv_usec;
}

}  // namespace

CGatewayModel::CGatewayModel(unsigned int nPort, bool bLoopBack) : m_nPort(nPort), m_bLoopBack(bLoopBack) {}

ByteVector CGatewayModel::BuildTelegram(uint16_t nCmdCode, uint16_t nMsgId, const ByteVector& aoData) {
    ByteVector ao;
    ao.reserve(aoData.size() + kMinTelegramBytes);
    Put16(ao, static_cast<uint16_t>(aoData.size() + 5));
    Put16(ao, nCmdCode);
    Put16(ao, nMsgId);
    ao.insert(ao.end(), aoData.begin(), aoData.end());
    ao.push_back(Xor(ao.data() + 2, ao.size() - 2));
    return ao;
}

ByteVector CGatewayModel::BuildMalformed(bool bWrongCheck) {
    // A status confirmation nobody asked for: harmless content, broken frame.
    ByteVector ao = BuildTelegram(static_cast<uint16_t>(kConfirmationBit | Code(eStatus)), 0x7FFF, {0x00, 'x'});
    if (bWrongCheck) {
        ao.back() = static_cast<uint8_t>(ao.back() ^ 0x5A);
    } else {
        // The length field claims one byte more than follows it; a reader that trusts it will swallow
        // the first byte of the next telegram.
        ao[0] = static_cast<uint8_t>(ao[0] + 1);
    }
    return ao;
}

SModelOutput CGatewayModel::HandleTelegram(const uint8_t* pBytes, size_t nLenBytes, const SLinkContext& sContext) {
    SModelOutput sOut;
    try {
        std::lock_guard<std::mutex> oLock(m_oMutex);
        ++m_sCounters.m_nTelegrams;
        if (pBytes == nullptr || nLenBytes < kMinTelegramBytes || nLenBytes > 0xFFFF + 2 ||
            Get16(pBytes) != nLenBytes - 2 || Xor(pBytes + 2, nLenBytes - 3) != pBytes[nLenBytes - 1]) {
            ++m_sCounters.m_nMalformed;
            sOut.m_bMalformed = true;
            if (pBytes != nullptr && nLenBytes >= 4)
                sOut.m_nCmdCode = Get16(pBytes + 2);
            return sOut;
        }
        const uint16_t nCmdCode = Get16(pBytes + 2);
        const uint16_t nMsgId = Get16(pBytes + 4);
        const uint8_t* const pData = pBytes + kHeaderBytes;
        const size_t nDataBytes = nLenBytes - kMinTelegramBytes;
        sOut.m_nCmdCode = nCmdCode;

        // Confirmations from the host (answers to alive requests of a peer) need nothing from us.
        if ((nCmdCode & kConfirmationBit) != 0 || m_sFaults.m_bSilent)
            return sOut;

        const auto confirm = [&](uint8_t nResult) {
            sOut.m_aoReplies.push_back(
                BuildTelegram(static_cast<uint16_t>(nCmdCode | kConfirmationBit), nMsgId, ByteVector{nResult}));
        };
        switch (nCmdCode) {
            case Code(kConnect): {
                ++m_sCounters.m_nConnects;
                uint8_t nResult = m_sFaults.m_nConnectResult;
                if (nResult == kResultOk && sContext.m_bLimitExceeded)
                    nResult = kResultLimit;
                confirm(nResult);
                sOut.m_bCloseLink = nResult != kResultOk;
                return sOut;
            }
            case Code(kDisconnect):
                ++m_sCounters.m_nDisconnects;
                confirm(kResultOk);
                sOut.m_bCloseLink = true;
                return sOut;
            case Code(kAlive):
                if (m_sFaults.m_bNoAlive)
                    return sOut;
                ++m_sCounters.m_nAlives;
                if (nDataBytes >= 4) {
                    m_nAliveIntervalMs = Get32(pData);
                    confirm(kResultOk);
                } else {
                    confirm(kResultFailed);
                }
                return sOut;
            default: HandleGatewayCommand(nCmdCode, nMsgId, pData, nDataBytes, sOut); return sOut;
        }
    } catch (...) {
        // Only allocation can fail here; a gateway that runs out of memory answers nothing.
        sOut.m_aoReplies.clear();
        sOut.m_aoBusFrames.clear();
        sOut.m_aoEchoes.clear();
        sOut.m_bMalformed = true;
        return sOut;
    }
}

void CGatewayModel::HandleGatewayCommand(uint16_t nCmdCode, uint16_t nMsgId, const uint8_t* pData, size_t nLenBytes,
                                         SModelOutput& sOut) {
    const uint8_t nCmd = static_cast<uint8_t>(nCmdCode & 0xFF);
    ByteVector aoFields;
    bool bAnswer = true;
    uint8_t nResult = kResultFailed;  // another device family, or an unknown command number

    const auto itOverride = m_sFaults.m_anResultOverride.find(nCmd);
    if (itOverride != m_sFaults.m_anResultOverride.end() && itOverride->second != kResultOk) {
        // A forced failure: the gateway did not do what it was asked. An unconfirmed write
        // fails silently, as a real one would.
        nResult = itOverride->second;
        bAnswer = !(nCmd == eWrite && !m_sSettings.m_bConfirmData);
    } else if ((nCmdCode >> 8) == kDeviceTypeCan) {
        if (nCmd >= eCanopenSetConfig && nCmd <= eCanopenSdoWriteBlock) {
            nResult = HandleCanopenCommand(nCmd, pData, nLenBytes, aoFields, sOut);
        } else {
            nResult = HandleCanCommand(nCmd, pData, nLenBytes, aoFields, sOut, bAnswer);
        }
    }
    if (!bAnswer)
        return;
    ++m_sCounters.m_nConfirmations;
    ByteVector aoData;
    aoData.reserve(1 + aoFields.size());
    aoData.push_back(nResult);
    if (nResult == kResultOk)
        aoData.insert(aoData.end(), aoFields.begin(), aoFields.end());
    sOut.m_aoReplies.push_back(BuildTelegram(static_cast<uint16_t>(nCmdCode | kConfirmationBit), nMsgId, aoData));
}

uint8_t CGatewayModel::HandleCanCommand(uint8_t nCmd, const uint8_t* pData, size_t nLenBytes, ByteVector& aoFields,
                                        SModelOutput& sOut, bool& bAnswer) {
    SPortSettings& s = m_sSettings;
    switch (nCmd) {
        case eWrite: {
            bAnswer = s.m_bConfirmData;
            if (nLenBytes < 5 || nLenBytes - 5 > kMaxClassicDataBytes) {
                ++m_sCounters.m_nBadWrites;
                return kResultCanTransmitError;
            }
            SCanFrame sFrame;
            sFrame.m_nFlags = static_cast<uint8_t>(pData[4] & (kFlagExtended | kFlagRemote));
            const uint32_t nId = Get32(pData);
            const uint32_t nIdMask = (sFrame.m_nFlags & kFlagExtended) != 0 ? 0x1FFFFFFFu : 0x7FFu;
            if ((nId & ~nIdMask) != 0) {
                ++m_sCounters.m_nBadWrites;
                return kResultCanTransmitError;
            }
            sFrame.m_nId = nId;
            sFrame.m_aoData.assign(pData + 5, pData + nLenBytes);
            if ((sFrame.m_nFlags & kFlagRemote) != 0)
                std::fill(sFrame.m_aoData.begin(), sFrame.m_aoData.end(), 0);
            ++m_sCounters.m_nFramesWritten;
            int32_t nSeconds = 0;
            int32_t nMicroseconds = 0;
            CurrentGatewayTimeLocked(nSeconds, nMicroseconds);
            Put32(aoFields, static_cast<uint32_t>(nSeconds));
            Put32(aoFields, static_cast<uint32_t>(nMicroseconds));
            if (m_bLoopBack) {
                sOut.m_aoEchoes.push_back(BuildBusIndicationLocked(sFrame));
            } else {
                sOut.m_aoBusFrames.push_back(std::move(sFrame));
            }
            return kResultOk;
        }
        case eSetConfig:
            if (nLenBytes < 2)
                return kResultFailed;
            s.m_bConfirmData = pData[0] != 0;
            s.m_bMonitor = pData[1] != 0;
            return kResultOk;
        case eGetConfig:
            aoFields = {static_cast<uint8_t>(s.m_bConfirmData), static_cast<uint8_t>(s.m_bMonitor)};
            return kResultOk;
        case eSetGlobals: {
            if (nLenBytes < 8)
                return kResultFailed;
            const uint32_t nBitRate = Get32(pData + 1);
            if (nBitRate == 0 || nBitRate > 1000000)
                return kResultCanNoValidBaudrate;
            s.m_nOperatingMode = pData[0];
            s.m_nBitRate = nBitRate;
            s.m_bTermination = pData[5] != 0;
            s.m_bHighSpeed = pData[6] != 0;
            s.m_bTimeStamps = pData[7] != 0;
            return kResultOk;
        }
        case eGetGlobals:
            aoFields.push_back(s.m_nOperatingMode);
            Put32(aoFields, s.m_nBitRate);
            aoFields.push_back(s.m_bTermination);
            aoFields.push_back(s.m_bHighSpeed);
            aoFields.push_back(s.m_bTimeStamps);
            return kResultOk;
        case eInfo: {
            // 16 bytes of name, firmware version major/minor, device type, CAN port.
            char acName[16] = {};
            std::snprintf(acName, sizeof acName, "KedLinkSim-CAN");
            aoFields.assign(acName, acName + sizeof acName);
            aoFields.push_back(1);
            aoFields.push_back(0);
            aoFields.push_back(kDeviceTypeCan);
            aoFields.push_back(static_cast<uint8_t>(m_nPort));
            return kResultOk;
        }
        case eStatus: {
            char acText[160];
            const int n = std::snprintf(acText, sizeof acText,
                                        "KedLink CAN simulator port %u: %u bit/s, mode %u, termination %d, "
                                        "high-speed %d, time stamps %d, CANopen mode %u",
                                        m_nPort, s.m_nBitRate, s.m_nOperatingMode, s.m_bTermination, s.m_bHighSpeed,
                                        s.m_bTimeStamps, s.m_nCanopenMode);
            aoFields.assign(acText, acText + std::min<size_t>(static_cast<size_t>(std::max(n, 0)), sizeof acText - 1));
            return kResultOk;
        }
        case eSetTime: {
            if (nLenBytes < 8)
                return kResultFailed;
            const int64_t nSeconds = static_cast<int32_t>(Get32(pData));
            const int64_t nMicroseconds = static_cast<int32_t>(Get32(pData + 4));
            m_nClockOffsetUs = nSeconds * 1000000 + nMicroseconds - HostNowUs();
            m_bTimeSet = true;
            return kResultOk;
        }
        case eRestart: {
            // A restart brings the port back to its power-on settings and clock.
            m_sSettings = SPortSettings();
            m_nClockOffsetUs = 0;
            m_bTimeSet = false;
            return kResultOk;
        }
        case eGetTime: {
            int32_t nSeconds = 0;
            int32_t nMicroseconds = 0;
            CurrentGatewayTimeLocked(nSeconds, nMicroseconds);
            aoFields.push_back(m_bTimeSet);
            Put32(aoFields, static_cast<uint32_t>(nSeconds));
            Put32(aoFields, static_cast<uint32_t>(nMicroseconds));
            return kResultOk;
        }
        case eSetFilter:
            if (nLenBytes < 64)
                return kResultFailed;
            for (int i = 0; i < 16; ++i)
                s.m_anFilter[i] = Get32(pData + 4 * i);
            return kResultOk;
        case eGetFilter:
            for (const uint32_t nWord : s.m_anFilter)
                Put32(aoFields, nWord);
            return kResultOk;
        case eGetPowerStatus:
            // Two supply voltages (mV), two supply-active bits, the relay; board temperature,
            // input voltage (mV) and current (mA); flag = relay on.
            aoFields = {2, 2, 1};
            Put16(aoFields, static_cast<uint16_t>(25));
            Put16(aoFields, 12000);
            Put16(aoFields, 150);
            aoFields.push_back(s.m_bPowerRelay);
            Put16(aoFields, 12000);
            Put16(aoFields, 5000);
            aoFields.push_back(static_cast<uint8_t>(s.m_nActiveSupplies & 1));
            aoFields.push_back(static_cast<uint8_t>((s.m_nActiveSupplies >> 1) & 1));
            aoFields.push_back(s.m_bPowerRelay);
            return kResultOk;
        case eSetPowerRelais:
            if (nLenBytes < 1)
                return kResultFailed;
            s.m_bPowerRelay = pData[0] != 0;
            return kResultOk;
        case eSetActivePowerSupplies:
            if (nLenBytes < 4)
                return kResultFailed;
            s.m_nActiveSupplies = Get32(pData);
            return kResultOk;
        case eReadDigital:
            Put32(aoFields, m_nDigitalInputs);
            Put32(aoFields, s.m_nDigitalOutputs);
            return kResultOk;
        case eWriteDigital:
            if (nLenBytes < 4)
                return kResultFailed;
            s.m_nDigitalOutputs = Get32(pData);
            return kResultOk;
        case eReadAnalog:
            Put32(aoFields, static_cast<uint32_t>(s.m_anAnalogOutputs.size()));
            for (const uint32_t nValue : s.m_anAnalogOutputs)
                Put32(aoFields, nValue);
            return kResultOk;
        case eWriteAnalog:
            if (nLenBytes % 4 != 0 || nLenBytes / 4 > kMaxAnalogValues)
                return kResultFailed;
            s.m_anAnalogOutputs.clear();
            for (size_t i = 0; i < nLenBytes; i += 4)
                s.m_anAnalogOutputs.push_back(Get32(pData + i));
            return kResultOk;
        case eSetZCard:
            // The request repeats the end identifier; the first five bytes say everything.
            if (nLenBytes < 5)
                return kResultFailed;
            s.m_nZCardInterval = pData[0];
            s.m_nZCardIdStart = Get16(pData + 1);
            s.m_nZCardIdEnd = Get16(pData + 3);
            return kResultOk;
        case eGetZCard:
            aoFields.push_back(s.m_nZCardInterval);
            Put16(aoFields, s.m_nZCardIdStart);
            Put16(aoFields, s.m_nZCardIdEnd);
            return kResultOk;
        default: return kResultFailed;
    }
}

uint8_t CGatewayModel::HandleCanopenCommand(uint8_t nCmd, const uint8_t* pData, size_t nLenBytes, ByteVector& aoFields,
                                            SModelOutput& sOut) {
    SPortSettings& s = m_sSettings;
    if (nCmd == eCanopenSetConfig) {
        if (nLenBytes < 1)
            return kResultFailed;
        s.m_nCanopenMode = pData[0];
        return kResultOk;
    }
    if (nCmd == eCanopenGetConfig) {
        aoFields.push_back(s.m_nCanopenMode);
        return kResultOk;
    }
    if (s.m_nCanopenMode == 0)
        return kResultCanopenModeOff;

    const auto toBus = [&](uint32_t nId, ByteVector aoData) {
        SCanFrame sFrame;
        sFrame.m_nId = nId;
        sFrame.m_aoData = std::move(aoData);
        if (m_bLoopBack) {
            sOut.m_aoEchoes.push_back(BuildBusIndicationLocked(sFrame));
        } else {
            sOut.m_aoBusFrames.push_back(std::move(sFrame));
        }
    };
    switch (nCmd) {
        case eCanopenSyncMode:
            if (nLenBytes < 2)
                return kResultFailed;
            s.m_nSyncPeriodMs = Get16(pData);
            return kResultOk;
        case eCanopenNmt:
            // NMT service: COB-ID 0, command specifier, node id.
            if (nLenBytes < 2 || pData[0] > 0x7F)
                return kResultFailed;
            toBus(0x000, {pData[1], pData[0]});
            return kResultOk;
        case eCanopenSync: toBus(0x080, {}); return kResultOk;
        case eCanopenTime: {
            // TIME_OF_DAY: milliseconds after midnight (28 bits), then days since 1984-01-01.
            if (nLenBytes < 6)
                return kResultFailed;
            ByteVector aoTime;
            Put32(aoTime, Get32(pData + 2) & 0x0FFFFFFF);
            Put16(aoTime, Get16(pData));
            toBus(0x100, std::move(aoTime));
            return kResultOk;
        }
        case eCanopenPdo: {
            // PDO type t (1 to 8) is the t-th PDO COB-ID block: 0x180 TPDO1, 0x200 RPDO1, ... 0x500 RPDO4.
            if (nLenBytes < 2)
                return kResultFailed;
            const uint8_t nNode = pData[0];
            const uint8_t nType = pData[1];
            if (nNode == 0 || nNode > 0x7F || nType < 1 || nType > 8 || nLenBytes - 2 > kMaxClassicDataBytes)
                return kResultFailed;
            toBus(static_cast<uint32_t>(((nType + 2u) << 7) + nNode), ByteVector(pData + 2, pData + nLenBytes));
            return kResultOk;
        }
        case eCanopenSdoRead:
        case eCanopenSdoReadBlock: {
            if (nLenBytes < 6)
                return kResultFailed;
            const SSdoKey sKey{pData[0], Get16(pData + 1), pData[3]};
            const auto itBlock = m_aoSdoBlocks.find(sKey);
            const auto itValue = m_anSdoValues.find(sKey);
            ByteVector aoValue;
            if (itBlock != m_aoSdoBlocks.end()) {
                aoValue = itBlock->second;
            } else if (itValue != m_anSdoValues.end()) {
                Put32(aoValue, itValue->second);
            } else {
                return kResultCanopenNack;  // no such object dictionary entry
            }
            aoFields.push_back(0);  // status
            if (nCmd == eCanopenSdoRead)
                aoValue.resize(4, 0);
            aoFields.insert(aoFields.end(), aoValue.begin(), aoValue.end());
            return kResultOk;
        }
        case eCanopenSdoWrite: {
            if (nLenBytes < 11)
                return kResultFailed;
            const SSdoKey sKey{pData[0], Get16(pData + 2), pData[4]};
            const uint32_t nValue = Get32(pData + 7);
            m_aoSdoBlocks.erase(sKey);
            m_anSdoValues[sKey] = nValue;
            aoFields.push_back(0);
            Put32(aoFields, nValue);
            return kResultOk;
        }
        case eCanopenSdoWriteBlock: {
            if (nLenBytes < 6)
                return kResultFailed;
            const SSdoKey sKey{pData[0], Get16(pData + 1), pData[3]};
            m_anSdoValues.erase(sKey);
            m_aoSdoBlocks[sKey] = ByteVector(pData + 6, pData + nLenBytes);
            aoFields.push_back(0);
            Put32(aoFields, static_cast<uint32_t>(nLenBytes - 6));
            return kResultOk;
        }
        default: return kResultFailed;
    }
}

void CGatewayModel::CurrentGatewayTimeLocked(int32_t& nSeconds, int32_t& nMicroseconds) const {
    const int64_t nNowUs = HostNowUs() + m_nClockOffsetUs;
    int64_t nSec = nNowUs / 1000000;
    int64_t nUsec = nNowUs % 1000000;
    if (nUsec < 0) {
        nUsec += 1000000;
        --nSec;
    }
    nSeconds = static_cast<int32_t>(nSec);
    nMicroseconds = static_cast<int32_t>(nUsec);
}

ByteVector CGatewayModel::BuildFrameIndicationLocked(uint16_t nCode, const SCanFrame& sFrame) const {
    ByteVector aoData;
    aoData.reserve(5 + sFrame.m_aoData.size() + 8);
    Put32(aoData, sFrame.m_nId);
    const bool bStamp = m_sSettings.m_bTimeStamps;
    aoData.push_back(static_cast<uint8_t>(sFrame.m_nFlags | (bStamp ? kFlagTimeStamp : 0)));
    aoData.insert(aoData.end(), sFrame.m_aoData.begin(), sFrame.m_aoData.end());
    if (bStamp) {
        int32_t nSeconds = 0;
        int32_t nMicroseconds = 0;
        CurrentGatewayTimeLocked(nSeconds, nMicroseconds);
        Put32(aoData, static_cast<uint32_t>(nSeconds));
        Put32(aoData, static_cast<uint32_t>(nMicroseconds));
    }
    return BuildTelegram(nCode, 0, aoData);
}

ByteVector CGatewayModel::BuildBusIndicationLocked(const SCanFrame& sFrame) {
    const bool bStandard = (sFrame.m_nFlags & (kFlagExtended | kFlagRemote)) == 0;
    if (m_sSettings.m_nCanopenMode == 0)
        return BuildFrameIndicationLocked(Code(eWrite), sFrame);
    if (!bStandard)
        return BuildFrameIndicationLocked(Code(eCanopenUndefined), sFrame);

    const uint32_t nId = sFrame.m_nId;
    const uint8_t nNode = static_cast<uint8_t>(nId & 0x7F);
    const ByteVector& d = sFrame.m_aoData;
    const auto byteAt = [&](size_t i) -> uint8_t { return i < d.size() ? d[i] : 0; };
    if (nId == 0x080 && d.size() <= 1)
        return BuildTelegram(Code(eCanopenSync), 0, {byteAt(0)});
    if (nId > 0x080 && nId <= 0x0FF) {
        ByteVector aoEmcy{nNode};
        for (size_t i = 0; i < 8; ++i)
            aoEmcy.push_back(byteAt(i));
        return BuildTelegram(Code(eCanopenEmcy), 0, aoEmcy);
    }
    if (nId > 0x700 && nId <= 0x77F)
        return BuildTelegram(Code(eCanopenGuard), 0, {nNode, byteAt(0)});
    if (nId >= 0x180 && nId <= 0x57F && nNode != 0) {
        ByteVector aoPdo{nNode, static_cast<uint8_t>((nId >> 7) - 2), static_cast<uint8_t>(d.size())};
        aoPdo.insert(aoPdo.end(), d.begin(), d.end());
        return BuildTelegram(Code(eCanopenPdo), 0, aoPdo);
    }
    return BuildFrameIndicationLocked(Code(eCanopenUndefined), sFrame);
}

ByteVector CGatewayModel::BuildBusIndication(const SCanFrame& sFrame) {
    try {
        std::lock_guard<std::mutex> oLock(m_oMutex);
        return BuildBusIndicationLocked(sFrame);
    } catch (...) {
        return {};
    }
}

SPortSettings CGatewayModel::GetSettings() const {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    return m_sSettings;
}

SModelCounters CGatewayModel::GetCounters() const {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    return m_sCounters;
}

SFaults CGatewayModel::GetFaults() const {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    return m_sFaults;
}

void CGatewayModel::SetFaults(const SFaults& sFaults) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_sFaults = sFaults;
}

void CGatewayModel::SetConnectResult(uint8_t nResult) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_sFaults.m_nConnectResult = nResult;
}

void CGatewayModel::SetNoAlive(bool bOn) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_sFaults.m_bNoAlive = bOn;
}

void CGatewayModel::SetSilent(bool bOn) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_sFaults.m_bSilent = bOn;
}

void CGatewayModel::SetResultOverride(uint8_t nCmdNumber, int nResult) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    if (nResult < 0) {
        m_sFaults.m_anResultOverride.erase(nCmdNumber);
    } else {
        m_sFaults.m_anResultOverride[nCmdNumber] = static_cast<uint8_t>(nResult);
    }
}

void CGatewayModel::GetGatewayTime(int32_t& nSeconds, int32_t& nMicroseconds) const {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    CurrentGatewayTimeLocked(nSeconds, nMicroseconds);
}

}  // namespace kedsim
