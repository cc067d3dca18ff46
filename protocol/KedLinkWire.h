// The telegram's fields on the wire, shared by the gateway telegram (client/KedLinkMsg) and the
// connection protocol's telegram (transport/KedMsg), which use the same frame:
//   length (2) = N + 5 | command code (2) | message id (2) | data (N) | check byte (1)
// Every multi-byte field, in the frame and in every payload, travels least significant byte first.
// The check byte is the plain XOR of the code, id and data bytes (not of the length field),
// although every interface of the gateway line calls it a CRC.
//
// Thread safety: functions without state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

// Bytes of a frame besides its data block: length, code, id and check byte.
constexpr std::size_t kKedLinkFrameOverheadBytes = 7;
// Offset of the data block: after length, code and id.
constexpr std::size_t kKedLinkHeaderBytes = 6;

// Bit 15 of a command code marks a confirmation; a confirmation carries its request's code with it.
constexpr uint16_t kKedLinkConfirmationBit = 0x8000;

// The code of command nNumber of a device type (or of a connection's prefix): the type's low 7 bits
// in bits 8 to 14, the number below them (numbers with bit 15 name confirmations).
constexpr uint16_t KedLinkCommandCode(const unsigned int nDeviceType, const unsigned int nNumber) {
    return static_cast<uint16_t>(((nDeviceType & 0x7Fu) << 8) | nNumber);
}

// Writes the sizeof(T) bytes of nValue to p, least significant first.
template <typename T>
void KedLinkPutLittleEndian(unsigned char* const p, const T nValue) {
    static_assert(std::is_integral_v<T>, "integers only");
    using U = std::make_unsigned_t<T>;
    U nBits = static_cast<U>(nValue);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        p[i] = static_cast<unsigned char>(nBits & 0xFFu);
        nBits = static_cast<U>(nBits >> 8);
    }
}

// Assembles sizeof(T) bytes from p, p[0] least significant, each byte taken as unsigned. No
// length check: the caller checks the data size first.
template <typename T>
T KedLinkGetLittleEndian(const unsigned char* const p) {
    static_assert(std::is_integral_v<T>, "integers only");
    using U = std::make_unsigned_t<T>;
    U nBits = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
        nBits = static_cast<U>((nBits << 8) | p[i]);
    }
    return static_cast<T>(nBits);
}

// The bytes of nValue as a byte string, least significant first.
template <typename T>
std::string KedLinkLittleEndianBytes(const T nValue) {
    unsigned char acBytes[sizeof(T)];
    KedLinkPutLittleEndian(acBytes, nValue);
    return std::string(reinterpret_cast<const char*>(acBytes), sizeof(T));
}

// The check byte of a frame: XOR over the code's two bytes, the id's two bytes and nLenBytes bytes
// of data.
unsigned char KedLinkCheckByte(uint16_t nCmdCode, uint16_t nMsgID, const char* pData, std::size_t nLenBytes);

// Writes the first six bytes of a frame (length, code, id) to p.
void KedLinkPutHeader(unsigned char* p, uint16_t nLength, uint16_t nCmdCode, uint16_t nMsgID);
