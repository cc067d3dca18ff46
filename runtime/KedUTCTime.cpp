/*
 * Keeps a calendar time as one 64-bit count of 10 ns ticks and converts it to and from date
 * fields, text, POSIX time and spans. DayNumber() turns a date into days and CalcDate() reverses
 * it; weekday, date getters, text output and month rounding build on that pair. Most code reads
 * through the virtual getters, and date or text input is written through the virtual setter, so an
 * override changes what the shared code shows and stores. Text in either direction walks one row
 * of m_aoFormatTable, picked by a number that SetTimeFlag() must have put into the stream
 * beforehand, unless the default layout is wanted.
 */
#include "runtime/KedUTCTime.h"

#include <sys/time.h>

#include <istream>
#include <mutex>
#include <ostream>
#include <sstream>

#include "runtime/StreamExtension.h"

namespace {

constexpr int64_t kTicksPerMicroSecond = CKedTimeDiff::kTicksPerMicroSecond;
constexpr int64_t kTicksPerMilliSecond = CKedTimeDiff::kTicksPerMilliSecond;
constexpr int64_t kTicksPerSecond = CKedTimeDiff::kTicksPerSecond;
constexpr int64_t kTicksPerMinute = CKedTimeDiff::kTicksPerMinute;
constexpr int64_t kTicksPerHour = CKedTimeDiff::kTicksPerHour;
constexpr int64_t kTicksPerDay = CKedTimeDiff::kTicksPerDay;

// Counts wrap modulo 2^64 by design; unsigned arithmetic keeps that defined behaviour.
int64_t WrapAdd(const int64_t nLeft, const int64_t nRight) {
    return static_cast<int64_t>(static_cast<uint64_t>(nLeft) + static_cast<uint64_t>(nRight));
}
int64_t WrapSub(const int64_t nLeft, const int64_t nRight) {
    return static_cast<int64_t>(static_cast<uint64_t>(nLeft) - static_cast<uint64_t>(nRight));
}
int64_t WrapMul(const int64_t nLeft, const int64_t nRight) {
    return static_cast<int64_t>(static_cast<uint64_t>(nLeft) * static_cast<uint64_t>(nRight));
}

// Only compares remainders with zero, so year 0 counts as a leap year: 2000 and 0 are leap, 1900
// is not.
bool IsLeap(const int64_t nYear) { return nYear % 4 == 0 && (nYear % 100 != 0 || nYear % 400 == 0); }

// The 0 for a month outside 1 to 12 also keeps the table index in range, so callers may pass
// unchecked months.
int DaysOfMonth(const int64_t nYear, const int nMonth) {
    if (nMonth < 1 || nMonth > 12) {
        return 0;
    }
    return nMonth == 2 && IsLeap(nYear) ? 29 : CKedUTCTime::DaysPerMonth[nMonth - 1];
}

// Day number in 64 bits, so that any unsigned year given to SetDate() wraps instead of overflowing
// an int.
int64_t DayNumber(const int64_t nYear, const int nMonth, const int nDay) {
    // The quotients count the leap years before nYear: multiples of four including year 0, less
    // the centuries after year 0, plus every fourth of those. For 1970 that is 719050 + 493 - 19 +
    // 4 = 719528 days. Year 0 yields 0 because -1 / 100 and -1 / 400 truncate to 0.
    int64_t nDays = 365 * nYear + (nYear + 3) / 4 - (nYear - 1) / 100 + (nYear - 1) / 400;
    for (int nEarlier = 1; nEarlier < nMonth && nEarlier <= 12; ++nEarlier) {
        nDays += DaysOfMonth(nYear, nEarlier);
    }
    return nDays + nDay - 1;
}

// A stream drops its width after each number, so it is set again every time, while the fill
// character stays. A value longer than nWidth is written in full, not cut.
void PutFixed(std::ostream& oStream, const long long nValue, const int nWidth) {
    oStream.fill('0');
    oStream.width(nWidth);
    oStream << nValue;
}

// Field codes of the layout table.
enum EField : unsigned char {
    kDay = 0,
    kMonth = 1,
    kYear = 2,
    kYear2 = 3,
    kHour = 4,
    kMinute = 5,
    kSecond = 6,
    kMilli = 7,
    kMicro = 8,
    kNano = 9,
    kDot = 10,
    kSlash = 11,
    kColon = 12,
    kNonDigit = 13,
    kBlank = 14,
    kNone = 15,
    kDash = 16
};

// Two-digit years below this are 20xx, the others 19xx.
constexpr unsigned int kTwoDigitYearPivot = 46;

// Belongs to m_nFormatIdx: the pair makes sure that the stream index is allocated once, even when
// several threads set a layout for the first time together.
std::once_flag g_oFormatIdxOnce;

}  // namespace

// clang-format off
const unsigned char CKedUTCTime::m_aoFormatTable[12][17] = {
    {kDay, kDot, kMonth, kDot, kYear, kBlank, kHour, kColon, kMinute, kColon, kSecond, kDot, kMilli, kNone, kNone, kNone, kNone},
    {kDay, kDot, kMonth, kDot, kYear, kBlank, kHour, kColon, kMinute, kColon, kSecond, kNone, kNone, kNone, kNone, kNone, kNone},
    {kDay, kDot, kMonth, kDot, kYear, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone},
    {kDay, kDot, kMonth, kDot, kYear, kBlank, kHour, kColon, kMinute, kColon, kSecond, kDot, kMilli, kDot, kMicro, kNone, kNone},
    {kDay, kDot, kMonth, kDot, kYear, kBlank, kHour, kColon, kMinute, kColon, kSecond, kDot, kMilli, kDot, kMicro, kDot, kNano},
    {kHour, kColon, kMinute, kColon, kSecond, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone},
    {kMonth, kSlash, kDay, kSlash, kYear, kBlank, kHour, kColon, kMinute, kColon, kSecond, kNone, kNone, kNone, kNone, kNone, kNone},
    {kMonth, kSlash, kDay, kSlash, kYear, kBlank, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone},
    {kYear, kDash, kMonth, kDash, kDay, kBlank, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone},
    {kHour, kColon, kMinute, kColon, kSecond, kDot, kMilli, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone},
    {kYear, kDash, kMonth, kDash, kDay, kBlank, kHour, kColon, kMinute, kColon, kSecond, kDot, kMilli, kNone, kNone, kNone, kNone},
    {kDay, kBlank, kMonth, kBlank, kYear2, kBlank, kHour, kColon, kMinute, kColon, kSecond, kNone, kNone, kNone, kNone, kNone, kNone},
};
// clang-format on

std::atomic<int> CKedUTCTime::m_nFormatIdx{-1};

// The second argument of SetTimeDiff() selects the unit here and below: false for milliseconds,
// true for ticks.
CKedUTCTime::CKedUTCTime(const long long nMilliSeconds) : m_bValid(true) {
    m_oDateTime.SetTimeDiff(nMilliSeconds, false);
}

CKedUTCTime::CKedUTCTime(const unsigned int nDay, const unsigned int nMonth, const unsigned int nYear,
                         const unsigned int nHour, const unsigned int nMinute, const unsigned int nSecond,
                         const unsigned int nMilliSecond, const unsigned int nMicroSecond,
                         const unsigned int nNanoSecond) {
    // During construction a virtual call resolves to this class, so the setter inside SetDate() is
    // the one defined here, and an override in a derived class does not take part.
    SetDate(nDay, nMonth, nYear, nHour, nMinute, nSecond, nMilliSecond, nMicroSecond, nNanoSecond);
}

CKedUTCTime::CKedUTCTime(const std::string& sText, const ETimeFormat eFormat) { SetDate(sText, eFormat); }

long long CKedUTCTime::GetLocaltime() const { return m_oDateTime.GetTicks() / kTicksPerMilliSecond; }

long long CKedUTCTime::GetHighResolutionLocaltime() const { return m_oDateTime.GetTicks(); }

// Leaves m_bValid as it was, like the tick setter; only the date, text and POSIX time setters give
// the flag a new value of their own.
void CKedUTCTime::SetLocaltime(const long long nMilliSeconds) { m_oDateTime.SetTimeDiff(nMilliSeconds, false); }

void CKedUTCTime::SetHighResolutionLocaltime(const long long nTicks) { m_oDateTime.SetTimeDiff(nTicks, true); }

CKedUTCTime CKedUTCTime::CurrentTime() {
    struct timeval sNow {};
    gettimeofday(&sNow, nullptr);
    CKedUTCTime oNow;
    // Seconds and microseconds are scaled to ticks first, then moved from the 1970 origin to year
    // 0. The count is written directly, and the flag keeps the false of the default constructor.
    oNow.m_oDateTime.SetTimeDiff(WrapAdd(WrapAdd(WrapMul(sNow.tv_sec, kTicksPerSecond),
                                                 static_cast<int64_t>(sNow.tv_usec) * kTicksPerMicroSecond),
                                         kTicksAt1970),
                                 true);
    return oNow;
}

void CKedUTCTime::SetDate(const unsigned int nDay, const unsigned int nMonth, const unsigned int nYear,
                          const unsigned int nHour, const unsigned int nMinute, const unsigned int nSecond,
                          const unsigned int nMilliSecond, const unsigned int nMicroSecond,
                          const unsigned int nNanoSecond) {
    // The month is clamped first because the last valid day depends on it, and a month within 1 to
    // 12 guarantees that nMonthDays is not 0. For 31.02.2013 the month stays 2, nMonthDays is 28
    // and the day becomes 28.
    const int nClampedMonth = nMonth == 0 ? 1 : (nMonth > 12 ? 12 : static_cast<int>(nMonth));
    const unsigned int nMonthDays = static_cast<unsigned int>(DaysOfMonth(nYear, nClampedMonth));
    const unsigned int nClampedDay = nDay == 0 ? 1 : (nDay > nMonthDays ? nMonthDays : nDay);
    const unsigned int nClampedHour = nHour > 23 ? 23 : nHour;
    const unsigned int nClampedMinute = nMinute > 59 ? 59 : nMinute;
    const unsigned int nClampedSecond = nSecond > 59 ? 59 : nSecond;
    const unsigned int nClampedMs = nMilliSecond > 999 ? 999 : nMilliSecond;
    const unsigned int nClampedUs = nMicroSecond > 999 ? 999 : nMicroSecond;
    const unsigned int nClampedNs = nNanoSecond > 999 ? 999 : nNanoSecond;

    // The year is not clamped. A signed 64-bit tick count spans 1067519 whole days from year 0,
    // which ends within the year 2922; later dates wrap.
    int64_t nTicks = WrapMul(DayNumber(nYear, nClampedMonth, static_cast<int>(nClampedDay)), kTicksPerDay);
    // The clamped time of day stays below one day, so this inner sum cannot overflow. Nanoseconds
    // lose their last digit: 789 ns become 78 ticks.
    nTicks = WrapAdd(nTicks, nClampedHour * kTicksPerHour + nClampedMinute * kTicksPerMinute +
                                 nClampedSecond * kTicksPerSecond + nClampedMs * kTicksPerMilliSecond +
                                 nClampedUs * kTicksPerMicroSecond + nClampedNs / 10);
    SetHighResolutionLocaltime(nTicks);

    // Tests the arguments as given, not their clamped copies. It comes after the setter, so this
    // result also replaces any flag value an override may have set there.
    m_bValid = nMonth >= 1 && nMonth <= 12 && nDay >= 1 && nDay <= nMonthDays && nHour <= 23 && nMinute <= 59 &&
               nSecond <= 59 && nMilliSecond <= 999 && nMicroSecond <= 999 && nNanoSecond <= 999;
}

void CKedUTCTime::SetDate(const std::string& sText, const ETimeFormat eFormat) {
    // Building the string from c_str() ends it at the first NUL, unlike KedFromString(), which
    // adds one on purpose.
    std::istringstream oText(std::string(sText.c_str()));
    // The layout has to be in the stream before GetStream() runs, since that is where GetStream()
    // looks for it.
    SetTimeFlag(oText, eFormat);
    GetStream(oText);
}

CKedUTCTime& CKedUTCTime::operator=(const long nSeconds) {
    // POSIX seconds denote an instant, not a wall clock reading, so the count is set directly
    // instead of through the virtual setter.
    m_oDateTime.SetTimeDiff(WrapAdd(WrapMul(nSeconds, kTicksPerSecond), kTicksAt1970), true);
    m_bValid = true;
    return *this;
}

int CKedUTCTime::CalcNumOfDays(const int nYear, const int nMonth, const int nDay) {
    return static_cast<int>(DayNumber(nYear, nMonth, nDay));
}

// Peels off 400-year cycles, centuries, four-year blocks and years, then months. Day 719528 gives
// 4 cycles (rest 135140), 3 centuries (rest 25568) and 17 blocks (rest 731), so the year is 1968 +
// 2 = 1970 with rest 0, which is 1 January.
void CKedUTCTime::CalcDate(int& nYear, int& nMonth, int& nDay) const {
    const int64_t nDays = GetHighResolutionLocaltime() / kTicksPerDay;
    const int64_t nCycles = nDays / 146097;  // 400-year cycles, each beginning with a leap century year
    int64_t nRest = nDays % 146097;
    int64_t nCenturies = 0;
    if (nRest > 0) {
        // The first century of a cycle has 36525 days and the others 36524; subtracting 1 absorbs
        // that extra day. Rest 36524 is still 31 December of year 99, and rest 36525 is 1 January
        // of year 100.
        nCenturies = (nRest - 1) / 36524;
        if (nCenturies > 0) {
            // A century after the first begins with a common year: shift so that its first
            // four-year block looks like one that starts with a leap year.
            nRest -= 36524 * nCenturies;
            if (nRest <= 365) {
                nRest -= 1;
            }
        }
    }
    const int64_t nBlocks = nRest / 1461;
    nRest -= 1461 * nBlocks;
    int64_t nFullYear = 4 * (100 * nCycles + 25 * nCenturies + nBlocks);
    if (nRest > 0) {
        // The first year of a block is treated as 366 days long, hence the -1: rest 365 still
        // belongs to it and rest 366 opens the second year.
        nFullYear += (nRest - 1) / 365;
    }
    if (nFullYear % 4 != 0) {
        // Removes the full years of the block that have passed; the + 1 is the leap day of its
        // first year. nRest is then the zero-based day within nFullYear.
        nRest -= 365 * (nFullYear % 4) + 1;
    }
    int64_t nDayOfMonth = nRest + 1;
    int nMonthOfYear = 1;
    // Stopping at 12 keeps the month within 1 to 12 for any count, which MailFormat() relies on
    // when it indexes pszMonths.
    while (nMonthOfYear < 12 && nDayOfMonth > DaysOfMonth(nFullYear, nMonthOfYear)) {
        nDayOfMonth -= DaysOfMonth(nFullYear, nMonthOfYear);
        ++nMonthOfYear;
    }
    nYear = static_cast<int>(nFullYear);
    nMonth = nMonthOfYear;
    nDay = static_cast<int>(nDayOfMonth);
}

bool CKedUTCTime::IsLeapYear(const int nYear) { return IsLeap(nYear); }

int CKedUTCTime::NumOfLeapYearsUntilYear(const int nYear) {
    // The leap year terms of DayNumber() in int. For year 101 this is 26 - 1 + 0 = 25, as year 100
    // is not a leap year.
    return (nYear + 3) / 4 - (nYear - 1) / 100 + (nYear - 1) / 400;
}

int CKedUTCTime::GetNumOfDaysPerMonth(const int nYear, const int nMonth) { return DaysOfMonth(nYear, nMonth); }

EWeekday CKedUTCTime::GetWeekDay() const {
    int nYear = 0;
    int nMonth = 0;
    int nDay = 0;
    CalcDate(nYear, nMonth, nDay);
    // The + 4 makes day 0 a Saturday. For 1 January 1970, (719528 + 4) % 7 is 2, which is
    // eThursday.
    return static_cast<EWeekday>((CalcNumOfDays(nYear, nMonth, nDay) + 4) % 7);
}

// This getter, GetMonth() and GetDay() each run the whole of CalcDate(); call that directly when
// more than one field is needed.
int CKedUTCTime::GetYear() const {
    int nYear = 0;
    int nMonth = 0;
    int nDay = 0;
    CalcDate(nYear, nMonth, nDay);
    return nYear;
}

int CKedUTCTime::GetMonth() const {
    int nYear = 0;
    int nMonth = 0;
    int nDay = 0;
    CalcDate(nYear, nMonth, nDay);
    return nMonth;
}

int CKedUTCTime::GetDay() const {
    int nYear = 0;
    int nMonth = 0;
    int nDay = 0;
    CalcDate(nYear, nMonth, nDay);
    return nDay;
}

// Works without the date because the count starts at midnight and every day has the same length.
int CKedUTCTime::GetHour() const { return static_cast<int>((GetLocaltime() / 3600000) % 24); }

int CKedUTCTime::GetMinute() const { return static_cast<int>((GetLocaltime() / 60000) % 60); }

int CKedUTCTime::GetSecond() const { return static_cast<int>((GetLocaltime() / 1000) % 60); }

int CKedUTCTime::GetMilliSecond() const { return static_cast<int>(GetLocaltime() % 1000); }

int CKedUTCTime::GetMicroSecond() const { return static_cast<int>((GetHighResolutionLocaltime() / 100) % 1000); }

// The 100 ticks within a microsecond are 10 ns each, so the result is a multiple of 10 from 0 to
// 990.
int CKedUTCTime::GetNanoSecond() const { return static_cast<int>((GetHighResolutionLocaltime() % 100) * 10); }

int CKedUTCTime::GetTotalMonths() const {
    int nYear = 0;
    int nMonth = 0;
    int nDay = 0;
    CalcDate(nYear, nMonth, nDay);
    // Months are added from 1, so January of year 0 is 1 and June 2013 is 24162. The day plays no
    // part in differences between two such values.
    return nYear * 12 + nMonth;
}

struct timeval CKedUTCTime::GetTimeval() const {
    // Division truncates toward zero, so half a second before 1970 gives tv_sec 0 and tv_usec
    // -500000, not -1 and 500000.
    const int64_t nMicroSeconds = WrapSub(GetHighResolutionLocaltime(), kTicksAt1970) / kTicksPerMicroSecond;
    struct timeval sResult {};
    sResult.tv_sec = static_cast<time_t>(nMicroSeconds / 1000000);
    sResult.tv_usec = static_cast<suseconds_t>(nMicroSeconds % 1000000);
    return sResult;
}

namespace {

// Fields are not limited to their usual range: 90 minutes count as an hour and a half. Less than
// 10 ns adds nothing, and the sum wraps modulo 2^64.
uint64_t SpanTicks(const unsigned int nDays, const unsigned int nHours, const unsigned int nMinutes,
                   const unsigned int nSeconds, const unsigned int nMilliSeconds, const unsigned int nMicroSeconds,
                   const unsigned int nNanoSeconds) {
    return nDays * static_cast<uint64_t>(kTicksPerDay) + nHours * static_cast<uint64_t>(kTicksPerHour) +
           nMinutes * static_cast<uint64_t>(kTicksPerMinute) + nSeconds * static_cast<uint64_t>(kTicksPerSecond) +
           nMilliSeconds * static_cast<uint64_t>(kTicksPerMilliSecond) +
           nMicroSeconds * static_cast<uint64_t>(kTicksPerMicroSecond) + nNanoSeconds / 10U;
}

}  // namespace

void CKedUTCTime::AddTime(const unsigned int nDays, const unsigned int nHours, const unsigned int nMinutes,
                          const unsigned int nSeconds, const unsigned int nMilliSeconds,
                          const unsigned int nMicroSeconds, const unsigned int nNanoSeconds) {
    const int64_t nOld = m_oDateTime.GetTicks();
    const int64_t nNew =
        static_cast<int64_t>(static_cast<uint64_t>(nOld) +
                             SpanTicks(nDays, nHours, nMinutes, nSeconds, nMilliSeconds, nMicroSeconds, nNanoSeconds));
    m_oDateTime.SetTimeDiff(nNew, true);
    // The strict comparison clears the flag when the sum wrapped to a lower count or did not move,
    // as with a span of only 9 ns. A flag that is already false stays false.
    m_bValid = m_bValid && nNew > nOld;
}

void CKedUTCTime::SubTime(const unsigned int nDays, const unsigned int nHours, const unsigned int nMinutes,
                          const unsigned int nSeconds, const unsigned int nMilliSeconds,
                          const unsigned int nMicroSeconds, const unsigned int nNanoSeconds) {
    const int64_t nOld = m_oDateTime.GetTicks();
    const int64_t nNew =
        static_cast<int64_t>(static_cast<uint64_t>(nOld) -
                             SpanTicks(nDays, nHours, nMinutes, nSeconds, nMilliSeconds, nMicroSeconds, nNanoSeconds));
    m_oDateTime.SetTimeDiff(nNew, true);
    m_bValid = m_bValid && nNew < nOld;
}

CKedUTCTime CKedUTCTime::operator+(const CKedTimeDiff& oSpan) const {
    CKedUTCTime oResult;
    // Starts from the virtual reading but stores into a plain CKedUTCTime, so for a derived object
    // the result holds its wall clock value as the count.
    oResult.m_oDateTime.SetTimeDiff(WrapAdd(GetHighResolutionLocaltime(), oSpan.GetTicks()), true);
    return oResult;
}

CKedUTCTime CKedUTCTime::operator-(const CKedTimeDiff& oSpan) const {
    CKedUTCTime oResult;
    oResult.m_oDateTime.SetTimeDiff(WrapSub(GetHighResolutionLocaltime(), oSpan.GetTicks()), true);
    return oResult;
}

CKedUTCTime& CKedUTCTime::operator+=(const CKedTimeDiff& oSpan) {
    // Getter and setter are both virtual, so an override of the pair sees a reading go out and a
    // reading come back.
    SetHighResolutionLocaltime(WrapAdd(GetHighResolutionLocaltime(), oSpan.GetTicks()));
    return *this;
}

CKedUTCTime& CKedUTCTime::operator-=(const CKedTimeDiff& oSpan) {
    SetHighResolutionLocaltime(WrapSub(GetHighResolutionLocaltime(), oSpan.GetTicks()));
    return *this;
}

// Subtracts readings, whereas the comparison operators use the stored instants; with overridden
// getters the two need not agree.
CKedTimeDiff operator-(const CKedUTCTime& oLeft, const CKedUTCTime& oRight) {
    CKedTimeDiff oSpan;
    oSpan.SetTimeDiff(WrapSub(oLeft.GetHighResolutionLocaltime(), oRight.GetHighResolutionLocaltime()), true);
    return oSpan;
}

void CKedUTCTime::CutOffParts(const ETimePart ePart) {
    int64_t nUnit = 0;
    switch (ePart) {
        case ePartYear:
        case ePartMonth: {
            int nYear = 0;
            int nMonth = 0;
            int nDay = 0;
            CalcDate(nYear, nMonth, nDay);
            // Years and months vary in length, so their start is rebuilt from the date instead of
            // by division.
            SetHighResolutionLocaltime(WrapMul(DayNumber(nYear, ePart == ePartYear ? 1 : nMonth, 1), kTicksPerDay));
            return;
        }
        case ePartDay: nUnit = kTicksPerDay; break;
        case ePartHour: nUnit = kTicksPerHour; break;
        case ePartMinute: nUnit = kTicksPerMinute; break;
        case ePartSecond: nUnit = kTicksPerSecond; break;
        // Leaving here for ePartNone and unknown values also keeps nUnit from being 0 in the
        // division below.
        default: return;
    }
    SetHighResolutionLocaltime((GetHighResolutionLocaltime() / nUnit) * nUnit);
}

void CKedUTCTime::StoreFormat(std::ios_base& oStream, const ETimeFormat eFormat) {
    StoreStreamWord(oStream, g_oFormatIdxOnce, m_nFormatIdx, eFormat);
}

long CKedUTCTime::StreamFormat(std::ios_base& oStream) { return LoadStreamWord(oStream, m_nFormatIdx); }

std::ostream& CKedUTCTime::PutStream(std::ostream& oStream) const {
    const long nFormat = StreamFormat(oStream);
    // Handled before the table because row 11 describes mail text only for reading; the written
    // form has a month name and no seconds.
    if (nFormat == eFormatMail) {
        MailFormat(oStream);
        return oStream;
    }
    // The stream word is a plain long, so it is checked before it serves as a row index.
    if (nFormat < 0 || nFormat > eFormatMail) {
        return oStream;
    }
    int nYear = 0;
    int nMonth = 0;
    int nDay = 0;
    CalcDate(nYear, nMonth, nDay);
    const long long nMs = GetLocaltime();
    const long long nTicks = GetHighResolutionLocaltime();
    for (const unsigned char nCode : m_aoFormatTable[nFormat]) {
        switch (nCode) {
            case kDay: PutFixed(oStream, nDay, 2); break;
            case kMonth: PutFixed(oStream, nMonth, 2); break;
            case kYear: PutFixed(oStream, nYear, 4); break;
            case kYear2: PutFixed(oStream, nYear % 100, 2); break;
            case kHour: PutFixed(oStream, (nMs / 3600000) % 24, 2); break;
            case kMinute: PutFixed(oStream, (nMs / 60000) % 60, 2); break;
            case kSecond: PutFixed(oStream, (nMs / 1000) % 60, 2); break;
            case kMilli: PutFixed(oStream, nMs % 1000, 3); break;
            case kMicro: PutFixed(oStream, (nTicks / 100) % 1000, 3); break;
            case kNano: PutFixed(oStream, (nTicks % 100) * 10, 3); break;
            case kDot: oStream << '.'; break;
            case kSlash: oStream << '/'; break;
            case kColon: oStream << ':'; break;
            case kBlank: oStream << ' '; break;
            case kDash: oStream << '-'; break;
            default: break;  // kNonDigit and kNone write nothing
        }
    }
    return oStream;
}

std::istream& CKedUTCTime::GetStream(std::istream& oStream) {
    oStream >> std::ws;
    const long nFormat = StreamFormat(oStream);
    if (nFormat < 0 || nFormat > eFormatMail) {
        return oStream;
    }
    // Fields that the layout lacks stay 0. With eFormatTime, day and month are therefore clamped
    // to 1 by SetDate(), and 14:05:09 becomes that time on 1 January of year 0 with the flag
    // false.
    unsigned int nDay = 0;
    unsigned int nMonth = 0;
    unsigned int nYear = 0;
    unsigned int nHour = 0;
    unsigned int nMinute = 0;
    unsigned int nSecond = 0;
    unsigned int nMs = 0;
    unsigned int nUs = 0;
    unsigned int nNs = 0;
    for (const unsigned char nCode : m_aoFormatTable[nFormat]) {
        switch (nCode) {
            // The false arguments here and below make full width and separators optional, so
            // 1.2.2013 reads like 01.02.2013.
            case kDay: nDay = GetSizedUInt(oStream, 2, nullptr, false); break;
            case kMonth: nMonth = GetSizedUInt(oStream, 2, nullptr, false); break;
            case kYear: nYear = GetSizedUInt(oStream, 4, nullptr, false); break;
            case kYear2: {
                const unsigned int nShort = GetSizedUInt(oStream, 2, nullptr, false);
                // 45 becomes 2045 and 46 becomes 1946.
                nYear = nShort < kTwoDigitYearPivot ? 2000 + nShort : 1900 + nShort;
                break;
            }
            case kHour: nHour = GetSizedUInt(oStream, 2, nullptr, false); break;
            case kMinute: nMinute = GetSizedUInt(oStream, 2, nullptr, false); break;
            case kSecond: nSecond = GetSizedUInt(oStream, 2, nullptr, false); break;
            // The digits are a whole number, not a decimal fraction: .5 means 5 ms, not 500. The
            // same holds for the next two fields.
            case kMilli: nMs = GetSizedUInt(oStream, 3, nullptr, false); break;
            case kMicro: nUs = GetSizedUInt(oStream, 3, nullptr, false); break;
            case kNano: nNs = GetSizedUInt(oStream, 3, nullptr, false); break;
            case kDot: SeparateChar(oStream, '.', false); break;
            case kSlash: SeparateChar(oStream, '/', false); break;
            case kColon: SeparateChar(oStream, ':', false); break;
            case kNonDigit: TryRemoveNonDigit(oStream); break;
            case kBlank: oStream >> std::ws; break;
            case kDash: SeparateChar(oStream, '-', false); break;
            default: break;
        }
    }
    // Runs even after a failed read, so the old value is lost in any case. The failure check has
    // to follow, because SetDate() sets the flag from the field ranges alone.
    SetDate(nDay, nMonth, nYear, nHour, nMinute, nSecond, nMs, nUs, nNs);
    if (oStream.fail()) {
        // clear() replaces the whole state, so an end-of-file bit is dropped as well.
        oStream.clear(std::ios_base::failbit);
        m_bValid = false;
    }
    return oStream;
}

void CKedUTCTime::MailFormat(std::ostream& oStream) const {
    int nYear = 0;
    int nMonth = 0;
    int nDay = 0;
    CalcDate(nYear, nMonth, nDay);
    const long long nMs = GetLocaltime();
    oStream << nDay << ' ' << pszMonths[nMonth - 1] << ' ';
    PutFixed(oStream, nYear % 100, 2);
    oStream << ' ';
    PutFixed(oStream, (nMs / 3600000) % 24, 2);
    oStream << ':';
    PutFixed(oStream, (nMs / 60000) % 60, 2);
    oStream << " +0100";
    oStream.flush();
}

std::string CKedUTCTime::Time2Str(const ETimeFormat eFormat) const {
    // A fresh stream keeps the layout and the '0' fill away from any stream of the caller.
    std::ostringstream oText;
    SetTimeFlag(oText, eFormat);
    PutStream(oText);
    return oText.str();
}

// PutStream() and GetStream() are virtual, so a derived time needs no stream operators of its own.
std::ostream& operator<<(std::ostream& oStream, const CKedUTCTime& oTime) { return oTime.PutStream(oStream); }

std::istream& operator>>(std::istream& oStream, CKedUTCTime& oTime) { return oTime.GetStream(oStream); }

std::string KedToString(const CKedUTCTime& oTime, const ETimeFormat eFormat) { return oTime.Time2Str(eFormat); }

bool KedFromString(CKedUTCTime& oTime, const ETimeFormat eFormat, const std::string& sText) {
    // The added NUL gives the parser a non-digit to stop at instead of the end of the stream.
    // Reading 28.06.2013 as eFormatDateTimeMs thus leaves the time fields 0 and does not fail.
    std::istringstream oText(sText + '\0');
    CKedUTCTime::SetTimeFlag(oText, eFormat);
    oTime.GetStream(oText);
    // Reports the stream state only; clamped fields show in IsTimeValid().
    return !oText.fail();
}
