// Byte-level helpers of the simulator's device models: little-endian fields (and the big-endian
// EEPROM offsets), the XOR check byte and the gateway telegram frame, written out by hand so that
// the models never share a codec with the client library they answer.
//
// Readers take a pointer the caller has bounds-checked. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kedsim {

using ByteVector = std::vector<uint8_t>;

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Most significant byte first.
inline uint32_t GetBig32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void Put16(ByteVector& ao, const uint16_t n) {
    ao.push_back(static_cast<uint8_t>(n & 0xFF));
    ao.push_back(static_cast<uint8_t>(n >> 8));
}

inline void Put32(ByteVector& ao, const uint32_t n) {
    for (int i = 0; i < 4; ++i) {
        ao.push_back(static_cast<uint8_t>((n >> (8 * i)) & 0xFF));
    }
}

inline uint8_t Xor(const uint8_t* p, const size_t n) {
    uint8_t nCheck = 0;
    for (size_t i = 0; i < n; ++i) {
        nCheck = static_cast<uint8_t>(nCheck ^ p[i]);
    }
    return nCheck;
}

// A telegram with the correct length field and check byte (the data must fit the 16-bit length).
ByteVector BuildTelegram(uint16_t nCmdCode, uint16_t nMsgId, const ByteVector& aoData);

}  // namespace kedsim
