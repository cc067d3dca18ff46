/*
 * Renders raw memory as hexadecimal text and makes small edits to strings. Both dump functions
 * build their lines through one shared formatter that appends to a string it is given; the full
 * dump adds a header and picks the range of lines. Trimming and splitting accept null and return
 * new values, while the quoting pair changes its argument in place, with quoting removing an
 * existing pair first.
 */
#include "runtime/KedStringFunc.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace {

// The range test covers \t, \n, \v, \f and \r, which are the adjacent codes 9 to 13 in ASCII.
bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr char kHexDigits[] = "0123456789abcdef";

// Builds one dump line into a fixed buffer and appends it: a trace of every telegram must not
// cost an allocation per byte or per line. The longest line (32-bit offset) is 76 characters.
void AppendDumpLine(std::string& sOut, const unsigned char* pBytes, unsigned int nLen, unsigned int nOffset) {
    char acLine[96];
    // The offset takes 7 characters up to 0xffff and at most 11, and nPos then marks the next free
    // place. The writes below do not check the buffer size, so a wider layout needs a larger
    // acLine.
    int nPos = std::snprintf(acLine, sizeof(acLine), "0x%04x ", nOffset);
    // Testing first keeps the unsigned subtraction from wrapping when the offset lies past the
    // end.
    const unsigned int nLeft = nOffset < nLen ? nLen - nOffset : 0u;
    for (unsigned int i = 0; i < 16; ++i) {
        if (i == 8) {
            acLine[nPos++] = ' ';
        }
        if (i < nLeft) {
            const unsigned char nByte = pBytes[nOffset + i];
            acLine[nPos++] = kHexDigits[nByte >> 4];
            acLine[nPos++] = kHexDigits[nByte & 0x0F];
            acLine[nPos++] = ' ';
        } else {
            // Three blanks replace the two digits and gap of an absent byte, so the text column of
            // a short last line stays aligned.
            acLine[nPos++] = ' ';
            acLine[nPos++] = ' ';
            acLine[nPos++] = ' ';
        }
    }
    for (unsigned int i = 0; i < 16; ++i) {
        if (i < nLeft) {
            const unsigned char nByte = pBytes[nOffset + i];
            acLine[nPos++] = (nByte >= 0x20 && nByte <= 0x7E) ? static_cast<char>(nByte) : '.';
        } else {
            acLine[nPos++] = ' ';
        }
    }
    // No NUL is written into acLine, so the length must be passed.
    sOut.append(acLine, static_cast<size_t>(nPos));
}

}  // namespace

std::string KedMemDumpLine(const void* pData, unsigned int nLen, unsigned int nOffset) {
    std::string sLine;
    if (pData != nullptr) {
        AppendDumpLine(sLine, static_cast<const unsigned char*>(pData), nLen, nOffset);
    }
    return sLine;
}

std::string KedMemDump(const void* pData, unsigned int nLen, unsigned int nFirstLines, unsigned int nLastLines) {
    std::string sDump;
    if (pData == nullptr) {
        return sDump;
    }
    const unsigned char* const pBytes = static_cast<const unsigned char*>(pData);
    // Rounds up in 64 bits, so a length near the 32-bit limit cannot wrap: 17 bytes give 2 lines,
    // 0 bytes give none and leave just the header.
    const uint64_t nLines = (static_cast<uint64_t>(nLen) + 15u) / 16u;
    // The 64-bit sum matters: in 32 bits, KED_DUMP_ALL_LINES plus 1 would wrap to 0 and shorten
    // the dump.
    const bool bAll = (nFirstLines == KED_DUMP_ALL_LINES && nLastLines == KED_DUMP_ALL_LINES) ||
                      static_cast<uint64_t>(nFirstLines) + nLastLines >= nLines;
    sDump.reserve(48 + static_cast<size_t>(bAll ? nLines : static_cast<uint64_t>(nFirstLines) + nLastLines) * 78);

    char acHeader[64];
    const int nHeaderLen = std::snprintf(acHeader, sizeof(acHeader), "Address: 0x%08" PRIxPTR "  Length : 0x%08x\n",
                                         reinterpret_cast<uintptr_t>(pData), nLen);
    sDump.append(acHeader, static_cast<size_t>(nHeaderLen));

    const auto AppendLines = [&](uint64_t nFrom, uint64_t nTo) {
        for (uint64_t i = nFrom; i < nTo; ++i) {
            AppendDumpLine(sDump, pBytes, nLen, static_cast<unsigned int>(i * 16u));
            sDump.push_back('\n');
        }
    };
    if (bAll) {
        AppendLines(0, nLines);
    } else {
        AppendLines(0, nFirstLines);
        sDump.append("...\n");
        AppendLines(nLines - nLastLines, nLines);
    }
    return sDump;
}

std::string KedStrLTrim(const char* sText) {
    if (sText == nullptr) {
        return std::string();
    }
    while (*sText != '\0' && IsCSpace(*sText)) {
        ++sText;
    }
    return std::string(sText);
}

std::string KedStrRTrim(const char* sText) {
    if (sText == nullptr) {
        return std::string();
    }
    size_t nLen = std::strlen(sText);
    while (nLen > 0 && IsCSpace(sText[nLen - 1])) {
        --nLen;
    }
    return std::string(sText, nLen);
}

std::string KedStrTrim(const char* sText) {
    if (sText == nullptr) {
        return std::string();
    }
    // The temporary from KedStrRTrim() lives until the end of the full expression, so its c_str()
    // stays valid during the call.
    return KedStrLTrim(KedStrRTrim(sText).c_str());
}

void KedDeQuoteString(std::string& sText) {
    // The size test keeps a lone quote, which is both front and back, from counting as a pair.
    if (sText.size() > 1 && sText.front() == '"' && sText.back() == '"') {
        sText = sText.substr(1, sText.size() - 2);
    }
}

void KedQuoteString(std::string& sText, bool bOnlyIfBlank) {
    // Because the old pair goes first, "abc" in quotes comes back bare when bOnlyIfBlank is true,
    // and "a b" in quotes does not get a second pair.
    KedDeQuoteString(sText);
    bool bHasBlank = false;
    for (const char c : sText) {
        if (IsCSpace(c)) {
            bHasBlank = true;
            break;
        }
    }
    if (!bOnlyIfBlank || bHasBlank) {
        sText = '"' + sText + '"';
    }
}

std::vector<std::string> KedGetParameterList(const char* sText, char cSeparator) {
    std::vector<std::string> asPieces;
    if (sText == nullptr) {
        return asPieces;
    }
    std::string sPiece;
    for (const char* p = sText; *p != '\0'; ++p) {
        if (*p == cSeparator) {
            asPieces.push_back(sPiece);
            sPiece.clear();
        } else {
            sPiece.push_back(*p);
        }
    }
    // The last piece has no separator after it: "a,,b" gives a, an empty piece and b, and an empty
    // text gives one empty piece.
    asPieces.push_back(sPiece);
    return asPieces;
}

std::string KedBigString(const std::string& sText) {
    std::string sBig;
    sBig.reserve(sText.size() * 4);
    for (const char c : sText) {
        sBig.push_back(c);
        sBig.append(" . ");
    }
    return sBig;
}
