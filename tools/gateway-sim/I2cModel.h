// The simulator's model of an I2C port of a KedLink I2C gateway (device type 1) with one 24-series
// serial EEPROM on its bus (CSerialEeprom, which documents the part's behaviour).
//
// What the gateway does where its commands leave it open, as this model chooses:
// - Slave address words carry the address byte in their low byte, R/W bit in bit 0 (which Read,
//   Write and the EEPROM commands set themselves); a high byte other than 0 addresses nobody.
//   A slave that does not acknowledge its address gives result 0x20 (NACK).
// - SetBaudrate takes 10 kHz to 1 MHz and refuses other clocks with 0xFF; GetBaudrate reports
//   the clock in Hz (100000 after a restart).
// - Read, Write and the EEPROM commands are one bus transfer each, ended by STOP; ReadEEProm
//   writes the offset bytes and reads after a repeated START, and answers the data from byte 1.
//   The offset byte count of the EEPROM requests (1 to 4) says how many of the last offset bytes
//   go on the bus. Write confirms the number of bytes the slave took (16-bit).
// - WriteEEPromPollAck polls the written slave with its address after the STOP, as often as the
//   polling value allows, until it acknowledges (0x25 when it never does; 0 polls do not poll).
// - A sequence (WriteSequence) is one transfer: each step starts with a (repeated) START, one
//   STOP ends the sequence. The 16-bit status value is the number of steps done; on a NACK the
//   confirmation (result 0x20) still carries the status and the bytes read so far. Read bytes
//   beyond the capacity in the request are read from the slave but not returned.
// - RAWStart puts a START on the bus; the first RAWSend after it is the address byte. RAWSend
//   clocks out its first byte; its second byte, when not 0, makes a missing acknowledge fail the
//   command with 0x20 (when 0 the acknowledge bit is ignored). RAWGet reads one byte; its request
//   byte is the acknowledge bit the master sends (0 ACK, other NACK) and does not change what the
//   EEPROM answers. RAWSend and RAWGet without a START, or RAWGet without a selected read, give
//   0xFF. RAWStop ends the transfer (and programs written data). Reset ends any transfer without
//   programming.
//
// Thread safety: as CDeviceModel.
#pragma once

#include <string>

#include "tools/gateway-sim/DeviceModel.h"
#include "tools/gateway-sim/SerialEeprom.h"

namespace kedsim {

constexpr uint8_t kResultI2cNack = 0x20;
constexpr uint8_t kResultI2cPollTimeout = 0x25;

class CI2cModel : public CDeviceModel {
public:
    // sEeprom: completed with CompleteEepromParams.
    CI2cModel(unsigned int nPort, const SEepromParams& sEeprom);

    std::string Describe() const override;

protected:
    uint8_t HandleFamilyCommand(const SRequest& sRequest, SReply& sReply) override;
    std::string StatusTextLocked() const override;
    std::string SummaryLocked() const override;
    void RestartLocked() override;

private:
    uint8_t OnReset(const SRequest& sRequest, SReply& sReply);
    uint8_t OnSetBaudrate(const SRequest& sRequest, SReply& sReply);
    uint8_t OnGetBaudrate(const SRequest& sRequest, SReply& sReply);
    uint8_t OnRead(const SRequest& sRequest, SReply& sReply);
    uint8_t OnWrite(const SRequest& sRequest, SReply& sReply);
    uint8_t OnReadEeprom(const SRequest& sRequest, SReply& sReply);
    uint8_t OnWriteEeprom(const SRequest& sRequest, SReply& sReply);
    uint8_t OnWriteEepromPollAck(const SRequest& sRequest, SReply& sReply);
    uint8_t OnWriteSequence(const SRequest& sRequest, SReply& sReply);
    uint8_t OnRawStart(const SRequest& sRequest, SReply& sReply);
    uint8_t OnRawSend(const SRequest& sRequest, SReply& sReply);
    uint8_t OnRawGet(const SRequest& sRequest, SReply& sReply);
    uint8_t OnRawStop(const SRequest& sRequest, SReply& sReply);

    // Bus transfers on the EEPROM; false when the slave does not acknowledge its address.
    bool Address(uint16_t nSlaveWord, bool bRead);
    void ReadBytes(size_t nCount, ByteVector& aoOut);
    // WriteEEProm and the write of WriteEEPromPollAck: the slave address word at pRequest[0],
    // the offset field at nOffsetAt, the data after it.
    uint8_t WriteEeprom(const uint8_t* pRequest, size_t nLenBytes, size_t nOffsetAt);
    // Ends a RAW transfer: with STOP (programming written data) or by bus reset.
    void EndRawTransfer(bool bStop);
    // The offset bytes of an EEPROM request (count byte, 4 bytes most significant first) onto
    // the bus; false for a count outside 1 to 4.
    bool WriteOffset(const uint8_t* pOffset);

    // Guarded by m_oMutex.
    CSerialEeprom m_oEeprom;
    uint32_t m_nBaudrateHz = 100000;
    bool m_bRawStarted = false;      // a START is on the bus
    bool m_bRawAddressNext = false;  // the next RAWSend is the address byte
};

}  // namespace kedsim
