// The device client of a gateway port that programs the flash memory of a Renesas
// microcontroller through its serial boot interface (device type 9): link set-up, ID code
// check, bit rate, page read and write, erase, check value and boot firmware version.
//
// Every command is one Request() of the engine (KedLinkClient.h): it waits on the caller's
// thread for the confirmation that the connection's reading thread stores. Commands on one
// client are issued from one thread at a time. The client takes no indications.
#pragma once

#include "client/KedLinkClient.h"

class CKedLinkClientRenesas : public CKedLinkClient {
public:
    // Bytes of the ID code that CheckID sends, and of the page data that WritePage sends.
    static constexpr unsigned int kIDBytes = 7;
    static constexpr unsigned int kPageBytes = 256;
    // What CheckID sends for the ID bytes the caller does not give: the ID code of a target
    // whose flash is erased.
    static constexpr unsigned char kDefaultIDByte = 0xFF;

    explicit CKedLinkClientRenesas(unsigned int nTimeoutMs);
    ~CKedLinkClientRenesas() override;

    // Every command waits up to the client's time-out and returns 0 or an error code: a
    // transport code, 0x40000 (no confirmation), 0xA0000, 0xB0000, 0xC0900 (empty
    // confirmation) or 0x900 | the gateway's result byte (0x920 time-out, 0x921 invalid ID,
    // 0x922 erase failed, 0x923 page programming failed). Pointers stay the caller's.

    int Init();
    // Sends a 7-byte ID code: the first min(nCount, 7) bytes of pID, the rest kDefaultIDByte.
    // pID may be null when nCount is 0.
    int CheckID(const unsigned char* pID, unsigned char nCount);
    int SetBaudrate(unsigned char nBaudrateIndex);
    // Copies up to nBufferSize page bytes of any confirmation into pBuffer and reports their
    // number in nCount (0 for a null buffer or a confirmation without page bytes); without a
    // confirmation nCount is not written.
    int ReadPage(unsigned short nPageAddress, unsigned char* pBuffer, unsigned short nBufferSize,
                 unsigned short& nCount);
    int EraseAll();
    // Sends exactly 256 data bytes: the first min(nLength, 256) of pData, zeros after them.
    int WritePage(unsigned short nPageAddress, const unsigned char* pData, unsigned short nLength);
    // Copies up to nBufferSize bytes of the version text of any confirmation into pBuffer,
    // without a terminating zero.
    int GetVersion(unsigned char* pBuffer, unsigned char nBufferSize);
    int Complete();
    // nCheckValue becomes 0 on any confirmation, and the value it carries when it has one.
    int VerifyCheck(unsigned short nStartAddress, unsigned short nEndAddress, unsigned short& nCheckValue);
    int BlockErase(unsigned short nBlock);

    int ReadDigital(unsigned int& nFirstValue, unsigned int& nSecondValue) {
        return BaseReadDigital(nFirstValue, nSecondValue);
    }
    int WriteDigital(unsigned int nOutputBits) { return BaseWriteDigital(nOutputBits); }
};
