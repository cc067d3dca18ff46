#include "tools/gateway-sim/DeviceModel.h"

#include <cstdio>

namespace kedsim {

namespace {

constexpr size_t kHeaderBytes = 6;  // length, command code, message id
// The header and the check byte with no data between them: 6 + 1.
constexpr size_t kMinTelegramBytes = 7;
constexpr size_t kMaxAnalogValues = 64;
constexpr size_t kInfoNameBytes = 16;

// Command numbers of the commands every gateway answers.
enum ECommonCommand : uint8_t {
    eInfo = 0x09,
    eStatus = 0x0A,
    eRestart = 0x0C,
    eReadDigital = 0x40,
    eWriteDigital = 0x41,
    eReadAnalog = 0x42,
    eWriteAnalog = 0x43,
};

}  // namespace

// The length field counts what follows it: 2 bytes of command code, 2 of message id, the data and
// the check byte. One data byte therefore gives a length field of 6 and 8 bytes in all. The check
// byte is computed from offset 2, without the length field.
ByteVector BuildTelegram(const uint16_t nCmdCode, const uint16_t nMsgId, const ByteVector& aoData) {
    ByteVector ao;
    ao.reserve(aoData.size() + kMinTelegramBytes);
    Put16(ao, static_cast<uint16_t>(aoData.size() + 5));
    Put16(ao, nCmdCode);
    Put16(ao, nMsgId);
    ao.insert(ao.end(), aoData.begin(), aoData.end());
    ao.push_back(Xor(ao.data() + 2, ao.size() - 2));
    return ao;
}

CDeviceModel::CDeviceModel(const uint8_t nDeviceType, const unsigned int nPort, const char* const sInfoName)
    : m_nDeviceType(nDeviceType), m_nPort(nPort), m_sInfoName(sInfoName) {}

CDeviceModel::~CDeviceModel() = default;

ByteVector CDeviceModel::BuildTelegram(const uint16_t nCmdCode, const uint16_t nMsgId, const ByteVector& aoData) {
    // The qualification is needed: the plain name would find this member again and recurse without
    // end.
    return kedsim::BuildTelegram(nCmdCode, nMsgId, aoData);
}

// Starts from a correct telegram and breaks one property of it. The two data bytes make a length
// field of 7 in a telegram of 9 bytes; without bWrongCheck the field becomes 8.
ByteVector CDeviceModel::BuildMalformed(const bool bWrongCheck, const uint8_t nDeviceType) {
    // A status confirmation nobody asked for: harmless content, broken frame.
    ByteVector ao =
        BuildTelegram(static_cast<uint16_t>(kConfirmationBit | CommandCode(nDeviceType, eStatus)), 0x7FFF, {0x00, 'x'});
    if (bWrongCheck) {
        // XOR with a non-zero constant changes the byte whatever its value was.
        ao.back() = static_cast<uint8_t>(ao.back() ^ 0x5A);
    } else {
        // The length field claims one byte more than follows it; a reader that trusts it will swallow
        // the first byte of the next telegram.
        ao[0] = static_cast<uint8_t>(ao[0] + 1);
    }
    return ao;
}

SModelOutput CDeviceModel::HandleTelegram(const uint8_t* pBytes, const size_t nLenBytes, const SLinkContext& sContext) {
    SModelOutput sOut;
    try {
        std::lock_guard<std::mutex> oLock(m_oMutex);
        ++m_sCounters.m_nTelegrams;
        if (pBytes == nullptr || nLenBytes < kMinTelegramBytes || nLenBytes > 0xFFFF + 2 ||
            Get16(pBytes) != nLenBytes - 2 || Xor(pBytes + 2, nLenBytes - 3) != pBytes[nLenBytes - 1]) {
            ++m_sCounters.m_nMalformed;
            sOut.m_bMalformed = true;
            if (pBytes != nullptr && nLenBytes >= 4) {
                sOut.m_nCmdCode = Get16(pBytes + 2);
            }
            return sOut;
        }
        const uint16_t nCmdCode = Get16(pBytes + 2);
        const uint16_t nMsgId = Get16(pBytes + 4);
        const uint8_t* const pData = pBytes + kHeaderBytes;
        const size_t nDataBytes = nLenBytes - kMinTelegramBytes;
        sOut.m_nCmdCode = nCmdCode;

        // Confirmations from the host (answers to alive requests of a peer) need nothing from us.
        if ((nCmdCode & kConfirmationBit) != 0 || m_sFaults.m_bSilent) {
            return sOut;
        }
        const uint8_t nCmd = static_cast<uint8_t>(nCmdCode & 0xFF);
        if (nCmdCode == Code(kCmdConnect) || nCmdCode == Code(kCmdDisconnect) || nCmdCode == Code(kCmdAlive)) {
            HandleConnectionTelegram(nCmd, nMsgId, pData, nDataBytes, sContext, sOut);
        } else {
            HandleGatewayCommand(nCmdCode, nMsgId, pData, nDataBytes, sOut);
        }
        return sOut;
    } catch (...) {
        // Only allocation can fail here; a gateway that runs out of memory answers nothing.
        sOut.m_aoReplies.clear();
        sOut.m_aoBusFrames.clear();
        sOut.m_aoEchoes.clear();
        sOut.m_bMalformed = true;
        return sOut;
    }
}

void CDeviceModel::HandleConnectionTelegram(const uint8_t nCmd, const uint16_t nMsgId, const uint8_t* const pData,
                                            const size_t nDataBytes, const SLinkContext& sContext, SModelOutput& sOut) {
    const auto confirm = [&](const uint8_t nResult) {
        sOut.m_aoReplies.push_back(
            BuildTelegram(static_cast<uint16_t>(Code(nCmd) | kConfirmationBit), nMsgId, ByteVector{nResult}));
    };
    if (nCmd == kCmdConnect) {
        ++m_sCounters.m_nConnects;
        uint8_t nResult = m_sFaults.m_nConnectResult;
        if (nResult == kResultOk && sContext.m_bLimitExceeded) {
            nResult = kResultLimit;
        }
        confirm(nResult);
        sOut.m_bCloseLink = nResult != kResultOk;
    } else if (nCmd == kCmdDisconnect) {
        ++m_sCounters.m_nDisconnects;
        confirm(kResultOk);
        sOut.m_bCloseLink = true;
    } else if (!m_sFaults.m_bNoAlive) {
        ++m_sCounters.m_nAlives;
        if (nDataBytes >= 4) {
            m_nAliveIntervalMs = Get32(pData);
            confirm(kResultOk);
        } else {
            confirm(kResultFailed);
        }
    }
}

void CDeviceModel::HandleGatewayCommand(const uint16_t nCmdCode, const uint16_t nMsgId, const uint8_t* const pData,
                                        const size_t nLenBytes, SModelOutput& sOut) {
    static constexpr SCommandEntry<CDeviceModel> kCommonCommands[] = {
        {eInfo, &CDeviceModel::OnInfo},
        {eStatus, &CDeviceModel::OnStatus},
        {eRestart, &CDeviceModel::OnRestart},
        {eReadDigital, &CDeviceModel::OnReadDigital},
        {eWriteDigital, &CDeviceModel::OnWriteDigital},
        {eReadAnalog, &CDeviceModel::OnReadAnalog},
        {eWriteAnalog, &CDeviceModel::OnWriteAnalog},
    };
    SRequest sRequest;
    sRequest.m_nCmd = static_cast<uint8_t>(nCmdCode & 0xFF);
    sRequest.m_nMsgId = nMsgId;
    sRequest.m_pData = pData;
    sRequest.m_nLenBytes = nLenBytes;
    SReply sReply(sOut);
    uint8_t nResult = kResultFailed;  // another device family, or an unknown command number

    const auto itOverride = m_sFaults.m_anResultOverride.find(sRequest.m_nCmd);
    if (itOverride != m_sFaults.m_anResultOverride.end() && itOverride->second != kResultOk) {
        // A forced failure: the gateway did not do what it was asked.
        nResult = itOverride->second;
        sReply.m_bAnswer = IsConfirmed(sRequest.m_nCmd);
    } else if ((nCmdCode >> 8) == m_nDeviceType) {
        const SCommandEntry<CDeviceModel>* const psCommon = FindCommand(kCommonCommands, sRequest.m_nCmd);
        nResult = psCommon != nullptr ? (this->*psCommon->m_pfnHandler)(sRequest, sReply)
                                      : HandleFamilyCommand(sRequest, sReply);
    }
    if (sReply.m_aoFields.size() > kMaxFieldBytes) {
        // A handler's bug must not wrap the length field of the confirmation.
        nResult = kResultFailed;
        sReply.m_aoFields.clear();
    }
    if (sReply.m_bAnswer) {
        ++m_sCounters.m_nConfirmations;
        ByteVector aoData;
        aoData.reserve(1 + sReply.m_aoFields.size());
        aoData.push_back(nResult);
        if (nResult == kResultOk || sReply.m_bFieldsOnError) {
            aoData.insert(aoData.end(), sReply.m_aoFields.begin(), sReply.m_aoFields.end());
        }
        sOut.m_aoReplies.push_back(BuildTelegram(static_cast<uint16_t>(nCmdCode | kConfirmationBit), nMsgId, aoData));
    }
    for (ByteVector& aoTelegram : sReply.m_aoAfter) {
        sOut.m_aoReplies.push_back(std::move(aoTelegram));
    }
}

uint8_t CDeviceModel::OnInfo(const SRequest& /*sRequest*/, SReply& sReply) {
    // 16 bytes of name, firmware version major/minor, device type, port.
    char acName[kInfoNameBytes] = {};
    // snprintf cuts the name to 15 characters, and the zeroed array pads a shorter one, so the
    // name field is 16 bytes long in either case.
    std::snprintf(acName, sizeof acName, "%s", m_sInfoName.c_str());
    sReply.m_aoFields.assign(acName, acName + sizeof acName);
    sReply.m_aoFields.push_back(1);
    sReply.m_aoFields.push_back(0);
    sReply.m_aoFields.push_back(m_nDeviceType);
    sReply.m_aoFields.push_back(static_cast<uint8_t>(m_nPort));
    return kResultOk;
}

uint8_t CDeviceModel::OnStatus(const SRequest& /*sRequest*/, SReply& sReply) {
    const std::string sText = StatusTextLocked();
    sReply.m_aoFields.assign(sText.begin(), sText.end());
    return kResultOk;
}

// Fault settings and counters survive a restart. The analog outputs return to four zeros even if a
// write had changed their number.
uint8_t CDeviceModel::OnRestart(const SRequest& /*sRequest*/, SReply& /*sReply*/) {
    m_nDigitalOutputs = 0;
    m_anAnalogOutputs.assign(4, 0);
    RestartLocked();
    return kResultOk;
}

uint8_t CDeviceModel::OnReadDigital(const SRequest& /*sRequest*/, SReply& sReply) {
    Put32(sReply.m_aoFields, m_nDigitalInputs);
    Put32(sReply.m_aoFields, m_nDigitalOutputs);
    return kResultOk;
}

uint8_t CDeviceModel::OnWriteDigital(const SRequest& sRequest, SReply& /*sReply*/) {
    if (sRequest.m_nLenBytes < 4) {
        return kResultFailed;
    }
    m_nDigitalOutputs = Get32(sRequest.m_pData);
    return kResultOk;
}

uint8_t CDeviceModel::OnReadAnalog(const SRequest& /*sRequest*/, SReply& sReply) {
    Put32(sReply.m_aoFields, static_cast<uint32_t>(m_anAnalogOutputs.size()));
    for (const uint32_t nValue : m_anAnalogOutputs) {
        Put32(sReply.m_aoFields, nValue);
    }
    return kResultOk;
}

uint8_t CDeviceModel::OnWriteAnalog(const SRequest& sRequest, SReply& /*sReply*/) {
    if (sRequest.m_nLenBytes % 4 != 0 || sRequest.m_nLenBytes / 4 > kMaxAnalogValues) {
        return kResultFailed;
    }
    m_anAnalogOutputs.clear();
    for (size_t i = 0; i < sRequest.m_nLenBytes; i += 4) {
        m_anAnalogOutputs.push_back(Get32(sRequest.m_pData + i));
    }
    return kResultOk;
}

SModelCounters CDeviceModel::GetCounters() const {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    return m_sCounters;
}

SFaults CDeviceModel::GetFaults() const {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    return m_sFaults;
}

// Replaces all settings at once. GetFaults followed by SetFaults takes the lock twice and can undo
// a change made in between; the single setters below change one setting under one lock.
void CDeviceModel::SetFaults(const SFaults& sFaults) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_sFaults = sFaults;
}

void CDeviceModel::ResetFaults() {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_sFaults = SFaults();
    ResetFamilyFaultsLocked();
}

void CDeviceModel::SetConnectResult(const uint8_t nResult) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_sFaults.m_nConnectResult = nResult;
}

void CDeviceModel::SetNoAlive(const bool bOn) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_sFaults.m_bNoAlive = bOn;
}

void CDeviceModel::SetSilent(const bool bOn) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    m_sFaults.m_bSilent = bOn;
}

// The result is an int so that a negative value can mean removal; 255 is stored as 0xFF.
void CDeviceModel::SetResultOverride(const uint8_t nCmdNumber, const int nResult) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    if (nResult < 0) {
        m_sFaults.m_anResultOverride.erase(nCmdNumber);
    } else {
        m_sFaults.m_anResultOverride[nCmdNumber] = static_cast<uint8_t>(nResult);
    }
}

std::string CDeviceModel::Summary() const {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    return SummaryLocked();
}

// The family's command runs with the lock held, so it sees and changes its state between two
// telegrams, not in the middle of one.
bool CDeviceModel::RunModelCommand(const std::vector<std::string>& asWords, std::string& sAnswer) {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    return RunModelCommandLocked(asWords, sAnswer);
}

}  // namespace kedsim
