// The simulator's model of an SPI port of a KedLink SPI gateway (device type 3) with one 25-series
// serial flash as its slave (CSerialFlash, which documents the part's commands).
//
// What the gateway does where its commands leave it open, as this model chooses:
// - DataReq is one chip-select frame in full duplex: the confirmation carries one byte for every
//   byte sent.
// - SetGlobals takes a clock from 1 Hz to 50 MHz and a clock mode from 0 to 3 (SPI modes; other
//   values give 0xFF); signal level and auxiliary voltage are stored as they come. GetGlobals
//   answers the four values (after a restart 1 MHz and zeros).
// - A sequence (SequenceReq) is a list of steps, each an op code and its operands (16-bit values
//   little-endian), each step one chip-select frame:
//     0x01 <n:16> <n bytes>            transfer: the n answered bytes go to the result
//     0x02 <w:16> <r:16> <w bytes>     write w bytes, then clock r zero bytes in the same frame;
//                                      the r bytes answered to those go to the result
//     0x03 <cmd> <mask> <value> <tries:16>
//                                      poll: frames of <cmd> and one zero byte, until the answered
//                                      byte AND mask equals value; at most tries frames
//   The confirmation carries the result bytes of all steps in order. The sequence is checked as a
//   whole before any step runs: a step cut short, or results beyond what a confirmation holds,
//   give 0x20 and an unknown op code 0x30, both without touching the slave; a poll that runs out
//   of tries ends the sequence with 0x31 (the steps before it took effect).
// - Requests shorter than their fields give 0x20 ("inconsistent telegram data").
//
// Thread safety: as CDeviceModel.
#pragma once

#include <string>

#include "tools/gateway-sim/DeviceModel.h"
#include "tools/gateway-sim/SerialFlash.h"

namespace kedsim {

constexpr uint8_t kResultSpiInconsistent = 0x20;
constexpr uint8_t kResultSpiUnknownOpCode = 0x30;
constexpr uint8_t kResultSpiSequenceTimeout = 0x31;

class CSpiModel : public CDeviceModel {
public:
    CSpiModel(unsigned int nPort, const SSpiFlashParams& sFlash);

    std::string Describe() const override;

protected:
    uint8_t HandleFamilyCommand(const SRequest& sRequest, SReply& sReply) override;
    std::string StatusTextLocked() const override;
    std::string SummaryLocked() const override;
    void RestartLocked() override;

private:
    struct SGlobals {
        uint32_t m_nClockHz = 1000000;
        uint8_t m_nSignalLevel = 0;
        uint8_t m_nAuxVoltage = 0;
        uint8_t m_nClockMode = 0;
    };

    uint8_t OnDataReq(const SRequest& sRequest, SReply& sReply);
    uint8_t OnSetGlobals(const SRequest& sRequest, SReply& sReply);
    uint8_t OnGetGlobals(const SRequest& sRequest, SReply& sReply);
    uint8_t OnSequence(const SRequest& sRequest, SReply& sReply);

    // Guarded by m_oMutex.
    CSerialFlash m_oFlash;
    SGlobals m_sGlobals;
    uint64_t m_nFrames = 0;  // chip-select frames on the bus
};

}  // namespace kedsim
