#include "cli/CliJsonRead.h"

#include <cstdint>

namespace kedcli {

namespace {

class CJsonReader {
public:
    explicit CJsonReader(const std::string& sText) : m_sText(sText) {}

    bool Read(SJsonValue& sValue, std::string& sError) {
        SkipBlanks();
        if (!Value(sValue, 0)) {
            sError = m_sError;
            return false;
        }
        SkipBlanks();
        if (m_nPos != m_sText.size()) {
            Fail("text after the value");
            sError = m_sError;
            return false;
        }
        return true;
    }

private:
    bool Fail(const char* sWhat) {
        if (m_sError.empty()) {
            m_sError = "at byte " + std::to_string(m_nPos + 1) + ": " + sWhat;
        }
        return false;
    }

    bool AtEnd() const { return m_nPos >= m_sText.size(); }
    char Peek() const { return AtEnd() ? '\0' : m_sText[m_nPos]; }

    void SkipBlanks() {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
            ++m_nPos;
        }
    }

    bool Literal(const char* sWord, SJsonValue& sValue, const SJsonValue::EKind eKind) {
        const std::string s(sWord);
        if (m_sText.compare(m_nPos, s.size(), s) != 0) {
            return Fail("not a JSON value");
        }
        m_nPos += s.size();
        sValue.m_eKind = eKind;
        sValue.m_sText = eKind == SJsonValue::EKind::eBool ? s : std::string();
        return true;
    }

    bool Value(SJsonValue& sValue, const std::size_t nDepth) {
        if (nDepth >= kMaxJsonDepth) {
            return Fail("nested too deeply");
        }
        switch (Peek()) {
            case '{': return Object(sValue, nDepth);
            case '[': return Array(sValue, nDepth);
            case '"': sValue.m_eKind = SJsonValue::EKind::eString; return String(sValue.m_sText);
            case 't': return Literal("true", sValue, SJsonValue::EKind::eBool);
            case 'f': return Literal("false", sValue, SJsonValue::EKind::eBool);
            case 'n': return Literal("null", sValue, SJsonValue::EKind::eNull);
            default: return Number(sValue);
        }
    }

    bool Digits() {
        const std::size_t nStart = m_nPos;
        while (Peek() >= '0' && Peek() <= '9') {
            ++m_nPos;
        }
        return m_nPos != nStart;
    }

    bool Number(SJsonValue& sValue) {
        const std::size_t nStart = m_nPos;
        if (Peek() == '-') {
            ++m_nPos;
        }
        if (Peek() == '0') {
            ++m_nPos;
        } else if (!Digits()) {
            return Fail("not a JSON value");
        }
        if (Peek() == '.') {
            ++m_nPos;
            if (!Digits()) {
                return Fail("no digit after the decimal point");
            }
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++m_nPos;
            if (Peek() == '+' || Peek() == '-') {
                ++m_nPos;
            }
            if (!Digits()) {
                return Fail("no digit in the exponent");
            }
        }
        sValue.m_eKind = SJsonValue::EKind::eNumber;
        sValue.m_sText = m_sText.substr(nStart, m_nPos - nStart);
        return true;
    }

    bool Hex4(uint32_t& n) {
        n = 0;
        for (int i = 0; i < 4; ++i, ++m_nPos) {
            const char c = Peek();
            const int nDigit = c >= '0' && c <= '9'   ? c - '0'
                               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1;
            if (nDigit < 0) {
                return Fail("\\u needs four hex digits");
            }
            n = n * 16 + static_cast<uint32_t>(nDigit);
        }
        return true;
    }

    static void AppendUtf8(std::string& s, const uint32_t n) {
        if (n < 0x80) {
            s += static_cast<char>(n);
        } else if (n < 0x800) {
            s += static_cast<char>(0xC0 | (n >> 6));
            s += static_cast<char>(0x80 | (n & 0x3F));
        } else if (n < 0x10000) {
            s += static_cast<char>(0xE0 | (n >> 12));
            s += static_cast<char>(0x80 | ((n >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (n & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (n >> 18));
            s += static_cast<char>(0x80 | ((n >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((n >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (n & 0x3F));
        }
    }

    // After "\u": one code point, a surrogate pair joined.
    bool Unicode(std::string& s) {
        uint32_t n = 0;
        if (!Hex4(n)) {
            return false;
        }
        if (n >= 0xDC00 && n <= 0xDFFF) {
            return Fail("a low surrogate without its high one");
        }
        if (n >= 0xD800 && n <= 0xDBFF) {
            uint32_t nLow = 0;
            if (m_sText.compare(m_nPos, 2, "\\u") != 0) {
                return Fail("a high surrogate without its low one");
            }
            m_nPos += 2;
            if (!Hex4(nLow)) {
                return false;
            }
            if (nLow < 0xDC00 || nLow > 0xDFFF) {
                return Fail("a high surrogate without its low one");
            }
            n = 0x10000 + ((n - 0xD800) << 10) + (nLow - 0xDC00);
        }
        AppendUtf8(s, n);
        return true;
    }

    bool String(std::string& s) {
        ++m_nPos;  // the opening quote
        s.clear();
        for (;;) {
            if (AtEnd()) {
                return Fail("a string without its closing quote");
            }
            const char c = m_sText[m_nPos];
            if (c == '"') {
                ++m_nPos;
                return true;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                return Fail("a control character in a string");
            }
            ++m_nPos;
            if (c != '\\') {
                s += c;
                continue;
            }
            const char cEscape = Peek();
            ++m_nPos;
            switch (cEscape) {
                case '"': s += '"'; break;
                case '\\': s += '\\'; break;
                case '/': s += '/'; break;
                case 'b': s += '\b'; break;
                case 'f': s += '\f'; break;
                case 'n': s += '\n'; break;
                case 'r': s += '\r'; break;
                case 't': s += '\t'; break;
                case 'u':
                    if (!Unicode(s)) {
                        return false;
                    }
                    break;
                default: --m_nPos; return Fail("an escape JSON does not have");
            }
        }
    }

    bool Array(SJsonValue& sValue, const std::size_t nDepth) {
        ++m_nPos;
        sValue.m_eKind = SJsonValue::EKind::eArray;
        SkipBlanks();
        if (Peek() == ']') {
            ++m_nPos;
            return true;
        }
        for (;;) {
            SkipBlanks();
            sValue.m_aoItems.emplace_back();
            if (!Value(sValue.m_aoItems.back(), nDepth + 1)) {
                return false;
            }
            SkipBlanks();
            if (Peek() == ']') {
                ++m_nPos;
                return true;
            }
            if (Peek() != ',') {
                return Fail("expected ',' or ']'");
            }
            ++m_nPos;
        }
    }

    bool Object(SJsonValue& sValue, const std::size_t nDepth) {
        ++m_nPos;
        sValue.m_eKind = SJsonValue::EKind::eObject;
        SkipBlanks();
        if (Peek() == '}') {
            ++m_nPos;
            return true;
        }
        for (;;) {
            SkipBlanks();
            if (Peek() != '"') {
                return Fail("expected a member's name in quotes");
            }
            std::string sKey;
            if (!String(sKey)) {
                return false;
            }
            for (const std::string& sSeen : sValue.m_asKeys) {
                if (sSeen == sKey) {
                    return Fail(("the member \"" + sKey + "\" twice").c_str());
                }
            }
            SkipBlanks();
            if (Peek() != ':') {
                return Fail("expected ':'");
            }
            ++m_nPos;
            SkipBlanks();
            sValue.m_asKeys.push_back(std::move(sKey));
            sValue.m_aoItems.emplace_back();
            if (!Value(sValue.m_aoItems.back(), nDepth + 1)) {
                return false;
            }
            SkipBlanks();
            if (Peek() == '}') {
                ++m_nPos;
                return true;
            }
            if (Peek() != ',') {
                return Fail("expected ',' or '}'");
            }
            ++m_nPos;
        }
    }

    const std::string& m_sText;
    std::size_t m_nPos = 0;
    std::string m_sError;
};

}  // namespace

bool ParseJson(const std::string& sText, SJsonValue& sValue, std::string& sError) {
    sValue = SJsonValue();
    CJsonReader oReader(sText);
    return oReader.Read(sValue, sError);
}

}  // namespace kedcli
