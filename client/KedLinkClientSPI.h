// The device client for one SPI port of a KedLink gateway (device type 3): port settings
// (clock, signal level, auxiliary voltage, clock mode), full-duplex data exchange with a
// slave, and command sequences, either waited for at once or sent now and their
// confirmation fetched later (SequenceReq with a message id, then SequenceGetCnf).
//
// Commands wait on the caller's thread for their confirmation, which arrives on the
// connection's reading thread; commands on one client are issued from one thread at a time.
// Between the two halves of a split sequence the confirmation waits in the client's table
// and is deleted by the stale clean-up once it is older than time-out / 100 seconds; until
// then it is kept whatever else the gateway sends (the table's bounds against confirmations
// nobody asked for do not touch it). At most 64 split sequences (kMaxPendingFetches) wait for
// their fetch at once: a further SequenceReq is refused unsent with 0x930000 until one of them
// is fetched. The gateway's SPI result bytes come back as 0x320, 0x321, 0x330 and 0x331.
// This class takes no indication.
#pragma once

#include "client/KedLinkClient.h"

#include <string>

class CKedLinkClientSPI : public CKedLinkClient {
public:
    // How many low bytes of an offset ToOffset writes; any other value writes none.
    enum EOffsetFormat : int {
        OFFSET_1_BYTE = 1,
        OFFSET_2_BYTES = 2,
        OFFSET_3_BYTES = 3,
        OFFSET_4_BYTES = 4,
    };

    // An SPI client with the given time-out (ms).
    explicit CKedLinkClientSPI(unsigned int nTimeoutMs);
    ~CKedLinkClientSPI() override;

    // Restarts the message ids at 2; returns 0. Sends nothing.
    int Open() override;

    // The commands wait up to the client's time-out and return 0 or an error code: a
    // transport code, 0x40000, 0xA0000, 0xB0000, 0xC0300 (empty confirmation), 0x300 | the
    // gateway's result byte, or 0x920000 for a bad argument (then nothing is sent).

    // The three setting bytes are the gateway's; they are only moved.
    int SetGlobals(unsigned int nBaudrate, unsigned char nSignalLevel, unsigned char nAuxVoltage,
                   unsigned char nClockMode);
    // Outputs are written only on success from a confirmation of 8 bytes or more.
    int GetGlobals(unsigned int& nBaudrate, unsigned char& nSignalLevel, unsigned char& nAuxVoltage,
                   unsigned char& nClockMode);
    // Full duplex: sends nSendLen bytes, padded with zero bytes up to nReceiveLen, and copies
    // up to nReceiveLen of the bytes the slave answered into pReceive (null: none), also when
    // the gateway reports a failure. pSend null with nSendLen non-zero: 0x920000.
    int DataReq(const char* pSend, unsigned short nSendLen, char* pReceive, unsigned short nReceiveLen);

    // Runs a sequence and waits for it: copies up to nCapacity result bytes (those after the
    // result byte) into pResult (null: none), also when the gateway reports a failure.
    int SequenceReq(const char* pSequence, unsigned short nSequenceLen, char* pResult, unsigned short nCapacity);
    // Sends a sequence without waiting; *pnMsgID (when not null) receives its message id
    // whatever the send result. Returns 0, a transport code, 0x920000, or 0x930000 when 64
    // sequences wait for their fetch already (then nothing is sent and *pnMsgID is left as it
    // was); never blocks longer than the send time-out.
    int SequenceReq(const char* pSequence, unsigned short nSequenceLen, short* pnMsgID);
    // Waits up to the client's time-out for the confirmation of the sequence sent with
    // nMsgID and copies up to nCapacity result bytes as the waiting SequenceReq does; the
    // sequence no longer waits for its fetch afterwards, whatever the result. Returns also
    // 0x40000 when it never came, was fetched already or was deleted as stale.
    int SequenceGetCnf(short nMsgID, char* pResult, unsigned short nCapacity);

    // The low 1 to 4 bytes of nOffset, most significant first, as eFormat says; empty for
    // any other format.
    static std::string ToOffset(unsigned int nOffset, EOffsetFormat eFormat);
    // The I2C EEPROM slave address (CKedLinkClientI2C::GetEEPROMSlaveAddress) of the
    // variants 0x000 to 0x300: bit 10 and the bits above 10 of nType are ignored.
    static unsigned short GetEEPROMSlaveAddress(unsigned short nChip, unsigned int nOffset, unsigned int nType);

    int ReadDigital(unsigned int& nFirstValue, unsigned int& nSecondValue) {
        return BaseReadDigital(nFirstValue, nSecondValue);
    }
    int WriteDigital(unsigned int nOutputBits) { return BaseWriteDigital(nOutputBits); }
};
