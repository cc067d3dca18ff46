#include "runtime/StreamExtension.h"
#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// What a stream looks like after a reader: the failbit, and the next character left unread
// (-1 for the end of the input).
struct SStreamAfter {
    bool m_bFail;
    int m_nNext;
};

// The failbit has to be saved before clear() wipes it. The clear() is needed because peek() on a
// stream that has failed or met its end reports the end without looking at the buffer.
SStreamAfter Inspect(std::istringstream& oStream) {
    const bool bFail = oStream.fail();
    oStream.clear();
    return {bFail, oStream.peek()};
}

struct SSizedUIntCase {
    const char* m_sName;
    const char* m_sInput;
    unsigned int m_nMaxDigits;
    bool m_bFullLength;
    unsigned int m_nValue;
    unsigned int m_nDigits;
    bool m_bFail;
    int m_nNext;
};

// With full length demanded, a short field sets the failbit but still returns the digits it found:
// "1x" gives 1 with a count of 1. A maximum of zero is already met without reading, so it does not
// fail. The character that stops a field stays in the stream.
const SSizedUIntCase kSizedUIntCases[] = {
    {"StopsAtMaximum", "123", 2, false, 12, 2, false, '3'},
    {"ShortFieldIsFineWithoutFullLength", "1x", 2, false, 1, 1, false, 'x'},
    {"ShortFieldFailsWithFullLength", "1x", 2, true, 1, 1, true, 'x'},
    {"FullFieldWithFullLength", "07:", 2, true, 7, 2, false, ':'},
    {"EndOfInputBeforeFullLength", "5", 3, true, 5, 1, true, -1},
    {"NoDigitsReadsZero", "x", 4, false, 0, 0, false, 'x'},
    {"ZeroMaximumReadsNothing", "123", 0, true, 0, 0, false, '1'},
    {"FourDigitYear", "20134", 4, false, 2013, 4, false, '4'},
};

class CGetSizedUIntTest : public ::testing::TestWithParam<SSizedUIntCase> {};

TEST_P(CGetSizedUIntTest, ReadsDigitsUpToTheLimit) {
    const SSizedUIntCase& sCase = GetParam();
    std::istringstream oStream(sCase.m_sInput);
    // No row expects 99 digits, so a count that is never written is noticed.
    unsigned int nDigits = 99;
    EXPECT_EQ(sCase.m_nValue, GetSizedUInt(oStream, sCase.m_nMaxDigits, &nDigits, sCase.m_bFullLength));
    EXPECT_EQ(sCase.m_nDigits, nDigits);
    const SStreamAfter sAfter = Inspect(oStream);
    EXPECT_EQ(sCase.m_bFail, sAfter.m_bFail);
    EXPECT_EQ(sCase.m_nNext, sAfter.m_nNext);
}

INSTANTIATE_TEST_SUITE_P(Inputs, CGetSizedUIntTest, ::testing::ValuesIn(kSizedUIntCases), kedtest::SCaseName());

TEST(GetSizedUInt, NullDigitCountPointerIsAllowed) {
    std::istringstream oStream("42");
    EXPECT_EQ(42U, GetSizedUInt(oStream, 2, nullptr, true));
    EXPECT_FALSE(oStream.fail());
}

TEST(GetSizedUInt, ReadAfterTheEndFailsTheStream) {
    // The first read that meets the end only sets the eofbit; the next attempt fails.
    std::istringstream oStream("1");
    // Looking for a second digit meets the end and sets the eofbit, but the digit already read
    // makes this a success when full length is not demanded.
    EXPECT_EQ(1U, GetSizedUInt(oStream, 2, nullptr, false));
    EXPECT_TRUE(oStream.eof());
    EXPECT_FALSE(oStream.fail());
    EXPECT_EQ(0U, GetSizedUInt(oStream, 2, nullptr, false));
    EXPECT_TRUE(oStream.fail());
}

struct SSeparatorCase {
    const char* m_sName;
    const char* m_sInput;
    bool m_bMandatory;
    bool m_bFail;
    int m_nNext;
};

// A separator that is present is consumed whether it is mandatory or not. The flag matters when
// another character stands there: that character stays unread, and only the mandatory form fails.
const SSeparatorCase kSeparatorCases[] = {
    {"PresentIsConsumed", ":5", true, false, '5'},    {"PresentOptionalIsConsumed", ":5", false, false, '5'},
    {"MissingMandatoryFails", "-5", true, true, '-'}, {"MissingOptionalIsSkipped", "-5", false, false, '-'},
    {"EndOfInputMandatoryFails", "", true, true, -1},
};

class CSeparateCharTest : public ::testing::TestWithParam<SSeparatorCase> {};

TEST_P(CSeparateCharTest, ConsumesOnlyTheExpectedCharacter) {
    const SSeparatorCase& sCase = GetParam();
    std::istringstream oStream(sCase.m_sInput);
    SeparateChar(oStream, ':', sCase.m_bMandatory);
    const SStreamAfter sAfter = Inspect(oStream);
    EXPECT_EQ(sCase.m_bFail, sAfter.m_bFail);
    EXPECT_EQ(sCase.m_nNext, sAfter.m_nNext);
}

INSTANTIATE_TEST_SUITE_P(Inputs, CSeparateCharTest, ::testing::ValuesIn(kSeparatorCases), kedtest::SCaseName());

struct SNonDigitCase {
    const char* m_sName;
    const char* m_sInput;
    bool m_bFail;
    int m_nNext;
};

// A digit is left in place because it may start the next number, and "xy5" loses just its x. An
// empty input fails, so the helper is not a silent no-op at the end of the text.
const SNonDigitCase kNonDigitCases[] = {
    {"DropsOneNonDigit", "xy5", false, 'y'},
    {"KeepsADigit", "5x", false, '5'},
    {"DropsABlank", " 5", false, '5'},
    {"FailsAtTheEnd", "", true, -1},
};

class CTryRemoveNonDigitTest : public ::testing::TestWithParam<SNonDigitCase> {};

TEST_P(CTryRemoveNonDigitTest, DropsAtMostOneCharacter) {
    const SNonDigitCase& sCase = GetParam();
    std::istringstream oStream(sCase.m_sInput);
    TryRemoveNonDigit(oStream);
    const SStreamAfter sAfter = Inspect(oStream);
    EXPECT_EQ(sCase.m_bFail, sAfter.m_bFail);
    EXPECT_EQ(sCase.m_nNext, sAfter.m_nNext);
}

INSTANTIATE_TEST_SUITE_P(Inputs, CTryRemoveNonDigitTest, ::testing::ValuesIn(kNonDigitCases), kedtest::SCaseName());

}  // namespace
