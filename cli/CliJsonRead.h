// A reader of JSON texts (RFC 8259) for what kedlink takes in: the objects of a batch job file and
// the result objects its jobs print. Strict: one value, nothing but blanks around it, no comments,
// no trailing commas, strings of valid UTF-8 with the escapes JSON has (\u surrogate pairs
// joined), nesting at most kMaxJsonDepth deep. Numbers keep their text as written.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kedcli {

constexpr std::size_t kMaxJsonDepth = 16;

struct SJsonValue {
    enum class EKind { eNull, eBool, eNumber, eString, eArray, eObject };
    EKind m_eKind = EKind::eNull;
    // eBool: "true" or "false"; eNumber: the number as written; eString: the string, unescaped.
    std::string m_sText;
    std::vector<SJsonValue> m_aoItems;  // eArray: the elements; eObject: the members' values
    std::vector<std::string> m_asKeys;  // eObject: the members' keys, in the order written
};

// Parses sText as one JSON value into sValue. False with the reason and the byte offset where it
// was found in sError ("at byte 12: expected ':'"); sValue is then unspecified.
bool ParseJson(const std::string& sText, SJsonValue& sValue, std::string& sError);

}  // namespace kedcli
