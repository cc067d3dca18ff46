#include "runtime/KedLocalTime.h"

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

// The zone-range warning goes to the trace output, the one place where the time classes reach up
// into the trace layer.
#include "trace/TraceServer.h"

namespace {

constexpr long long kTicksPerMilliSecond = CKedTimeDiff::kTicksPerMilliSecond;
constexpr long long kTicksPerHour = CKedTimeDiff::kTicksPerHour;
constexpr long long kMilliSecondsPerHour = 3600000;

constexpr int kLowestZone = -12;
constexpr int kHighestZone = 12;

// Trace values of the zone-range warning.
constexpr unsigned int kZoneTraceLevel = 0x01;
constexpr unsigned int kZoneTraceCategory = 2;
constexpr unsigned int kZoneTraceBitmask = 0xFFFFFFFFU;

// Counts wrap modulo 2^64 by design; unsigned arithmetic keeps that defined behaviour, and the
// same-width cast back to signed is the point (bugprone-misplaced-widening-cast mistakes it for a
// widening).
long long WrapAdd(const long long nLeft, const long long nRight) {
    // NOLINTNEXTLINE(bugprone-misplaced-widening-cast)
    return static_cast<long long>(static_cast<uint64_t>(nLeft) + static_cast<uint64_t>(nRight));
}
long long WrapSub(const long long nLeft, const long long nRight) {
    // NOLINTNEXTLINE(bugprone-misplaced-widening-cast)
    return static_cast<long long>(static_cast<uint64_t>(nLeft) - static_cast<uint64_t>(nRight));
}
long long WrapMul(const long long nLeft, const long long nRight) {
    // NOLINTNEXTLINE(bugprone-misplaced-widening-cast)
    return static_cast<long long>(static_cast<uint64_t>(nLeft) * static_cast<uint64_t>(nRight));
}

// Whole-hour offset at nNow in the form ftime() once reported it: the standard zone in minutes
// west of Greenwich (w) and a daylight-saving flag, giving -(w / 60) + 1 while daylight-saving
// time is in effect. glibc's ftime() reports no zone any more, so both come from localtime_r():
// tm_isdst is the flag, and tm_gmtoff (the offset in effect, east positive, daylight-saving
// included) less the daylight-saving hour is the standard zone. For every zone whose
// daylight-saving shift is one hour this is exactly the old result, half-hour zones included
// (India +5:30 gives 5, Newfoundland -3:30 gives -3 and -2 in summer).
int ZoneAt(const time_t nNow) {
    struct tm sLocal {};
    if (localtime_r(&nNow, &sLocal) == nullptr) {
        return 0;
    }
    const bool bDaylightSaving = sLocal.tm_isdst > 0;
    const long nStandardSecondsEast = sLocal.tm_gmtoff - (bDaylightSaving ? 3600 : 0);
    const long nMinutesWest = -nStandardSecondsEast / 60;
    return static_cast<int>(-(nMinutesWest / 60)) + (bDaylightSaving ? 1 : 0);
}

void SendZoneRangeMessage(const int nZone) {
    if (!CTraceServer::WouldSend(kZoneTraceLevel, kZoneTraceCategory, kZoneTraceBitmask)) {
        return;
    }
    // ISO-8859-1 text (0xFC is the u-umlaut), built on the stack: no allocation on this path.
    char sText[80];
    std::snprintf(sText, sizeof(sText),
                  "CKedLocalTime: Timezone im ung\xFC"
                  "ltigen Bereich: %d",
                  nZone);
    (void)CTraceServer::SendTraceMessage(kZoneTraceLevel, kZoneTraceCategory, kZoneTraceBitmask, __LINE__, __FILE__,
                                         sText, 0);
}

}  // namespace

CKedLocalTime::CKedLocalTime(const std::string& sText, const ETimeFormat eFormat, const int nZone)
    : m_nTimezone(nZone) {
    SetDate(sText, eFormat);
    m_oDateTime -= CKedTimeDiff(0, nZone, 0, 0, 0, 0, 0);
}

CKedLocalTime::CKedLocalTime(const unsigned int nDay, const unsigned int nMonth, const unsigned int nYear,
                             const unsigned int nHour, const unsigned int nMinute, const unsigned int nSecond,
                             const unsigned int nMilliSecond, const unsigned int nMicroSecond,
                             const unsigned int nNanoSecond, const int nZone) {
    ChangeTimezone(nZone);
    SetDate(nDay, nMonth, nYear, nHour, nMinute, nSecond, nMilliSecond, nMicroSecond, nNanoSecond);
    m_oDateTime -= CKedTimeDiff(0, nZone, 0, 0, 0, 0, 0);
}

CKedLocalTime::CKedLocalTime(const unsigned int nDay, const unsigned int nMonth, const unsigned int nYear,
                             const unsigned int nHour, const unsigned int nMinute, const unsigned int nSecond,
                             const unsigned int nMilliSecond, const int nZone)
    : CKedLocalTime(nDay, nMonth, nYear, nHour, nMinute, nSecond, nMilliSecond, 0, 0, nZone) {}

CKedLocalTime::CKedLocalTime(const long long nLocalMilliSeconds, const int nZone) {
    ChangeTimezone(nZone);
    SetLocaltime(nLocalMilliSeconds);
}

long long CKedLocalTime::GetLocaltime() const {
    return WrapAdd(m_oDateTime.GetTicks() / kTicksPerMilliSecond, WrapMul(m_nTimezone, kMilliSecondsPerHour));
}

long long CKedLocalTime::GetHighResolutionLocaltime() const {
    return WrapAdd(m_oDateTime.GetTicks(), WrapMul(m_nTimezone, kTicksPerHour));
}

void CKedLocalTime::SetLocaltime(const long long nMilliSeconds) {
    m_oDateTime.SetTimeDiff(WrapSub(nMilliSeconds, WrapMul(m_nTimezone, kMilliSecondsPerHour)), false);
}

CKedLocalTime CKedLocalTime::CurrentLocalTime() {
    // Building the local time from the clock's UTC calendar fields, as the time stamps have always
    // been made, amounts to cutting the clock reading down to the whole millisecond with the flag
    // set; doing that directly spares the calendar split.
    const CKedUTCTime oNow = CKedUTCTime::CurrentTime();
    const long long nTicks = oNow.GetHighResolutionLocaltime();
    CKedLocalTime oLocal;
    oLocal.m_oDateTime.SetTimeDiff(nTicks - nTicks % kTicksPerMilliSecond, true);
    oLocal.m_bValid = true;
    oLocal.ChangeTimezone(ZoneAt(static_cast<time_t>(oNow.GetTimeval().tv_sec)));
    return oLocal;
}

int CKedLocalTime::GetCurrentTimezone() { return ZoneAt(time(nullptr)); }

void CKedLocalTime::SetTimeZone() { m_nTimezone = GetCurrentTimezone(); }

void CKedLocalTime::ChangeTimezone(const int nZone) {
    if (nZone < kLowestZone || nZone > kHighestZone) {
        SendZoneRangeMessage(nZone);
    }
    m_nTimezone = nZone;
}

void CKedLocalTime::AdjustTimezone(const int nZone) {
    const long long nReading = GetLocaltime();
    ChangeTimezone(nZone);
    SetLocaltime(nReading);
}

CKedLocalTime CKedLocalTime::operator+(const CKedTimeDiff& oSpan) const {
    CKedLocalTime oResult(*this);
    oResult += oSpan;
    return oResult;
}

CKedLocalTime CKedLocalTime::operator-(const CKedTimeDiff& oSpan) const {
    CKedLocalTime oResult(*this);
    oResult -= oSpan;
    return oResult;
}

CKedLocalTime& CKedLocalTime::operator+=(const CKedTimeDiff& oSpan) {
    SetLocaltime(WrapAdd(GetLocaltime(), oSpan.GetTotalMilliSeconds()));
    return *this;
}

CKedLocalTime& CKedLocalTime::operator-=(const CKedTimeDiff& oSpan) {
    SetLocaltime(WrapSub(GetLocaltime(), oSpan.GetTotalMilliSeconds()));
    return *this;
}

bool operator==(const CKedLocalTime& oLeft, const CKedLocalTime& oRight) {
    return oLeft.GetLocaltime() == oRight.GetLocaltime();
}

bool operator!=(const CKedLocalTime& oLeft, const CKedLocalTime& oRight) {
    return oLeft.GetLocaltime() != oRight.GetLocaltime();
}

int CKedLocalTime::CalcFirstWeekdayOfMonth(const int nMonth, const int nYear, const EWeekday eWeekday) {
    const int nDays = GetNumOfDaysPerMonth(nYear, nMonth);
    for (int nDay = 1; nDay <= nDays; ++nDay) {
        if ((CalcNumOfDays(nYear, nMonth, nDay) + 4) % 7 == static_cast<int>(eWeekday)) {
            return nDay;
        }
    }
    return 0;
}

int CKedLocalTime::CalcDayFromWeek(const int nMonth, const int nYear, const EWeekday eWeekday, const int nNth) {
    int nDay = CalcFirstWeekdayOfMonth(nMonth, nYear, eWeekday);
    if (nDay == 0 || nNth <= 1) {
        return nDay;
    }
    const int nLastDay = GetNumOfDaysPerMonth(nYear, nMonth);
    for (int nStep = 1; nStep < nNth && nDay + 7 <= nLastDay; ++nStep) {
        nDay += 7;
    }
    return nDay;
}
