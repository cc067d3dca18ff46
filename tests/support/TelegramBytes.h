// The test side's one writer and reader of gateway telegrams as raw bytes: length (2 bytes), code,
// message id (little-endian), data, and the XOR check byte over code, id and data. Tests build
// their inputs with it and take replies apart with it; expected bytes stay written out by hand.
//
// Thread safety: free functions without state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kedtest {

using Bytes = std::vector<uint8_t>;

// "05 00 0C 02" (blanks, ',' or ':' between the pairs optional) -> bytes; aborts the test program
// on malformed text.
Bytes HexBytes(const std::string& sHex);
// bytes -> "05 00 0C 02"
std::string ToHex(const Bytes& aoBytes);

// A whole telegram; aborts the test program when the data does not fit the 16-bit length.
Bytes MakeTelegram(uint16_t nCode, uint16_t nMsgId, const Bytes& aoData = {});
// The confirmation of a request: its code with bit 15 set, its message id, the given data.
Bytes MakeConfirmation(const Bytes& aoRequest, const Bytes& aoData);

inline uint16_t TelegramCode(const Bytes& t) {
    return t.size() >= 4 ? static_cast<uint16_t>(t[2] | (t[3] << 8)) : uint16_t{0};
}
inline uint16_t TelegramMsgId(const Bytes& t) {
    return t.size() >= 6 ? static_cast<uint16_t>(t[4] | (t[5] << 8)) : uint16_t{0};
}
// The value of the length field; 0 when too short.
inline size_t TelegramLength(const Bytes& t) { return t.size() >= 2 ? static_cast<size_t>(t[0] | (t[1] << 8)) : 0; }
// The data block of a telegram (bytes 6 .. size-2); empty when too short.
Bytes TelegramData(const Bytes& t);
// The check byte a whole telegram t should end with: the XOR of its bytes from the code up to,
// not including, its last byte.
uint8_t TelegramCheckByte(const Bytes& t);

}  // namespace kedtest
