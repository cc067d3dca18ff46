// What kedlink prints: one JSON object for scripts, and the helpers of the human text (hex bytes,
// dump lines, gateway texts made safe for a terminal).
//
// Texts that come from a gateway are outside input: the JSON writer escapes every control
// character and every byte that is not part of valid UTF-8, and PrintableText does the same for a
// terminal, so that no gateway can move the cursor or break a script's parser.
//
// Thread safety: a writer is used by one thread; the free functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kedcli {

// Builds one JSON object. Keys are given for members of objects and are null for the elements
// of an array. Numbers are written as numbers, byte data as hex strings.
class CJsonWriter {
public:
    CJsonWriter();

    CJsonWriter& String(const char* sKey, const std::string& sValue);
    CJsonWriter& Unsigned(const char* sKey, uint64_t nValue);
    CJsonWriter& Signed(const char* sKey, int64_t nValue);
    CJsonWriter& Bool(const char* sKey, bool bValue);
    // The bytes as a string of lower-case hex digits, two per byte.
    CJsonWriter& Hex(const char* sKey, const uint8_t* pData, std::size_t nLenBytes);
    // nCount values as an array of numbers.
    template <typename TValue>
    CJsonWriter& Unsigneds(const char* sKey, const TValue* pValues, std::size_t nCount) {
        BeginArray(sKey);
        for (std::size_t i = 0; i < nCount; ++i) {
            Unsigned(nullptr, pValues[i]);
        }
        return EndArray();
    }
    // sJson as it stands: a JSON value that the caller has checked (a reader's result).
    CJsonWriter& Raw(const char* sKey, const std::string& sJson);
    CJsonWriter& BeginObject(const char* sKey) { return Open(sKey, '{', '}'); }
    CJsonWriter& EndObject() { return Close('}'); }
    CJsonWriter& BeginArray(const char* sKey) { return Open(sKey, '[', ']'); }
    CJsonWriter& EndArray() { return Close(']'); }

    // Closes what is still open and returns the text (one line, no line end). The writer is then
    // finished and ignores further calls.
    std::string Finish();

private:
    CJsonWriter& Open(const char* sKey, char cOpen, char cClose);
    CJsonWriter& Close(char cClose);
    // Writes the separator and the key; false once the writer is finished.
    bool Key(const char* sKey);

    std::string m_sText;
    std::vector<bool> m_abFirst;  // per open container: nothing written into it yet
    std::string m_sClosers;       // per open container: the character that closes it
};

// sText as a JSON string with its quotes: '"', '\' and the control characters escaped (\n, \t, ...,
// \u00XX), valid UTF-8 sequences kept, every other byte taken as the Latin-1 character of its value.
std::string JsonString(const std::string& sText);

// The bytes as lower-case hex digits, two per byte, sSeparator between bytes.
std::string HexBytes(const uint8_t* pData, std::size_t nLenBytes, const char* sSeparator = "");

// nCount values in decimal, each after a blank: " 1 2 3".
template <typename TValue>
std::string NumberList(const TValue* pValues, std::size_t nCount) {
    std::string s;
    for (std::size_t i = 0; i < nCount; ++i) {
        s += " " + std::to_string(pValues[i]);
    }
    return s;
}

// sText up to its first NUL (a gateway's text may be padded with them).
std::string CutAtNul(const std::string& sText);

// sText for a terminal: printable ASCII, line feeds, tabs and valid UTF-8 sequences stay, except
// those of the C1 control characters; every other byte becomes "\xNN".
std::string PrintableText(const std::string& sText);

// Dump lines of nLenBytes bytes whose first one is at nAddress: "00000010  00 11 ... |..|\n", 16
// bytes a line, the address in 8 hex digits, '.' for bytes that are not printable ASCII.
std::string DumpLines(uint64_t nAddress, const uint8_t* pData, std::size_t nLenBytes);

}  // namespace kedcli
