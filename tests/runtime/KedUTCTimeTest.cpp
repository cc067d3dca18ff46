/*
 * Checks CKedUTCTime, an instant held as a count of 10 ns ticks from 1 January of year 0, together
 * with a flag that tells whether it is valid. Tables cover the text layouts, the calendar, clamped
 * date fields, getters, shifts and truncation; further tests cover operators, the system clock and
 * threads. AtTicks() sets a bare count and leaves the flag off, while the nine-field constructor
 * sets the flag if no field had to be clamped. Count and flag are therefore checked separately,
 * since an operation can get one right and the other wrong.
 */
#include "runtime/KedUTCTime.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/TimeTicks.h"
#include "tests/support/CaseName.h"

namespace {

using kedtest::k1970Ticks;
using kedtest::kDay;
using kedtest::kDays2013Jan01;
using kedtest::kDays2013Jun28;
using kedtest::kMs;
using kedtest::kUs;
using kedtest::UtcTicks;

// 28 June 2013 14:05:09.123456780 (day number 735412).
constexpr long long kExampleTicks = 6353964750912345678LL;

// Leaves the validity flag off, so cases that need a valid time use a constructor instead. The
// example count is 735412 days of 8640000000000 ticks plus 5070912345678 ticks for
// 14:05:09.123456780.
CKedUTCTime AtTicks(const long long nTicks) {
    CKedUTCTime oTime;
    oTime.SetHighResolutionLocaltime(nTicks);
    return oTime;
}

struct SOutputCase {
    const char* m_sName;
    long long m_nTicks;
    int m_nFormat;
    const char* m_sText;
};

// The US and ISO date-only layouts end in a blank. The mail layout drops the seconds, leaves the
// day unpadded and shortens the year to two digits; its +0100 is the same in the June and January
// rows. Day 1127 is 366 + 365 + 365 days for years 0 to 2 plus 31 for January, hence 01.02.0003.
// Layout 12 is unknown and gives empty text.
const SOutputCase kOutputCases[] = {
    {"DateTimeMs", kExampleTicks, eFormatDateTimeMs, "28.06.2013 14:05:09.123"},
    {"DateTime", kExampleTicks, eFormatDateTime, "28.06.2013 14:05:09"},
    {"Date", kExampleTicks, eFormatDate, "28.06.2013"},
    {"DateTimeUs", kExampleTicks, eFormatDateTimeUs, "28.06.2013 14:05:09.123.456"},
    {"DateTimeNs", kExampleTicks, eFormatDateTimeNs, "28.06.2013 14:05:09.123.456.780"},
    {"Time", kExampleTicks, eFormatTime, "14:05:09"},
    {"UsDateTime", kExampleTicks, eFormatUsDateTime, "06/28/2013 14:05:09"},
    {"UsDate", kExampleTicks, eFormatUsDate, "06/28/2013 "},
    {"IsoDate", kExampleTicks, eFormatIsoDate, "2013-06-28 "},
    {"TimeMs", kExampleTicks, eFormatTimeMs, "14:05:09.123"},
    {"IsoDateTimeMs", kExampleTicks, eFormatIsoDateTimeMs, "2013-06-28 14:05:09.123"},
    {"Mail", kExampleTicks, eFormatMail, "28 Jun 13 14:05 +0100"},
    {"UnknownLayoutWritesNothing", kExampleTicks, 12, ""},
    {"MailNoLeadingZeroInDay", UtcTicks(730485, 9, 5, 59), eFormatMail, "1 Jan 00 09:05 +0100"},
    {"SmallYearPadded", UtcTicks(1127, 0, 0, 0), eFormatDate, "01.02.0003"},
    {"Origin", 0, eFormatDateTimeNs, "01.01.0000 00:00:00.000.000.000"},
};

class CUTCTimeOutputTest : public ::testing::TestWithParam<SOutputCase> {};

TEST_P(CUTCTimeOutputTest, WritesLayout) {
    const SOutputCase& sCase = GetParam();
    EXPECT_EQ(sCase.m_sText, KedToString(AtTicks(sCase.m_nTicks), static_cast<ETimeFormat>(sCase.m_nFormat)));
}

INSTANTIATE_TEST_SUITE_P(Layouts, CUTCTimeOutputTest, ::testing::ValuesIn(kOutputCases), kedtest::SCaseName());

TEST(UTCTimeOutput, StreamOperatorUsesTheStreamsLayout) {
    std::ostringstream oText;
    CKedUTCTime::SetTimeFlag(oText, eFormatIsoDateTimeMs) << AtTicks(kExampleTicks);
    EXPECT_EQ("2013-06-28 14:05:09.123", oText.str());
    EXPECT_EQ('0', oText.fill());
    EXPECT_EQ("14:05:09", AtTicks(kExampleTicks).Time2Str(eFormatTime));
}

TEST(UTCTimeOutput, MailFormatWritesTheMailLayout) {
    std::ostringstream oText;
    AtTicks(kExampleTicks).MailFormat(oText);
    EXPECT_EQ("28 Jun 13 14:05 +0100", oText.str());
}

struct SDayNumberCase {
    const char* m_sName;
    int m_nYear, m_nMonth, m_nDay;
    int m_nDayNumber;
};

// Both directions: CalcNumOfDays(date) == day number and CalcDate(day number) == date.
const SDayNumberCase kDayNumberCases[] = {
    {"Origin", 0, 1, 1, 0},
    {"Year0LeapDay", 0, 2, 29, 59},
    {"Year0March", 0, 3, 1, 60},
    {"Year0LastDay", 0, 12, 31, 365},
    {"Year1", 1, 1, 1, 366},
    {"Year99LastDay", 99, 12, 31, 36524},
    {"Year100", 100, 1, 1, 36525},
    {"Year1600", 1600, 1, 1, 584388},
    {"Year1900Feb28", 1900, 2, 28, 694019},
    {"Year1900NoLeapDay", 1900, 3, 1, 694020},
    {"Year1970", 1970, 1, 1, 719528},
    {"Year1999LastDay", 1999, 12, 31, 730484},
    {"Year2000", 2000, 1, 1, 730485},
    {"Year2000LeapDay", 2000, 2, 29, 730544},
    {"Year2000March", 2000, 3, 1, 730545},
    {"Example", 2013, 6, 28, 735412},
    {"Year2100Feb28", 2100, 2, 28, 767068},
    {"Year2100NoLeapDay", 2100, 3, 1, 767069},
};

class CDayNumberTest : public ::testing::TestWithParam<SDayNumberCase> {};

TEST_P(CDayNumberTest, CalcNumOfDays) {
    const SDayNumberCase& sCase = GetParam();
    EXPECT_EQ(sCase.m_nDayNumber, CKedUTCTime::CalcNumOfDays(sCase.m_nYear, sCase.m_nMonth, sCase.m_nDay));
}

TEST_P(CDayNumberTest, CalcDateAtAnyTimeOfThatDay) {
    const SDayNumberCase& sCase = GetParam();
    // The first tick of the day, one soon after it and the last one: the time of day has to drop
    // out. With kDay - 1, any rounding up would give the next date.
    for (const long long nTimeOfDay : {0LL, 12345678LL, kDay - 1}) {
        // No expected date contains -1, so an output left unwritten is noticed; a start value of 0
        // would match year 0.
        int nYear = -1;
        int nMonth = -1;
        int nDay = -1;
        AtTicks(sCase.m_nDayNumber * kDay + nTimeOfDay).CalcDate(nYear, nMonth, nDay);
        EXPECT_EQ(sCase.m_nYear, nYear);
        EXPECT_EQ(sCase.m_nMonth, nMonth);
        EXPECT_EQ(sCase.m_nDay, nDay);
    }
}

INSTANTIATE_TEST_SUITE_P(Dates, CDayNumberTest, ::testing::ValuesIn(kDayNumberCases), kedtest::SCaseName());

TEST(Calendar, CalcDateInvertsCalcNumOfDaysOnEveryDayOfTwentyTwoCenturies) {
    int nExpectedYear = 0;
    int nExpectedMonth = 1;
    int nExpectedDay = 1;
    // Day 799999 lies in the year 2190, so the walk crosses the 100-year and 400-year exceptions
    // several times.
    for (int nDayNumber = 0; nDayNumber < 800000; ++nDayNumber) {
        int nYear = 0;
        int nMonth = 0;
        int nDay = 0;
        AtTicks(nDayNumber * kDay).CalcDate(nYear, nMonth, nDay);
        ASSERT_EQ(nExpectedYear, nYear) << "day number " << nDayNumber;
        ASSERT_EQ(nExpectedMonth, nMonth) << "day number " << nDayNumber;
        ASSERT_EQ(nExpectedDay, nDay) << "day number " << nDayNumber;
        // Step the calendar by hand to the next day.
        if (++nExpectedDay > CKedUTCTime::GetNumOfDaysPerMonth(nExpectedYear, nExpectedMonth)) {
            // The expected date relies on GetNumOfDaysPerMonth, so a wrong month length would
            // mislead the walk itself; LeapYearsAndMonthLengths checks some lengths against fixed
            // numbers.
            nExpectedDay = 1;
            if (++nExpectedMonth > 12) {
                nExpectedMonth = 1;
                ++nExpectedYear;
            }
        }
    }
}

TEST(Calendar, LeapYearsAndMonthLengths) {
    EXPECT_TRUE(CKedUTCTime::IsLeapYear(0));
    EXPECT_TRUE(CKedUTCTime::IsLeapYear(2000));
    EXPECT_TRUE(CKedUTCTime::IsLeapYear(2012));
    EXPECT_FALSE(CKedUTCTime::IsLeapYear(1900));
    EXPECT_FALSE(CKedUTCTime::IsLeapYear(2013));
    // Each pair is a year and the number of leap years before it, counting year 0. For 5 these are
    // 0 and 4; for 101 they are 0 to 96 in steps of four, 25 in all, as 100 is none. For 2001
    // there are 501 multiples of four, less 21 multiples of 100, plus 6 of 400: 486.
    for (const auto& anCase : {std::pair<int, int>{0, 0}, {1, 1}, {5, 2}, {101, 25}, {2001, 486}}) {
        EXPECT_EQ(anCase.second, CKedUTCTime::NumOfLeapYearsUntilYear(anCase.first)) << anCase.first;
    }
    EXPECT_EQ(29, CKedUTCTime::GetNumOfDaysPerMonth(2000, 2));
    EXPECT_EQ(28, CKedUTCTime::GetNumOfDaysPerMonth(1900, 2));
    EXPECT_EQ(31, CKedUTCTime::GetNumOfDaysPerMonth(2013, 12));
    EXPECT_EQ(30, CKedUTCTime::GetNumOfDaysPerMonth(2013, 6));
}

TEST(Calendar, MonthsOutsideTheYearReadNoMemoryBeyondTheTable) {
    EXPECT_EQ(0, CKedUTCTime::GetNumOfDaysPerMonth(2013, 0));
    EXPECT_EQ(0, CKedUTCTime::GetNumOfDaysPerMonth(2013, 13));
    // A month above 12 adds all twelve month lengths and lands on 1 January of the next year; a
    // month below 1 adds none and lands on 1 January of the same year. CalcNumOfDays gives no sign
    // that the month was out of range.
    EXPECT_EQ(CKedUTCTime::CalcNumOfDays(2014, 1, 1), CKedUTCTime::CalcNumOfDays(2013, 13, 1));
    EXPECT_EQ(CKedUTCTime::CalcNumOfDays(2014, 1, 1), CKedUTCTime::CalcNumOfDays(2013, 99, 1));
    EXPECT_EQ(CKedUTCTime::CalcNumOfDays(2013, 1, 1), CKedUTCTime::CalcNumOfDays(2013, -3, 1));
}

struct SSetDateCase {
    const char* m_sName;
    unsigned int m_anFields[9];  // day, month, year, hour, minute, second, ms, us, ns
    long long m_nTicks;
    bool m_bValid;
};

// Fields out of range are pulled to the nearest legal value, and a single one, even 1000 ns,
// clears the flag. The limit for the day depends on month and year: 31 February 2013 becomes the
// 28th, 31 + 27 days after 1 January. Month 13 becomes December, 334 days after 1 January, and
// 24:60:60 becomes 23:59:59. A value of 999 ns is legal but holds only 99 ticks, so the last
// fields of 2899 end exactly one tick before 2900.
const SSetDateCase kSetDateCases[] = {
    {"Epoch", {1, 1, 1970, 0, 0, 0, 0, 0, 0}, k1970Ticks, true},
    {"Example", {28, 6, 2013, 14, 5, 9, 123, 456, 780}, kExampleTicks, true},
    {"LeapDay2000", {29, 2, 2000, 0, 0, 0, 0, 0, 0}, UtcTicks(730544, 0, 0, 0), true},
    {"LastFieldsOfADay",
     {31, 12, 2899, 23, 59, 59, 999, 999, 999},
     UtcTicks(CKedUTCTime::CalcNumOfDays(2900, 1, 1), 0, 0, 0) - 1,
     true},
    {"EverythingClamped",
     {0, 0, 2013, 24, 60, 60, 1000, 1000, 1000},
     UtcTicks(kDays2013Jan01, 23, 59, 59, 999, 999, 999),
     false},
    {"DayBeyondFebruary", {31, 2, 2013, 25, 61, 0, 0, 0, 0}, UtcTicks(kDays2013Jan01 + 31 + 27, 23, 59, 0), false},
    {"NoLeapDay1900", {29, 2, 1900, 0, 0, 0, 0, 0, 0}, UtcTicks(694019, 0, 0, 0), false},
    {"Month13", {1, 13, 2013, 0, 0, 0, 0, 0, 0}, UtcTicks(kDays2013Jan01 + 334, 0, 0, 0), false},
    {"April31", {31, 4, 2013, 0, 0, 0, 0, 0, 0}, UtcTicks(kDays2013Jan01 + 31 + 28 + 31 + 29, 0, 0, 0), false},
    {"OnlyNanosecondsOutOfRange",
     {28, 6, 2013, 0, 0, 0, 0, 0, 1000},
     UtcTicks(kDays2013Jun28, 0, 0, 0, 0, 0, 999),
     false},
};

class CSetDateTest : public ::testing::TestWithParam<SSetDateCase> {};

TEST_P(CSetDateTest, ClampsAndFlags) {
    const SSetDateCase& sCase = GetParam();
    const unsigned int* const an = sCase.m_anFields;
    // The order is day, month, year, whereas CalcNumOfDays takes the year first.
    const CKedUTCTime oTime(an[0], an[1], an[2], an[3], an[4], an[5], an[6], an[7], an[8]);
    EXPECT_EQ(sCase.m_nTicks, oTime.GetHighResolutionLocaltime());
    EXPECT_EQ(sCase.m_bValid, oTime.IsTimeValid());
}

INSTANTIATE_TEST_SUITE_P(Fields, CSetDateTest, ::testing::ValuesIn(kSetDateCases), kedtest::SCaseName());

// How the text reaches GetStream: KedFromString adds a NUL character after the text, SetDate(text)
// does not, so only the latter meets the end of the input.
enum EReadPath { eViaKedFromString, eViaSetDate };

struct SInputCase {
    const char* m_sName;
    int m_nFormat;
    const char* m_sText;
    // The path decides what missing fields do. The date 28.06.2013 read in a layout with a time is
    // valid when a NUL follows, because the time fields read as zeros, but invalid when the input
    // really ends. The count is midnight of that day in both cases.
    EReadPath m_ePath;
    long long m_nTicks;
    bool m_bValid;
    // It is true in all rows, even for clamped dates and for letters instead of digits, so a
    // caller has to look at IsTimeValid() as well.
    bool m_bStreamOk;  // result of KedFromString (eViaKedFromString only)
};

constexpr long long kUnchanged = 42;  // the time each case starts from, in ticks

// Fields have a maximum width, so 28062013 splits into 28, 06 and 2013 without separators, and the
// short 1.2.3 works too. The two-digit mail year changes century between 45 (2045) and 46 (1946).
// The mail rows hold a month number and seconds, unlike the mail text that is written. A layout
// without a date ends up on day 0 with the flag off, as do empty fields.
const SInputCase kInputCases[] = {
    {"DateTimeMs", eFormatDateTimeMs, "28.06.2013 14:05:09.123", eViaKedFromString,
     UtcTicks(kDays2013Jun28, 14, 5, 9, 123), true, true},
    {"DateTime", eFormatDateTime, "28.06.2013 14:05:09", eViaKedFromString, UtcTicks(kDays2013Jun28, 14, 5, 9), true,
     true},
    {"Date", eFormatDate, "28.06.2013", eViaKedFromString, UtcTicks(kDays2013Jun28, 0, 0, 0), true, true},
    {"DateTimeUs", eFormatDateTimeUs, "28.06.2013 14:05:09.123.456", eViaKedFromString,
     UtcTicks(kDays2013Jun28, 14, 5, 9, 123, 456), true, true},
    {"DateTimeNs", eFormatDateTimeNs, "28.06.2013 14:05:09.123.456.780", eViaKedFromString, kExampleTicks, true, true},
    {"TimeOnlyIsOnDayZeroAndInvalid", eFormatTime, "14:05:09", eViaKedFromString, UtcTicks(0, 14, 5, 9), false, true},
    {"UsDateTime", eFormatUsDateTime, "06/28/2013 14:05:09", eViaKedFromString, UtcTicks(kDays2013Jun28, 14, 5, 9),
     true, true},
    {"UsDate", eFormatUsDate, "06/28/2013 ", eViaKedFromString, UtcTicks(kDays2013Jun28, 0, 0, 0), true, true},
    {"IsoDate", eFormatIsoDate, "2013-06-28 ", eViaKedFromString, UtcTicks(kDays2013Jun28, 0, 0, 0), true, true},
    {"TimeMsIsOnDayZeroAndInvalid", eFormatTimeMs, "14:05:09.123", eViaKedFromString, UtcTicks(0, 14, 5, 9, 123), false,
     true},
    {"IsoDateTimeMs", eFormatIsoDateTimeMs, "2013-06-28 14:05:09.123", eViaKedFromString,
     UtcTicks(kDays2013Jun28, 14, 5, 9, 123), true, true},
    {"MailYear45Is2045", eFormatMail, "28 06 45 14:05:09", eViaKedFromString,
     UtcTicks(CKedUTCTime::CalcNumOfDays(2045, 6, 28), 14, 5, 9), true, true},
    {"MailYear46Is1946", eFormatMail, "28 06 46 14:05:09", eViaKedFromString,
     UtcTicks(CKedUTCTime::CalcNumOfDays(1946, 6, 28), 14, 5, 9), true, true},
    {"ShortFieldsViaSetDate", eFormatDate, "1.2.3", eViaSetDate, UtcTicks(1127, 0, 0, 0), true, true},
    {"ShortFieldsViaKedFromString", eFormatDate, "1.2.3", eViaKedFromString, UtcTicks(1127, 0, 0, 0), true, true},
    {"LeadingBlanksSkipped", eFormatDate, "  28.06.2013", eViaKedFromString, UtcTicks(kDays2013Jun28, 0, 0, 0), true,
     true},
    {"SeparatorsMayBeMissing", eFormatDate, "28062013", eViaKedFromString, UtcTicks(kDays2013Jun28, 0, 0, 0), true,
     true},
    {"OutOfRangeFieldsClamped", eFormatDateTime, "31.02.2013 25:61:00", eViaKedFromString,
     UtcTicks(kDays2013Jan01 + 31 + 27, 23, 59, 0), false, true},
    {"EndOfTextViaSetDateIsInvalid", eFormatDateTimeMs, "28.06.2013", eViaSetDate, UtcTicks(kDays2013Jun28, 0, 0, 0),
     false, true},
    {"EndOfTextViaKedFromStringReadsZeros", eFormatDateTimeMs, "28.06.2013", eViaKedFromString,
     UtcTicks(kDays2013Jun28, 0, 0, 0), true, true},
    {"EmptyTextViaKedFromStringReadsZeros", eFormatDate, "", eViaKedFromString, UtcTicks(0, 0, 0, 0), false, true},
    {"EmptyTextViaSetDate", eFormatDate, "", eViaSetDate, UtcTicks(0, 0, 0, 0), false, true},
    {"LettersReadAsEmptyFields", eFormatUsDate, "ab/cd/efgh", eViaKedFromString, UtcTicks(0, 0, 0, 0), false, true},
    {"UnknownLayoutReadsNothing", 12, "28.06.2013", eViaKedFromString, kUnchanged, false, true},
};

class CUTCTimeInputTest : public ::testing::TestWithParam<SInputCase> {};

TEST_P(CUTCTimeInputTest, ReadsLayout) {
    const SInputCase& sCase = GetParam();
    // Starting from 42 ticks tells a layout that reads nothing, which keeps the 42, from one that
    // reads empty fields and ends on 0.
    CKedUTCTime oTime = AtTicks(kUnchanged);
    const ETimeFormat eFormat = static_cast<ETimeFormat>(sCase.m_nFormat);
    if (sCase.m_ePath == eViaSetDate) {
        oTime.SetDate(sCase.m_sText, eFormat);
    } else {
        EXPECT_EQ(sCase.m_bStreamOk, KedFromString(oTime, eFormat, sCase.m_sText));
    }
    EXPECT_EQ(sCase.m_nTicks, oTime.GetHighResolutionLocaltime());
    EXPECT_EQ(sCase.m_bValid, oTime.IsTimeValid());
}

INSTANTIATE_TEST_SUITE_P(Layouts, CUTCTimeInputTest, ::testing::ValuesIn(kInputCases), kedtest::SCaseName());

TEST(UTCTimeInput, FailedReadLeavesExactlyTheFailbit) {
    std::istringstream oText("28.06.2013");
    CKedUTCTime oTime;
    // No NUL follows the text here, so the input ends after the date. The state must equal failbit
    // exactly, which means that eofbit is not left set, and the fields read so far are still
    // stored.
    CKedUTCTime::SetTimeFlag(oText, eFormatDateTimeMs) >> oTime;
    EXPECT_EQ(std::ios_base::failbit, oText.rdstate());
    EXPECT_FALSE(oTime.IsTimeValid());
    EXPECT_EQ(UtcTicks(kDays2013Jun28, 0, 0, 0), oTime.GetHighResolutionLocaltime());
}

TEST(UTCTimeInput, TextConstructorReadsTheLayout) {
    const CKedUTCTime oTime("01.01.1970", eFormatDate);
    EXPECT_EQ(k1970Ticks, oTime.GetHighResolutionLocaltime());
    EXPECT_TRUE(oTime.IsTimeValid());
    // Text after an embedded NUL character is not read.
    const CKedUTCTime oCut(std::string("28.06.2013\0 14:05:09", 20), eFormatDateTime);
    // The 20 characters are ten for the date, the NUL and nine for the time. Reading stops at the
    // NUL, so the time becomes midnight, and the flag stays off because the layout asks for a
    // time.
    EXPECT_EQ(UtcTicks(kDays2013Jun28, 0, 0, 0), oCut.GetHighResolutionLocaltime());
    EXPECT_FALSE(oCut.IsTimeValid());
}

struct SFieldCase {
    const char* m_sName;
    long long m_nTicks;
    int m_nYear, m_nMonth, m_nDay, m_nHour, m_nMinute, m_nSecond, m_nMs, m_nUs, m_nNs;
    int m_nWeekday;
    long long m_nTvSec, m_nTvUsec;
};

// The timeval counts from 1970, so the origin is -719528 * 86400 = -62167219200 seconds. Day 0 is
// a Saturday; 719528 leaves 5 when divided by 7, which makes 1 January 1970 a Thursday. The last
// tick of 1999 shows 990 ns because a tick is 10 ns.
const SFieldCase kFieldCases[] = {
    {"Example", kExampleTicks, 2013, 6, 28, 14, 5, 9, 123, 456, 780, eFriday, 1372428309, 123456},
    {"Epoch", k1970Ticks, 1970, 1, 1, 0, 0, 0, 0, 0, 0, eThursday, 0, 0},
    {"Origin", 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, eSaturday, -62167219200LL, 0},
    {"LastTickOf1999", UtcTicks(730485, 0, 0, 0) - 1, 1999, 12, 31, 23, 59, 59, 999, 999, 990, eFriday, 946684799,
     999999},
    // Before 1970 the split truncates toward zero: half a second before is 0 s and -500000 us.
    {"HalfSecondBefore1970", k1970Ticks - 50000000, 1969, 12, 31, 23, 59, 59, 500, 0, 0, eWednesday, 0, -500000},
};

class CUTCTimeFieldTest : public ::testing::TestWithParam<SFieldCase> {};

TEST_P(CUTCTimeFieldTest, GettersSplitTheReading) {
    const SFieldCase& sCase = GetParam();
    const CKedUTCTime oTime = AtTicks(sCase.m_nTicks);
    EXPECT_EQ(sCase.m_nYear, oTime.GetYear());
    EXPECT_EQ(sCase.m_nMonth, oTime.GetMonth());
    EXPECT_EQ(sCase.m_nDay, oTime.GetDay());
    EXPECT_EQ(sCase.m_nHour, oTime.GetHour());
    EXPECT_EQ(sCase.m_nMinute, oTime.GetMinute());
    EXPECT_EQ(sCase.m_nSecond, oTime.GetSecond());
    EXPECT_EQ(sCase.m_nMs, oTime.GetMilliSecond());
    EXPECT_EQ(sCase.m_nUs, oTime.GetMicroSecond());
    EXPECT_EQ(sCase.m_nNs, oTime.GetNanoSecond());
    EXPECT_EQ(sCase.m_nWeekday, oTime.GetWeekDay());
    EXPECT_EQ(sCase.m_nTicks / kMs, oTime.GetTotalMilliseconds());
    EXPECT_EQ(sCase.m_nTicks / kUs, oTime.GetTotalMicroseconds());
    // The month enters counted from 1, so June 2013 gives 2013 * 12 + 6 = 24162 and the origin
    // gives 1, not 0.
    EXPECT_EQ(sCase.m_nYear * 12 + sCase.m_nMonth, oTime.GetTotalMonths());
    const struct timeval sTime = oTime.GetTimeval();
    EXPECT_EQ(sCase.m_nTvSec, sTime.tv_sec);
    EXPECT_EQ(sCase.m_nTvUsec, sTime.tv_usec);
}

INSTANTIATE_TEST_SUITE_P(Instants, CUTCTimeFieldTest, ::testing::ValuesIn(kFieldCases), kedtest::SCaseName());

TEST(UTCTimeSetting, ConstructorsAndPosixSeconds) {
    const CKedUTCTime oDefault;
    EXPECT_EQ(0, oDefault.GetHighResolutionLocaltime());
    EXPECT_FALSE(oDefault.IsTimeValid());
    EXPECT_TRUE(oDefault.IsClassValid());

    // A single number in the constructor is milliseconds since year 0: 735412 days of 86400000
    // plus 50709123 for the time of day. The assignment below takes POSIX seconds since 1970
    // instead, so the same number means different instants depending on the form used.
    const CKedUTCTime oMs(63539647509123LL);
    EXPECT_EQ(UtcTicks(kDays2013Jun28, 14, 5, 9, 123), oMs.GetHighResolutionLocaltime());
    EXPECT_TRUE(oMs.IsTimeValid());

    CKedUTCTime oPosix;
    oPosix = 1372428309L;
    EXPECT_EQ(UtcTicks(kDays2013Jun28, 14, 5, 9), oPosix.GetHighResolutionLocaltime());
    EXPECT_TRUE(oPosix.IsTimeValid());

    oPosix.SetLocaltime(5);
    EXPECT_EQ(5 * kMs, oPosix.GetHighResolutionLocaltime());
    EXPECT_EQ(5, oPosix.GetLocaltime());
}

TEST(UTCTimeSetting, CurrentTimeIsTheSystemClockAndUnflagged) {
    // Bracketed with the clock CurrentTime reads: time() runs on a coarser clock that can lag
    // gettimeofday() by a tick just after a second boundary.
    const auto UsOf = [](const timeval& sTime) { return sTime.tv_sec * 1000000LL + sTime.tv_usec; };
    timeval sBefore{};
    timeval sAfter{};
    // The two readings have to enclose the call, and the limits are inclusive because all three
    // may fall into the same microsecond. A time zone offset in the result would put it outside
    // them.
    gettimeofday(&sBefore, nullptr);
    const CKedUTCTime oNow = CKedUTCTime::CurrentTime();
    gettimeofday(&sAfter, nullptr);
    // Even the current time comes back without the flag, so a false IsTimeValid() does not by
    // itself mean a wrong instant.
    EXPECT_FALSE(oNow.IsTimeValid());
    EXPECT_GE(UsOf(oNow.GetTimeval()), UsOf(sBefore));
    EXPECT_LE(UsOf(oNow.GetTimeval()), UsOf(sAfter));
    EXPECT_GE(oNow.GetYear(), 2024);
}

struct SShiftCase {
    const char* m_sName;
    bool m_bAdd;
    bool m_bValidBefore;
    unsigned int m_anFields[7];  // days, hours, minutes, seconds, ms, us, ns
    long long m_nDelta;
    bool m_bValidAfter;
};

// The flag survives only if it was set before and the count really moved. Nine nanoseconds are
// less than one tick, so they move nothing and clear the flag just as zero fields do.
// AddEveryField is 26 hours, 3 minutes and 4 seconds plus 500000 + 600 + 7 ticks for ms, us and
// ns.
const SShiftCase kShiftCases[] = {
    {"AddNothingClearsFlag", true, true, {0, 0, 0, 0, 0, 0, 0}, 0, false},
    {"AddOneHourKeepsFlag", true, true, {0, 1, 0, 0, 0, 0, 0}, 360000000000LL, true},
    {"AddToInvalidStaysInvalid", true, false, {0, 1, 0, 0, 0, 0, 0}, 360000000000LL, false},
    {"AddBelowOneTickIsNothing", true, true, {0, 0, 0, 0, 0, 0, 9}, 0, false},
    {"AddEveryField", true, true, {1, 2, 3, 4, 5, 6, 70}, 9378400500607LL, true},
    {"SubFiveSecondsKeepsFlag", false, true, {0, 0, 0, 5, 0, 0, 0}, -500000000LL, true},
    {"SubNothingClearsFlag", false, true, {0, 0, 0, 0, 0, 0, 0}, 0, false},
    {"SubFromInvalidStaysInvalid", false, false, {0, 0, 0, 5, 0, 0, 0}, -500000000LL, false},
};

class CUTCTimeShiftTest : public ::testing::TestWithParam<SShiftCase> {};

TEST_P(CUTCTimeShiftTest, MovesTheInstantAndChecksTheDirection) {
    const SShiftCase& sCase = GetParam();
    // The field constructor gives a flagged time and AtTicks an unflagged one. Their counts differ
    // by the fraction of the second, so the shift is measured from nBefore.
    CKedUTCTime oTime = sCase.m_bValidBefore ? CKedUTCTime(28, 6, 2013, 14, 5, 9, 0, 0, 0) : AtTicks(kExampleTicks);
    const long long nBefore = oTime.GetHighResolutionLocaltime();
    const unsigned int* const an = sCase.m_anFields;
    if (sCase.m_bAdd) {
        oTime.AddTime(an[0], an[1], an[2], an[3], an[4], an[5], an[6]);
    } else {
        oTime.SubTime(an[0], an[1], an[2], an[3], an[4], an[5], an[6]);
    }
    EXPECT_EQ(nBefore + sCase.m_nDelta, oTime.GetHighResolutionLocaltime());
    EXPECT_EQ(sCase.m_bValidAfter, oTime.IsTimeValid());
}

INSTANTIATE_TEST_SUITE_P(Spans, CUTCTimeShiftTest, ::testing::ValuesIn(kShiftCases), kedtest::SCaseName());

TEST(UTCTimeArithmetic, SpanOperatorsAndDifference) {
    const CKedUTCTime oValid(28, 6, 2013, 14, 5, 9, 0, 0, 0);
    const CKedTimeDiff oHalfSecond(500);

    const CKedUTCTime oLater = oValid + oHalfSecond;
    EXPECT_EQ(UtcTicks(kDays2013Jun28, 14, 5, 9, 500), oLater.GetHighResolutionLocaltime());
    // The binary operators return an unflagged time, but += below keeps the flag of the time it
    // changes, so the two forms are not interchangeable where the flag matters.
    EXPECT_FALSE(oLater.IsTimeValid());
    const CKedUTCTime oEarlier = oValid - oHalfSecond;
    EXPECT_EQ(UtcTicks(kDays2013Jun28, 14, 5, 8, 500), oEarlier.GetHighResolutionLocaltime());
    EXPECT_FALSE(oEarlier.IsTimeValid());

    CKedUTCTime oMoved = oValid;
    oMoved += oHalfSecond;
    EXPECT_EQ(oLater.GetHighResolutionLocaltime(), oMoved.GetHighResolutionLocaltime());
    EXPECT_TRUE(oMoved.IsTimeValid());
    oMoved -= CKedTimeDiff(1000);
    EXPECT_EQ(oEarlier.GetHighResolutionLocaltime(), oMoved.GetHighResolutionLocaltime());

    EXPECT_EQ(100000000, (oLater - oEarlier).GetTicks());
    EXPECT_EQ(-100000000, (oEarlier - oLater).GetTicks());
    EXPECT_EQ(7, (AtTicks(kExampleTicks) - AtTicks(kExampleTicks - 7)).GetTicks());
}

TEST(UTCTimeComparison, ComparesInstantsAndIgnoresFlags) {
    const CKedUTCTime oValid(28, 6, 2013, 14, 5, 9, 0, 0, 0);
    const CKedUTCTime oSameUnflagged = AtTicks(oValid.GetHighResolutionLocaltime());
    // With equal flags the comparisons below would say nothing about flags being ignored, so the
    // test stops here if they match.
    ASSERT_NE(oValid.IsTimeValid(), oSameUnflagged.IsTimeValid());
    EXPECT_TRUE(oValid == oSameUnflagged);
    EXPECT_FALSE(oValid != oSameUnflagged);
    // One tick is the smallest step the count can take; a comparison in milliseconds would call
    // these two equal.
    const CKedUTCTime oLater = AtTicks(oValid.GetHighResolutionLocaltime() + 1);
    EXPECT_TRUE(oValid < oLater);
    EXPECT_TRUE(oValid <= oLater);
    EXPECT_TRUE(oValid <= oSameUnflagged);
    EXPECT_FALSE(oValid > oLater);
    EXPECT_TRUE(oLater > oValid);
    EXPECT_TRUE(oLater >= oValid);
    EXPECT_FALSE(oValid >= oLater);
}

struct SCutOffCase {
    const char* m_sName;
    int m_nPart;
    long long m_nTicks;
};

// Year and month need the calendar because their lengths vary: 28 June less 27 days is 1 June.
// From the day down, what is dropped is the remainder of a fixed number of ticks. ePartNone and
// the unknown part 7 leave the count alone.
const SCutOffCase kCutOffCases[] = {
    {"None", ePartNone, kExampleTicks},
    {"Year", ePartYear, UtcTicks(kDays2013Jan01, 0, 0, 0)},
    {"Month", ePartMonth, UtcTicks(kDays2013Jun28 - 27, 0, 0, 0)},
    {"Day", ePartDay, UtcTicks(kDays2013Jun28, 0, 0, 0)},
    {"Hour", ePartHour, UtcTicks(kDays2013Jun28, 14, 0, 0)},
    {"Minute", ePartMinute, UtcTicks(kDays2013Jun28, 14, 5, 0)},
    {"Second", ePartSecond, UtcTicks(kDays2013Jun28, 14, 5, 9)},
    {"UnknownPart", 7, kExampleTicks},
};

class CUTCTimeCutOffTest : public ::testing::TestWithParam<SCutOffCase> {};

TEST_P(CUTCTimeCutOffTest, TruncatesTheReading) {
    CKedUTCTime oTime = AtTicks(kExampleTicks);
    oTime.CutOffParts(static_cast<ETimePart>(GetParam().m_nPart));
    EXPECT_EQ(GetParam().m_nTicks, oTime.GetHighResolutionLocaltime());
}

INSTANTIATE_TEST_SUITE_P(Parts, CUTCTimeCutOffTest, ::testing::ValuesIn(kCutOffCases), kedtest::SCaseName());

// Several threads that use time text forms for the first time at once must share one stream-word
// index, or layouts would vanish between streams.
TEST(UTCTimeText, FirstUseFromManyThreadsAgreesOnOneLayout) {
    constexpr int kThreads = 8;
    std::atomic<bool> bGo{false};
    std::atomic<int> nWrong{0};
    std::vector<std::thread> aoThreads;
    for (int nThread = 0; nThread < kThreads; ++nThread) {
        aoThreads.emplace_back([&] {
            while (!bGo.load()) {
                std::this_thread::yield();
            }
            for (int nRound = 0; nRound < 50; ++nRound) {
                CKedUTCTime oBack;
                // A layout stored under a second index would not be found by the operators, so the
                // text or the date read would come out wrong and be counted. The trailing blank
                // belongs to both of these layouts.
                if (KedToString(AtTicks(kExampleTicks), eFormatIsoDate) != "2013-06-28 " ||
                    !KedFromString(oBack, eFormatUsDate, "06/28/2013 ") ||
                    oBack.GetHighResolutionLocaltime() != UtcTicks(kDays2013Jun28, 0, 0, 0)) {
                    ++nWrong;
                }
            }
        });
    }
    bGo = true;
    for (std::thread& oThread : aoThreads) {
        oThread.join();
    }
    EXPECT_EQ(0, nWrong.load());
}

}  // namespace
