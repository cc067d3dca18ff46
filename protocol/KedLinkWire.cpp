/*
 * Computes a frame's check byte and writes its six header bytes; both work on the caller's memory
 * and keep no state.
 */
#include "protocol/KedLinkWire.h"

unsigned char KedLinkCheckByte(const uint16_t nCmdCode, const uint16_t nMsgID, const char* const pData,
                               const std::size_t nLenBytes) {
    // Starts with code and id: 0x1234 and 0x0001 give 0x34 ^ 0x12 ^ 0x01 ^ 0x00 = 0x27.
    unsigned char nCheck =
        static_cast<unsigned char>((nCmdCode & 0xFFu) ^ (nCmdCode >> 8) ^ (nMsgID & 0xFFu) ^ (nMsgID >> 8));
    for (std::size_t i = 0; i < nLenBytes; ++i) {
        nCheck = static_cast<unsigned char>(nCheck ^ static_cast<unsigned char>(pData[i]));
    }
    return nCheck;
}

void KedLinkPutHeader(unsigned char* const p, const uint16_t nLength, const uint16_t nCmdCode, const uint16_t nMsgID) {
    KedLinkPutLittleEndian(p, nLength);
    KedLinkPutLittleEndian(p + 2, nCmdCode);
    KedLinkPutLittleEndian(p + 4, nMsgID);
}
