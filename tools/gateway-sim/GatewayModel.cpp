/*
 * Answers the CAN and CANopen commands of a simulated gateway port and turns CAN frames into the
 * telegrams that a host receives. The base class passes in a parsed request with its mutex held; a
 * table picks the handler, which checks the length before it reads a field, updates the port
 * settings, clock or object dictionary, and appends the confirmation's fields. Handlers that
 * transmit leave a frame for the bus or, in loop-back mode, an indication telegram built at once.
 * Functions ending in Locked expect the mutex to be held already, while the public entry points at
 * the end take it themselves.
 */
#include "tools/gateway-sim/GatewayModel.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kedsim {

namespace {

constexpr size_t kMaxClassicDataBytes = 8;
// The object dictionaries behind the port hold at most this much of what hosts write, so that a
// host cannot grow the simulator without bound; beyond it the node refuses (SDO NACK).
constexpr size_t kMaxSdoEntries = 1024;
// Bounds the sum of all stored blocks, not a single one. Four-byte values from the plain SDO write
// count towards the entry limit only.
constexpr size_t kMaxSdoBlockBytes = 1024 * 1024;

// Command numbers of the CAN and CANopen commands.
enum ECommand : uint8_t {
    // Also the code of the indication that carries a raw bus frame while CANopen mode is off.
    eWrite = 0x03,
    eSetConfig = 0x05,
    eGetConfig = 0x06,
    eSetGlobals = 0x07,
    eGetGlobals = 0x08,
    eSetTime = 0x0B,
    eGetTime = 0x0E,
    eSetFilter = 0x20,
    eGetFilter = 0x21,
    eGetPowerStatus = 0x22,
    eSetPowerRelais = 0x23,
    eSetActivePowerSupplies = 0x24,
    eSetZCard = 0x51,
    eGetZCard = 0x52,
    eCanopenSetConfig = 0x60,
    eCanopenGetConfig = 0x61,
    eCanopenSyncMode = 0x62,
    eCanopenNmt = 0x63,
    eCanopenSync = 0x64,
    eCanopenTime = 0x65,
    // Serves as an indication code only. The command table has no row for it, so a request with
    // this number fails, with the mode-off result if CANopen mode is off and with the failure byte
    // otherwise.
    eCanopenEmcy = 0x66,
    eCanopenPdo = 0x67,
    eCanopenSdoRead = 0x68,
    eCanopenSdoWrite = 0x69,
    eCanopenSdoReadBlock = 0x6A,
    eCanopenSdoWriteBlock = 0x6B,
    // Like the undefined-frame code after it, used for indications only. Both lie above the range
    // that the CANopen mode check covers, so a request with either number gets the failure byte in
    // every mode.
    eCanopenGuard = 0x6C,
    eCanopenUndefined = 0x6D,
};

// Used for indications: the result has bit 15 clear, so it does not carry kConfirmationBit.
constexpr uint16_t CanCode(uint8_t nCmd) { return CommandCode(kDeviceTypeCan, nCmd); }

// Microseconds since the Unix epoch from the host's clock. The seconds are widened before the
// multiplication so that the product cannot overflow where time_t has 32 bits.
int64_t HostNowUs() {
    timeval sNow{};
    gettimeofday(&sNow, nullptr);
    return static_cast<int64_t>(sNow.tv_sec) * 1000000 + sNow.tv_usec;
}

}  // namespace

CGatewayModel::CGatewayModel(const unsigned int nPort, const bool bLoopBack)
    : CDeviceModel(kDeviceTypeCan, nPort, "KedLinkSim-CAN"), m_bLoopBack(bLoopBack) {}

std::string CGatewayModel::Describe() const { return m_bLoopBack ? "loop-back mode" : "CAN bus"; }

// Checks the CANopen mode before the table lookup, so that while the mode is off a known and an
// unknown service number in that range get the same result. Plain and block SDO reads share one
// handler, which tells them apart by the command number.
uint8_t CGatewayModel::HandleFamilyCommand(const SRequest& sRequest, SReply& sReply) {
    static constexpr SCommandEntry<CGatewayModel> kCommands[] = {
        {eWrite, &CGatewayModel::OnWrite},
        {eSetConfig, &CGatewayModel::OnSetConfig},
        {eGetConfig, &CGatewayModel::OnGetConfig},
        {eSetGlobals, &CGatewayModel::OnSetGlobals},
        {eGetGlobals, &CGatewayModel::OnGetGlobals},
        {eSetTime, &CGatewayModel::OnSetTime},
        {eGetTime, &CGatewayModel::OnGetTime},
        {eSetFilter, &CGatewayModel::OnSetFilter},
        {eGetFilter, &CGatewayModel::OnGetFilter},
        {eGetPowerStatus, &CGatewayModel::OnGetPowerStatus},
        {eSetPowerRelais, &CGatewayModel::OnSetPowerRelais},
        {eSetActivePowerSupplies, &CGatewayModel::OnSetActivePowerSupplies},
        {eSetZCard, &CGatewayModel::OnSetZCard},
        {eGetZCard, &CGatewayModel::OnGetZCard},
        {eCanopenSetConfig, &CGatewayModel::OnCanopenSetConfig},
        {eCanopenGetConfig, &CGatewayModel::OnCanopenGetConfig},
        {eCanopenSyncMode, &CGatewayModel::OnCanopenSyncMode},
        {eCanopenNmt, &CGatewayModel::OnCanopenNmt},
        {eCanopenSync, &CGatewayModel::OnCanopenSync},
        {eCanopenTime, &CGatewayModel::OnCanopenTime},
        {eCanopenPdo, &CGatewayModel::OnCanopenPdo},
        {eCanopenSdoRead, &CGatewayModel::OnCanopenSdoRead},
        {eCanopenSdoWrite, &CGatewayModel::OnCanopenSdoWrite},
        {eCanopenSdoReadBlock, &CGatewayModel::OnCanopenSdoRead},
        {eCanopenSdoWriteBlock, &CGatewayModel::OnCanopenSdoWriteBlock},
    };
    // Every CANopen service beyond the mode itself needs the mode on, the unknown ones in that
    // range included.
    const uint8_t nCmd = sRequest.m_nCmd;
    // The commands that set and read the mode (0x60, 0x61) lie just below this range. If they were
    // inside it, a host could never switch the mode on.
    if (nCmd >= eCanopenSyncMode && nCmd <= eCanopenSdoWriteBlock && m_sSettings.m_nCanopenMode == 0) {
        return kResultCanopenModeOff;
    }
    return DispatchCommand(*this, kCommands, sRequest, sReply);
}

// Has to agree with the m_bAnswer that OnWrite sets, so that a write with a forced result stays as
// silent as a normal one when ConfirmData is off.
bool CGatewayModel::IsConfirmed(const uint8_t nCmd) const { return nCmd != eWrite || m_sSettings.m_bConfirmData; }

std::string CGatewayModel::StatusTextLocked() const {
    const SPortSettings& s = m_sSettings;
    char acText[160];
    const int n = std::snprintf(acText, sizeof acText,
                                "KedLink CAN simulator port %u: %u bit/s, mode %u, termination %d, "
                                "high-speed %d, time stamps %d, CANopen mode %u",
                                Port(), s.m_nBitRate, s.m_nOperatingMode, s.m_bTermination, s.m_bHighSpeed,
                                s.m_bTimeStamps, s.m_nCanopenMode);
    // snprintf returns the length that the whole text would have had, or a negative number on
    // error. The clamp to 0 to 159 keeps the string inside the buffer in both cases; a return of
    // 200, for example, yields the 159 characters that were stored.
    return std::string(acText, std::min<size_t>(static_cast<size_t>(std::max(n, 0)), sizeof acText - 1));
}

std::string CGatewayModel::SummaryLocked() const {
    const SPortSettings& s = m_sSettings;
    char acText[160];
    std::snprintf(acText, sizeof acText,
                  "bitrate=%u mode=%u termination=%d highspeed=%d timestamps=%d confirmdata=%d monitor=%d canopen=%u",
                  s.m_nBitRate, s.m_nOperatingMode, s.m_bTermination, s.m_bHighSpeed, s.m_bTimeStamps, s.m_bConfirmData,
                  s.m_bMonitor, s.m_nCanopenMode);
    return acText;
}

// Leaves the object dictionaries and their byte count alone, since they belong to the nodes behind
// the port. Anyone who clears the two maps here must reset m_nSdoBlockBytes with them, or
// HasRoomForSdo would go on counting blocks that are gone.
void CGatewayModel::RestartLocked() {
    // A restart brings the port back to its power-on settings and clock.
    m_sSettings = SPortSettings();
    m_nClockOffsetUs = 0;
    m_bTimeSet = false;
}

// Request layout: identifier (4 bytes), flags (1), then 0 to 8 data bytes, so 5 to 13 bytes in
// total. A refused request counts as a bad write and puts nothing on the bus.
uint8_t CGatewayModel::OnWrite(const SRequest& sRequest, SReply& sReply) {
    const uint8_t* const pData = sRequest.m_pData;
    const size_t nLenBytes = sRequest.m_nLenBytes;
    // Set before the checks, so that a refused write also stays unanswered when ConfirmData is
    // off.
    sReply.m_bAnswer = m_sSettings.m_bConfirmData;
    // The short length is tested first because the subtraction is unsigned: 4 - 5 would wrap to a
    // huge number.
    if (nLenBytes < 5 || nLenBytes - 5 > kMaxClassicDataBytes) {
        ++Counters().m_nBadWrites;
        return kResultCanTransmitError;
    }
    SCanFrame sFrame;
    // Other flag bits from the host are dropped. The time stamp flag in particular is decided by
    // BuildFrameIndicationLocked alone.
    sFrame.m_nFlags = static_cast<uint8_t>(pData[4] & (kFlagExtended | kFlagRemote));
    const uint32_t nId = Get32(pData);
    const uint32_t nIdMask = (sFrame.m_nFlags & kFlagExtended) != 0 ? 0x1FFFFFFFu : 0x7FFu;
    // An identifier too large for its format is refused, not cut down. 0x800 without the extended
    // flag leaves bit 11 outside the mask 0x7FF and fails; with the flag it passes.
    if ((nId & ~nIdMask) != 0) {
        ++Counters().m_nBadWrites;
        return kResultCanTransmitError;
    }
    sFrame.m_nId = nId;
    sFrame.m_aoData.assign(pData + 5, pData + nLenBytes);
    // A remote frame carries no data, only a DLC. The bytes are zeroed but not removed, because
    // their number is what stands for the DLC in SCanFrame.
    if ((sFrame.m_nFlags & kFlagRemote) != 0) {
        std::fill(sFrame.m_aoData.begin(), sFrame.m_aoData.end(), 0);
    }
    ++Counters().m_nFramesWritten;
    int32_t nSeconds = 0;
    int32_t nMicroseconds = 0;
    CurrentGatewayTimeLocked(nSeconds, nMicroseconds);
    // The confirmation reports the gateway time of the write whether or not time stamps are
    // switched on; that setting affects frame indications only.
    Put32(sReply.m_aoFields, static_cast<uint32_t>(nSeconds));
    Put32(sReply.m_aoFields, static_cast<uint32_t>(nMicroseconds));
    if (m_bLoopBack) {
        sReply.m_sOut.m_aoEchoes.push_back(BuildBusIndicationLocked(sFrame));
    } else {
        sReply.m_sOut.m_aoBusFrames.push_back(std::move(sFrame));
    }
    return kResultOk;
}

// Also decides from the next write on whether writes are confirmed, through OnWrite and
// IsConfirmed.
uint8_t CGatewayModel::OnSetConfig(const SRequest& sRequest, SReply& /*sReply*/) {
    if (sRequest.m_nLenBytes < 2) {
        return kResultFailed;
    }
    m_sSettings.m_bConfirmData = sRequest.m_pData[0] != 0;
    m_sSettings.m_bMonitor = sRequest.m_pData[1] != 0;
    return kResultOk;
}

uint8_t CGatewayModel::OnGetConfig(const SRequest& /*sRequest*/, SReply& sReply) {
    sReply.m_aoFields = {static_cast<uint8_t>(m_sSettings.m_bConfirmData),
                         static_cast<uint8_t>(m_sSettings.m_bMonitor)};
    return kResultOk;
}

// Request layout: operating mode (1 byte), bit rate (4), then termination, high-speed and time
// stamps (1 each).
uint8_t CGatewayModel::OnSetGlobals(const SRequest& sRequest, SReply& /*sReply*/) {
    const uint8_t* const pData = sRequest.m_pData;
    if (sRequest.m_nLenBytes < 8) {
        return kResultFailed;
    }
    const uint32_t nBitRate = Get32(pData + 1);
    // Checked before the first assignment, so that a refused bit rate leaves every setting as it
    // was. 1 to 1000000 bit/s are accepted, without a list of standard rates.
    if (nBitRate == 0 || nBitRate > 1000000) {
        return kResultCanNoValidBaudrate;
    }
    m_sSettings.m_nOperatingMode = pData[0];
    m_sSettings.m_nBitRate = nBitRate;
    m_sSettings.m_bTermination = pData[5] != 0;
    m_sSettings.m_bHighSpeed = pData[6] != 0;
    m_sSettings.m_bTimeStamps = pData[7] != 0;
    return kResultOk;
}

// Writes the 8 bytes in the order in which OnSetGlobals reads them, so a host can send the fields
// back unchanged.
uint8_t CGatewayModel::OnGetGlobals(const SRequest& /*sRequest*/, SReply& sReply) {
    sReply.m_aoFields.push_back(m_sSettings.m_nOperatingMode);
    Put32(sReply.m_aoFields, m_sSettings.m_nBitRate);
    sReply.m_aoFields.push_back(m_sSettings.m_bTermination);
    sReply.m_aoFields.push_back(m_sSettings.m_bHighSpeed);
    sReply.m_aoFields.push_back(m_sSettings.m_bTimeStamps);
    return kResultOk;
}

uint8_t CGatewayModel::OnSetTime(const SRequest& sRequest, SReply& /*sReply*/) {
    if (sRequest.m_nLenBytes < 8) {
        return kResultFailed;
    }
    const int64_t nSeconds = static_cast<int32_t>(Get32(sRequest.m_pData));
    const int64_t nMicroseconds = static_cast<int32_t>(Get32(sRequest.m_pData + 4));
    // Stores the distance to the host's clock instead of the time itself, so the gateway clock
    // keeps running without a timer. If the host clock stands at 1000 s and the request says 1500
    // s, the offset is 500000000 us, and ten host seconds later the gateway reports 1510 s.
    m_nClockOffsetUs = nSeconds * 1000000 + nMicroseconds - HostNowUs();
    m_bTimeSet = true;
    return kResultOk;
}

uint8_t CGatewayModel::OnGetTime(const SRequest& /*sRequest*/, SReply& sReply) {
    int32_t nSeconds = 0;
    int32_t nMicroseconds = 0;
    CurrentGatewayTimeLocked(nSeconds, nMicroseconds);
    // Tells the host whether the time was set since the last restart. After a restart the offset
    // is 0 and the fields show the simulator host's own clock.
    sReply.m_aoFields.push_back(m_bTimeSet);
    Put32(sReply.m_aoFields, static_cast<uint32_t>(nSeconds));
    Put32(sReply.m_aoFields, static_cast<uint32_t>(nMicroseconds));
    return kResultOk;
}

uint8_t CGatewayModel::OnSetFilter(const SRequest& sRequest, SReply& /*sReply*/) {
    // 16 words of 4 bytes. A shorter request is refused as a whole, so the filter is never half
    // replaced; extra bytes are ignored.
    if (sRequest.m_nLenBytes < 64) {
        return kResultFailed;
    }
    for (size_t i = 0; i < 16; ++i) {
        m_sSettings.m_anFilter[i] = Get32(sRequest.m_pData + 4 * i);
    }
    return kResultOk;
}

uint8_t CGatewayModel::OnGetFilter(const SRequest& /*sRequest*/, SReply& sReply) {
    for (const uint32_t nWord : m_sSettings.m_anFilter) {
        Put32(sReply.m_aoFields, nWord);
    }
    return kResultOk;
}

uint8_t CGatewayModel::OnGetPowerStatus(const SRequest& /*sRequest*/, SReply& sReply) {
    // Two supply voltages (mV), two supply-active bits, the relay; board temperature, input voltage
    // (mV) and current (mA); flag = relay on.
    ByteVector& ao = sReply.m_aoFields;
    // The counts of the voltages, supply-active bits and relays that follow the board values. They
    // must change together with the lists below, since they tell the reader where each list ends.
    ao = {2, 2, 1};
    Put16(ao, static_cast<uint16_t>(25));
    Put16(ao, 12000);
    Put16(ao, 150);
    ao.push_back(m_sSettings.m_bPowerRelay);
    Put16(ao, 12000);
    Put16(ao, 5000);
    // Bit 0 stands for the first supply and bit 1 for the second: a stored mask of 2 reports 0,
    // then 1. Higher bits are stored but not reported.
    ao.push_back(static_cast<uint8_t>(m_sSettings.m_nActiveSupplies & 1));
    ao.push_back(static_cast<uint8_t>((m_sSettings.m_nActiveSupplies >> 1) & 1));
    ao.push_back(m_sSettings.m_bPowerRelay);
    return kResultOk;
}

uint8_t CGatewayModel::OnSetPowerRelais(const SRequest& sRequest, SReply& /*sReply*/) {
    if (sRequest.m_nLenBytes < 1) {
        return kResultFailed;
    }
    m_sSettings.m_bPowerRelay = sRequest.m_pData[0] != 0;
    return kResultOk;
}

uint8_t CGatewayModel::OnSetActivePowerSupplies(const SRequest& sRequest, SReply& /*sReply*/) {
    if (sRequest.m_nLenBytes < 4) {
        return kResultFailed;
    }
    m_sSettings.m_nActiveSupplies = Get32(sRequest.m_pData);
    return kResultOk;
}

uint8_t CGatewayModel::OnSetZCard(const SRequest& sRequest, SReply& /*sReply*/) {
    // The request repeats the end identifier; the first five bytes say everything.
    if (sRequest.m_nLenBytes < 5) {
        return kResultFailed;
    }
    m_sSettings.m_nZCardInterval = sRequest.m_pData[0];
    m_sSettings.m_nZCardIdStart = Get16(sRequest.m_pData + 1);
    m_sSettings.m_nZCardIdEnd = Get16(sRequest.m_pData + 3);
    return kResultOk;
}

uint8_t CGatewayModel::OnGetZCard(const SRequest& /*sRequest*/, SReply& sReply) {
    sReply.m_aoFields.push_back(m_sSettings.m_nZCardInterval);
    Put16(sReply.m_aoFields, m_sSettings.m_nZCardIdStart);
    Put16(sReply.m_aoFields, m_sSettings.m_nZCardIdEnd);
    return kResultOk;
}

uint8_t CGatewayModel::OnCanopenSetConfig(const SRequest& sRequest, SReply& /*sReply*/) {
    if (sRequest.m_nLenBytes < 1) {
        return kResultFailed;
    }
    // Stored as sent; any value other than 0 counts as on. The mode both opens the CANopen
    // services and changes the form in which bus frames are reported, see
    // BuildBusIndicationLocked.
    m_sSettings.m_nCanopenMode = sRequest.m_pData[0];
    return kResultOk;
}

uint8_t CGatewayModel::OnCanopenGetConfig(const SRequest& /*sRequest*/, SReply& sReply) {
    sReply.m_aoFields.push_back(m_sSettings.m_nCanopenMode);
    return kResultOk;
}

uint8_t CGatewayModel::OnCanopenSyncMode(const SRequest& sRequest, SReply& /*sReply*/) {
    if (sRequest.m_nLenBytes < 2) {
        return kResultFailed;
    }
    m_sSettings.m_nSyncPeriodMs = Get16(sRequest.m_pData);
    return kResultOk;
}

uint8_t CGatewayModel::OnCanopenNmt(const SRequest& sRequest, SReply& sReply) {
    // NMT service: COB-ID 0, command specifier, node id.
    if (sRequest.m_nLenBytes < 2 || sRequest.m_pData[0] > 0x7F) {
        return kResultFailed;
    }
    // The request has the node first, the frame has the command specifier first: node 5 with
    // command 1 goes out as 01 05. Node 0 is allowed because NMT uses it to address all nodes.
    SendOnBus(0x000, {sRequest.m_pData[1], sRequest.m_pData[0]}, sReply.m_sOut);
    return kResultOk;
}

uint8_t CGatewayModel::OnCanopenSync(const SRequest& /*sRequest*/, SReply& sReply) {
    SendOnBus(0x080, {}, sReply.m_sOut);
    return kResultOk;
}

uint8_t CGatewayModel::OnCanopenTime(const SRequest& sRequest, SReply& sReply) {
    // TIME_OF_DAY: milliseconds after midnight (28 bits), then days since 1984-01-01.
    if (sRequest.m_nLenBytes < 6) {
        return kResultFailed;
    }
    ByteVector aoTime;
    // The request has the days first (2 bytes) and the milliseconds after them (4), the reverse of
    // the frame. The mask clears the upper four bits, which are not part of the 28-bit time.
    Put32(aoTime, Get32(sRequest.m_pData + 2) & 0x0FFFFFFF);
    Put16(aoTime, Get16(sRequest.m_pData));
    SendOnBus(0x100, std::move(aoTime), sReply.m_sOut);
    return kResultOk;
}

uint8_t CGatewayModel::OnCanopenPdo(const SRequest& sRequest, SReply& sReply) {
    // PDO type t (1 to 8) is the t-th PDO COB-ID block: 0x180 TPDO1, 0x200 RPDO1, ... 0x500 RPDO4.
    const uint8_t* const pData = sRequest.m_pData;
    const size_t nLenBytes = sRequest.m_nLenBytes;
    if (nLenBytes < 2) {
        return kResultFailed;
    }
    const uint8_t nNode = pData[0];
    const uint8_t nType = pData[1];
    if (nNode == 0 || nNode > 0x7F || nType < 1 || nType > 8 || nLenBytes - 2 > kMaxClassicDataBytes) {
        return kResultFailed;
    }
    // Type 1 gives (1 + 2) << 7 = 0x180 and type 8 gives 0x500; node 5 with type 1 is sent as
    // 0x185. BuildBusIndicationLocked reverses this formula, so the two must be changed together.
    SendOnBus(static_cast<uint32_t>(((nType + 2u) << 7) + nNode), ByteVector(pData + 2, pData + nLenBytes),
              sReply.m_sOut);
    return kResultOk;
}

// Serves both reads. A key is in at most one of the two maps, because each write removes it from
// the other, so the result does not depend on which map is asked first.
uint8_t CGatewayModel::OnCanopenSdoRead(const SRequest& sRequest, SReply& sReply) {
    if (sRequest.m_nLenBytes < 6) {
        return kResultFailed;
    }
    const SSdoKey sKey{sRequest.m_pData[0], Get16(sRequest.m_pData + 1), sRequest.m_pData[3]};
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
    sReply.m_aoFields.push_back(0);  // status
    if (sRequest.m_nCmd == eCanopenSdoRead) {
        // A plain read always returns four bytes: a 10-byte block is cut to its first four, and a
        // 2-byte block is filled up with zeros. A block read returns the entry at its stored
        // length.
        aoValue.resize(4, 0);
    }
    sReply.m_aoFields.insert(sReply.m_aoFields.end(), aoValue.begin(), aoValue.end());
    return kResultOk;
}

// Tells whether the key can take a block of nBlockBytes, 0 for a plain value. A known key may be
// rewritten even when all entries are used. The old block is taken off first because it will be
// replaced: with 1048000 bytes stored, 1000 of them under this key, a new block of 1500 gives
// 1048500 and fits into 1048576.
bool CGatewayModel::HasRoomForSdo(const SSdoKey& sKey, const size_t nBlockBytes) const {
    const auto itBlock = m_aoSdoBlocks.find(sKey);
    const bool bKnown = itBlock != m_aoSdoBlocks.end() || m_anSdoValues.count(sKey) != 0;
    const size_t nOldBlockBytes = itBlock != m_aoSdoBlocks.end() ? itBlock->second.size() : 0;
    return (bKnown || m_anSdoValues.size() + m_aoSdoBlocks.size() < kMaxSdoEntries) &&
           m_nSdoBlockBytes - nOldBlockBytes + nBlockBytes <= kMaxSdoBlockBytes;
}

uint8_t CGatewayModel::OnCanopenSdoWrite(const SRequest& sRequest, SReply& sReply) {
    if (sRequest.m_nLenBytes < 11) {
        return kResultFailed;
    }
    // The layout differs from that of the read and the block write: the index starts at byte 2,
    // the subindex is byte 4 and the value starts at byte 7.
    const SSdoKey sKey{sRequest.m_pData[0], Get16(sRequest.m_pData + 2), sRequest.m_pData[4]};
    if (!HasRoomForSdo(sKey, 0)) {
        return kResultCanopenNack;
    }
    const uint32_t nValue = Get32(sRequest.m_pData + 7);
    const auto itBlock = m_aoSdoBlocks.find(sKey);
    // Removes a block under the same key and its share of the byte count, so that the key stays in
    // one map and a later read finds the new value, not the old block.
    if (itBlock != m_aoSdoBlocks.end()) {
        m_nSdoBlockBytes -= itBlock->second.size();
        m_aoSdoBlocks.erase(itBlock);
    }
    m_anSdoValues[sKey] = nValue;
    sReply.m_aoFields.push_back(0);
    Put32(sReply.m_aoFields, nValue);
    return kResultOk;
}

uint8_t CGatewayModel::OnCanopenSdoWriteBlock(const SRequest& sRequest, SReply& sReply) {
    if (sRequest.m_nLenBytes < 6) {
        return kResultFailed;
    }
    const SSdoKey sKey{sRequest.m_pData[0], Get16(sRequest.m_pData + 1), sRequest.m_pData[3]};
    const size_t nBlockBytes = sRequest.m_nLenBytes - 6;
    if (!HasRoomForSdo(sKey, nBlockBytes)) {
        return kResultCanopenNack;
    }
    m_anSdoValues.erase(sKey);
    // Creates an empty block for a new key, so the line below works for new and replaced entries
    // alike. It must run before assign, while size() still gives the old length.
    ByteVector& aoBlock = m_aoSdoBlocks[sKey];
    m_nSdoBlockBytes = m_nSdoBlockBytes - aoBlock.size() + nBlockBytes;
    aoBlock.assign(sRequest.m_pData + 6, sRequest.m_pData + sRequest.m_nLenBytes);
    sReply.m_aoFields.push_back(0);
    Put32(sReply.m_aoFields, static_cast<uint32_t>(nBlockBytes));
    return kResultOk;
}

// Sends a standard data frame for the CANopen services. Unlike OnWrite it does not raise the count
// of frames written. In loop-back mode the echo passes through the CANopen decoding, so a SYNC
// comes back as a SYNC indication, while NMT and TIME come back as undefined frames.
void CGatewayModel::SendOnBus(const uint32_t nId, ByteVector aoData, SModelOutput& sOut) {
    SCanFrame sFrame;
    sFrame.m_nId = nId;
    sFrame.m_aoData = std::move(aoData);
    if (m_bLoopBack) {
        sOut.m_aoEchoes.push_back(BuildBusIndicationLocked(sFrame));
    } else {
        sOut.m_aoBusFrames.push_back(std::move(sFrame));
    }
}

void CGatewayModel::CurrentGatewayTimeLocked(int32_t& nSeconds, int32_t& nMicroseconds) const {
    const int64_t nNowUs = HostNowUs() + m_nClockOffsetUs;
    int64_t nSec = nNowUs / 1000000;
    int64_t nUsec = nNowUs % 1000000;
    // C++ division rounds towards zero, so a time before the epoch leaves a negative remainder.
    // -1500000 us first gives -1 s and -500000 us and is corrected to -2 s and 500000 us, which
    // keeps the microseconds within 0 to 999999.
    if (nUsec < 0) {
        nUsec += 1000000;
        --nSec;
    }
    nSeconds = static_cast<int32_t>(nSec);
    nMicroseconds = static_cast<int32_t>(nUsec);
}

ByteVector CGatewayModel::BuildFrameIndicationLocked(const uint16_t nCode, const SCanFrame& sFrame) const {
    ByteVector aoData;
    aoData.reserve(5 + sFrame.m_aoData.size() + 8);
    Put32(aoData, sFrame.m_nId);
    const bool bStamp = m_sSettings.m_bTimeStamps;
    // The flag is set exactly when the 8 stamp bytes are appended. The telegram has no data length
    // of its own, so the reader needs the flag to tell data from stamp: 3 data bytes make 8 bytes
    // without a stamp and 16 with one.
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

// Chooses the telegram for a frame by mode and identifier. With CANopen mode on, a frame that fits
// none of the services below is still delivered, as an undefined frame with its identifier and
// flags.
ByteVector CGatewayModel::BuildBusIndicationLocked(const SCanFrame& sFrame) {
    const bool bStandard = (sFrame.m_nFlags & (kFlagExtended | kFlagRemote)) == 0;
    if (m_sSettings.m_nCanopenMode == 0) {
        return BuildFrameIndicationLocked(CanCode(eWrite), sFrame);
    }
    // The services below are recognised by 11-bit identifiers, so extended and remote frames must
    // leave here; an extended frame with identifier 0x185 would otherwise pass for a PDO.
    if (!bStandard) {
        return BuildFrameIndicationLocked(CanCode(eCanopenUndefined), sFrame);
    }

    const uint32_t nId = sFrame.m_nId;
    const uint8_t nNode = static_cast<uint8_t>(nId & 0x7F);
    const ByteVector& d = sFrame.m_aoData;
    // Reads a missing byte as 0, so short frames still fill the fixed layouts of the SYNC, EMCY
    // and guard indications.
    const auto byteAt = [&](size_t i) -> uint8_t { return i < d.size() ? d[i] : 0; };
    if (nId == 0x080 && d.size() <= 1) {
        return BuildTelegram(CanCode(eCanopenSync), 0, {byteAt(0)});
    }
    if (nId > 0x080 && nId <= 0x0FF) {
        ByteVector aoEmcy{nNode};
        for (size_t i = 0; i < 8; ++i) {
            aoEmcy.push_back(byteAt(i));
        }
        return BuildTelegram(CanCode(eCanopenEmcy), 0, aoEmcy);
    }
    if (nId > 0x700 && nId <= 0x77F) {
        return BuildTelegram(CanCode(eCanopenGuard), 0, {nNode, byteAt(0)});
    }
    // Covers the eight PDO blocks. 0x185 >> 7 is 3, which gives type 1 for node 5, and 0x57F gives
    // type 8 for node 127. An identifier such as 0x200 names node 0 and is reported as undefined.
    if (nId >= 0x180 && nId <= 0x57F && nNode != 0) {
        ByteVector aoPdo{nNode, static_cast<uint8_t>((nId >> 7) - 2), static_cast<uint8_t>(d.size())};
        aoPdo.insert(aoPdo.end(), d.begin(), d.end());
        return BuildTelegram(CanCode(eCanopenPdo), 0, aoPdo);
    }
    return BuildFrameIndicationLocked(CanCode(eCanopenUndefined), sFrame);
}

// For callers outside the handlers, which must use the Locked form: the mutex is not recursive,
// and a second lock on the same thread would be undefined behaviour. An empty result means that
// building the telegram failed, so there is nothing to send.
ByteVector CGatewayModel::BuildBusIndication(const SCanFrame& sFrame) {
    try {
        std::lock_guard<std::mutex> oLock(m_oMutex);
        return BuildBusIndicationLocked(sFrame);
    } catch (...) {
        return {};
    }
}

// Returns a copy made under the mutex, so the caller sees settings from one moment even while a
// host changes them.
SPortSettings CGatewayModel::GetSettings() const {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    return m_sSettings;
}

void CGatewayModel::GetGatewayTime(int32_t& nSeconds, int32_t& nMicroseconds) const {
    std::lock_guard<std::mutex> oLock(m_oMutex);
    CurrentGatewayTimeLocked(nSeconds, nMicroseconds);
}

}  // namespace kedsim
