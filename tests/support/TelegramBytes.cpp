#include "tests/support/TelegramBytes.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/KedNumberText.h"

namespace kedtest {

Bytes HexBytes(const std::string& sHex) {
    Bytes aoOut;
    if (!KedParseHexBytes(sHex, " ,:", aoOut)) {
        std::fprintf(stderr, "HexBytes: bad hex text '%s'\n", sHex.c_str());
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
    for (size_t i = 2; i + 1 < t.size(); ++i)
        nCheck ^= t[i];
    return nCheck;
}

}  // namespace kedtest
