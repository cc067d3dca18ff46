/*
 * Checks CKedTimeDiff, a signed span counted in ticks of 10 ns, so that 1 ms is 100000 ticks.
 * Tables drive the text layouts in both directions, the constructors, the conversions to whole
 * units and the cutting off of small parts; separate tests cover arithmetic, comparison and
 * threads. Ticks() builds a span from a raw count and GetTicks() reads one back, so results are
 * compared exactly. For the stream operators the layout is stored in the stream by
 * SetDiffTimeFlag, which has to come before the span is written or read.
 */
#include "runtime/KedTimeDiff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/TimeTicks.h"
#include "tests/support/CaseName.h"

namespace {

// 1 day 2 h 3 min 4 s 5 ms 6 us 70 ns.
constexpr long long kExampleTicks = 9378400500607LL;
using kedtest::kHour;
using kedtest::kMinute;
using kedtest::kMs;
using kedtest::kSecond;

// The single-number constructor takes milliseconds, so exact counts have to go through SetTimeDiff
// with true.
CKedTimeDiff Ticks(const long long nTicks) {
    CKedTimeDiff oSpan;
    oSpan.SetTimeDiff(nTicks, true);
    return oSpan;
}

struct SOutputCase {
    const char* m_sName;
    long long m_nTicks;
    // Kept as int so that rows can also hold 8, which matches no layout.
    int m_nFormat;
    const char* m_sText;
};

// Hours run past 24 in the hour layouts and only the day layout splits them: 49 hours give
// 2#01:00:00. The first field is not padded, later ones are. A negative span gets one minus in
// front, even before the text for an unknown format. The smallest 64-bit count has no positive
// counterpart, so its sign cannot simply be flipped; divided by 100 it gives -92233720368547758
// us, with the last 8 ticks dropped.
const SOutputCase kOutputCases[] = {
    {"Ms", kExampleTicks, eDiffMs, "93784005"},
    {"HourMin", kExampleTicks, eDiffHourMin, "26:03"},
    {"HourMinSec", kExampleTicks, eDiffHourMinSec, "26:03:04"},
    {"HourMinSecMs", kExampleTicks, eDiffHourMinSecMs, "26:03:04.005"},
    {"HourMinSecUs", kExampleTicks, eDiffHourMinSecUs, "26:03:04.005.006"},
    {"HourMinSecNs", kExampleTicks, eDiffHourMinSecNs, "26:03:04.005.006.070"},
    {"DayHourMinSec", kExampleTicks, eDiffDayHourMinSec, "1#02:03:04"},
    {"Us", kExampleTicks, eDiffUs, "93784005006"},
    {"NegMs", -kExampleTicks, eDiffMs, "-93784005"},
    {"NegHourMin", -kExampleTicks, eDiffHourMin, "-26:03"},
    {"NegHourMinSec", -kExampleTicks, eDiffHourMinSec, "-26:03:04"},
    {"NegHourMinSecMs", -kExampleTicks, eDiffHourMinSecMs, "-26:03:04.005"},
    {"NegHourMinSecUs", -kExampleTicks, eDiffHourMinSecUs, "-26:03:04.005.006"},
    {"NegHourMinSecNs", -kExampleTicks, eDiffHourMinSecNs, "-26:03:04.005.006.070"},
    {"NegDayHourMinSec", -kExampleTicks, eDiffDayHourMinSec, "-1#02:03:04"},
    {"NegUs", -kExampleTicks, eDiffUs, "-93784005006"},
    {"HourWithinDay", 49 * kHour, eDiffDayHourMinSec, "2#01:00:00"},
    {"Zero", 0, eDiffHourMinSecNs, "0:00:00.000.000.000"},
    {"UnknownFormat", kExampleTicks, 8, "Fehler "},
    {"NegUnknownFormat", -kExampleTicks, 8, "-Fehler "},
    {"MostNegative", std::numeric_limits<long long>::min(), eDiffUs, "-92233720368547758"},
};

class CTimeDiffOutputTest : public ::testing::TestWithParam<SOutputCase> {};

TEST_P(CTimeDiffOutputTest, WritesLayout) {
    const SOutputCase& sCase = GetParam();
    EXPECT_EQ(sCase.m_sText, KedToString(Ticks(sCase.m_nTicks), static_cast<EDiffFormat>(sCase.m_nFormat)));
}

INSTANTIATE_TEST_SUITE_P(Layouts, CTimeDiffOutputTest, ::testing::ValuesIn(kOutputCases), kedtest::SCaseName());

TEST(TimeDiffOutput, StreamOperatorUsesTheStreamsFormatAndLeavesFillAtZero) {
    std::ostringstream oText;
    CKedTimeDiff::SetDiffTimeFlag(oText, eDiffHourMinSec) << Ticks(kExampleTicks);
    EXPECT_EQ("26:03:04", oText.str());
    // The zero fill outlives the operator, so a later padded write on this stream gets zeros
    // instead of the default blanks.
    EXPECT_EQ('0', oText.fill());
}

TEST(TimeDiffOutput, StreamNeverGivenAFormatWritesMilliseconds) {
    std::ostringstream oText;
    oText << Ticks(kExampleTicks);
    EXPECT_EQ("93784005", oText.str());
}

struct SInputCase {
    const char* m_sName;
    int m_nFormat;
    const char* m_sText;
    long long m_nTicks;
    bool m_bOk;
};

// A failed read keeps the fields before the error: 12-34 leaves 12 hours and returns false. Fields
// are plain numbers, so .1 means 1 ms, not 100, and an empty field counts as 0. The plain ms and
// us layouts accept a minus, but -1:00 fails, so a negative span written as hours and minutes
// cannot be read back. The hour layouts with us or ns and the unknown format read nothing yet
// return true with a span of 0, so true alone does not prove that a value was read.
const SInputCase kInputCases[] = {
    {"MsPositive", eDiffMs, "250", 250 * kMs, true},
    {"MsNegative", eDiffMs, "-250", -250 * kMs, true},
    {"MsLeadingBlanks", eDiffMs, "  7", 7 * kMs, true},
    {"MsNotANumber", eDiffMs, "abc", 0, false},
    {"HourMin", eDiffHourMin, "12:34", 12 * kHour + 34 * kMinute, true},
    {"HourMinMissingColon", eDiffHourMin, "12-34", 12 * kHour, false},
    {"HourMinNoLeadingMinus", eDiffHourMin, "-1:00", 0, false},
    {"HourMinSec", eDiffHourMinSec, "26:03:04", 26 * kHour + 3 * kMinute + 4 * kSecond, true},
    {"HourMinSecMsShortFields", eDiffHourMinSecMs, "5:7:9.1", 5 * kHour + 7 * kMinute + 9 * kSecond + kMs, true},
    {"HourMinSecMsMissingDot", eDiffHourMinSecMs, "5:7:9", 5 * kHour + 7 * kMinute + 9 * kSecond, false},
    {"EmptyFieldIsZero", eDiffHourMinSec, ":5:", 5 * kMinute, true},
    {"UsFormatNotRead", eDiffHourMinSecUs, "26:03:04.005.006", 0, true},
    {"NsFormatNotRead", eDiffHourMinSecNs, "26:03:04.005.006.070", 0, true},
    {"UnknownFormatNotRead", 8, "26:03", 0, true},
    {"DayHourMinSec", eDiffDayHourMinSec, "1#02:03:04", 26 * kHour + 3 * kMinute + 4 * kSecond, true},
    {"DayHourMinSecBackTo49Hours", eDiffDayHourMinSec, "2#01:00:00", 49 * kHour, true},
    {"DayHourMinSecMissingHash", eDiffDayHourMinSec, "2:01:00:00", 2 * 24 * kHour, false},
    {"UsNegative", eDiffUs, "-93784005006", -9378400500600LL, true},
    {"UsNotANumber", eDiffUs, "x", 0, false},
};

class CTimeDiffInputTest : public ::testing::TestWithParam<SInputCase> {};

TEST_P(CTimeDiffInputTest, ReadsLayout) {
    const SInputCase& sCase = GetParam();
    CKedTimeDiff oSpan = Ticks(123);  // reading starts from 0
    EXPECT_EQ(sCase.m_bOk, KedFromString(oSpan, static_cast<EDiffFormat>(sCase.m_nFormat), sCase.m_sText));
    EXPECT_EQ(sCase.m_nTicks, oSpan.GetTicks());
}

INSTANTIATE_TEST_SUITE_P(Layouts, CTimeDiffInputTest, ::testing::ValuesIn(kInputCases), kedtest::SCaseName());

TEST(TimeDiffInput, StreamOperatorUsesTheStreamsFormat) {
    std::istringstream oText("12:34 99");
    CKedTimeDiff oSpan;
    CKedTimeDiff::SetDiffTimeFlag(oText, eDiffHourMin) >> oSpan;
    EXPECT_EQ(12 * kHour + 34 * kMinute, oSpan.GetTicks());
}

struct SConstructionCase {
    const char* m_sName;
    CKedTimeDiff m_oSpan;
    long long m_nTicks;
};

// One number means ms, three mean ms, us and ns, and seven run from days to ns. Fields are scaled
// and summed without range checks, so 1500 ms or 90 minutes simply carry over. Nanoseconds are
// divided by 10 toward zero: 3 becomes 0 and -15 becomes -1 tick. A hundred thousand days are
// 864000000000000000 ticks, which needs 64-bit multiplication throughout.
const SConstructionCase kConstructionCases[] = {
    {"Default", CKedTimeDiff(), 0},
    {"Milliseconds", CKedTimeDiff(1500), 150000000},
    {"FieldsUnchecked", CKedTimeDiff(0, 0, 0, 0, 1500, 0, 0), 150000000},
    {"MsUsNsDropsNanosecondsBelowTen", CKedTimeDiff(1, 2, 3), 100200},
    {"AllFields", CKedTimeDiff(1, 2, 3, 4, 5, 6, 70), kExampleTicks},
    {"NinetyMinutes", CKedTimeDiff(0, 0, 90, 0, 0, 0, 0), 90 * kMinute},
    {"NegativeFields", CKedTimeDiff(-1, 0, 0, 0, 0, 0, -15), -8640000000000LL - 1},
    {"ManyDaysIn64Bits", CKedTimeDiff(100000, 0, 0, 0, 0, 0, 0), 864000000000000000LL},
};

class CTimeDiffConstructionTest : public ::testing::TestWithParam<SConstructionCase> {};

TEST_P(CTimeDiffConstructionTest, HoldsTicks) { EXPECT_EQ(GetParam().m_nTicks, GetParam().m_oSpan.GetTicks()); }

INSTANTIATE_TEST_SUITE_P(Constructors, CTimeDiffConstructionTest, ::testing::ValuesIn(kConstructionCases),
                         kedtest::SCaseName());

TEST(TimeDiffSetting, SetTimeDiffInTicksOrMilliseconds) {
    CKedTimeDiff oSpan;
    oSpan.SetTimeDiff(5, true);
    EXPECT_EQ(5, oSpan.GetTicks());
    oSpan.SetTimeDiff(5, false);
    EXPECT_EQ(500000, oSpan.GetTicks());
    EXPECT_EQ(1, CKedTimeDiff(1500).GetTotalSeconds());
}

struct SConversionCase {
    const char* m_sName;
    long long m_nTicks;
    // Each is the whole span in that unit, not the part left after larger units: the example has
    // 26 hours and 1563 minutes, 26 * 60 + 3.
    long long m_nDays, m_nHours, m_nMinutes, m_nSeconds, m_nMs, m_nUs, m_nNs;
    // The microseconds carry the sign of the span instead of being normalized to 0 to 999999, so
    // -50000 ticks give 0 s and -500 us.
    long long m_nTvSec, m_nTvUsec;
};

// Negative spans truncate toward zero in every unit.
const SConversionCase kConversionCases[] = {
    {"Example", kExampleTicks, 1, 26, 1563, 93784, 93784005, 93784005006, 93784005006070, 93784, 5006},
    {"NegativeExample", -kExampleTicks, -1, -26, -1563, -93784, -93784005, -93784005006, -93784005006070, -93784,
     -5006},
    {"BelowOneMs", 99999, 0, 0, 0, 0, 0, 999, 999990, 0, 999},
    {"MinusHalfMs", -50000, 0, 0, 0, 0, 0, -500, -500000, 0, -500},
};

class CTimeDiffConversionTest : public ::testing::TestWithParam<SConversionCase> {};

TEST_P(CTimeDiffConversionTest, GivesWholeUnits) {
    const SConversionCase& sCase = GetParam();
    const CKedTimeDiff oSpan = Ticks(sCase.m_nTicks);
    EXPECT_EQ(sCase.m_nDays, oSpan.GetTotalDays());
    EXPECT_EQ(sCase.m_nHours, oSpan.GetTotalHours());
    EXPECT_EQ(sCase.m_nMinutes, oSpan.GetTotalMinutes());
    EXPECT_EQ(sCase.m_nSeconds, oSpan.GetTotalSeconds());
    EXPECT_EQ(sCase.m_nMs, oSpan.GetTotalMilliSeconds());
    EXPECT_EQ(sCase.m_nUs, oSpan.GetTotalMicroSeconds());
    EXPECT_EQ(sCase.m_nNs, oSpan.GetTotalNanoSeconds());
    const struct timeval sTime = oSpan.GetTimeval();
    EXPECT_EQ(sCase.m_nTvSec, sTime.tv_sec);
    EXPECT_EQ(sCase.m_nTvUsec, sTime.tv_usec);
}

INSTANTIATE_TEST_SUITE_P(Spans, CTimeDiffConversionTest, ::testing::ValuesIn(kConversionCases), kedtest::SCaseName());

struct SCutOffCase {
    const char* m_sName;
    long long m_nTicks;
    int m_nPart;
    long long m_nResult;
};

// Cutting goes toward zero, so -26 hours cut to days give -1 day, where rounding down would give
// -2. Part 4 is no known unit and leaves the span alone.
const SCutOffCase kCutOffCases[] = {
    {"Day", kExampleTicks, eDiffPartDay, 8640000000000LL},
    {"Hour", kExampleTicks, eDiffPartHour, 26 * kHour},
    {"Minute", kExampleTicks, eDiffPartMinute, 26 * kHour + 3 * kMinute},
    {"Second", kExampleTicks, eDiffPartSecond, 26 * kHour + 3 * kMinute + 4 * kSecond},
    {"UnknownPartUnchanged", kExampleTicks, 4, kExampleTicks},
    {"NegativeTowardZero", -kExampleTicks, eDiffPartDay, -8640000000000LL},
};

class CTimeDiffCutOffTest : public ::testing::TestWithParam<SCutOffCase> {};

TEST_P(CTimeDiffCutOffTest, DropsPartsBelowTheUnit) {
    const SCutOffCase& sCase = GetParam();
    CKedTimeDiff oSpan = Ticks(sCase.m_nTicks);
    oSpan.CutOffParts(static_cast<ETimeDiffPart>(sCase.m_nPart));
    EXPECT_EQ(sCase.m_nResult, oSpan.GetTicks());
}

INSTANTIATE_TEST_SUITE_P(Parts, CTimeDiffCutOffTest, ::testing::ValuesIn(kCutOffCases), kedtest::SCaseName());

TEST(TimeDiffArithmetic, SumsProductsAndQuotients) {
    const CKedTimeDiff oA = Ticks(700);
    const CKedTimeDiff oB = Ticks(300);
    EXPECT_EQ(1000, (oA + oB).GetTicks());
    EXPECT_EQ(400, (oA - oB).GetTicks());
    EXPECT_EQ(-400, (oB - oA).GetTicks());
    EXPECT_EQ(2100, (oA * 3).GetTicks());
    EXPECT_EQ(2100, (3 * oA).GetTicks());
    // Division by zero leaves the span as it is instead of trapping.
    EXPECT_EQ(700, (oA / 0).GetTicks());
    EXPECT_EQ(233, (oA / 3).GetTicks());
    EXPECT_EQ(-233, (Ticks(-700) / 3).GetTicks());
    // This divisor exceeds the signed 64-bit range. Converting -700 to unsigned would turn it into
    // nearly 2^64 and give 1 instead of 0; converting 2^63 to signed would make it negative and
    // turn the -1 below into 1.
    EXPECT_EQ(0, (Ticks(-700) / (1ULL << 63)).GetTicks());
    EXPECT_EQ(-1, (Ticks(std::numeric_limits<long long>::min()) / (1ULL << 63)).GetTicks());

    CKedTimeDiff oC = oA;
    oC += oB;
    EXPECT_EQ(1000, oC.GetTicks());
    oC -= oB;
    oC -= oB;
    EXPECT_EQ(400, oC.GetTicks());
    oC *= 3;
    EXPECT_EQ(1200, oC.GetTicks());
    oC /= 0;
    EXPECT_EQ(1200, oC.GetTicks());
    oC /= 7;
    EXPECT_EQ(171, oC.GetTicks());
}

TEST(TimeDiffArithmetic, OverflowWrapsSilently) {
    // Signed overflow is undefined in C++, so the wrapping has to be done on unsigned counts.
    // Twice the maximum is 2^64 - 2, which reads back as -2.
    const CKedTimeDiff oMax = Ticks(std::numeric_limits<long long>::max());
    EXPECT_EQ(std::numeric_limits<long long>::min(), (oMax + Ticks(1)).GetTicks());
    EXPECT_EQ(std::numeric_limits<long long>::max(),
              (Ticks(std::numeric_limits<long long>::min()) - Ticks(1)).GetTicks());
    EXPECT_EQ(-2, (oMax * 2).GetTicks());
}

TEST(TimeDiffComparison, ComparesSignedCounts) {
    const CKedTimeDiff oNeg = Ticks(-5);
    const CKedTimeDiff oPos = Ticks(5);
    EXPECT_TRUE(oNeg < oPos);
    EXPECT_TRUE(oNeg <= oPos);
    EXPECT_FALSE(oNeg > oPos);
    EXPECT_FALSE(oNeg >= oPos);
    EXPECT_TRUE(oPos <= Ticks(5));
    EXPECT_TRUE(oPos >= Ticks(5));
    EXPECT_TRUE(oPos == Ticks(5));
    EXPECT_FALSE(oPos != Ticks(5));
    EXPECT_TRUE(oNeg != oPos);
}

TEST(TimeDiffText, Time2StrGivesRawTicks) {
    std::string sText = "old";
    // The old text is replaced, and the result is the raw count: 1 ms gives 100000, not 1.
    CKedTimeDiff(1).Time2Str(sText);
    EXPECT_EQ("100000", sText);
    CKedTimeDiff(-1).Time2Str(sText);
    EXPECT_EQ("-100000", sText);
}

// Several threads that use span text forms for the first time at once must share one stream-word
// index; a second index allocated by a losing thread would make formats vanish between streams.
TEST(TimeDiffText, FirstUseFromManyThreadsAgreesOnOneFormat) {
    constexpr int kThreads = 8;
    std::atomic<bool> bGo{false};
    std::atomic<int> nWrong{0};
    std::vector<std::thread> aoThreads;
    for (int nThread = 0; nThread < kThreads; ++nThread) {
        aoThreads.emplace_back([&] {
            // The threads wait at this gate until all eight have been created, so that their first
            // calls overlap as far as possible.
            while (!bGo.load()) {
                std::this_thread::yield();
            }
            for (int nRound = 0; nRound < 50; ++nRound) {
                CKedTimeDiff oBack;
                // Writing and reading use different layouts. A format stored under another index
                // would be missed, and the text would come out as milliseconds, 93784005.
                if (KedToString(Ticks(kExampleTicks), eDiffDayHourMinSec) != "1#02:03:04" ||
                    !KedFromString(oBack, eDiffHourMinSec, "26:03:04") ||
                    oBack.GetTicks() != 26 * kHour + 3 * kMinute + 4 * kSecond) {
                    ++nWrong;
                }
            }
        });
    }
    bGo = true;
    for (std::thread& oThread : aoThreads) {
        // The lambda holds references to bGo and nWrong, so the threads must end before these
        // locals go and before the count is read.
        oThread.join();
    }
    EXPECT_EQ(0, nWrong.load());
}

}  // namespace
