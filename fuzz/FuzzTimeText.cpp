// The text input of time spans and points in time: the first byte picks the kind (span, UTC
// point, local point with a zone) and the layout, the rest is the text. Whatever was read is
// written back in every layout; a span written as whole milliseconds reads back as itself cut to
// whole milliseconds.
#include <string>

#include "fuzz/FuzzSupport.h"
#include "runtime/KedLocalTime.h"
#include "runtime/KedTimeDiff.h"
#include "runtime/KedUTCTime.h"

namespace {

constexpr int kDiffFormats = 8;   // eDiffMs .. eDiffUs
constexpr int kTimeFormats = 12;  // eFormatDateTimeMs .. eFormatMail

void Span(const std::string& sText, int nFormat) {
    CKedTimeDiff oSpan;
    if (!KedFromString(oSpan, static_cast<EDiffFormat>(nFormat), sText)) {
        return;
    }
    for (int i = 0; i < kDiffFormats; ++i) {
        (void)KedToString(oSpan, static_cast<EDiffFormat>(i));
    }
    // Whole milliseconds written out read back as the span cut to whole milliseconds (a text
    // beyond the range has wrapped already, which is how spans overflow).
    CKedTimeDiff oBack;
    KED_FUZZ_CHECK(KedFromString(oBack, eDiffMs, KedToString(oSpan, eDiffMs)));
    KED_FUZZ_CHECK(oBack == CKedTimeDiff(oSpan.GetTotalMilliSeconds()));
}

void Point(const std::string& sText, int nFormat) {
    CKedUTCTime oTime;
    if (!KedFromString(oTime, static_cast<ETimeFormat>(nFormat), sText)) {
        return;
    }
    for (int i = 0; i < kTimeFormats; ++i) {
        (void)KedToString(oTime, static_cast<ETimeFormat>(i));
    }
}

void LocalPoint(const std::string& sText, int nFormat, int nZone) {
    const CKedLocalTime oTime(sText, static_cast<ETimeFormat>(nFormat), nZone);
    for (int i = 0; i < kTimeFormats; ++i) {
        (void)KedToString(oTime, static_cast<ETimeFormat>(i));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 1) {
        return 0;
    }
    const std::string sText(reinterpret_cast<const char*>(pData + 1), nSize - 1);
    const unsigned nSelect = pData[0];
    switch (nSelect % 3) {
        case 0: Span(sText, static_cast<int>((nSelect / 3) % kDiffFormats)); break;
        case 1: Point(sText, static_cast<int>((nSelect / 3) % kTimeFormats)); break;
        default:
            // Zones -12 .. 12 (and a few beyond, which are kept unchecked).
            LocalPoint(sText, static_cast<int>((nSelect / 3) % kTimeFormats), static_cast<int>(nSelect % 29) - 14);
            break;
    }
    return 0;
}
