// Numbers and byte strings read from text, for every command line and control channel of the tree
// (the kedlink tool, the gateway simulator) and for the tests' hand-written telegrams: one reader
// of numbers, one of hexadecimal bytes. No function keeps state; all may run on any thread at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How a number may be written.
enum class EKedNumberSyntax {
    // Decimal digits, or 0x / 0X followed by hexadecimal digits; nothing else ("010" is ten).
    eDecimalOrHex,
    // As strtoull reads with base 0 over the whole text: 0x hexadecimal, a leading 0 octal, else
    // decimal ("010" is eight); leading white space and a '+' pass, a leading '-' does not.
    eCLiteral,
};

// Reads sText as one unsigned number of at most nMax. True with the value in nValue; false (nValue
// untouched) for an empty text, anything around the number, or a value above nMax.
bool KedParseNumber(const std::string& sText, uint64_t nMax, EKedNumberSyntax eSyntax, uint64_t& nValue);

// The value of one hexadecimal digit (either case), or -1.
int KedHexDigit(char c);

// Bytes written as pairs of hexadecimal digits ("0a1b"), with any of the characters of
// sSeparators (may be empty) before, between and after the pairs but not inside one ("0a 1b",
// "0a:1b"). True with the bytes in anBytes; false (anBytes untouched) for a lone digit or any other
// character.
bool KedParseHexBytes(const std::string& sText, const char* sSeparators, std::vector<uint8_t>& anBytes);
