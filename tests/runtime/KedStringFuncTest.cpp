/*
 * Checks the text helpers: hex dumps, trimming, quoting, splitting and conversion to and from
 * strings. Larger groups are tables whose rows run one by one through parameterized tests, with
 * SCaseName supplying the test names. Single dump lines are compared with hand-written text. The
 * multi-line table test builds its expected text from KedMemDumpLine, so it checks which lines are
 * kept and leaves the layout of a line to the line tests.
 */
#include "runtime/KedStringFunc.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::string Blanks(size_t n) { return std::string(n, ' '); }

struct SLineCase {
    const char* m_sName;
    Bytes m_aoData;
    unsigned int m_nOffset;
    std::string m_sExpected;
};

Bytes Text(const char* s) { return Bytes(s, s + std::char_traits<char>::length(s)); }

// A line is the offset, eight three-character cells, a gap blank, eight more cells and sixteen
// text characters. Missing bytes become blanks so that the text column stays put: three bytes
// leave 5 * 3 blanks, the gap, 8 * 3 blanks, then "AB." and 13 blanks. 0x20 and 0x7E print as
// themselves, while their neighbours 0x1F and 0x7F become dots. Offset 5 in a one-byte buffer must
// give a blank line; an unsigned length minus offset would wrap there.
const SLineCase kLineCases[] = {
    {"SixteenDigits", Text("0123456789ABCDEF"), 0,
     "0x0000 30 31 32 33 34 35 36 37  38 39 41 42 43 44 45 46 0123456789ABCDEF"},
    {"ThreeBytesWithLineFeed",
     {0x41, 0x42, 0x0A},
     0,
     "0x0000 41 42 0a " + Blanks(5 * 3) + " " + Blanks(8 * 3) + "AB." + Blanks(13)},
    {"ExactlyEightLeft", Text("0123456789abcdefABCDEFGH"), 16,
     "0x0010 41 42 43 44 45 46 47 48 " + Blanks(1) + Blanks(8 * 3) + "ABCDEFGH" + Blanks(8)},
    {"NonPrintableAsDots",
     {0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF},
     0,
     "0x0000 1f 20 7e 7f 80 ff " + Blanks(2 * 3) + " " + Blanks(8 * 3) + ". ~..." + Blanks(10)},
    {"NineLeftCrossesTheGap", Text("abcdefghi"), 0,
     "0x0000 61 62 63 64 65 66 67 68  69 " + Blanks(7 * 3) + "abcdefghi" + Blanks(7)},
    {"OffsetPastEndIsEmptyLine", {0x01}, 5, "0x0005 " + Blanks(8 * 3) + " " + Blanks(8 * 3) + Blanks(16)},
};

class CKedMemDumpLineTest : public ::testing::TestWithParam<SLineCase> {};

TEST_P(CKedMemDumpLineTest, MatchesHandWrittenLine) {
    const SLineCase& sCase = GetParam();
    EXPECT_EQ(sCase.m_sExpected,
              KedMemDumpLine(sCase.m_aoData.data(), static_cast<unsigned int>(sCase.m_aoData.size()), sCase.m_nOffset));
}

INSTANTIATE_TEST_SUITE_P(Cases, CKedMemDumpLineTest, ::testing::ValuesIn(kLineCases), kedtest::SCaseName());

TEST(KedMemDumpLine, OffsetBeyondFourDigitsWidens) {
    // Two bytes remain at offset 0x10000 of 0x10002, and the offset takes a fifth digit because
    // four is the minimum width, not a limit.
    Bytes aoData(0x10002, 0x5A);
    EXPECT_EQ("0x10000 5a 5a " + Blanks(6 * 3) + " " + Blanks(8 * 3) + "ZZ" + Blanks(14),
              KedMemDumpLine(aoData.data(), static_cast<unsigned int>(aoData.size()), 0x10000));
}

std::string Header(const void* p, unsigned int nLen) {
    std::ostringstream oStream;
    oStream << std::hex << std::setfill('0') << "Address: 0x" << std::setw(8) << reinterpret_cast<uintptr_t>(p)
            << "  Length : 0x" << std::setw(8) << nLen << '\n';
    return oStream.str();
}

constexpr int kEllipsis = -1;
constexpr unsigned int kAll = KED_DUMP_ALL_LINES;

struct SDumpCase {
    const char* m_sName;
    unsigned int m_nLen;
    unsigned int m_nFirst;
    unsigned int m_nLast;
    std::vector<int> m_anLines;  // offsets of the dumped lines in order, kEllipsis for "...\n"
};

// Forty bytes make three lines, at 0, 16 and 32. One first and one last line leave a gap, marked
// by a single ellipsis; two and one cover all three, so no ellipsis appears. Adding 1 to kAll must
// not wrap to a small count. At 33 bytes the last line holds one byte, and zero bytes leave the
// header alone, without an ellipsis even when no lines are requested.
const SDumpCase kDumpCases[] = {
    {"FortyOneAndOne", 40, 1, 1, {0, kEllipsis, 32}},
    {"FortyTwoAndOne", 40, 2, 1, {0, 16, 32}},
    {"FortyAll", 40, kAll, kAll, {0, 16, 32}},
    {"FirstAllLastOne", 40, kAll, 1, {0, 16, 32}},
    {"FirstOneLastAllNoOverflow", 40, 1, kAll, {0, 16, 32}},
    {"FortyNone", 40, 0, 0, {kEllipsis}},
    {"FortyLastOnly", 40, 0, 1, {kEllipsis, 32}},
    {"ThirtyThreeOneAndOne", 33, 1, 1, {0, kEllipsis, 32}},
    {"SixteenOneAndZero", 16, 1, 0, {0}},
    {"ZeroBytesAll", 0, kAll, kAll, {}},
    {"ZeroBytesNone", 0, 0, 0, {}},
};

class CKedMemDumpTest : public ::testing::TestWithParam<SDumpCase> {};

TEST_P(CKedMemDumpTest, KeepsTheRequestedLines) {
    const SDumpCase& sCase = GetParam();
    // The extra byte keeps data() non-null for length 0; a null pointer would give empty text
    // instead of the header.
    Bytes aoData(sCase.m_nLen + 1u);
    for (size_t i = 0; i < aoData.size(); ++i) {
        // Seven is odd, so the byte values repeat only after 256 steps and the dumped lines all
        // differ.
        aoData[i] = static_cast<unsigned char>(i * 7u);
    }
    std::string sExpected = Header(aoData.data(), sCase.m_nLen);
    for (const int nLine : sCase.m_anLines) {
        sExpected += nLine == kEllipsis
                         ? std::string("...\n")
                         : KedMemDumpLine(aoData.data(), sCase.m_nLen, static_cast<unsigned int>(nLine)) + "\n";
    }
    EXPECT_EQ(sExpected, KedMemDump(aoData.data(), sCase.m_nLen, sCase.m_nFirst, sCase.m_nLast));
}

INSTANTIATE_TEST_SUITE_P(Cases, CKedMemDumpTest, ::testing::ValuesIn(kDumpCases), kedtest::SCaseName());

TEST(KedMemDump, NullPointerGivesEmptyText) {
    EXPECT_EQ("", KedMemDump(nullptr, 16));
    EXPECT_EQ("", KedMemDumpLine(nullptr, 16, 0));
}

TEST(KedMemDump, WholeTextOfThreeBytes) {
    const unsigned char aoData[] = {0x41, 0x42, 0x0A};
    EXPECT_EQ(Header(aoData, 3) + "0x0000 41 42 0a " + Blanks(15) + " " + Blanks(24) + "AB." + Blanks(13) + "\n",
              KedMemDump(aoData, 3));
}

struct STrimCase {
    const char* m_sName;
    const char* m_sInput;
    const char* m_sLeft;
    const char* m_sRight;
    const char* m_sBoth;
};

// Blank, \t, \n, \v, \f and \r are trimmed, and null reads as empty text. The byte 0xA0, a
// no-break space in Latin-1, must survive; where char is signed it is negative, which isspace does
// not accept.
const STrimCase kTrimCases[] = {
    {"Mixed", " \t a b \r\n", "a b \r\n", " \t a b", "a b"},
    {"OnlyWhiteSpace", " \t\n\v\f\r", "", "", ""},
    {"Empty", "", "", "", ""},
    {"Null", nullptr, "", "", ""},
    {"NothingToTrim", "a  b", "a  b", "a  b", "a  b"},
    {"VerticalTabAndFormFeed", "\v\fx\v\f", "x\v\f", "\v\fx", "x"},
    {"HighBytesAreNotSpace", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},
};

class CKedStrTrimTest : public ::testing::TestWithParam<STrimCase> {};

TEST_P(CKedStrTrimTest, TrimsTheRightEnds) {
    const STrimCase& sCase = GetParam();
    EXPECT_EQ(sCase.m_sLeft, KedStrLTrim(sCase.m_sInput));
    EXPECT_EQ(sCase.m_sRight, KedStrRTrim(sCase.m_sInput));
    EXPECT_EQ(sCase.m_sBoth, KedStrTrim(sCase.m_sInput));
}

INSTANTIATE_TEST_SUITE_P(Cases, CKedStrTrimTest, ::testing::ValuesIn(kTrimCases), kedtest::SCaseName());

struct SQuoteCase {
    const char* m_sName;
    const char* m_sInput;
    bool m_bOnlyIfBlank;
    const char* m_sExpected;
};

// Each result equals removing one outer pair of quotes and then adding a pair, either
// unconditionally or only if the rest holds a blank or tab. That is why a quoted ab comes back
// bare with m_bOnlyIfBlank, while a quoted a b keeps its single pair.
const SQuoteCase kQuoteCases[] = {
    {"BlankGetsQuoted", "a b", true, "\"a b\""},
    {"TabGetsQuoted", "a\tb", true, "\"a\tb\""},
    {"NoBlankStaysBare", "ab", true, "ab"},
    {"AlreadyQuotedNotDoubled", "\"a b\"", true, "\"a b\""},
    {"QuotedWithoutBlankLosesQuotes", "\"ab\"", true, "ab"},
    {"EmptyOnlyIfBlankStaysEmpty", "", true, ""},
    {"EmptyAlwaysGetsTwoQuotes", "", false, "\"\""},
    {"AlwaysQuotes", "ab", false, "\"ab\""},
    {"AlwaysNotDoubled", "\"ab\"", false, "\"ab\""},
};

class CKedQuoteStringTest : public ::testing::TestWithParam<SQuoteCase> {};

TEST_P(CKedQuoteStringTest, Quotes) {
    std::string sText = GetParam().m_sInput;
    KedQuoteString(sText, GetParam().m_bOnlyIfBlank);
    EXPECT_EQ(GetParam().m_sExpected, sText);
}

INSTANTIATE_TEST_SUITE_P(Cases, CKedQuoteStringTest, ::testing::ValuesIn(kQuoteCases), kedtest::SCaseName());

TEST(KedDeQuoteString, Table) {
    // One pair goes, and only when the text starts and ends with a quote and has at least two
    // characters: a lone quote stays, and three quotes leave one.
    const struct {
        const char* m_sInput;
        const char* m_sExpected;
    } kCases[] = {
        {"\"", "\""},       {"\"\"", ""}, {"\"abc\"", "abc"}, {"\"abc", "\"abc"},
        {"abc\"", "abc\""}, {"", ""},     {"\"\"\"", "\""},   {"\"\"x\"\"", "\"x\""},
    };
    for (const auto& sCase : kCases) {
        std::string sText = sCase.m_sInput;
        KedDeQuoteString(sText);
        EXPECT_EQ(sCase.m_sExpected, sText) << "input: " << sCase.m_sInput;
    }
}

struct SSplitCase {
    const char* m_sName;
    const char* m_sInput;
    char m_cSeparator;
    std::vector<std::string> m_asExpected;
};

// The number of parts is the number of separators plus one, so "a," gives two parts and empty text
// gives one empty part. Null is the exception and gives an empty list.
const SSplitCase kSplitCases[] = {
    {"Null", nullptr, ',', {}},
    {"Empty", "", ',', {""}},
    {"EmptyMiddle", "a,,b", ',', {"a", "", "b"}},
    {"TrailingSeparator", "a,", ',', {"a", ""}},
    {"LeadingSeparator", ",a", ',', {"", "a"}},
    {"OnlySeparator", ",", ',', {"", ""}},
    {"NothingTrimmed", " a , \"b\" ", ',', {" a ", " \"b\" "}},
    {"OtherSeparator", "a,b;c", ';', {"a,b", "c"}},
};

class CKedGetParameterListTest : public ::testing::TestWithParam<SSplitCase> {};

TEST_P(CKedGetParameterListTest, Splits) {
    EXPECT_EQ(GetParam().m_asExpected, KedGetParameterList(GetParam().m_sInput, GetParam().m_cSeparator));
}

INSTANTIATE_TEST_SUITE_P(Cases, CKedGetParameterListTest, ::testing::ValuesIn(kSplitCases), kedtest::SCaseName());

TEST(KedBigString, SpreadsEveryCharacter) {
    EXPECT_EQ("a . b . ", KedBigString("ab"));
    EXPECT_EQ("x . ", KedBigString("x"));
    EXPECT_EQ("", KedBigString(""));
}

TEST(KedToString, IntInDecimal) {
    EXPECT_EQ("42", KedToString(42));
    EXPECT_EQ("-7", KedToString(-7));
    EXPECT_EQ("0", KedToString(0));
    // INT32_MIN has no positive counterpart in int, so a conversion that negates first would
    // overflow here.
    EXPECT_EQ("-2147483648", KedToString(INT32_MIN));
}

TEST(KedFromString, StringAndBuffer) {
    std::string sTarget = "old";
    EXPECT_TRUE(KedFromString(sTarget, "new text"));
    EXPECT_EQ("new text", sTarget);

    char acBuffer[16];
    std::memset(acBuffer, 'X', sizeof(acBuffer));
    char* pTarget = acBuffer;
    EXPECT_TRUE(KedFromString(pTarget, "abc"));
    EXPECT_STREQ("abc", acBuffer);
    EXPECT_EQ('X', acBuffer[4]);  // exactly text + NUL written
    EXPECT_EQ(acBuffer, pTarget);
}

}  // namespace
