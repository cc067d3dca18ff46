// CKedUTCTime: a point in time, counted in ticks of 10 ns since 0000-01-01 00:00:00 UTC in the
// proleptic Gregorian calendar (year 0 exists and is a leap year).
//
// Every calendar field, text form and difference is taken from the virtual "reading"
// (GetLocaltime, GetHighResolutionLocaltime), so a derived local time shows its own wall clock
// through the same code. A validity flag reports whether a date built from fields or text was in
// range; out-of-range fields are clamped, never refused. Readings before year 0 are outside the
// calendar: they are computed with plain C++ integer arithmetic (truncation toward zero) and give
// no meaningful date, but never fault.
//
// Text forms: the layout (ETimeFormat) is a private word of the stream, set with SetTimeFlag();
// a stream whose word was never set uses eFormatDateTimeMs.
//
// Thread safety: a point in time is a plain value without a lock; its owner guards a shared one.
// CurrentTime() and the text forms may be used from any thread.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "runtime/KedTimeDiff.h"

// Text layouts of a point in time; examples for 28 June 2013 14:05:09.123456780.
enum ETimeFormat {
    eFormatDateTimeMs = 0,      // 28.06.2013 14:05:09.123
    eFormatDateTime = 1,        // 28.06.2013 14:05:09
    eFormatDate = 2,            // 28.06.2013
    eFormatDateTimeUs = 3,      // 28.06.2013 14:05:09.123.456
    eFormatDateTimeNs = 4,      // 28.06.2013 14:05:09.123.456.780
    eFormatTime = 5,            // 14:05:09
    eFormatUsDateTime = 6,      // 06/28/2013 14:05:09
    eFormatUsDate = 7,          // "06/28/2013 " (ends in a blank)
    eFormatIsoDate = 8,         // "2013-06-28 " (ends in a blank)
    eFormatTimeMs = 9,          // 14:05:09.123
    eFormatIsoDateTimeMs = 10,  // 2013-06-28 14:05:09.123
    eFormatMail = 11            // written as 28 Jun 13 14:05 +0100; read as 28 06 13 14:05:09
};

// Unit below which CKedUTCTime::CutOffParts() drops everything.
enum ETimePart {
    ePartNone = 0,
    ePartYear = 1,
    ePartMonth = 2,
    ePartDay = 3,
    ePartHour = 4,
    ePartMinute = 5,
    ePartSecond = 6
};

// Weekday as (day number + 4) mod 7; 1 January of year 0 was a Saturday.
enum EWeekday { eTuesday = 0, eWednesday = 1, eThursday = 2, eFriday = 3, eSaturday = 4, eSunday = 5, eMonday = 6 };

class CKedUTCTime {
public:
    // 1970-01-01 00:00:00 in ticks (day number 719528).
    static constexpr int64_t kTicksAt1970 = 6216721920000000000LL;
    static constexpr int DaysPerMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    static constexpr const char* pszMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

    // 0000-01-01 00:00:00, flag false.
    CKedUTCTime() = default;
    // nMilliSeconds since 0000-01-01, flag true.
    explicit CKedUTCTime(long long nMilliSeconds);
    // As SetDate() with the same fields.
    CKedUTCTime(unsigned int nDay, unsigned int nMonth, unsigned int nYear, unsigned int nHour, unsigned int nMinute,
                unsigned int nSecond, unsigned int nMilliSecond, unsigned int nMicroSecond, unsigned int nNanoSecond);
    // As SetDate() with the text.
    CKedUTCTime(const std::string& sText, ETimeFormat eFormat);
    CKedUTCTime(const CKedUTCTime&) = default;
    CKedUTCTime& operator=(const CKedUTCTime&) = default;
    virtual ~CKedUTCTime() = default;

    // Reads a point in time in the stream's layout (see the .cpp for the rules); on a mismatch the
    // stream is left with exactly the failbit and the flag is false.
    virtual std::istream& GetStream(std::istream& oStream);
    // Writes the reading in the stream's layout; nothing for a layout above 11. Leaves the
    // stream's fill character at '0'.
    virtual std::ostream& PutStream(std::ostream& oStream) const;
    // The reading in whole milliseconds since 0000-01-01.
    virtual long long GetLocaltime() const;
    // The reading in ticks since 0000-01-01.
    virtual long long GetHighResolutionLocaltime() const;
    // Sets the count from a reading in milliseconds.
    virtual void SetLocaltime(long long nMilliSeconds);
    // Sets the count to nTicks as given.
    virtual void SetHighResolutionLocaltime(long long nTicks);

    // The system clock (gettimeofday), to the microsecond; flag false. Allocates nothing. Any thread.
    static CKedUTCTime CurrentTime();

    // Clamps month (0 -> 1, above 12 -> 12), day (0 -> 1, beyond the month -> its last day), hour
    // (23), minute and second (59), ms, us and ns (999) and sets the count from them. The flag is
    // true exactly when nothing had to be clamped; any year is accepted.
    void SetDate(unsigned int nDay, unsigned int nMonth, unsigned int nYear, unsigned int nHour, unsigned int nMinute,
                 unsigned int nSecond, unsigned int nMilliSecond, unsigned int nMicroSecond, unsigned int nNanoSecond);
    // Reads sText (up to its first NUL character) in eFormat with GetStream().
    void SetDate(const std::string& sText, ETimeFormat eFormat);
    // nSeconds after 1970-01-01 00:00:00 UTC (a POSIX time); flag true.
    CKedUTCTime& operator=(long nSeconds);

    bool IsTimeValid() const { return m_bValid; }
    bool IsClassValid() const { return true; }

    // Day number (0 = 0000-01-01) of a date; months outside 1 to 12 add no month beyond December.
    static int CalcNumOfDays(int nYear, int nMonth, int nDay);
    // The date of the reading.
    void CalcDate(int& nYear, int& nMonth, int& nDay) const;
    static bool IsLeapYear(int nYear);
    // Leap years among the years 0 to nYear - 1 (nYear >= 0).
    static int NumOfLeapYearsUntilYear(int nYear);
    // Days of a month (29 for February of a leap year); 0 for a month outside 1 to 12.
    static int GetNumOfDaysPerMonth(int nYear, int nMonth);
    EWeekday GetWeekDay() const;

    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;
    int GetMilliSecond() const;
    int GetMicroSecond() const;
    int GetNanoSecond() const;
    long long GetTotalMilliseconds() const { return GetLocaltime(); }
    long long GetTotalMicroseconds() const { return GetHighResolutionLocaltime() / 100; }
    int GetTotalMonths() const;
    // The reading since 1970-01-01 00:00:00 (negative fields before 1970).
    struct timeval GetTimeval() const;

    // Add or subtract the span of the fields to or from the instant. The flag stays true only if
    // the count moved the expected way (so adding nothing clears it).
    void AddTime(unsigned int nDays, unsigned int nHours, unsigned int nMinutes, unsigned int nSeconds,
                 unsigned int nMilliSeconds, unsigned int nMicroSeconds, unsigned int nNanoSeconds);
    void SubTime(unsigned int nDays, unsigned int nHours, unsigned int nMinutes, unsigned int nSeconds,
                 unsigned int nMilliSeconds, unsigned int nMicroSeconds, unsigned int nNanoSeconds);

    // A new point in time at the reading plus or minus the span; its flag is false.
    CKedUTCTime operator+(const CKedTimeDiff& oSpan) const;
    CKedUTCTime operator-(const CKedTimeDiff& oSpan) const;
    // Sets the reading plus or minus the span through SetHighResolutionLocaltime(); flag unchanged.
    CKedUTCTime& operator+=(const CKedTimeDiff& oSpan);
    CKedUTCTime& operator-=(const CKedTimeDiff& oSpan);

    // Compare the instants; the flags are ignored.
    bool operator==(const CKedUTCTime& oOther) const { return m_oDateTime == oOther.m_oDateTime; }
    bool operator!=(const CKedUTCTime& oOther) const { return m_oDateTime != oOther.m_oDateTime; }
    bool operator<(const CKedUTCTime& oOther) const { return m_oDateTime < oOther.m_oDateTime; }
    bool operator<=(const CKedUTCTime& oOther) const { return m_oDateTime <= oOther.m_oDateTime; }
    bool operator>(const CKedUTCTime& oOther) const { return m_oDateTime > oOther.m_oDateTime; }
    bool operator>=(const CKedUTCTime& oOther) const { return m_oDateTime >= oOther.m_oDateTime; }

    // Truncates the reading to the start of its year, month, day, hour, minute or second.
    void CutOffParts(ETimePart ePart);

    // Stores eFormat in the stream's private word (allocating the word's index on first use) and
    // returns the stream. Any thread.
    template <typename TStream>
    static TStream& SetTimeFlag(TStream& oStream, const ETimeFormat eFormat) {
        StoreFormat(oStream, eFormat);
        return oStream;
    }
    // Writes day, month abbreviation, two-digit year, hour and minute and the fixed text "+0100"
    // (whatever the zone), then flushes the stream.
    void MailFormat(std::ostream& oStream) const;
    // The text PutStream() writes in eFormat.
    std::string Time2Str(ETimeFormat eFormat) const;

protected:
    CKedTimeDiff m_oDateTime;  // UTC ticks since 0000-01-01 00:00:00
    bool m_bValid = false;

private:
    static void StoreFormat(std::ios_base& oStream, ETimeFormat eFormat);
    static long StreamFormat(std::ios_base& oStream);
    // The fields of one layout row, read left to right by text output and input.
    static const unsigned char m_aoFormatTable[12][17];
    // Index of the stream private word that holds the ETimeFormat; -1 until first allocated.
    static std::atomic<int> m_nFormatIdx;
};

// The difference of the two readings, exact to the tick (negative when oLeft is earlier).
CKedTimeDiff operator-(const CKedUTCTime& oLeft, const CKedUTCTime& oRight);

std::ostream& operator<<(std::ostream& oStream, const CKedUTCTime& oTime);
std::istream& operator>>(std::istream& oStream, CKedUTCTime& oTime);

// The text PutStream() writes in eFormat.
std::string KedToString(const CKedUTCTime& oTime, ETimeFormat eFormat);
// Reads sText followed by one NUL character in eFormat into oTime (with the reading rules of
// oTime's own class); false if the text does not fit the layout.
bool KedFromString(CKedUTCTime& oTime, ETimeFormat eFormat, const std::string& sText);
