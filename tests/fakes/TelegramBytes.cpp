/*
 * Converts between hex text and bytes, and builds telegrams and takes them apart. MakeConfirmation
 * goes through MakeTelegram, which gets its last byte from TelegramCheckByte, so layout and check
 * rule each live in one place.
 */
#include "tests/fakes/TelegramBytes.h"

#include <cstdio>
#include <cstdlib>

namespace kedtest {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

Bytes HexBytes(const std::string& sHex) {
    Bytes aoOut;
    // -1 means no first digit is pending. Separators are skipped even between the two digits of a
    // byte, so "0 5" gives 0x05.
    int nHigh = -1;
    for (const char c : sHex) {
        if (c == ' ' || c == ',' || c == ':')
            continue;
        const int n = HexDigit(c);
        if (n < 0) {
            std::fprintf(stderr, "HexBytes: bad hex text '%s'\n", sHex.c_str());
            std::abort();
        }
        if (nHigh < 0) {
            nHigh = n;
        } else {
            aoOut.push_back(static_cast<uint8_t>(nHigh * 16 + n));
            nHigh = -1;
        }
    }
    if (nHigh >= 0) {
        std::fprintf(stderr, "HexBytes: odd number of digits in '%s'\n", sHex.c_str());
        std::abort();
    }
    return aoOut;
}

std::string ToHex(const Bytes& aoBytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < aoBytes.size(); ++i) {
        if (i)
            s += ' ';
        s += kDigits[aoBytes[i] >> 4];
        s += kDigits[aoBytes[i] & 0x0F];
    }
    return s;
}

Bytes MakeTelegram(uint16_t nCode, uint16_t nMsgId, const Bytes& aoData) {
    // The length counts code (2), id (2), data and check byte (1), but not its own 2 bytes, so at
    // most 65530 data bytes fit.
    const size_t nLen = aoData.size() + 5;
    if (nLen > 0xFFFF) {
        std::fprintf(stderr, "MakeTelegram: %zu data bytes do not fit a telegram\n", aoData.size());
        std::abort();
    }
    Bytes t;
    t.reserve(aoData.size() + 7);
    t.push_back(static_cast<uint8_t>(nLen & 0xFF));
    t.push_back(static_cast<uint8_t>(nLen >> 8));
    t.push_back(static_cast<uint8_t>(nCode & 0xFF));
    t.push_back(static_cast<uint8_t>(nCode >> 8));
    t.push_back(static_cast<uint8_t>(nMsgId & 0xFF));
    t.push_back(static_cast<uint8_t>(nMsgId >> 8));
    t.insert(t.end(), aoData.begin(), aoData.end());
    // The placeholder must be there first, because TelegramCheckByte leaves out the last byte.
    t.push_back(0);
    t.back() = TelegramCheckByte(t);
    return t;
}

Bytes MakeConfirmation(const Bytes& aoRequest, const Bytes& aoData) {
    return MakeTelegram(static_cast<uint16_t>(TelegramCode(aoRequest) | 0x8000), TelegramMsgId(aoRequest), aoData);
}

Bytes TelegramData(const Bytes& t) {
    if (t.size() < 7)
        return {};
    return Bytes(t.begin() + 6, t.end() - 1);
}

uint8_t TelegramCheckByte(const Bytes& t) {
    uint8_t nCheck = 0;
    // For 05 00 0C 02 02 00 0C this gives 0C ^ 02 ^ 02 ^ 00 = 0C. Writing i + 1 < size avoids the
    // wrap of size - 1 on empty input.
    for (size_t i = 2; i + 1 < t.size(); ++i)
        nCheck ^= t[i];
    return nCheck;
}

}  // namespace kedtest
