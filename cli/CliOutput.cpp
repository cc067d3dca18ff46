#include "cli/CliOutput.h"

#include <cinttypes>
#include <cstdio>

namespace kedcli {

namespace {

constexpr std::size_t kDumpBytesPerLine = 16;

// The length of the valid UTF-8 sequence at p (nLeft bytes available), or 0; also 0 for the C1
// control characters U+0080..U+009F unless bC1 (a terminal takes U+009B as a control sequence).
std::size_t Utf8Length(const unsigned char* p, const std::size_t nLeft, const bool bC1) {
    const unsigned char c = p[0];
    std::size_t nLen = 0;
    unsigned char nMin = 0x80;
    unsigned char nMax = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        nLen = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        nLen = 3;
        nMin = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        nMax = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        nLen = 4;
        nMin = c == 0xF0 ? 0x90 : 0x80;
        nMax = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (nLeft < nLen || p[1] < nMin || p[1] > nMax) {
        return 0;
    }
    for (std::size_t i = 2; i < nLen; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) {
            return 0;
        }
    }
    if (!bC1 && c == 0xC2 && p[1] < 0xA0) {
        return 0;
    }
    return nLen;
}

void AppendEscape(std::string& s, const char* sFormat, const unsigned int n) {
    char ac[8];
    std::snprintf(ac, sizeof ac, sFormat, n);
    s += ac;
}

}  // namespace

CJsonWriter::CJsonWriter() : m_sText("{"), m_abFirst{true}, m_sClosers("}") {}

bool CJsonWriter::Key(const char* const sKey) {
    if (m_abFirst.empty()) {
        return false;  // finished: nothing more is added
    }
    if (!m_abFirst.back()) {
        m_sText += ',';
    }
    m_abFirst.back() = false;
    if (sKey != nullptr) {
        m_sText += JsonString(sKey);
        m_sText += ':';
    }
    return true;
}

CJsonWriter& CJsonWriter::String(const char* const sKey, const std::string& sValue) {
    if (!Key(sKey)) {
        return *this;
    }
    m_sText += JsonString(sValue);
    return *this;
}

CJsonWriter& CJsonWriter::Unsigned(const char* const sKey, const uint64_t nValue) {
    if (!Key(sKey)) {
        return *this;
    }
    m_sText += std::to_string(nValue);
    return *this;
}

CJsonWriter& CJsonWriter::Signed(const char* const sKey, const int64_t nValue) {
    if (!Key(sKey)) {
        return *this;
    }
    m_sText += std::to_string(nValue);
    return *this;
}

CJsonWriter& CJsonWriter::Bool(const char* const sKey, const bool bValue) {
    if (!Key(sKey)) {
        return *this;
    }
    m_sText += bValue ? "true" : "false";
    return *this;
}

CJsonWriter& CJsonWriter::Hex(const char* const sKey, const uint8_t* const pData, const std::size_t nLenBytes) {
    if (!Key(sKey)) {
        return *this;
    }
    m_sText += '"' + HexBytes(pData, nLenBytes) + '"';
    return *this;
}

CJsonWriter& CJsonWriter::Raw(const char* const sKey, const std::string& sJson) {
    if (!Key(sKey)) {
        return *this;
    }
    m_sText += sJson;
    return *this;
}

CJsonWriter& CJsonWriter::Open(const char* const sKey, const char cOpen, const char cClose) {
    if (!Key(sKey)) {
        return *this;
    }
    m_sText += cOpen;
    m_abFirst.push_back(true);
    m_sClosers.push_back(cClose);
    return *this;
}

CJsonWriter& CJsonWriter::Close(const char cClose) {
    // The outer object stays open until Finish; a mismatched end is ignored.
    if (m_sClosers.size() > 1 && m_sClosers.back() == cClose) {
        m_abFirst.pop_back();
        m_sText += cClose;
        m_sClosers.pop_back();
    }
    return *this;
}

std::string CJsonWriter::Finish() {
    while (!m_sClosers.empty()) {
        m_sText += m_sClosers.back();
        m_sClosers.pop_back();
    }
    m_abFirst.clear();
    std::string sResult;
    sResult.swap(m_sText);
    return sResult;
}

std::string JsonString(const std::string& sText) {
    std::string s = "\"";
    const auto* const p = reinterpret_cast<const unsigned char*>(sText.data());
    for (std::size_t i = 0; i < sText.size();) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            const std::size_t nLen = Utf8Length(p + i, sText.size() - i, true);
            if (nLen != 0) {
                s.append(sText, i, nLen);
                i += nLen;
            } else {
                AppendEscape(s, "\\u%04x", c);
                ++i;
            }
            continue;
        }
        switch (c) {
            case '"': s += "\\\""; break;
            case '\\': s += "\\\\"; break;
            case '\n': s += "\\n"; break;
            case '\r': s += "\\r"; break;
            case '\t': s += "\\t"; break;
            case '\b': s += "\\b"; break;
            case '\f': s += "\\f"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    AppendEscape(s, "\\u%04x", c);
                } else {
                    s += static_cast<char>(c);
                }
        }
        ++i;
    }
    return s + "\"";
}

std::string HexBytes(const uint8_t* const pData, const std::size_t nLenBytes, const char* const sSeparator) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(nLenBytes * 3);
    for (std::size_t i = 0; i < nLenBytes; ++i) {
        if (i != 0) {
            s += sSeparator;
        }
        s += kDigits[pData[i] >> 4];
        s += kDigits[pData[i] & 0x0F];
    }
    return s;
}

std::string CutAtNul(const std::string& sText) { return sText.substr(0, sText.find('\0')); }

std::string PrintableText(const std::string& sText) {
    std::string s;
    const auto* const p = reinterpret_cast<const unsigned char*>(sText.data());
    for (std::size_t i = 0; i < sText.size();) {
        const unsigned char c = p[i];
        const std::size_t nLen = c >= 0x80 ? Utf8Length(p + i, sText.size() - i, false) : 0;
        if (nLen != 0) {
            s.append(sText, i, nLen);
            i += nLen;
        } else if ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t') {
            s += static_cast<char>(c);
            ++i;
        } else {
            AppendEscape(s, "\\x%02x", c);
            ++i;
        }
    }
    return s;
}

std::string DumpLines(const uint64_t nAddress, const uint8_t* const pData, const std::size_t nLenBytes) {
    std::string s;
    for (std::size_t nLine = 0; nLine < nLenBytes; nLine += kDumpBytesPerLine) {
        char acAddress[24];
        std::snprintf(acAddress, sizeof acAddress, "%08" PRIx64 "  ", nAddress + nLine);
        s += acAddress;
        std::string sChars;
        for (std::size_t i = 0; i < kDumpBytesPerLine; ++i) {
            if (nLine + i < nLenBytes) {
                const uint8_t c = pData[nLine + i];
                s += HexBytes(&c, 1) + ' ';
                sChars += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
            } else {
                s += "   ";
            }
        }
        s += '|' + sChars + "|\n";
    }
    return s;
}

}  // namespace kedcli
