/*
 * Turns an error code into its text by searching a constant table, first with the full code and
 * then with the code stripped of its device bits. Both public functions go through ErrorText,
 * which takes a buffer from its caller for the one text that has to be built. KedLinkErrorMsg
 * wraps the result in a std::string, while KedLinkCopyErrorText cuts it to fit a caller's buffer
 * and allocates nothing.
 */
#include "protocol/KedLinkErrors.h"

#include <cstdio>
#include <cstring>

namespace {

struct SErrorText {
    // The complete code, device bits included; an entry with bits 8-15 zero also serves as the
    // fallback for every device type.
    int m_nCode;
    const char* m_sText;
};

// The texts are part of the library's interface, typos included ("occured", "intializing", the
// unclosed parenthesis): callers and their logs match on them.
constexpr SErrorText kErrorTexts[] = {
    {0x00000000, "no error"},
    {0x00020000, "TCP/IP socket error"},
    {0x00030000, "Not connected to TCP/IP partner"},
    {0x00040000, "TCP/IP timeout occured"},
    {0x00050000, "TCP/IP request not allowed now, stack is intializing"},
    {0x00060000, "TCP/IP stack is not initialized"},
    {0x000A0000, "KedLink TCP/IP telegram has invalid CRC"},
    {0x000B0000, "KedLink TCP/IP telegram is not confirmed by partner"},
    {0x000C0000, "KedLink TCP/IP telegram confirmation is invalid"},
    {0x00900000, "Device handle is invalid"},
    {0x00910000, "Device type invalid (handle is connected device type, which does not support called function"},
    {0x00920000, "Invalid function parameter"},
    {0x00930000, "Too many split requests outstanding, fetch a confirmation first"},
    {0x00000001, "Open failed, maximum number of connections reached"},
    {0x00000002, "Read/write request to internal eeprom failed"},
    {0x000000FF, "KedLink command failed"},
    {0x00000120, "I2C NACK (No Acknowledge)"},
    {0x00000121, "I2C timeout occured (no response)"},
    {0x00000125, "I2C Acknowledge Polling timeout occured"},
    {0x00000220, "CAN NACK (No Acknowledge)"},
    {0x00000221, "CAN transmit error"},
    {0x00000222, "CAN buffer overflow"},
    {0x00000223, "CAN lost arbitration"},
    {0x00000224, "CAN no valid baudrate"},
    {0x000002FC, "CANOpen block timeout"},
    {0x000002FD, "CANOpen NACK (No Acknowledge)"},
    {0x000002FE, "CANOpen mode not switched on"},
    {0x00000320, "SPI inconsistent telegram data"},
    {0x00000321, "SPI error while sending"},
    {0x00000330, "SPI sequence unknown command op code"},
    {0x00000331, "SPI sequence timeout"},
    {0x00000920, "Renesas timeout"},
    {0x00000921, "Renesas invalid ID"},
    {0x00000922, "Renesas failed erase the flash"},
    {0x00000923, "Renesas program the page failed"},
    {0x00000A20, "Display wrong bitmap size x"},
    {0x00000A21, "Display wrong bitmap size y"},
    {0x00000A22, "Display wrong bitmap size data"},
    {0x00000D20, "File could not be opened"},
    {0x00000D21, "File transfer did not complete successfully"},
    {0x00000D22, "File CRC mismatch"},
    {0x00000D23, "Requested configuration is already active"},
    {0x00000D24, "Could not stop configuration"},
    {0x00000D25, "Could not start configuration"},
    {0x00000E20, "File could not be opened"},
    {0x00000E21, "A transfer currently is in progress"},
    {0x00000E22, "SetConfig failed to initialize target"},
    {0x00000E23, "SetConfig failed to read Flash or Page size"},
    {0x00000E24, "EraseBlock not supported"},
    {0x00000E25, "Failed to erase target"},
    {0x00000E26, "Failed to read data from target"},
};

// 20 characters; with the longest int, "-2147483648" (11), and the terminating zero that makes 32
// bytes, so the 48-byte buffers hold it uncut.
constexpr char kUnknownPrefix[] = "Unknown error code: ";

// Linear search for an exact match. Code 0 has an entry of its own, so nullptr means only that the
// code is not in the table.
const char* FindText(int nCode) {
    for (const SErrorText& sEntry : kErrorTexts) {
        if (sEntry.m_nCode == nCode) {
            return sEntry.m_sText;
        }
    }
    return nullptr;
}

// The text of nCode, either a table entry (returned) or the unknown-code text built in acUnknown.
const char* ErrorText(int nCode, char (&acUnknown)[48]) {
    // The full code goes first so that a device's own text wins: 0x00000121 gives the I2C
    // time-out, whereas its stripped form 0x21 has no entry.
    const char* sText = FindText(nCode);
    if (sText != nullptr) {
        return sText;
    }
    // A device-specific result byte the table lacks for this device, or a generic one sent by a
    // device client: fall back to the code without its device part.
    const int nGeneric =
        static_cast<int>(static_cast<unsigned int>(nCode) & ~static_cast<unsigned int>(KEDLINK_MASK_DEVICE));
    // Without device bits the second search would repeat the first. With them, 0x000001FF becomes
    // 0xFF, "KedLink command failed".
    if (nGeneric != nCode) {
        sText = FindText(nGeneric);
        if (sText != nullptr) {
            return sText;
        }
    }
    // Prints the stripped code: 0x00000155 ends as "Unknown error code: 85", and so does
    // 0x00000255.
    std::snprintf(acUnknown, sizeof(acUnknown), "%s%d", kUnknownPrefix, nGeneric);
    return acUnknown;
}

}  // namespace

std::string KedLinkErrorMsg(int nCode) {
    // Must live until the string has copied the text, because ErrorText may return a pointer into
    // it.
    char acUnknown[48];
    return std::string(ErrorText(nCode, acUnknown));
}

int KedLinkCopyErrorText(int nCode, char* pBuffer, int nSize) noexcept {
    // Tested before the casts below, where a negative size would turn into a huge size_t.
    if (pBuffer == nullptr || nSize < 1) {
        return 0;
    }
    char acUnknown[48];
    const char* const sText = ErrorText(nCode, acUnknown);
    size_t nLen = std::strlen(sText);
    // For "no error" (8 characters) and nSize 5, 9 > 5 cuts nLen to 4: the buffer gets "no e" and
    // the call returns 5.
    if (nLen + 1 > static_cast<size_t>(nSize)) {
        nLen = static_cast<size_t>(nSize) - 1;
    }
    std::memcpy(pBuffer, sText, nLen);
    pBuffer[nLen] = '\0';
    return static_cast<int>(nLen + 1);
}
