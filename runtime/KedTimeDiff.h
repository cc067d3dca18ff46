// CKedTimeDiff: a signed time span counted in ticks of 10 ns in one 64-bit integer.
//
// It is the unit of all time arithmetic of the library: a point in time stores its position as a
// span, the difference of two points in time is a span, and the client engine measures its
// deadlines with spans. Arithmetic wraps modulo 2^64 and checks nothing. Conversions of negative
// spans truncate toward zero, like C++ integer division (-1.5 ms gives -1 whole millisecond).
//
// Text forms: the layout (EDiffFormat) is not an argument of the stream operators but a private
// word of the stream, set beforehand with SetDiffTimeFlag(); a stream whose word was never set uses
// eDiffMs.
//
// Thread safety: a span is a plain value without a lock; its owner guards a shared one. The
// process-wide index of the stream word is allocated once, safely from any thread.
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

// Text layouts of a span. H is all whole hours (days included), D whole days, without leading
// zeros; the other fields have fixed width. Example for 1 d 2 h 3 min 4 s 5 ms 6 us 70 ns.
enum EDiffFormat {
    eDiffMs = 0,             // whole milliseconds: 93784005
    eDiffHourMin = 1,        // H:MM: 26:03
    eDiffHourMinSec = 2,     // H:MM:SS: 26:03:04
    eDiffHourMinSecMs = 3,   // H:MM:SS.mmm: 26:03:04.005
    eDiffHourMinSecUs = 4,   // H:MM:SS.mmm.uuu: 26:03:04.005.006 (output only)
    eDiffHourMinSecNs = 5,   // H:MM:SS.mmm.uuu.nnn: 26:03:04.005.006.070 (output only)
    eDiffDayHourMinSec = 6,  // D#HH:MM:SS: 1#02:03:04
    eDiffUs = 7              // whole microseconds: 93784005006
};

// Unit below which CutOffParts() drops everything.
enum ETimeDiffPart { eDiffPartDay = 0, eDiffPartHour = 1, eDiffPartMinute = 2, eDiffPartSecond = 3 };

class CKedTimeDiff {
public:
    // Ticks per unit.
    static constexpr int64_t kTicksPerMicroSecond = 100;
    static constexpr int64_t kTicksPerMilliSecond = 100000;
    static constexpr int64_t kTicksPerSecond = 100000000;
    static constexpr int64_t kTicksPerMinute = 6000000000;
    static constexpr int64_t kTicksPerHour = 360000000000;
    static constexpr int64_t kTicksPerDay = 8640000000000;

    CKedTimeDiff() = default;
    // nMilliSeconds x 100000 ticks.
    CKedTimeDiff(long long nMilliSeconds);  // implicit: a bare number of ms reads naturally as a span
    // ms x 100000 + us x 100 + ns / 10 ticks (the nanoseconds below 10 are dropped).
    CKedTimeDiff(long long nMilliSeconds, unsigned int nMicroSeconds, unsigned int nNanoSeconds);
    // As SetTime().
    CKedTimeDiff(int nDays, int nHours, int nMinutes, int nSeconds, int nMilliSeconds, int nMicroSeconds,
                 int nNanoSeconds);

    // Sum of every value times its unit (no range check: 90 minutes are fine), the nanoseconds
    // divided by 10 toward zero; each product is formed in 64 bits.
    void SetTime(int nDays, int nHours, int nMinutes, int nSeconds, int nMilliSeconds, int nMicroSeconds,
                 int nNanoSeconds);
    // bHighResolution true: nValue is the tick count; false: nValue is milliseconds.
    void SetTimeDiff(long long nValue, bool bHighResolution);
    // Drops everything below the unit (toward zero); any other value leaves the span unchanged.
    void CutOffParts(ETimeDiffPart ePart);

    // The raw tick count.
    long long GetTicks() const { return m_nTimeDiff; }

    CKedTimeDiff operator+(const CKedTimeDiff& oOther) const;
    CKedTimeDiff operator-(const CKedTimeDiff& oOther) const;
    CKedTimeDiff& operator+=(const CKedTimeDiff& oOther);
    CKedTimeDiff& operator-=(const CKedTimeDiff& oOther);
    CKedTimeDiff operator*(unsigned long long nFactor) const;
    CKedTimeDiff& operator*=(unsigned long long nFactor);
    // A divisor of 0 leaves the span unchanged. The quotient is truncated toward zero.
    CKedTimeDiff operator/(unsigned long long nDivisor) const;
    CKedTimeDiff& operator/=(unsigned long long nDivisor);

    bool operator<(const CKedTimeDiff& oOther) const { return m_nTimeDiff < oOther.m_nTimeDiff; }
    bool operator<=(const CKedTimeDiff& oOther) const { return m_nTimeDiff <= oOther.m_nTimeDiff; }
    bool operator>(const CKedTimeDiff& oOther) const { return m_nTimeDiff > oOther.m_nTimeDiff; }
    bool operator>=(const CKedTimeDiff& oOther) const { return m_nTimeDiff >= oOther.m_nTimeDiff; }

    // Whole units in the span, remainder dropped (toward zero for a negative span).
    long long GetTotalDays() const { return m_nTimeDiff / kTicksPerDay; }
    long long GetTotalHours() const { return m_nTimeDiff / kTicksPerHour; }
    long long GetTotalMinutes() const { return m_nTimeDiff / kTicksPerMinute; }
    long long GetTotalSeconds() const { return m_nTimeDiff / kTicksPerSecond; }
    long long GetTotalMilliSeconds() const { return m_nTimeDiff / kTicksPerMilliSecond; }
    long long GetTotalMicroSeconds() const { return m_nTimeDiff / kTicksPerMicroSecond; }
    // Ticks x 10, wrapping beyond about 29 years.
    long long GetTotalNanoSeconds() const;
    // Whole microseconds split into seconds and microseconds (both negative for a negative span).
    struct timeval GetTimeval() const;

    // Stores eFormat in the stream's private word (allocating the word's index on first use) and
    // returns the stream. Any thread.
    template <typename TStream>
    static TStream& SetDiffTimeFlag(TStream& oStream, const EDiffFormat eFormat) {
        StoreFormat(oStream, eFormat);
        return oStream;
    }
    // Writes the span in the stream's layout; "Fehler " for a layout above 7 (after the '-' of a
    // negative span). Leaves the stream's fill character at '0'.
    std::ostream& PutStream(std::ostream& oStream) const;
    // Reads a span in the stream's layout, starting from 0. A missing separator sets the failbit and
    // keeps the fields read so far; layouts 4, 5 and above 7 read nothing and give 0.
    std::istream& GetStream(std::istream& oStream);
    // Replaces sText with the raw tick count in decimal.
    void Time2Str(std::string& sText) const;

private:
    static void StoreFormat(std::ios_base& oStream, EDiffFormat eFormat);
    // Format of a stream: its private word, or 0 while no index has been allocated.
    static long StreamFormat(std::ios_base& oStream);

    int64_t m_nTimeDiff = 0;  // ticks of 10 ns; negative spans are allowed

    // Index of the stream private word that holds the EDiffFormat; -1 until first allocated.
    static std::atomic<int> m_nTimeDiffFlagIdx;
};

CKedTimeDiff operator*(unsigned long long nFactor, const CKedTimeDiff& oSpan);
inline bool operator==(const CKedTimeDiff& oLeft, const CKedTimeDiff& oRight) {
    return oLeft.GetTicks() == oRight.GetTicks();
}
inline bool operator!=(const CKedTimeDiff& oLeft, const CKedTimeDiff& oRight) {
    return oLeft.GetTicks() != oRight.GetTicks();
}

std::ostream& operator<<(std::ostream& oStream, const CKedTimeDiff& oSpan);
std::istream& operator>>(std::istream& oStream, CKedTimeDiff& oSpan);

// The text PutStream() writes in eFormat.
std::string KedToString(const CKedTimeDiff& oSpan, EDiffFormat eFormat);
// Reads sText (followed by one NUL character) in eFormat into oSpan; false if the text does not
// fit the layout (oSpan then keeps what was read before the mismatch).
bool KedFromString(CKedTimeDiff& oSpan, EDiffFormat eFormat, const std::string& sText);
