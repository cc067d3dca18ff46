/*
 * Performs span arithmetic and text conversion on a single signed tick count. Constructors and
 * setters reduce their units to ticks with the wrapping helpers, and the binary operators copy the
 * left side and apply the compound form. Output writes the sign and then formats the magnitude;
 * input collects separate fields and passes them to SetTime(). Both take the layout from the
 * stream, so it must be set before the transfer unless milliseconds are wanted; the two string
 * conversions do that on a local stream.
 */
#include "runtime/KedTimeDiff.h"

#include <istream>
#include <mutex>
#include <ostream>
#include <sstream>

#include "runtime/StreamExtension.h"

namespace {

// Spans wrap modulo 2^64 by design; unsigned arithmetic keeps that defined behaviour.
int64_t WrapAdd(const int64_t nLeft, const int64_t nRight) {
    return static_cast<int64_t>(static_cast<uint64_t>(nLeft) + static_cast<uint64_t>(nRight));
}
int64_t WrapSub(const int64_t nLeft, const int64_t nRight) {
    return static_cast<int64_t>(static_cast<uint64_t>(nLeft) - static_cast<uint64_t>(nRight));
}
// The unsigned factor also serves negative spans, because the low 64 bits of a product are the
// same for signed and unsigned operands: -2 times 100000 comes back as -200000.
int64_t WrapMul(const int64_t nLeft, const uint64_t nRight) {
    return static_cast<int64_t>(static_cast<uint64_t>(nLeft) * nRight);
}

// Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 2^63 does not fit in
// int64_t.
uint64_t Magnitude(const int64_t nValue) {
    return nValue < 0 ? 0U - static_cast<uint64_t>(nValue) : static_cast<uint64_t>(nValue);
}

// The width applies to one output and then resets, so it is set on each call, while the fill
// character persists. A value of 5 with width 2 gives 05; a longer value is not cut.
void PutFixed(std::ostream& oStream, const uint64_t nValue, const int nWidth) {
    oStream.fill('0');
    oStream.width(nWidth);
    oStream << nValue;
}

// Passed together with m_nTimeDiffFlagIdx whenever a format is stored, so that the index is
// allocated once for the whole process.
std::once_flag g_oFlagIdxOnce;

}  // namespace

// The constexpr constructor initializes the index before any dynamic initialization, so static
// objects elsewhere may already use spans with streams.
std::atomic<int> CKedTimeDiff::m_nTimeDiffFlagIdx{-1};

CKedTimeDiff::CKedTimeDiff(const long long nMilliSeconds) : m_nTimeDiff(WrapMul(nMilliSeconds, kTicksPerMilliSecond)) {}

// Example: 1 ms, 2 us and 35 ns give 100000 + 200 + 3 = 100203 ticks. The microseconds are widened
// before multiplying, so that product cannot overflow.
CKedTimeDiff::CKedTimeDiff(const long long nMilliSeconds, const unsigned int nMicroSeconds,
                           const unsigned int nNanoSeconds)
    : m_nTimeDiff(WrapAdd(WrapAdd(WrapMul(nMilliSeconds, kTicksPerMilliSecond),
                                  static_cast<int64_t>(nMicroSeconds) * kTicksPerMicroSecond),
                          nNanoSeconds / 10U)) {}

CKedTimeDiff::CKedTimeDiff(const int nDays, const int nHours, const int nMinutes, const int nSeconds,
                           const int nMilliSeconds, const int nMicroSeconds, const int nNanoSeconds) {
    SetTime(nDays, nHours, nMinutes, nSeconds, nMilliSeconds, nMicroSeconds, nNanoSeconds);
}

// Values may be negative or exceed their usual range, since each is just added with its weight: 1
// minute and 30 seconds give 6000000000 + 3000000000 ticks. GetStream() relies on this for hours
// above 23.
void CKedTimeDiff::SetTime(const int nDays, const int nHours, const int nMinutes, const int nSeconds,
                           const int nMilliSeconds, const int nMicroSeconds, const int nNanoSeconds) {
    int64_t nTicks = WrapMul(nDays, kTicksPerDay);
    nTicks = WrapAdd(nTicks, WrapMul(nHours, kTicksPerHour));
    nTicks = WrapAdd(nTicks, WrapMul(nMinutes, kTicksPerMinute));
    nTicks = WrapAdd(nTicks, WrapMul(nSeconds, kTicksPerSecond));
    nTicks = WrapAdd(nTicks, WrapMul(nMilliSeconds, kTicksPerMilliSecond));
    nTicks = WrapAdd(nTicks, WrapMul(nMicroSeconds, kTicksPerMicroSecond));
    m_nTimeDiff = WrapAdd(nTicks, nNanoSeconds / 10);
}

void CKedTimeDiff::SetTimeDiff(const long long nValue, const bool bHighResolution) {
    // A value of 5 becomes 5 ticks (50 ns) in high resolution and 500000 ticks (5 ms) otherwise.
    m_nTimeDiff = bHighResolution ? nValue : WrapMul(nValue, kTicksPerMilliSecond);
}

void CKedTimeDiff::CutOffParts(const ETimeDiffPart ePart) {
    int64_t nUnit = 0;
    switch (ePart) {
        case eDiffPartDay: nUnit = kTicksPerDay; break;
        case eDiffPartHour: nUnit = kTicksPerHour; break;
        case eDiffPartMinute: nUnit = kTicksPerMinute; break;
        case eDiffPartSecond: nUnit = kTicksPerSecond; break;
        // Returning here also keeps the zero nUnit from reaching the division below.
        default: return;
    }
    // Integer division drops the remainder and the product restores the scale: 90 seconds cut to
    // minutes become 60, and -90 become -60.
    m_nTimeDiff = (m_nTimeDiff / nUnit) * nUnit;
}

CKedTimeDiff CKedTimeDiff::operator+(const CKedTimeDiff& oOther) const {
    CKedTimeDiff oResult(*this);
    oResult += oOther;
    return oResult;
}

CKedTimeDiff CKedTimeDiff::operator-(const CKedTimeDiff& oOther) const {
    CKedTimeDiff oResult(*this);
    oResult -= oOther;
    return oResult;
}

CKedTimeDiff& CKedTimeDiff::operator+=(const CKedTimeDiff& oOther) {
    m_nTimeDiff = WrapAdd(m_nTimeDiff, oOther.m_nTimeDiff);
    return *this;
}

CKedTimeDiff& CKedTimeDiff::operator-=(const CKedTimeDiff& oOther) {
    m_nTimeDiff = WrapSub(m_nTimeDiff, oOther.m_nTimeDiff);
    return *this;
}

CKedTimeDiff CKedTimeDiff::operator*(const unsigned long long nFactor) const {
    CKedTimeDiff oResult(*this);
    oResult *= nFactor;
    return oResult;
}

CKedTimeDiff& CKedTimeDiff::operator*=(const unsigned long long nFactor) {
    m_nTimeDiff = WrapMul(m_nTimeDiff, nFactor);
    return *this;
}

CKedTimeDiff CKedTimeDiff::operator/(const unsigned long long nDivisor) const {
    CKedTimeDiff oResult(*this);
    oResult /= nDivisor;
    return oResult;
}

CKedTimeDiff& CKedTimeDiff::operator/=(const unsigned long long nDivisor) {
    if (nDivisor != 0) {
        // Dividing the magnitude keeps a divisor above INT64_MAX exact and truncates toward zero.
        const uint64_t nQuotient = Magnitude(m_nTimeDiff) / nDivisor;
        // Puts the sign back on the quotient: -7 ticks divided by 2 give magnitude 3 and so -3.
        // The unsigned negation also covers INT64_MIN divided by 1, where the quotient is 2^63.
        m_nTimeDiff = m_nTimeDiff < 0 ? static_cast<int64_t>(0U - nQuotient) : static_cast<int64_t>(nQuotient);
    }
    return *this;
}

CKedTimeDiff operator*(const unsigned long long nFactor, const CKedTimeDiff& oSpan) { return oSpan * nFactor; }

long long CKedTimeDiff::GetTotalNanoSeconds() const { return WrapMul(m_nTimeDiff, 10U); }

struct timeval CKedTimeDiff::GetTimeval() const {
    // Ticks below a microsecond are dropped before the split. A span of -1.5 s becomes -1500000
    // us, hence tv_sec -1 and tv_usec -500000.
    const int64_t nMicroSeconds = m_nTimeDiff / kTicksPerMicroSecond;
    struct timeval sResult {};
    sResult.tv_sec = static_cast<time_t>(nMicroSeconds / 1000000);
    sResult.tv_usec = static_cast<suseconds_t>(nMicroSeconds % 1000000);
    return sResult;
}

// Non-template half of SetDiffTimeFlag(): the once flag is visible only in this source file, so
// the header's template has to come through here.
void CKedTimeDiff::StoreFormat(std::ios_base& oStream, const EDiffFormat eFormat) {
    StoreStreamWord(oStream, g_oFlagIdxOnce, m_nTimeDiffFlagIdx, eFormat);
}

long CKedTimeDiff::StreamFormat(std::ios_base& oStream) { return LoadStreamWord(oStream, m_nTimeDiffFlagIdx); }

std::ostream& CKedTimeDiff::PutStream(std::ostream& oStream) const {
    const long nFormat = StreamFormat(oStream);
    // Formatting the magnitude keeps the minus sign out of the single fields, where the remainders
    // of a negative count would each carry one.
    const uint64_t nAbs = Magnitude(m_nTimeDiff);
    if (m_nTimeDiff < 0) {
        oStream << '-';
    }
    switch (nFormat) {
        case eDiffMs: oStream << nAbs / kTicksPerMilliSecond; break;
        case eDiffUs: oStream << nAbs / kTicksPerMicroSecond; break;
        case eDiffHourMin:
        case eDiffHourMinSec:
        case eDiffHourMinSecMs:
        case eDiffHourMinSecUs:
        case eDiffHourMinSecNs:
            oStream << nAbs / kTicksPerHour << ':';
            // Each field is the total in its unit, reduced by the size of the next larger one: 1
            // day 2 h 3 min is 1563 minutes, and 1563 % 60 gives 03.
            PutFixed(oStream, (nAbs / kTicksPerMinute) % 60, 2);
            // The comparisons from here on rely on the hour layouts being numbered consecutively
            // from 1 to 5 by increasing detail; each finer layout adds one field to the previous
            // one. Renumbering EDiffFormat would break this.
            if (nFormat >= eDiffHourMinSec) {
                oStream << ':';
                PutFixed(oStream, (nAbs / kTicksPerSecond) % 60, 2);
            }
            if (nFormat >= eDiffHourMinSecMs) {
                oStream << '.';
                PutFixed(oStream, (nAbs / kTicksPerMilliSecond) % 1000, 3);
            }
            if (nFormat >= eDiffHourMinSecUs) {
                oStream << '.';
                PutFixed(oStream, (nAbs / kTicksPerMicroSecond) % 1000, 3);
            }
            if (nFormat >= eDiffHourMinSecNs) {
                oStream << '.';
                // The remainder is 0 to 99 ticks of 10 ns, so 7 ticks print as 070.
                PutFixed(oStream, (nAbs % kTicksPerMicroSecond) * 10, 3);
            }
            break;
        case eDiffDayHourMinSec:
            // Hours are reduced modulo 24 here because the whole days have their own field, unlike
            // in the hour layouts.
            oStream << nAbs / kTicksPerDay << '#';
            PutFixed(oStream, (nAbs / kTicksPerHour) % 24, 2);
            oStream << ':';
            PutFixed(oStream, (nAbs / kTicksPerMinute) % 60, 2);
            oStream << ':';
            PutFixed(oStream, (nAbs / kTicksPerSecond) % 60, 2);
            break;
        default: oStream << "Fehler "; break;
    }
    return oStream;
}

std::istream& CKedTimeDiff::GetStream(std::istream& oStream) {
    // Cleared first, so a failed number or a layout that cannot be read leaves a zero span instead
    // of the old value.
    m_nTimeDiff = 0;
    const long nFormat = StreamFormat(oStream);
    if (nFormat == eDiffMs || nFormat == eDiffUs) {
        long long nValue = 0;
        if (oStream >> nValue) {
            m_nTimeDiff = WrapMul(nValue, nFormat == eDiffMs ? kTicksPerMilliSecond : kTicksPerMicroSecond);
        }
        return oStream;
    }
    // Only these four layouts have a field table below; others leave without taking anything from
    // the stream.
    if (nFormat != eDiffHourMin && nFormat != eDiffHourMinSec && nFormat != eDiffHourMinSecMs &&
        nFormat != eDiffDayHourMinSec) {
        return oStream;
    }

    // Fields in reading order: days, hours, minutes, seconds, milliseconds. Each field after the
    // first needs its separator; a missing one ends the reading with what was read so far.
    unsigned int anValues[5] = {0, 0, 0, 0, 0};
    // One step of a layout: the slot of anValues to fill, the digit limit passed to GetSizedUInt()
    // and the separator required beforehand.
    struct SField {
        int m_nIndex;
        unsigned int m_nMaxDigits;
        char m_cSeparatorBefore;  // '\0': none
    };
    static constexpr SField kDayLayout[] = {{0, 4, '\0'}, {1, 2, '#'}, {2, 2, ':'}, {3, 2, ':'}};
    // The shorter hour layouts use just the first entries of this table, so the order of entries
    // must match the text and nFields selects how many are read.
    static constexpr SField kHourLayout[] = {{1, 2, '\0'}, {2, 2, ':'}, {3, 2, ':'}, {4, 3, '.'}};
    const SField* pLayout = kHourLayout;
    int nFields = 0;
    switch (nFormat) {
        case eDiffHourMin: nFields = 2; break;
        case eDiffHourMinSec: nFields = 3; break;
        case eDiffHourMinSecMs: nFields = 4; break;
        // The filter above leaves only eDiffDayHourMinSec for this branch.
        default:
            pLayout = kDayLayout;
            nFields = 4;
            break;
    }
    for (int nField = 0; nField < nFields; ++nField) {
        const SField& sField = pLayout[nField];
        if (sField.m_cSeparatorBefore != '\0' && !SeparateChar(oStream, sField.m_cSeparatorBefore, true)) {
            // Fields not reached keep their 0, and the span is still built below from those
            // already read.
            break;
        }
        anValues[sField.m_nIndex] = GetSizedUInt(oStream, sField.m_nMaxDigits, nullptr, false);
    }
    // For 1#02:03:04 the slots hold 1, 2, 3, 4 and 0, which makes 93784 seconds.
    SetTime(static_cast<int>(anValues[0]), static_cast<int>(anValues[1]), static_cast<int>(anValues[2]),
            static_cast<int>(anValues[3]), static_cast<int>(anValues[4]), 0, 0);
    return oStream;
}

// Writes ticks without regard to any layout, so nothing is rounded; SetTimeDiff() with
// bHighResolution true takes the number back.
void CKedTimeDiff::Time2Str(std::string& sText) const { sText = std::to_string(m_nTimeDiff); }

std::ostream& operator<<(std::ostream& oStream, const CKedTimeDiff& oSpan) { return oSpan.PutStream(oStream); }

std::istream& operator>>(std::istream& oStream, CKedTimeDiff& oSpan) { return oSpan.GetStream(oStream); }

// A local stream keeps the layout and the changed fill character away from the caller's streams.
std::string KedToString(const CKedTimeDiff& oSpan, const EDiffFormat eFormat) {
    std::ostringstream oText;
    CKedTimeDiff::SetDiffTimeFlag(oText, eFormat);
    oSpan.PutStream(oText);
    return oText.str();
}

bool KedFromString(CKedTimeDiff& oSpan, const EDiffFormat eFormat, const std::string& sText) {
    // With the added NUL, a number at the end of the text stops at a character rather than at the
    // end of the stream.
    std::istringstream oText(sText + '\0');
    CKedTimeDiff::SetDiffTimeFlag(oText, eFormat);
    oSpan.GetStream(oText);
    return !oText.fail();
}
