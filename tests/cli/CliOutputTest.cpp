// JSON strings and objects, and the text helpers: what a gateway's bytes become on a terminal and
// in a script's JSON.
#include "cli/CliOutput.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

using namespace kedcli;

// Compares the text helpers and CJsonWriter with exact expected strings. The same input and output
// pair serves two tables, one for JsonString and one for PrintableText, because the two treat some
// bytes differently: a C1 control in valid UTF-8 passes into JSON unchanged but is escaped for a
// terminal. The writer tests chain calls on one object and read the result once through Finish.
struct STextCase {
    const char* m_sName;
    std::string m_sInput;
    std::string m_sExpected;
};

const STextCase kJsonCases[] = {
    {"Plain", "abc", "\"abc\""},
    {"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"ShortEscapes", "\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
    {"OtherControlCharacters", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
    {"Nul", std::string("a\0b", 3), "\"a\\u0000b\""},
    {"TwoByteUtf8", "\xc3\xa4", "\"\xc3\xa4\""},
    {"ThreeByteUtf8", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
    {"FourByteUtf8", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    {"C1ControlIsValidUtf8", "\xc2\x9b", "\"\xc2\x9b\""},
    {"LoneLeadByteAsLatin1", "\xc3", "\"\\u00c3\""},
    {"LoneContinuationByte", "\x80", "\"\\u0080\""},
    {"OverlongNul", "\xc0\x80", "\"\\u00c0\\u0080\""},
    {"Surrogate", "\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
    {"TruncatedSequence", "\xe2\x82", "\"\\u00e2\\u0082\""},
    {"BeyondUnicode", "\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
};

class CJsonStringTest : public ::testing::TestWithParam<STextCase> {};

TEST_P(CJsonStringTest, EscapesWhatJsonCannotCarry) {
    EXPECT_EQ(GetParam().m_sExpected, JsonString(GetParam().m_sInput));
}

INSTANTIATE_TEST_SUITE_P(Texts, CJsonStringTest, ::testing::ValuesIn(kJsonCases), kedtest::SCaseName());

// Some literals are split because a hex escape takes every hex digit that follows: "\x9b2J" would
// read 9b2 as one character, and the e after \x9f would be swallowed too.
const STextCase kPrintableCases[] = {
    {"Plain", "ok 1", "ok 1"},
    {"LineFeedAndTabStay", "a\n\tb", "a\n\tb"},
    {"EscapeSequence", "\x1b[2Jx", "\\x1b[2Jx"},
    {"CarriageReturn", "a\rb", "a\\x0db"},
    {"EightBitCsi",
     "\xc2\x9b"
     "2J",
     "\\xc2\\x9b2J"},
    {"Utf8Stays",
     "Gr\xc3\xbc\xc3\x9f"
     "e",
     "Gr\xc3\xbc\xc3\x9f"
     "e"},
    {"InvalidUtf8", "a\xff", "a\\xff"},
    {"Nul", std::string("\0", 1), "\\x00"},
};

class CPrintableTextTest : public ::testing::TestWithParam<STextCase> {};

TEST_P(CPrintableTextTest, LeavesNoControlCharacterForTheTerminal) {
    EXPECT_EQ(GetParam().m_sExpected, PrintableText(GetParam().m_sInput));
}

INSTANTIATE_TEST_SUITE_P(Texts, CPrintableTextTest, ::testing::ValuesIn(kPrintableCases), kedtest::SCaseName());

TEST(CJsonWriterTest, WritesOneObjectWithNumbersBoolsNestingAndHex) {
    const uint8_t anData[] = {0x00, 0x0a, 0xff};
    CJsonWriter oJson;
    // Array elements have no name, hence the nullptr keys between BeginArray and EndArray.
    oJson.String("name", "x\"y")
        .Unsigned("big", 4294967295u)
        .Signed("neg", -5)
        .Bool("on", true)
        .BeginArray("list")
        .Unsigned(nullptr, 1)
        .Unsigned(nullptr, 2)
        .EndArray()
        .BeginObject("clock")
        .Bool("flag", false)
        .EndObject()
        .Hex("data", anData, sizeof anData);
    EXPECT_EQ(
        R"({"name":"x\"y","big":4294967295,"neg":-5,"on":true,"list":[1,2],"clock":{"flag":false},"data":"000aff"})",
        oJson.Finish());
}

TEST(CJsonWriterTest, FinishClosesWhatIsOpenAndIgnoresLaterCallsAndStrayEnds) {
    CJsonWriter oJson;
    // The first two ends have nothing to close and must not close the outer object. Finish then
    // closes b, a and the outer object, in that order.
    oJson.EndArray().EndObject().BeginObject("a").BeginArray("b").Unsigned(nullptr, 3);
    EXPECT_EQ(R"({"a":{"b":[3]}})", oJson.Finish());
    oJson.Unsigned("late", 1);
    // A second Finish returns an empty string, not the object again.
    EXPECT_EQ("", oJson.Finish());
}

TEST(CJsonWriterTest, EmptyObject) {
    CJsonWriter oJson;
    EXPECT_EQ("{}", oJson.Finish());
}

TEST(CDumpLinesTest, SixteenBytesALineWithAddressAndCharacters) {
    // Seventeen bytes give one full line and one line of a single byte, whose hex column must be
    // padded so that the character columns line up.
    uint8_t anData[17];
    for (uint8_t i = 0; i < sizeof anData; ++i)
        anData[i] = static_cast<uint8_t>(0x41 + i);
    // A line feed inside the data must appear as a dot, or it would break the dump line in two.
    anData[1] = 0x0a;
    EXPECT_EQ(
        "00000010  41 0a 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 |A.CDEFGHIJKLMNOP|\n"
        "00000020  51                                              |Q|\n",
        DumpLines(0x10, anData, sizeof anData));
}

TEST(CHexBytesTest, LowerCaseWithSeparator) {
    const uint8_t anData[] = {0xde, 0xad, 0x01};
    EXPECT_EQ("dead01", HexBytes(anData, sizeof anData));
    EXPECT_EQ("de ad 01", HexBytes(anData, sizeof anData, " "));
    EXPECT_EQ("", HexBytes(anData, 0));
}

TEST(CCutAtNulTest, KeepsTheTextBeforeTheFirstNul) {
    // The length of 6 keeps both NULs in the input; the cut is at the first.
    EXPECT_EQ("ab", CutAtNul(std::string("ab\0cd\0", 6)));
    EXPECT_EQ("abc", CutAtNul("abc"));
}

}  // namespace
