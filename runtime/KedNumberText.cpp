#include "runtime/KedNumberText.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

bool ParseDecimalOrHex(const std::string& sText, const uint64_t nMax, uint64_t& nValue) {
    const bool bHex = sText.size() > 2 && sText[0] == '0' && (sText[1] == 'x' || sText[1] == 'X');
    const std::string sDigits = bHex ? sText.substr(2) : sText;
    if (sDigits.empty()) {
        return false;
    }
    const uint64_t nBase = bHex ? 16 : 10;
    uint64_t n = 0;
    for (const char c : sDigits) {
        const int nDigit = bHex ? KedHexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (nDigit < 0 || static_cast<uint64_t>(nDigit) > nMax || n > (nMax - static_cast<uint64_t>(nDigit)) / nBase) {
            return false;
        }
        n = n * nBase + static_cast<uint64_t>(nDigit);
    }
    nValue = n;
    return true;
}

bool ParseCLiteral(const std::string& sText, const uint64_t nMax, uint64_t& nValue) {
    // strtoull would take a '-' and negate; a count or an address is never negative.
    if (sText.empty() || sText[0] == '-') {
        return false;
    }
    errno = 0;
    char* pEnd = nullptr;
    const unsigned long long n = std::strtoull(sText.c_str(), &pEnd, 0);
    if (errno != 0 || pEnd == sText.c_str() || *pEnd != '\0' || n > nMax) {
        return false;
    }
    nValue = n;
    return true;
}

}  // namespace

bool KedParseNumber(const std::string& sText, const uint64_t nMax, const EKedNumberSyntax eSyntax, uint64_t& nValue) {
    return eSyntax == EKedNumberSyntax::eDecimalOrHex ? ParseDecimalOrHex(sText, nMax, nValue)
                                                      : ParseCLiteral(sText, nMax, nValue);
}

int KedHexDigit(const char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool KedParseHexBytes(const std::string& sText, const char* const sSeparators, std::vector<uint8_t>& anBytes) {
    std::vector<uint8_t> an;
    for (std::size_t i = 0; i < sText.size();) {
        if (sText[i] != '\0' && std::strchr(sSeparators, sText[i]) != nullptr) {
            ++i;
            continue;
        }
        if (i + 1 >= sText.size()) {
            return false;
        }
        const int nHigh = KedHexDigit(sText[i]);
        const int nLow = KedHexDigit(sText[i + 1]);
        if (nHigh < 0 || nLow < 0) {
            return false;
        }
        an.push_back(static_cast<uint8_t>(nHigh * 16 + nLow));
        i += 2;
    }
    anBytes.swap(an);
    return true;
}
