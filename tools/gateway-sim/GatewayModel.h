// The gateway simulator's model of one CAN port of a KedLink CAN gateway, free of any transport.
//
// The model takes one whole telegram as it arrived from a host (length field included) and tells
// its caller what a gateway does with it: the telegrams to send back, the frames to put on the CAN
// bus, and whether to close the link afterwards. It keeps what it was told (globals, configuration,
// filter, clock, CANopen mode, ...) so that every Get returns what the matching Set stored, and it
// builds the indications for frames that appear on the bus. It answers the connection protocol's
// own telegrams (connect, disconnect, alive) too, because the simulator runs its links without the
// transport's protocol handling in order to inject faults into exactly that protocol.
//
// The model parses and writes the wire bytes itself instead of using the client library's
// telegram class: a peer that shares the client's codec would mirror its mistakes, and the model
// must also be able to write deliberately broken telegrams.
//
// Thread safety: every public function may be called from any thread; one mutex guards the port
// state and the fault settings. No function blocks beyond that mutex, allocates unboundedly, throws
// across its boundary on malformed input, or trusts a length field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace kedsim {

using ByteVector = std::vector<uint8_t>;

// Bits of the CAN flags byte as it travels in write requests and frame indications.
constexpr uint8_t kFlagExtended = 0x01;
constexpr uint8_t kFlagRemote = 0x02;
constexpr uint8_t kFlagTimeStamp = 0x04;

// Gateway result bytes that the model answers with.
constexpr uint8_t kResultOk = 0x00;
constexpr uint8_t kResultLimit = 0x01;
constexpr uint8_t kResultFailed = 0xFF;
constexpr uint8_t kResultCanTransmitError = 0x21;
constexpr uint8_t kResultCanNoValidBaudrate = 0x24;
constexpr uint8_t kResultCanopenNack = 0xFD;
constexpr uint8_t kResultCanopenModeOff = 0xFE;

// One classic CAN frame as the model sees it on its bus.
struct SCanFrame {
    uint32_t m_nId = 0;    // identifier without flag bits
    uint8_t m_nFlags = 0;  // kFlagExtended | kFlagRemote
    ByteVector m_aoData;   // 0 to 8 bytes; for a remote frame as many zero bytes as its DLC
};

// What the host link around the model knows and the model does not.
struct SLinkContext {
    bool m_bLimitExceeded = false;  // the server side counts more connected clients than allowed
};

// The model's answer to one telegram.
struct SModelOutput {
    std::vector<ByteVector> m_aoReplies;   // send these back on the same link, in order
    std::vector<SCanFrame> m_aoBusFrames;  // put these on the CAN bus, in order
    std::vector<ByteVector> m_aoEchoes;    // loop-back mode: indications for the written frames
    bool m_bCloseLink = false;             // close the link once the replies are sent
    bool m_bMalformed = false;             // the telegram was dropped as malformed
    uint16_t m_nCmdCode = 0;               // the telegram's command code (0 when unreadable)
};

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
    uint32_t m_nDigitalOutputs = 0;
    std::vector<uint32_t> m_anAnalogOutputs = std::vector<uint32_t>(4, 0);
};

// Faults that tests switch on; all off by default.
struct SFaults {
    uint8_t m_nConnectResult = kResultOk;           // answer to connect requests: 0, 1 or 0xFF
    bool m_bNoAlive = false;                        // alive requests get no answer
    bool m_bSilent = false;                         // nothing gets an answer (the link stays open)
    std::map<uint8_t, uint8_t> m_anResultOverride;  // command number -> result byte to answer with
};

// Counters for the status report.
struct SModelCounters {
    uint64_t m_nTelegrams = 0;      // every telegram handed to HandleTelegram
    uint64_t m_nMalformed = 0;      // dropped: wrong length field, wrong check byte, too short
    uint64_t m_nConfirmations = 0;  // confirmations built for gateway commands
    uint64_t m_nFramesWritten = 0;  // frames the host wrote to the bus
    uint64_t m_nBadWrites = 0;      // write requests refused (short, over 8 data bytes)
    uint64_t m_nConnects = 0;       // connect requests answered
    uint64_t m_nDisconnects = 0;    // disconnect requests answered
    uint64_t m_nAlives = 0;         // alive requests answered
};

// One CAN port of the simulated gateway.
class CGatewayModel {
public:
    // nPort: the CAN port number (reported by Info and Status). bLoopBack: frames the host writes
    // come back as indications (m_aoEchoes) instead of going to a bus.
    CGatewayModel(unsigned int nPort, bool bLoopBack);

    // Handles one whole telegram (pBytes may be null when nLenBytes is 0). Never throws; a telegram
    // that cannot be parsed is counted and answered by nothing.
    SModelOutput HandleTelegram(const uint8_t* pBytes, size_t nLenBytes, const SLinkContext& sContext);

    // Builds what the host receives for one frame that appeared on the bus: a CAN data indication,
    // or a CANopen indication while the CANopen mode is on. Time stamp from the gateway clock when
    // time stamps are on.
    ByteVector BuildBusIndication(const SCanFrame& sFrame);

    // A deliberately broken telegram for fault tests: bWrongCheck gives a telegram with a wrong
    // check byte, otherwise the length field does not match the size.
    static ByteVector BuildMalformed(bool bWrongCheck);

    // Builds a telegram with the correct length field and check byte.
    static ByteVector BuildTelegram(uint16_t nCmdCode, uint16_t nMsgId, const ByteVector& aoData);

    SPortSettings GetSettings() const;
    SModelCounters GetCounters() const;
    SFaults GetFaults() const;
    void SetFaults(const SFaults& sFaults);
    void SetConnectResult(uint8_t nResult);
    void SetNoAlive(bool bOn);
    void SetSilent(bool bOn);
    // nResult < 0 removes the override of that command number.
    void SetResultOverride(uint8_t nCmdNumber, int nResult);

    // Gateway clock: host wall clock plus the offset that SetTime established.
    void GetGatewayTime(int32_t& nSeconds, int32_t& nMicroseconds) const;

private:
    struct SSdoKey {
        uint8_t m_nNode;
        uint16_t m_nIndex;
        uint8_t m_nSubIndex;
        bool operator<(const SSdoKey& o) const {
            return std::tie(m_nNode, m_nIndex, m_nSubIndex) < std::tie(o.m_nNode, o.m_nIndex, o.m_nSubIndex);
        }
    };

    // All below run with m_oMutex held.
    void HandleGatewayCommand(uint16_t nCmdCode, uint16_t nMsgId, const uint8_t* pData, size_t nLenBytes,
                              SModelOutput& sOut);
    uint8_t HandleCanCommand(uint8_t nCmd, const uint8_t* pData, size_t nLenBytes, ByteVector& aoFields,
                             SModelOutput& sOut, bool& bAnswer);
    uint8_t HandleCanopenCommand(uint8_t nCmd, const uint8_t* pData, size_t nLenBytes, ByteVector& aoFields,
                                 SModelOutput& sOut);
    ByteVector BuildFrameIndicationLocked(uint16_t nCode, const SCanFrame& sFrame) const;
    ByteVector BuildBusIndicationLocked(const SCanFrame& sFrame);
    void CurrentGatewayTimeLocked(int32_t& nSeconds, int32_t& nMicroseconds) const;

    const unsigned int m_nPort;
    const bool m_bLoopBack;

    mutable std::mutex m_oMutex;  // guards everything below
    SPortSettings m_sSettings;
    SFaults m_sFaults;
    SModelCounters m_sCounters;
    int64_t m_nClockOffsetUs = 0;  // gateway clock minus host clock
    bool m_bTimeSet = false;       // SetTime has been received
    uint32_t m_nDigitalInputs = 0;
    uint32_t m_nAliveIntervalMs = 0;
    std::map<SSdoKey, uint32_t> m_anSdoValues;
    std::map<SSdoKey, ByteVector> m_aoSdoBlocks;
};

}  // namespace kedsim
