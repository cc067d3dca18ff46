#include "runtime/KedLocalTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tests/runtime/AllocationCounter.h"
#include "tests/runtime/TimeTicks.h"
#include "tests/support/CaseName.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TraceClient.h"
#include "trace/TraceServer.h"

namespace {

using kedtest::k1970Ticks;
using kedtest::kDays2013Jan01;
using kedtest::kDays2013Jun28;
using kedtest::kHour;
using kedtest::kMs;
using kedtest::kSecond;
using kedtest::UtcTicks;

// A local time in zone nZone at the given UTC instant.
CKedLocalTime AtUtc(const long long nUtcTicks, const int nZone) {
    // The count given here is overwritten below, so only the zone remains of this call.
    CKedLocalTime oTime(0, nZone);
    CKedUTCTime& oBase = oTime;
    // The qualified name picks the base class setter even if the function is virtual, so the count
    // is stored as UTC without the zone being taken off.
    oBase.CKedUTCTime::SetHighResolutionLocaltime(nUtcTicks);
    return oTime;
}

// The UTC count of a local time.
long long UtcOf(const CKedLocalTime& oTime) { return oTime.CKedUTCTime::GetHighResolutionLocaltime(); }

// One constructor call with the UTC count, flag, zone and text it must give. The times are built
// while the program's statics are initialised, not inside the test.
struct SConstructionCase {
    const char* m_sName;
    CKedLocalTime m_oTime;
    // In units of 10 ns: two hours are 7200 * 100000000 = 720000000000.
    long long m_nUtcTicks;
    bool m_bValid;
    int m_nZone;
    const char* m_sLocalText;  // layout eFormatDateTimeMs
};

// UTC is the wall clock minus the zone: 22:00 in zone -5 is 03:00 on the next day, and midnight in
// zone 14 is 10:00 on the day before. In FieldsClampedAndFlagged day 0 and month 0 become 1 and
// hour 24 becomes 23, so 23:00 in zone 1 is 22:00 UTC, with the flag false. A time built from
// milliseconds has the flag false too, although its reading is exact.
const SConstructionCase kConstructionCases[] = {
    {"Text1970Zone0", CKedLocalTime("01.01.1970", eFormatDate, 0), k1970Ticks, true, 0, "01.01.1970 00:00:00.000"},
    {"Text1970Zone2", CKedLocalTime("01.01.1970", eFormatDate, 2), k1970Ticks - 720000000000LL, true, 2,
     "01.01.1970 00:00:00.000"},
    {"TextZoneMinus5", CKedLocalTime("28.06.2013 22:00:00", eFormatDateTime, -5), UtcTicks(kDays2013Jun28 + 1, 3), true,
     -5, "28.06.2013 22:00:00.000"},
    {"TextZoneUncheckedAt14", CKedLocalTime("28.06.2013", eFormatDate, 14), UtcTicks(kDays2013Jun28 - 1, 10), true, 14,
     "28.06.2013 00:00:00.000"},
    {"NineFieldsZone2", CKedLocalTime(28, 6, 2013, 14, 5, 9, 123, 456, 780, 2), 6353964750912345678LL - 2 * kHour, true,
     2, "28.06.2013 14:05:09.123"},
    {"SevenFieldsZoneMinus5", CKedLocalTime(28, 6, 2013, 14, 5, 9, 123, -5), UtcTicks(kDays2013Jun28, 19, 5, 9, 123),
     true, -5, "28.06.2013 14:05:09.123"},
    {"FieldsClampedAndFlagged", CKedLocalTime(0, 0, 2013, 24, 0, 0, 0, 1), UtcTicks(kDays2013Jan01, 22), false, 1,
     "01.01.2013 23:00:00.000"},
    {"LocalMilliseconds", CKedLocalTime(63539647509123LL, 2), UtcTicks(kDays2013Jun28, 12, 5, 9, 123), false, 2,
     "28.06.2013 14:05:09.123"},
    {"Default", CKedLocalTime(), 0, false, 0, "01.01.0000 00:00:00.000"},
};

class CLocalTimeConstructionTest : public ::testing::TestWithParam<SConstructionCase> {};

TEST_P(CLocalTimeConstructionTest, ReadsTheWallClockOfTheZone) {
    const SConstructionCase& sCase = GetParam();
    EXPECT_EQ(sCase.m_nUtcTicks, UtcOf(sCase.m_oTime));
    EXPECT_EQ(sCase.m_bValid, sCase.m_oTime.IsTimeValid());
    EXPECT_EQ(sCase.m_nZone, sCase.m_oTime.GetTimezone());
    EXPECT_EQ(sCase.m_sLocalText, KedToString(sCase.m_oTime, eFormatDateTimeMs));
}

INSTANTIATE_TEST_SUITE_P(Constructors, CLocalTimeConstructionTest, ::testing::ValuesIn(kConstructionCases),
                         kedtest::SCaseName());

struct SZoneViewCase {
    const char* m_sName;
    long long m_nUtcTicks;
    int m_nZone;
    const char* m_sText;  // layout eFormatDateTime
    int m_nDay, m_nHour;
    EWeekday m_eWeekday;
    long long m_nLocalTvSec;  // wall-clock seconds since 1970
};

// The zone is added before the date is split into fields: 03:00 UTC in zone -5 is 22:00 on the
// 27th, a Thursday, and 05:00 on 1 January 2013 in zone -12 still falls in 2012.
const SZoneViewCase kZoneViewCases[] = {
    {"Zone2At12Utc", UtcTicks(kDays2013Jun28, 12), 2, "28.06.2013 14:00:00", 28, 14, eFriday, 1372428000},
    {"Zone0At12Utc", UtcTicks(kDays2013Jun28, 12), 0, "28.06.2013 12:00:00", 28, 12, eFriday, 1372420800},
    {"ZoneMinus5At12Utc", UtcTicks(kDays2013Jun28, 12), -5, "28.06.2013 07:00:00", 28, 7, eFriday, 1372402800},
    {"ZoneMinus5At03UtcIsPreviousDay", UtcTicks(kDays2013Jun28, 3), -5, "27.06.2013 22:00:00", 27, 22, eThursday,
     1372370400},
    {"Zone13At12UtcIsNextDay", UtcTicks(kDays2013Jun28, 12), 13, "29.06.2013 01:00:00", 29, 1, eSaturday, 1372467600},
    {"ZoneMinus12IntoThePreviousYear", UtcTicks(kDays2013Jan01, 5), -12, "31.12.2012 17:00:00", 31, 17, eMonday,
     1356973200},
};

class CLocalTimeZoneViewTest : public ::testing::TestWithParam<SZoneViewCase> {};

TEST_P(CLocalTimeZoneViewTest, EveryReadingShowsTheWallClock) {
    const SZoneViewCase& sCase = GetParam();
    const CKedLocalTime oTime = AtUtc(sCase.m_nUtcTicks, sCase.m_nZone);
    EXPECT_EQ(sCase.m_sText, KedToString(oTime, eFormatDateTime));
    EXPECT_EQ(sCase.m_nDay, oTime.GetDay());
    EXPECT_EQ(sCase.m_nHour, oTime.GetHour());
    EXPECT_EQ(sCase.m_eWeekday, oTime.GetWeekDay());
    // tv_sec follows the wall clock and is not POSIX time: 12:00 UTC is 1372420800, and zone 2
    // gives 1372420800 + 7200 = 1372428000.
    EXPECT_EQ(sCase.m_nLocalTvSec, oTime.GetTimeval().tv_sec);
    EXPECT_EQ(sCase.m_nUtcTicks + sCase.m_nZone * kHour, oTime.GetHighResolutionLocaltime());
    EXPECT_EQ((sCase.m_nUtcTicks + sCase.m_nZone * kHour) / kMs, oTime.GetLocaltime());
}

INSTANTIATE_TEST_SUITE_P(Zones, CLocalTimeZoneViewTest, ::testing::ValuesIn(kZoneViewCases), kedtest::SCaseName());

TEST(LocalTimeZone, ChangeKeepsTheInstantAdjustKeepsTheReading) {
    const long long nNoon = UtcTicks(kDays2013Jun28, 12);
    CKedLocalTime oChanged = AtUtc(nNoon, 2);
    ASSERT_EQ(14, oChanged.GetHour());
    // Only the zone changes: 12:00 UTC reads 14 in zone 2 and 12 - 5 = 7 in zone -5.
    oChanged.ChangeTimezone(-5);
    EXPECT_EQ(7, oChanged.GetHour());
    EXPECT_EQ(nNoon, UtcOf(oChanged));
    EXPECT_EQ(-5, oChanged.GetTimezone());

    CKedLocalTime oAdjusted = AtUtc(nNoon + 99, 2);  // 99 ticks below one millisecond
    // The reading stays at 14:00, so the instant has to move to 14 + 5 = 19:00 UTC.
    oAdjusted.AdjustTimezone(-5);
    EXPECT_EQ(14, oAdjusted.GetHour());
    EXPECT_EQ(UtcTicks(kDays2013Jun28, 19), UtcOf(oAdjusted));  // the sub-millisecond part is lost
    EXPECT_EQ(-5, oAdjusted.GetTimezone());
}

TEST(LocalTimeZone, SetDateOnAnExistingLocalTimeStoresTheWallClockAsUtc) {
    CKedLocalTime oTime(0, 2);
    // The zone is not taken off here: 14:00 is stored as UTC, and zone 2 is added on reading,
    // which gives 16. The constructors that take fields and a zone do treat the fields as wall
    // clock.
    oTime.SetDate(28, 6, 2013, 14, 0, 0, 0, 0, 0);
    EXPECT_EQ(UtcTicks(kDays2013Jun28, 14), UtcOf(oTime));
    EXPECT_EQ(16, oTime.GetHour());
}

TEST(LocalTimeArithmetic, SpansMoveTheReadingInWholeMilliseconds) {
    const CKedLocalTime oTen(1, 1, 2013, 10, 0, 0, 0, 2);
    const CKedTimeDiff oOneAndAHalfMs(1, 500, 0);

    const CKedLocalTime oLater = oTen + oOneAndAHalfMs;
    EXPECT_EQ("10:00:00.001", KedToString(oLater, eFormatTimeMs));
    EXPECT_EQ(2, oLater.GetTimezone());
    EXPECT_TRUE(oLater.IsTimeValid());  // flag copied, unlike the base class operator
    // The span is cut to 1 ms before it is applied; taking off the full 1.5 ms would print
    // 09:59:59.998.
    EXPECT_EQ("09:59:59.999", KedToString(oTen - oOneAndAHalfMs, eFormatTimeMs));

    CKedLocalTime oMoved = oTen;
    oMoved += CKedTimeDiff(2500);
    EXPECT_EQ("10:00:02.500", KedToString(oMoved, eFormatTimeMs));
    oMoved -= CKedTimeDiff(5000);
    EXPECT_EQ("09:59:57.500", KedToString(oMoved, eFormatTimeMs));

    // A reading below the millisecond is cut by any span operation.
    const CKedLocalTime oFine = AtUtc(UtcTicks(kDays2013Jun28, 12) + 99999, 0);
    // Even an empty span drops the 99999 ticks, which are one tick short of a millisecond.
    EXPECT_EQ(UtcTicks(kDays2013Jun28, 12), UtcOf(oFine + CKedTimeDiff()));
}

TEST(LocalTimeArithmetic, SubTimeMovesTheInstantAndKeepsTheZone) {
    const CKedLocalTime oStart(28, 6, 2013, 14, 0, 0, 0, 2);
    CKedLocalTime oEarlier = oStart;
    // The fourth argument is seconds.
    oEarlier.SubTime(0, 0, 0, 5, 0, 0, 0);
    EXPECT_EQ(UtcOf(oStart) - 5 * kSecond, UtcOf(oEarlier));
    EXPECT_EQ(2, oEarlier.GetTimezone());
    EXPECT_TRUE(oEarlier < oStart);
    EXPECT_TRUE(oEarlier.IsTimeValid());
}

TEST(LocalTimeArithmetic, DifferencesUseTheReadings) {
    const long long nNoon = UtcTicks(kDays2013Jun28, 12);
    // The same instant twice: the readings are 14:00 and 13:00, so the result is the hour between
    // the zones and not zero.
    EXPECT_EQ(kHour, (AtUtc(nNoon, 2) - AtUtc(nNoon, 1)).GetTicks());
    // Wall-clock time since 1970 as the CAN write computes a frame's time.
    const CKedTimeDiff oSince1970 =
        CKedLocalTime(28, 6, 2013, 14, 5, 9, 123, 2) - CKedLocalTime("01.01.1970", eFormatDate, 0);
    // The zones 2 and 0 do not enter the result: 14:05:09 on the wall gives the same number as
    // 14:05:09 UTC.
    EXPECT_EQ(1372428309, oSince1970.GetTotalMilliSeconds() / 1000);
    EXPECT_EQ(123000, oSince1970.GetTotalMicroSeconds() % 1000000);
}

TEST(LocalTimeComparison, ComparesReadingsInWholeMilliseconds) {
    const long long nNoon = UtcTicks(kDays2013Jun28, 12);
    const CKedLocalTime oZone1 = AtUtc(nNoon, 1);
    const CKedLocalTime oZone2 = AtUtc(nNoon, 2);
    // One instant, but the readings are 13:00 and 14:00, so the two are unequal and zone 2 counts
    // as the later one.
    EXPECT_FALSE(oZone1 == oZone2);
    EXPECT_TRUE(oZone1 != oZone2);
    EXPECT_TRUE(oZone2 > oZone1);
    EXPECT_TRUE(oZone2 >= oZone1);
    EXPECT_TRUE(oZone1 < oZone2);
    EXPECT_TRUE(oZone1 <= oZone2);
    // Different instants with the same reading, and a difference below one millisecond.
    EXPECT_TRUE(AtUtc(nNoon + kHour, 1) == oZone2);
    // 5 ticks are 50 ns and vanish when the reading is cut to milliseconds, so the times are equal
    // and both <= and >= hold.
    EXPECT_TRUE(AtUtc(nNoon + 5, 2) == oZone2);
    EXPECT_TRUE(AtUtc(nNoon + 5, 2) <= oZone2);
    EXPECT_TRUE(AtUtc(nNoon + 5, 2) >= oZone2);
}

struct SWeekdayCase {
    const char* m_sName;
    int m_nMonth, m_nYear;
    // An int and not EWeekday, so that rows can hold -1 and 7, which match no day and give 0.
    int m_nWeekday;
    int m_nNth;  // 0: CalcFirstWeekdayOfMonth
    int m_nDay;
};

// The search stops at the month's last match: the Sundays of October 2013 are 6, 13, 20 and 27, so
// asking for the fifth gives 27, while March 2013 has a real fifth one on the 31st. A count below
// one is taken as one.
const SWeekdayCase kWeekdayCases[] = {
    {"FirstFridayJune2013", 6, 2013, eFriday, 0, 7},
    {"FirstSaturdayJune2013", 6, 2013, eSaturday, 0, 1},
    {"FirstThursdayJanuary1970", 1, 1970, eThursday, 0, 1},
    {"LastSundayMarch2013", 3, 2013, eSunday, 5, 31},
    {"FifthSundayOctober2013IsTheLast", 10, 2013, eSunday, 5, 27},
    {"SecondSundayMarch2013", 3, 2013, eSunday, 2, 10},
    {"NthBelowOneIsTheFirst", 3, 2013, eSunday, -3, 3},
    {"NthOneIsTheFirst", 3, 2013, eSunday, 1, 3},
    {"LeapFebruaryFifthFriday", 2, 2008, eFriday, 5, 29},
    {"WeekdayOutOfRangeMatchesNoDay", 6, 2013, 7, 0, 0},
    {"WeekdayOutOfRangeNth", 6, 2013, -1, 3, 0},
    {"MonthOutOfRange", 13, 2013, eFriday, 0, 0},
};

class CWeekdayTest : public ::testing::TestWithParam<SWeekdayCase> {};

TEST_P(CWeekdayTest, FindsTheDayOfTheMonth) {
    const SWeekdayCase& sCase = GetParam();
    const EWeekday eWeekday = static_cast<EWeekday>(sCase.m_nWeekday);
    // A 0 in the table selects the other function, so CalcDayFromWeek is not tried with 0 itself.
    if (sCase.m_nNth == 0) {
        EXPECT_EQ(sCase.m_nDay, CKedLocalTime::CalcFirstWeekdayOfMonth(sCase.m_nMonth, sCase.m_nYear, eWeekday));
    } else {
        EXPECT_EQ(sCase.m_nDay, CKedLocalTime::CalcDayFromWeek(sCase.m_nMonth, sCase.m_nYear, eWeekday, sCase.m_nNth));
    }
}

INSTANTIATE_TEST_SUITE_P(Months, CWeekdayTest, ::testing::ValuesIn(kWeekdayCases), kedtest::SCaseName());

// Sets the process's TZ for one test and restores it afterwards.
class CProcessZoneTest : public ::testing::Test {
protected:
    // Static, so that the captureless lambdas among the warning cases can call it without a
    // fixture object.
    static void UseZone(const char* const sZone) { kedtest::CScopedTimeZone::Use(sZone); }

private:
    // Lives as long as the fixture, so the old zone comes back only after the test body and
    // TearDown have run.
    kedtest::CScopedTimeZone m_oZone;
};

struct SZoneRule {
    const char* m_sTz;  // POSIX TZ rule: the offset is west positive; ",0/0,J365/25" keeps DST all year
    // East is positive here, the opposite of the TZ text: AAA-2 gives 2.
    int m_nHours;
};

// Part hours are cut toward zero, with daylight saving counted in: 3:30 west becomes -2:30 and
// gives -2, not -3, and 9:30 east becomes 10:30 and gives 10.
constexpr SZoneRule kZoneRules[] = {
    {"UTC0", 0},
    {"AAA-2", 2},
    {"AAA5", -5},
    {"AAA-13", 13},
    {"AAA12", -12},
    {"AAA-5:30", 5},                  // India: the half hour is lost
    {"AAA3:30", -3},                  // Newfoundland, winter
    {"AAA-1BBB,0/0,J365/25", 2},      // Central Europe, daylight-saving time
    {"AAA5BBB,0/0,J365/25", -4},      // US Eastern, daylight-saving time
    {"AAA3:30BBB,0/0,J365/25", -2},   // Newfoundland, daylight-saving time
    {"AAA-9:30BBB,0/0,J365/25", 10},  // South Australia, daylight-saving time
};

TEST_F(CProcessZoneTest, CurrentZoneIsTheWholeHourOffsetWithDaylightSaving) {
    for (const SZoneRule& sRule : kZoneRules) {
        UseZone(sRule.m_sTz);
        EXPECT_EQ(sRule.m_nHours, CKedLocalTime::GetCurrentTimezone()) << sRule.m_sTz;
        CKedLocalTime oTime(28, 6, 2013, 12, 0, 0, 0, 0);
        // Takes over the process's zone and leaves the instant alone, so the UTC count stays at
        // 12:00 while the reading moves.
        oTime.SetTimeZone();
        EXPECT_EQ(sRule.m_nHours, oTime.GetTimezone()) << sRule.m_sTz;
        EXPECT_EQ(UtcTicks(kDays2013Jun28, 12), UtcOf(oTime)) << sRule.m_sTz;
        EXPECT_EQ(sRule.m_nHours, CKedLocalTime::CurrentLocalTime().GetTimezone()) << sRule.m_sTz;
    }
}

TEST_F(CProcessZoneTest, CurrentLocalTimeIsTheClockToTheMillisecondInTheCurrentZone) {
    UseZone("AAA-1BBB,0/0,J365/25");
    const long long nBefore = CKedUTCTime::CurrentTime().GetHighResolutionLocaltime();
    const CKedLocalTime oNow = CKedLocalTime::CurrentLocalTime();
    const long long nAfter = CKedUTCTime::CurrentTime().GetHighResolutionLocaltime();
    EXPECT_TRUE(oNow.IsTimeValid());
    EXPECT_EQ(2, oNow.GetTimezone());
    EXPECT_EQ(0, UtcOf(oNow) % kMs);
    // The result is cut to the millisecond and may lie just below nBefore, so the lower bound is
    // cut the same way; the upper bound needs no such change.
    EXPECT_GE(UtcOf(oNow), nBefore - nBefore % kMs);
    EXPECT_LE(UtcOf(oNow), nAfter);
    EXPECT_EQ(UtcOf(oNow) + 2 * kHour, oNow.GetHighResolutionLocaltime());
}

TEST_F(CProcessZoneTest, CurrentLocalTimeAllocatesNothing) {
    UseZone("AAA-1BBB,0/0,J365/25");
    (void)CKedLocalTime::CurrentLocalTime();  // the C library loads its zone data on first use
    const long nCounterCheck = AllocationsOnThisThread();
    delete new std::string(40, 'x');  // the counter sees an allocation
    // A counter that stood still would let the comparison after the loop pass for nothing.
    ASSERT_LT(nCounterCheck, AllocationsOnThisThread());
    const long nBefore = AllocationsOnThisThread();
    long long nSum = 0;
    for (int nCall = 0; nCall < 1000; ++nCall) {
        // Adding up the results gives each call a use, so that the loop is not dropped as dead
        // code.
        nSum += CKedLocalTime::CurrentLocalTime().GetLocaltime() % 2;
    }
    EXPECT_EQ(nBefore, AllocationsOnThisThread());
    EXPECT_GE(nSum, 0);
}

// ---- the zone-range warning on the trace output --------------------------------------------------

using Bytes = std::vector<uint8_t>;

// Low byte first: 0x34 followed by 0x12 gives 0x1234. The offset is not checked, so the datagram
// must hold at least nOffset + 2 bytes.
unsigned U16At(const Bytes& anBytes, const size_t nOffset) {
    return static_cast<unsigned>(anBytes[nOffset] | (anBytes[nOffset + 1] << 8));
}

uint32_t U32At(const Bytes& anBytes, const size_t nOffset) {
    return U16At(anBytes, nOffset) | (static_cast<uint32_t>(U16At(anBytes, nOffset + 2)) << 16);
}

// The text of a trace message datagram (6 header bytes, then the message data).
std::string TextOf(const Bytes& anDatagram) {
    return kedtest::TraceMessageText(anDatagram).value_or("<not a whole trace message>");
}

std::string FileOf(const Bytes& anDatagram) {
    // The message data starts after the 6 header bytes; the length of the file name stands at 17
    // in it as two bytes, and the name itself follows from 19.
    const size_t nFileLen = U16At(anDatagram, 6 + 17);
    return std::string(anDatagram.begin() + 6 + 19, anDatagram.begin() + 6 + 19 + static_cast<long>(nFileLen));
}

// The text is Latin-1, where 0xFC is one byte; the same letter in UTF-8 takes two and would not
// match.
const std::string kRangeText =
    "CKedLocalTime: Timezone im ung\xFC"
    "ltigen Bereich: ";

class CZoneWarningTest : public CProcessZoneTest {
protected:
    void SetUp() override {
        CProcessZoneTest::SetUp();
        // The server is started first, since the client's activation on the next step needs it
        // running.
        ASSERT_EQ(0, CTraceServer::Init(0));
        // Level set 0x01; bitmasks 0, 0, 0xFFFFFFFF for categories 0 to 2.
        ASSERT_TRUE(m_oClient.Activate(0x01, {0, 0, 0xFFFFFFFF}));
        // Shows that the filter lets the warning's level and category through; otherwise the cases
        // that expect no message would pass for the wrong reason.
        ASSERT_TRUE(CTraceServer::WouldSend(0x01, 2, 0xFFFFFFFF));
    }
    void TearDown() override {
        (void)CTraceServer::Disable();
        CProcessZoneTest::TearDown();
    }
    kedtest::CTraceClient m_oClient;
};

TEST_F(CZoneWarningTest, ZoneOutsideTwelveHoursIsReportedOnceAndKept) {
    CKedLocalTime oTime(28, 6, 2013, 12, 0, 0, 0, 0);
    // The constructor set zone 0, which is in range, so the one message must come from this call.
    // The 13 is kept and not clamped to 12.
    oTime.ChangeTimezone(13);
    EXPECT_EQ(13, oTime.GetTimezone());
    const std::vector<Bytes> aanMessages = m_oClient.MessagesUntilServed();
    ASSERT_EQ(1U, aanMessages.size());
    const Bytes& anMessage = aanMessages[0];
    EXPECT_EQ(kRangeText + "13", TextOf(anMessage));
    EXPECT_EQ(0x01, anMessage[6 + 8]);  // level
    EXPECT_EQ(2, anMessage[6 + 9]);     // category
    EXPECT_EQ(0xFFFFFFFFU, U32At(anMessage, 6 + 10));
    EXPECT_EQ(0, anMessage[6 + 14]);          // extra byte
    // Only checked to be non-zero, so that edits to the source file do not break the test.
    EXPECT_NE(0U, U16At(anMessage, 6 + 15));  // source line
    const std::string sFile = FileOf(anMessage);
    // Compares the end only, since the name may come with directories. If it were shorter than
    // these 16 characters, the start position would wrap round and substr would throw.
    EXPECT_EQ("KedLocalTime.cpp", sFile.substr(sFile.size() - std::string("KedLocalTime.cpp").size()));
}

TEST_F(CZoneWarningTest, EveryPathThroughChangeTimezoneWarnsOthersDoNot) {
    struct SCase {
        const char* m_sName;
        // A plain function pointer, so the lambdas in the table can capture nothing.
        void (*m_pfnAct)();
        // The zone number that ends each expected warning, in order; empty when there must be
        // none.
        std::vector<std::string> m_asSuffixes;
    };
    // The limits 12 and -12 still count as in range. Rows that change an existing time start from
    // zone 0, which raises no warning of its own.
    const SCase kCases[] = {
        {"Change12", [] { CKedLocalTime(0, 0).ChangeTimezone(12); }, {}},
        {"ChangeMinus12", [] { CKedLocalTime(0, 0).ChangeTimezone(-12); }, {}},
        {"ChangeMinus14", [] { CKedLocalTime(0, 0).ChangeTimezone(-14); }, {"-14"}},
        {"FieldConstructor", [] { (void)CKedLocalTime(28, 6, 2013, 12, 0, 0, 0, 14); }, {"14"}},
        {"MillisecondConstructor", [] { (void)CKedLocalTime(0, -13); }, {"-13"}},
        {"AdjustTimezone", [] { CKedLocalTime(0, 0).AdjustTimezone(20); }, {"20"}},
        {"TextConstructorIsUnchecked", [] { (void)CKedLocalTime("28.06.2013", eFormatDate, 14); }, {}},
        {"SetTimeZoneIsUnchecked",
         [] {
             // 13 hours east. SetTimeZone stores this zone unchecked, whereas CurrentLocalTime in
             // the next row warns about the same one.
             UseZone("AAA-13");
             CKedLocalTime(0, 0).SetTimeZone();
         },
         {}},
        {"CurrentLocalTimeInZone13",
         [] {
             UseZone("AAA-13");
             (void)CKedLocalTime::CurrentLocalTime();
         },
         {"13"}},
    };
    for (const SCase& sCase : kCases) {
        sCase.m_pfnAct();
        // Collected after each case, so that a warning is charged to the call that raised it.
        const std::vector<Bytes> aanMessages = m_oClient.MessagesUntilServed();
        // The sizes must agree before the loop uses a message's index to look up its suffix.
        ASSERT_EQ(sCase.m_asSuffixes.size(), aanMessages.size()) << sCase.m_sName;
        for (size_t nMessage = 0; nMessage < aanMessages.size(); ++nMessage) {
            EXPECT_EQ(kRangeText + sCase.m_asSuffixes[nMessage], TextOf(aanMessages[nMessage])) << sCase.m_sName;
        }
    }
}

}  // namespace
