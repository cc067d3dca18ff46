// The JSON reader against texts written by hand from RFC 8259: what it takes, what it refuses and
// where it says the fault is.
#include "cli/CliJsonRead.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kedcli::ParseJson;
using kedcli::SJsonValue;
using EKind = SJsonValue::EKind;

// Runs ParseJson over single texts and compares either the value's kind and text or part of the
// error. The table's last field serves both outcomes, so m_bValid has to be read first. For a
// container the text compared is that of its first item, which lets one flat row cover nested
// input. Member order and deeper nesting need a test of their own, since a row can look at one
// item only.
struct SReadCase {
    const char* m_sName;
    std::string m_sText;
    bool m_bValid;
    // Not compared for refused texts; those rows carry eNull as a filler.
    EKind m_eKind;         // valid: the kind of the value
    std::string m_sText0;  // valid: the text of the value, or of its first item; invalid: part of the reason
};

// Byte positions in the reasons count from 1: in "[1,]" the bracket that should have been a value
// is byte 4. In "01" the number ends after the zero, so the 1 is reported as text after the value.
// The surrogate pair d83d de00 combines to U+1F600, which is F0 9F 98 80 in UTF-8.
const SReadCase kCases[] = {
    {"Object", R"( {"a": "b", "c": [1, true]} )", true, EKind::eObject, "b"},
    {"NumberKeepsItsText", "-12.50e+3", true, EKind::eNumber, "-12.50e+3"},
    {"Escapes", R"("q\"b\\s\/n\n")", true, EKind::eString, "q\"b\\s/n\n"},
    {"UnicodeEscape", R"("\u00e9")", true, EKind::eString, "\xC3\xA9"},
    {"SurrogatePair", R"("\ud83d\ude00")", true, EKind::eString, "\xF0\x9F\x98\x80"},
    {"EmptyArray", "[]", true, EKind::eArray, ""},
    {"TrailingComma", "[1,]", false, EKind::eNull, "at byte 4: not a JSON value"},
    {"TextAfterTheValue", "{} x", false, EKind::eNull, "at byte 4: text after the value"},
    {"SingleQuotes", "{'a': 1}", false, EKind::eNull, "at byte 2: expected a member's name in quotes"},
    {"LeadingZero", "01", false, EKind::eNull, "text after the value"},
    {"ControlCharacterInAString", "\"a\tb\"", false, EKind::eNull, "a control character in a string"},
    {"LoneLowSurrogate", R"("\udc00")", false, EKind::eNull, "a low surrogate without its high one"},
    {"HighSurrogateAlone", R"("\ud800x")", false, EKind::eNull, "a high surrogate without its low one"},
    {"UnknownEscape", R"("\x41")", false, EKind::eNull, "an escape JSON does not have"},
    {"OpenString", "\"abc", false, EKind::eNull, "a string without its closing quote"},
    {"DuplicateMember", R"({"a":1,"a":2})", false, EKind::eNull, "the member \"a\" twice"},
    {"TooDeep", std::string(20, '[') + std::string(20, ']'), false, EKind::eNull, "nested too deeply"},
    {"Empty", "", false, EKind::eNull, "at byte 1: not a JSON value"},
    {"MissingColon", R"({"a" 1})", false, EKind::eNull, "expected ':'"},
    {"ExponentWithoutDigits", "1e", false, EKind::eNull, "no digit in the exponent"},
};

class CJsonReadTest : public ::testing::TestWithParam<SReadCase> {};

TEST_P(CJsonReadTest, TakesJsonAndNothingElse) {
    const SReadCase& sCase = GetParam();
    SJsonValue sValue;
    std::string sError;
    // Stops here on a mismatch, since sValue is worth reading only after a successful parse.
    ASSERT_EQ(sCase.m_bValid, ParseJson(sCase.m_sText, sValue, sError)) << sError;
    if (!sCase.m_bValid) {
        EXPECT_NE(std::string::npos, sError.find(sCase.m_sText0)) << sError;
        return;
    }
    EXPECT_EQ(sCase.m_eKind, sValue.m_eKind);
    // Scalars and empty containers fall back to their own text, which is why EmptyArray expects an
    // empty string.
    const std::string sFirst = sValue.m_aoItems.empty() ? sValue.m_sText : sValue.m_aoItems[0].m_sText;
    EXPECT_EQ(sCase.m_sText0, sFirst);
}

INSTANTIATE_TEST_SUITE_P(Texts, CJsonReadTest, ::testing::ValuesIn(kCases), kedtest::SCaseName());

TEST(CJsonReadTest, KeepsTheMembersInTheirOrder) {
    SJsonValue sValue;
    std::string sError;
    ASSERT_TRUE(ParseJson(R"({"z": null, "a": [false, {"b": 2}]})", sValue, sError)) << sError;
    // Keys and items run in parallel: m_asKeys[1] is "a" and m_aoItems[1] its array. A sorted
    // container would put "a" first and fail here.
    ASSERT_EQ((std::vector<std::string>{"z", "a"}), sValue.m_asKeys);
    EXPECT_EQ(EKind::eNull, sValue.m_aoItems[0].m_eKind);
    const SJsonValue& sArray = sValue.m_aoItems[1];
    ASSERT_EQ(2u, sArray.m_aoItems.size());
    EXPECT_EQ("false", sArray.m_aoItems[0].m_sText);
    // at() throws if the inner object came back empty, where an index would be undefined
    // behaviour.
    EXPECT_EQ("2", sArray.m_aoItems[1].m_aoItems.at(0).m_sText);
}

}  // namespace
