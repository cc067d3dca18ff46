// The device client for one I2C port of a KedLink gateway (device type 1): bus clock, reads
// and writes of I2C slaves, command sequences, the raw bus primitives (start, byte, stop) and
// the serial EEPROMs of the 24 series, whose slave address and offset bytes it works out from
// the chip's addressing variant.
//
// Every command is one Request() of the engine (KedLinkClient.h) and waits up to the client's
// time-out for its confirmation on the caller's thread; the confirmation arrives on the
// connection's reading thread. Commands on one client are issued from one thread at a time.
// The gateway's I2C result bytes come back as 0x120 (NACK), 0x121 (time-out) and 0x125
// (acknowledge polling time-out). This class takes no indication.
#pragma once

#include "client/KedLinkClient.h"

#include <atomic>
#include <string>

class CKedLinkClientI2C : public CKedLinkClient {
public:
    // One step of a command sequence. Bit 0 of the address word set makes it a read step.
    struct I2CCommand {
        unsigned short nSlaveAddress;
        unsigned short nDataLen;  // bytes to write, or to read into pData
        char* pData;              // the bytes to write, or the buffer for the bytes read
    };

    // An I2C client with the given time-out (ms); clock 100000 Hz until one is set or read.
    explicit CKedLinkClientI2C(unsigned int nTimeoutMs);
    ~CKedLinkClientI2C() override;

    using CKedLinkClient::Open;
    // Base Open (message ids restart at 2), then SetBaudrate(nBaudrate); the first non-zero
    // result.
    int Open(unsigned int nBaudrate);

    // All commands below wait up to the client's time-out and return 0 or an error code:
    // a transport code, 0x40000, 0xA0000, 0xB0000, 0xC0100 (empty confirmation), 0x100 |
    // the gateway's result byte, or 0x920000 for a bad argument (then nothing is sent).
    // Outputs are written only from fields the confirmation holds.

    // 100 and 400 are taken as kHz; any other value is sent as Hz. On success the clock sent
    // becomes GetBaudrateCache().
    int SetBaudrate(unsigned int nBaudrate);
    // The clock from a confirmation that holds it, whatever its result byte; on success it
    // also becomes GetBaudrateCache(). A shorter confirmation leaves nBaudrate as it was.
    int GetBaudrate(unsigned int& nBaudrate);
    // Reads up to nCount bytes from the slave into pBuffer (null: nothing is copied). nRead is
    // the number copied: 0 first, then at most nCount and never more than the confirmation
    // carries, also when the gateway reports a failure.
    int Read(unsigned short nSlaveAddress, char* pBuffer, unsigned short nCount, unsigned short& nRead);
    // Writes nLength bytes (pData null with nLength non-zero: 0x920000). nWritten is the
    // count the gateway reports, from a confirmation of 3 bytes or more, whatever its result.
    int Write(unsigned short nSlaveAddress, const char* pData, unsigned short nLength, unsigned short& nWritten);
    int Reset();
    int RAWStart();
    int RAWStop();
    // The two bytes go out as given, first argument first.
    int RAWSend(unsigned char nFirst, unsigned char nSecond);
    // On success nValue is the byte the gateway returns (unchanged when it returns none).
    int RAWGet(unsigned char nRequest, unsigned char& nValue);

    // Byte form of a sequence: the sequence bytes as the gateway defines them, and a result
    // buffer of nCapacity bytes (null: nothing is copied). nRead is 0 unless bytes were
    // copied; nStatus is set from a confirmation of 3 bytes or more, whatever its result.
    int WriteSequence(const char* pSequence, unsigned short nSequenceLen, char* pResult, unsigned short nCapacity,
                      unsigned short& nRead, unsigned short& nStatus);
    // Step form: builds the sequence from the steps, runs it and hands the bytes read to the
    // read steps in order (each the next min(its length, bytes left)). 0x920000 when a write
    // step has no data or the read steps ask for more than 65535 bytes in all.
    int WriteSequence(const I2CCommand* pasCommands, unsigned short nCount, unsigned short& nStatus);

    // EEPROM access: the slave address and offset bytes are worked out from nChip, nOffset
    // and nType (GetEEPROMSlaveAddress, ToOffset). ReadEEProm copies like Read, but its data
    // start two bytes later when the confirmation carries exactly 2 bytes more than asked for,
    // and a failed send leaves nRead unchanged.
    int ReadEEProm(unsigned short nChip, unsigned int nOffset, unsigned short nType, char* pBuffer,
                   unsigned short nCount, unsigned short& nRead);
    int WriteEEProm(unsigned short nChip, unsigned int nOffset, unsigned short nType, const char* pData,
                    unsigned short nLength);
    int WriteEEPromPollAck(unsigned short nChip, unsigned int nOffset, unsigned short nType, const char* pData,
                           unsigned short nLength, unsigned short nPollingValue);

    // Addressing variant nType: bits 0-7 n, the offset bits that travel in the offset bytes;
    // bits 8-9 m, the offset bits above them that travel in the slave address; bits 8-10 the
    // variant (nType & 0x700), which places the chip select bits and those m bits:
    //   0x000 chip & 7 at bit 1, 0x100 chip & 3 at bit 2, 0x200 chip & 1 at bit 3, with offset
    //   bit n' at address bit 1; 0x500 chip & 3 at bit 1, offset bit n' at bit 3; 0x600
    //   chip & 1 at bit 1, offset bit n' at bit 2; any other variant no chip bits, offset
    //   bit n' at bit 1 (n' = min(n, 16)).
    // The slave address byte 0xA0 | chip bits | offset bits n' .. n' + m - 1 so placed, R/W bit
    // clear. For n' below the target bit (n = 0, n < 2 for 0x600, n < 3 for 0x500) the offset
    // bits move up rather than down: offset bit n' still lands on its address bit. Never blocks.
    static unsigned short GetEEPROMSlaveAddress(unsigned short nChip, unsigned int nOffset, unsigned short nType);
    // The 4 offset bytes, most significant first: the offset masked to its low n + m bits
    // (all 32 bits when n + m is 32 or more).
    static std::string ToOffset(unsigned int nOffset, unsigned short nType);

    int ReadDigital(unsigned int& nFirstValue, unsigned int& nSecondValue) {
        return BaseReadDigital(nFirstValue, nSecondValue);
    }
    int WriteDigital(unsigned int nOutputBits) { return BaseWriteDigital(nOutputBits); }

    // The clock last set or read successfully (100000 after construction); any thread.
    unsigned int GetBaudrateCache() const { return m_nBaudrate.load(); }

private:
    int WriteSequenceBytes(std::string sSequence, char* pResult, unsigned short nCapacity, unsigned short& nRead,
                           unsigned short& nStatus);
    int WriteEEPromRequest(const SCommand& sCommand, unsigned short nChip, unsigned int nOffset, unsigned short nType,
                           const char* pData, unsigned short nLength, const unsigned short* pnPollingValue);

    // Written by the command thread, readable from any.
    std::atomic<unsigned int> m_nBaudrate{100000};
};
