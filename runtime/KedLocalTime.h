// CKedLocalTime: a point in time with a time-zone offset of whole hours (east positive).
//
// The inherited count stays UTC; the reading operations add the offset, so every calendar field,
// text layout, weekday and difference shows the local wall clock. The library has no
// daylight-saving rule of its own: the current offset includes one extra hour whenever the C
// library reports daylight-saving time at the moment the offset is read, and a stored local time
// keeps the offset it was given.
//
// Note: SetDate() and text input inherited from CKedUTCTime store the wall-clock time they read as
// the UTC count (only the constructors correct for the zone); AddTime() and SubTime() move the
// instant and keep the zone.
//
// Thread safety: a local time is a plain value without a lock; its owner guards a shared one.
// CurrentLocalTime(), GetCurrentTimezone() and SetTimeZone() may be called from any thread.
#pragma once

#include <string>

#include "runtime/KedTimeDiff.h"
#include "runtime/KedUTCTime.h"

class CKedLocalTime : public CKedUTCTime {
public:
    // 0000-01-01 00:00:00 UTC in zone 0, flag false.
    CKedLocalTime() = default;
    // sText read in eFormat as the wall-clock time of zone nZone (stored unchecked, no message).
    CKedLocalTime(const std::string& sText, ETimeFormat eFormat, int nZone);
    // The fields (clamped and flagged as by SetDate) as the wall-clock time of zone nZone; a zone
    // outside -12 to 12 is reported to the trace output and kept.
    CKedLocalTime(unsigned int nDay, unsigned int nMonth, unsigned int nYear, unsigned int nHour, unsigned int nMinute,
                  unsigned int nSecond, unsigned int nMilliSecond, unsigned int nMicroSecond, unsigned int nNanoSecond,
                  int nZone);
    CKedLocalTime(unsigned int nDay, unsigned int nMonth, unsigned int nYear, unsigned int nHour, unsigned int nMinute,
                  unsigned int nSecond, unsigned int nMilliSecond, int nZone);
    // nLocalMilliSeconds since 0000-01-01 on the wall clock of zone nZone; flag false.
    CKedLocalTime(long long nLocalMilliSeconds, int nZone);

    // UTC milliseconds + zone x 3600000.
    long long GetLocaltime() const override;
    // UTC ticks + zone x 360000000000.
    long long GetHighResolutionLocaltime() const override;
    // Count = (nMilliSeconds - zone x 3600000) x 100000.
    void SetLocaltime(long long nMilliSeconds) override;

    // The current time to the millisecond in the current zone, flag true. One clock read and one
    // zone query, no allocation (unless the zone lies outside -12 to 12 and the trace output
    // sends the range message). Any thread.
    static CKedLocalTime CurrentLocalTime();
    // The current offset of the process's time zone in whole hours, daylight-saving time included
    // (see the .cpp for how it is derived). Any thread.
    static int GetCurrentTimezone();
    // Zone = GetCurrentTimezone() (no range check, no message); the instant is kept.
    void SetTimeZone();
    int GetTimezone() const { return m_nTimezone; }
    // Stores nZone, reporting a zone outside -12 to 12 to the trace output first. The instant is
    // kept; the reading moves by the change.
    void ChangeTimezone(int nZone);
    // Keeps the reading (to the millisecond) and moves the instant into zone nZone.
    void AdjustTimezone(int nZone);

    // A copy (count, flag and zone) whose reading moves by the span, both in whole milliseconds.
    CKedLocalTime operator+(const CKedTimeDiff& oSpan) const;
    CKedLocalTime operator-(const CKedTimeDiff& oSpan) const;
    CKedLocalTime& operator+=(const CKedTimeDiff& oSpan);
    CKedLocalTime& operator-=(const CKedTimeDiff& oSpan);

    // Compare the readings in whole milliseconds (so two zones of one instant differ).
    bool operator<(const CKedLocalTime& oOther) const { return GetLocaltime() < oOther.GetLocaltime(); }
    bool operator<=(const CKedLocalTime& oOther) const { return GetLocaltime() <= oOther.GetLocaltime(); }
    bool operator>(const CKedLocalTime& oOther) const { return GetLocaltime() > oOther.GetLocaltime(); }
    bool operator>=(const CKedLocalTime& oOther) const { return GetLocaltime() >= oOther.GetLocaltime(); }

    // The first day (from 1) of the month that is weekday eWeekday; 0 for a weekday outside 0 to 6
    // or a month outside 1 to 12.
    static int CalcFirstWeekdayOfMonth(int nMonth, int nYear, EWeekday eWeekday);
    // The n-th such day (the first for n <= 1, the last one if the month has fewer); 0 as above.
    static int CalcDayFromWeek(int nMonth, int nYear, EWeekday eWeekday, int nNth);

private:
    int m_nTimezone = 0;  // offset from UTC in whole hours, east positive; meant to lie in -12..12
};

bool operator==(const CKedLocalTime& oLeft, const CKedLocalTime& oRight);
bool operator!=(const CKedLocalTime& oLeft, const CKedLocalTime& oRight);
