// The part that every simulated gateway port shares, whatever its device family: free of any
// transport, it takes one whole telegram as it arrived from a host (length field included) and
// tells its caller what the gateway does with it.
//
// CDeviceModel checks the frame (length field, check byte), answers the connection protocol's own
// telegrams (connect, disconnect, alive; the simulator runs its links without the transport's
// protocol handling in order to inject faults into exactly that protocol), applies the fault
// settings (connect result, silence, unanswered alive requests, forced result bytes), answers the
// commands that every gateway knows (Info, Status, Restart, digital and analog I/O) and hands every
// other command of its own device type to the family model that derives from it. A request for
// another device type, or an unknown command number, is answered with the failure byte 0xFF.
//
// A family model describes its commands as a table of (command number, handler) and keeps its own
// state; a handler returns the result byte and appends the confirmation's fields after it. The
// models parse and write the wire bytes themselves instead of using the client library's telegram
// class: a peer that shares the client's codec would mirror its mistakes, and the model must also
// be able to write deliberately broken telegrams.
//
// Thread safety: every public function may be called from any thread; one mutex (m_oMutex) guards
// the state of the base and of the family model, which runs its handlers with it held. No function
// blocks beyond that mutex, allocates without bound, throws across its boundary on malformed input,
// or trusts a length field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/KedLinkDevices.h"
#include "tools/gateway-sim/ModelBytes.h"

namespace kedsim {

// Gateway result bytes that every family answers with.
constexpr uint8_t kResultOk = 0x00;
constexpr uint8_t kResultLimit = 0x01;
constexpr uint8_t kResultFailed = 0xFF;

constexpr uint16_t kConfirmationBit = 0x8000;

// The largest data block of a telegram that the transport sends (its whole size fits 16 bits),
// and so the most a confirmation carries after its result byte.
constexpr size_t kMaxTelegramDataBytes = 65528;
constexpr size_t kMaxFieldBytes = kMaxTelegramDataBytes - 1;

// Device types of the families the simulator serves (the line's table: protocol/KedLinkDevices.h).
constexpr uint8_t kDeviceTypeI2c = KEDLINK_DEVICE_I2C;
constexpr uint8_t kDeviceTypeCan = KEDLINK_DEVICE_CAN;
constexpr uint8_t kDeviceTypeSpi = KEDLINK_DEVICE_SPI;
constexpr uint8_t kDeviceTypeRenesas = KEDLINK_DEVICE_RENESAS;
constexpr uint8_t kDeviceTypeTestSystemIo = KEDLINK_DEVICE_TESTSYSTEM_IO;
constexpr uint8_t kDeviceTypeTestSystemPwr = KEDLINK_DEVICE_TESTSYSTEM_PWR;
constexpr uint8_t kDeviceTypeTestSystemCom = KEDLINK_DEVICE_TESTSYSTEM_COM;
constexpr uint8_t kDeviceTypeAWire = KEDLINK_DEVICE_AWIRE;

// The command code of command number nCmd of a device type.
constexpr uint16_t CommandCode(uint8_t nDeviceType, uint8_t nCmd) {
    return static_cast<uint16_t>(((nDeviceType & 0x7F) << 8) | nCmd);
}

// Connection protocol command numbers (device type in the high byte).
constexpr uint8_t kCmdConnect = 0x01;
constexpr uint8_t kCmdDisconnect = 0x02;
constexpr uint8_t kCmdAlive = 0x0D;

// One classic CAN frame as a CAN port model sees it on its bus.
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
    std::vector<SCanFrame> m_aoBusFrames;  // CAN: put these on the CAN bus, in order
    std::vector<ByteVector> m_aoEchoes;    // CAN loop-back mode: indications for the written frames
    bool m_bCloseLink = false;             // close the link once the replies are sent
    bool m_bMalformed = false;             // the telegram was dropped as malformed
    uint16_t m_nCmdCode = 0;               // the telegram's command code (0 when unreadable)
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
    uint64_t m_nFramesWritten = 0;  // CAN ports: frames the host wrote to the bus
    uint64_t m_nBadWrites = 0;      // CAN ports: write requests refused (short, over 8 data bytes)
    uint64_t m_nConnects = 0;       // connect requests answered
    uint64_t m_nDisconnects = 0;    // disconnect requests answered
    uint64_t m_nAlives = 0;         // alive requests answered
};

// One gateway command as a handler sees it: its number and its data block.
struct SRequest {
    uint8_t m_nCmd = 0;
    uint16_t m_nMsgId = 0;
    const uint8_t* m_pData = nullptr;  // m_nLenBytes bytes
    size_t m_nLenBytes = 0;
};

// What a handler adds to its confirmation besides the result byte it returns.
struct SReply {
    explicit SReply(SModelOutput& sOut) : m_sOut(sOut) {}
    ByteVector m_aoFields;              // the fields after the result byte
    bool m_bFieldsOnError = false;      // send the fields with a result other than 0 too
    bool m_bAnswer = true;              // false: no confirmation at all
    std::vector<ByteVector> m_aoAfter;  // telegrams to send after the confirmation (indications)
    SModelOutput& m_sOut;               // for frames that go to a CAN bus
};

// One row of a family's command table.
template <class TModel>
struct SCommandEntry {
    uint8_t m_nCmd;
    uint8_t (TModel::*m_pfnHandler)(const SRequest&, SReply&);
};

// The row of a command number, null when the table has none.
template <class TModel, size_t N>
const SCommandEntry<TModel>* FindCommand(const SCommandEntry<TModel> (&asTable)[N], const uint8_t nCmd) {
    for (const SCommandEntry<TModel>& sEntry : asTable) {
        if (sEntry.m_nCmd == nCmd) {
            return &sEntry;
        }
    }
    return nullptr;
}

// Runs the handler of the request's command number; the failure byte when the table has none.
template <class TModel, size_t N>
uint8_t DispatchCommand(TModel& oModel, const SCommandEntry<TModel> (&asTable)[N], const SRequest& sRequest,
                        SReply& sReply) {
    const SCommandEntry<TModel>* const psEntry = FindCommand(asTable, sRequest.m_nCmd);
    return psEntry != nullptr ? (oModel.*psEntry->m_pfnHandler)(sRequest, sReply) : kResultFailed;
}

class CDeviceModel {
public:
    // nDeviceType: the family's device type (the high byte of its command codes and of its
    // connection telegrams). nPort: the gateway port number. sInfoName: up to 15 characters, the
    // name that Info reports.
    CDeviceModel(uint8_t nDeviceType, unsigned int nPort, const char* sInfoName);
    virtual ~CDeviceModel();
    CDeviceModel(const CDeviceModel&) = delete;
    CDeviceModel& operator=(const CDeviceModel&) = delete;

    // Handles one whole telegram (pBytes may be null when nLenBytes is 0). Never throws; a telegram
    // that cannot be parsed is counted and answered by nothing.
    SModelOutput HandleTelegram(const uint8_t* pBytes, size_t nLenBytes, const SLinkContext& sContext);

    // A deliberately broken telegram for fault tests: bWrongCheck gives a telegram with a wrong
    // check byte, otherwise the length field does not match the size.
    static ByteVector BuildMalformed(bool bWrongCheck, uint8_t nDeviceType = kDeviceTypeCan);

    // Builds a telegram with the correct length field and check byte.
    static ByteVector BuildTelegram(uint16_t nCmdCode, uint16_t nMsgId, const ByteVector& aoData);

    uint8_t DeviceType() const { return m_nDeviceType; }
    unsigned int Port() const { return m_nPort; }

    SModelCounters GetCounters() const;
    SFaults GetFaults() const;
    void SetFaults(const SFaults& sFaults);
    // Every fault off, the family's own (the aWire failing page) too.
    void ResetFaults();
    void SetConnectResult(uint8_t nResult);
    void SetNoAlive(bool bOn);
    void SetSilent(bool bOn);
    // nResult < 0 removes the override of that command number.
    void SetResultOverride(uint8_t nCmdNumber, int nResult);

    // The family's state in one line of key=value words, for the simulator's status report.
    std::string Summary() const;
    // What the model simulates, for the simulator's start-up line.
    virtual std::string Describe() const = 0;
    // A control command of the family's own (asWords[0] is its name). False when the family has no
    // such command; otherwise sAnswer is "ok ..." or "error: ...".
    bool RunModelCommand(const std::vector<std::string>& asWords, std::string& sAnswer);

protected:
    // All below run with m_oMutex held.

    // The family's own commands; kResultFailed for a number it does not know.
    virtual uint8_t HandleFamilyCommand(const SRequest& sRequest, SReply& sReply) = 0;
    // Whether a command is confirmed even when a forced result makes it fail (a CAN write without
    // ConfirmData is not).
    virtual bool IsConfirmed(uint8_t /*nCmd*/) const { return true; }
    // The text that Status reports.
    virtual std::string StatusTextLocked() const = 0;
    virtual std::string SummaryLocked() const = 0;
    // Restart: the family returns to its power-on settings (what a real target keeps in
    // non-volatile memory stays).
    virtual void RestartLocked() {}
    virtual bool RunModelCommandLocked(const std::vector<std::string>& /*asWords*/, std::string& /*sAnswer*/) {
        return false;
    }
    virtual void ResetFamilyFaultsLocked() {}

    uint16_t Code(uint8_t nCmd) const { return CommandCode(m_nDeviceType, nCmd); }
    SModelCounters& Counters() { return m_sCounters; }

    mutable std::mutex m_oMutex;  // guards everything below and the family model's state

private:
    void HandleConnectionTelegram(uint8_t nCmd, uint16_t nMsgId, const uint8_t* pData, size_t nDataBytes,
                                  const SLinkContext& sContext, SModelOutput& sOut);
    void HandleGatewayCommand(uint16_t nCmdCode, uint16_t nMsgId, const uint8_t* pData, size_t nLenBytes,
                              SModelOutput& sOut);

    uint8_t OnInfo(const SRequest& sRequest, SReply& sReply);
    uint8_t OnStatus(const SRequest& sRequest, SReply& sReply);
    uint8_t OnRestart(const SRequest& sRequest, SReply& sReply);
    uint8_t OnReadDigital(const SRequest& sRequest, SReply& sReply);
    uint8_t OnWriteDigital(const SRequest& sRequest, SReply& sReply);
    uint8_t OnReadAnalog(const SRequest& sRequest, SReply& sReply);
    uint8_t OnWriteAnalog(const SRequest& sRequest, SReply& sReply);

    const uint8_t m_nDeviceType;
    const unsigned int m_nPort;
    const std::string m_sInfoName;

    SFaults m_sFaults;
    SModelCounters m_sCounters;
    uint32_t m_nAliveIntervalMs = 0;
    uint32_t m_nDigitalInputs = 0;
    uint32_t m_nDigitalOutputs = 0;
    std::vector<uint32_t> m_anAnalogOutputs = std::vector<uint32_t>(4, 0);
};

}  // namespace kedsim
