// The gateway simulator's model of one CAN port of a KedLink CAN gateway, free of any transport.
//
// On top of what every port does (CDeviceModel: frame checks, connection protocol, faults, common
// commands) the model keeps what it was told (globals, configuration, filter, clock, CANopen mode,
// ...) so that every Get returns what the matching Set stored, puts the frames the host writes on
// its bus (or echoes them back in loop-back mode), and builds the indications for frames that
// appear on the bus.
//
// Thread safety: as CDeviceModel; every public function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tools/gateway-sim/DeviceModel.h"

namespace kedsim {

// Bits of the CAN flags byte as it travels in write requests and frame indications.
constexpr uint8_t kFlagExtended = 0x01;
constexpr uint8_t kFlagRemote = 0x02;
constexpr uint8_t kFlagTimeStamp = 0x04;

// CAN result bytes that the model answers with.
constexpr uint8_t kResultCanTransmitError = 0x21;
constexpr uint8_t kResultCanNoValidBaudrate = 0x24;
constexpr uint8_t kResultCanopenNack = 0xFD;
constexpr uint8_t kResultCanopenModeOff = 0xFE;

// The CAN port settings that the host can set and read back.
struct SPortSettings {
    bool m_bConfirmData = false;
    bool m_bMonitor = false;
    uint8_t m_nOperatingMode = 0;
    uint32_t m_nBitRate = 1000000;
    bool m_bTermination = false;
    bool m_bHighSpeed = false;
    bool m_bTimeStamps = false;
    uint32_t m_anFilter[16] = {};
    uint8_t m_nCanopenMode = 0;
    uint16_t m_nSyncPeriodMs = 0;
    bool m_bPowerRelay = false;
    uint32_t m_nActiveSupplies = 0;
    uint8_t m_nZCardInterval = 0;
    uint16_t m_nZCardIdStart = 0;
    uint16_t m_nZCardIdEnd = 0;
};

// One CAN port of the simulated gateway.
class CGatewayModel : public CDeviceModel {
public:
    // nPort: the CAN port number (reported by Info and Status). bLoopBack: frames the host writes
    // come back as indications (m_aoEchoes) instead of going to a bus.
    CGatewayModel(unsigned int nPort, bool bLoopBack);

    // Builds what the host receives for one frame that appeared on the bus: a CAN data indication,
    // or a CANopen indication while the CANopen mode is on. Time stamp from the gateway clock when
    // time stamps are on.
    ByteVector BuildBusIndication(const SCanFrame& sFrame);

    SPortSettings GetSettings() const;

    // Gateway clock: host wall clock plus the offset that SetTime established.
    void GetGatewayTime(int32_t& nSeconds, int32_t& nMicroseconds) const;

    std::string Describe() const override;

protected:
    uint8_t HandleFamilyCommand(const SRequest& sRequest, SReply& sReply) override;
    bool IsConfirmed(uint8_t nCmd) const override;
    std::string StatusTextLocked() const override;
    std::string SummaryLocked() const override;
    void RestartLocked() override;

private:
    struct SSdoKey {
        uint8_t m_nNode;
        uint16_t m_nIndex;
        uint8_t m_nSubIndex;
        bool operator<(const SSdoKey& o) const {
            return std::tie(m_nNode, m_nIndex, m_nSubIndex) < std::tie(o.m_nNode, o.m_nIndex, o.m_nSubIndex);
        }
    };

    // Command handlers; all run with m_oMutex held.
    uint8_t OnWrite(const SRequest& sRequest, SReply& sReply);
    uint8_t OnSetConfig(const SRequest& sRequest, SReply& sReply);
    uint8_t OnGetConfig(const SRequest& sRequest, SReply& sReply);
    uint8_t OnSetGlobals(const SRequest& sRequest, SReply& sReply);
    uint8_t OnGetGlobals(const SRequest& sRequest, SReply& sReply);
    uint8_t OnSetTime(const SRequest& sRequest, SReply& sReply);
    uint8_t OnGetTime(const SRequest& sRequest, SReply& sReply);
    uint8_t OnSetFilter(const SRequest& sRequest, SReply& sReply);
    uint8_t OnGetFilter(const SRequest& sRequest, SReply& sReply);
    uint8_t OnGetPowerStatus(const SRequest& sRequest, SReply& sReply);
    uint8_t OnSetPowerRelais(const SRequest& sRequest, SReply& sReply);
    uint8_t OnSetActivePowerSupplies(const SRequest& sRequest, SReply& sReply);
    uint8_t OnSetZCard(const SRequest& sRequest, SReply& sReply);
    uint8_t OnGetZCard(const SRequest& sRequest, SReply& sReply);
    uint8_t OnCanopenSetConfig(const SRequest& sRequest, SReply& sReply);
    uint8_t OnCanopenGetConfig(const SRequest& sRequest, SReply& sReply);
    uint8_t OnCanopenSyncMode(const SRequest& sRequest, SReply& sReply);
    uint8_t OnCanopenNmt(const SRequest& sRequest, SReply& sReply);
    uint8_t OnCanopenSync(const SRequest& sRequest, SReply& sReply);
    uint8_t OnCanopenTime(const SRequest& sRequest, SReply& sReply);
    uint8_t OnCanopenPdo(const SRequest& sRequest, SReply& sReply);
    uint8_t OnCanopenSdoRead(const SRequest& sRequest, SReply& sReply);
    uint8_t OnCanopenSdoWrite(const SRequest& sRequest, SReply& sReply);
    uint8_t OnCanopenSdoWriteBlock(const SRequest& sRequest, SReply& sReply);

    // Whether the object dictionaries take one more entry (or a new size of an existing one).
    bool HasRoomForSdo(const SSdoKey& sKey, size_t nBlockBytes) const;
    // A frame the gateway itself sends on the bus (CANopen services).
    void SendOnBus(uint32_t nId, ByteVector aoData, SModelOutput& sOut);
    ByteVector BuildFrameIndicationLocked(uint16_t nCode, const SCanFrame& sFrame) const;
    ByteVector BuildBusIndicationLocked(const SCanFrame& sFrame);
    void CurrentGatewayTimeLocked(int32_t& nSeconds, int32_t& nMicroseconds) const;

    const bool m_bLoopBack;

    // Guarded by m_oMutex.
    SPortSettings m_sSettings;
    int64_t m_nClockOffsetUs = 0;  // gateway clock minus host clock
    bool m_bTimeSet = false;       // SetTime has been received
    std::map<SSdoKey, uint32_t> m_anSdoValues;
    std::map<SSdoKey, ByteVector> m_aoSdoBlocks;
    size_t m_nSdoBlockBytes = 0;  // the bytes of all blocks
};

}  // namespace kedsim
