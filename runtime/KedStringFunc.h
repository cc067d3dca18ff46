// Text helpers of the runtime layer: the hexadecimal memory dump that traces show for every
// telegram, white-space trimming, quoting, splitting at a separator and value/text conversion.
// White space means the six characters of isspace() in the "C" locale (blank, \t, \n, \v, \f, \r),
// whatever locale the process has set. No function keeps state; all may run on any thread at once.
#pragma once

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

// Counts of first/last dump lines meaning "all lines".
constexpr unsigned int KED_DUMP_ALL_LINES = 0xFFFFFFFFu;

// A dump of nLen bytes at pData: a header line with address and length, then one line of
// KedMemDumpLine per 16 bytes, each ending in '\n'. Unless both counts are KED_DUMP_ALL_LINES or
// together they cover every line, only the first nFirstLines and the last nLastLines lines are
// kept, with "...\n" between them. Empty when pData is null. The bytes are only read.
std::string KedMemDump(const void* pData, unsigned int nLen, unsigned int nFirstLines = KED_DUMP_ALL_LINES,
                       unsigned int nLastLines = KED_DUMP_ALL_LINES);

// One dump line (no line end) of the up to 16 bytes from nOffset of the nLen bytes at pData:
// offset, two groups of eight hex bytes, and a 16-character column of the printable ones.
// An offset beyond nLen is treated as no bytes left.
std::string KedMemDumpLine(const void* pData, unsigned int nLen, unsigned int nOffset);

// Copies of sText without leading, trailing, or both kinds of white space; empty for null.
std::string KedStrLTrim(const char* sText);
std::string KedStrRTrim(const char* sText);
std::string KedStrTrim(const char* sText);

// Removes one pair of enclosing double quotes from a string longer than one character.
void KedDeQuoteString(std::string& sText);

// Removes enclosing quotes, then quotes the string again: always when bOnlyIfBlank is false,
// otherwise only when it contains white space.
void KedQuoteString(std::string& sText, bool bOnlyIfBlank);

// The pieces of sText between separators, one more than there are separators (empty pieces
// included, nothing trimmed); an empty vector for null.
std::vector<std::string> KedGetParameterList(const char* sText, char cSeparator);

// Every character of sText followed by " . ", for display; empty for an empty text.
std::string KedBigString(const std::string& sText);

// The value as a default-formatted string stream writes it.
template <typename T>
std::string KedToString(const T& oValue) {
    std::ostringstream oStream;
    oStream << oValue;
    return oStream.str();
}

// sTarget = sText; returns true.
inline bool KedFromString(std::string& sTarget, const std::string& sText) {
    sTarget = sText;
    return true;
}

// Copies sText and its NUL into the buffer pTarget points to, which the caller sizes to at least
// sText.size() + 1 bytes; returns true.
inline bool KedFromString(char*& pTarget, const std::string& sText) {
    std::memcpy(pTarget, sText.c_str(), sText.size() + 1);
    return true;
}
