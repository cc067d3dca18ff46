#include "runtime/KedNumberText.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr EKedNumberSyntax kHex = EKedNumberSyntax::eDecimalOrHex;
constexpr EKedNumberSyntax kC = EKedNumberSyntax::eCLiteral;

struct SNumberCase {
    const char* m_sName;
    const char* m_sText;
    EKedNumberSyntax m_eSyntax;
    uint64_t m_nMax;
    bool m_bValid;
    uint64_t m_nValue;
};

// The two ways the tree's command lines write numbers; the C rows follow what C's strtoull with
// base 0 accepts, the decimal-or-hex rows the kedlink tool's manual.
const SNumberCase kNumberCases[] = {
    {"LeadingZeroIsDecimal", "010", kHex, 100, true, 10},
    {"LeadingZeroIsOctal", "010", kC, 100, true, 8},
    {"HexBothSyntaxes", "0x1F", kHex, 0xFF, true, 0x1F},
    {"HexUpperPrefixC", "0X1f", kC, 0xFF, true, 0x1F},
    {"PrefixAloneHex", "0x", kHex, 0xFF, false, 0},
    {"PrefixAloneC", "0x", kC, 0xFF, false, 0},
    {"OctalDigitEightRefused", "08", kC, 100, false, 0},
    {"PlusSignOnlyInC", "+5", kC, 100, true, 5},
    {"PlusSignRefusedHex", "+5", kHex, 100, false, 0},
    {"LeadingBlankOnlyInC", " 5", kC, 100, true, 5},
    {"TrailingBlankRefusedC", "5 ", kC, 100, false, 0},
    {"MinusRefusedC", "-0", kC, 100, false, 0},
    {"EmptyHex", "", kHex, 100, false, 0},
    {"EmptyC", "", kC, 100, false, 0},
    {"MaxInclusiveHex", "0xFFFFFFFF", kHex, 0xFFFFFFFF, true, 0xFFFFFFFF},
    {"AboveMaxHex", "4294967296", kHex, 0xFFFFFFFF, false, 0},
    {"AboveMaxC", "100", kC, 99, false, 0},
    {"OverflowC", "18446744073709551616", kC, UINT64_MAX, false, 0},
    {"Uint64MaxHex", "18446744073709551615", kHex, UINT64_MAX, true, UINT64_MAX},
};

class CParseNumberTest : public ::testing::TestWithParam<SNumberCase> {};

TEST_P(CParseNumberTest, ReadsWhatItsSyntaxAllows) {
    const SNumberCase& sCase = GetParam();
    uint64_t n = 4711;
    ASSERT_EQ(sCase.m_bValid, KedParseNumber(sCase.m_sText, sCase.m_nMax, sCase.m_eSyntax, n));
    EXPECT_EQ(sCase.m_bValid ? sCase.m_nValue : 4711u, n);
}

INSTANTIATE_TEST_SUITE_P(Texts, CParseNumberTest, ::testing::ValuesIn(kNumberCases), kedtest::SCaseName());

struct SHexCase {
    const char* m_sName;
    const char* m_sText;
    const char* m_sSeparators;
    bool m_bValid;
    std::vector<uint8_t> m_anBytes;
};

const SHexCase kHexCases[] = {
    {"PackedMixedCase", "0a1BfF", "", true, {0x0A, 0x1B, 0xFF}},
    {"SeparatorsBetweenPairs", " 0a:1b,2c ", " :,", true, {0x0A, 0x1B, 0x2C}},
    {"SeparatorInsideAPair", "0 a", " ", false, {}},
    {"SeparatorNotInTheSet", "0a-1b", " ", false, {}},
    {"LoneDigit", "0a1", "", false, {}},
    {"NotADigit", "0g", "", false, {}},
    {"Empty", "", "", true, {}},
};

class CParseHexBytesTest : public ::testing::TestWithParam<SHexCase> {};

TEST_P(CParseHexBytesTest, PairsWithTheGivenSeparators) {
    const SHexCase& sCase = GetParam();
    std::vector<uint8_t> an{0x99};
    ASSERT_EQ(sCase.m_bValid, KedParseHexBytes(sCase.m_sText, sCase.m_sSeparators, an));
    EXPECT_EQ(sCase.m_bValid ? sCase.m_anBytes : std::vector<uint8_t>{0x99}, an);
}

INSTANTIATE_TEST_SUITE_P(Texts, CParseHexBytesTest, ::testing::ValuesIn(kHexCases), kedtest::SCaseName());

}  // namespace
