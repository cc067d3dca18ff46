#include "cli/CliFlashVerify.h"

#include <algorithm>

#include "cli/CliInterrupt.h"
#include "cli/CliStatus.h"

namespace kedcli {

namespace {

// One window: its address, what is read, and where the image's parts in it end.
struct SWindow {
    uint64_t m_nStart = 0;
    uint64_t m_nEnd = 0;
};

// The window that reads from nCursor on: it starts at the alignment below nCursor and ends where
// the last range part that fits into it ends.
SWindow NextWindow(const std::vector<SImageRange>& asRanges, const std::size_t nFirst, const uint64_t nCursor,
                   const uint32_t nWindowBytes, const uint32_t nAlignBytes) {
    SWindow s;
    s.m_nStart = nCursor - nCursor % nAlignBytes;
    const uint64_t nLimit = s.m_nStart + nWindowBytes;
    s.m_nEnd = nCursor;
    for (std::size_t i = nFirst; i < asRanges.size() && asRanges[i].m_nStart < nLimit; ++i) {
        s.m_nEnd = std::min(asRanges[i].m_nEnd, nLimit);
    }
    return s;
}

// The differing bytes of the image within [nFrom, nTo) of the window read at sWindow.
uint64_t CountDiffering(const std::vector<SImageRange>& asRanges, const SWindow& sWindow, const uint8_t* pRead,
                        const uint64_t nFrom, const uint64_t nTo) {
    uint64_t n = 0;
    for (const SImageRange& s :
         RangesWithin(asRanges, std::max(nFrom, sWindow.m_nStart), std::min(nTo, sWindow.m_nEnd))) {
        for (uint64_t a = s.m_nStart; a < s.m_nEnd; ++a) {
            n += s.m_pData[a - s.m_nStart] != pRead[a - sWindow.m_nStart] ? 1 : 0;
        }
    }
    return n;
}

// The image's bytes in [nFrom, nTo).
uint64_t CountBytes(const std::vector<SImageRange>& asRanges, const uint64_t nFrom, const uint64_t nTo) {
    uint64_t n = 0;
    for (const SImageRange& s : RangesWithin(asRanges, nFrom, nTo)) {
        n += s.m_nEnd - s.m_nStart;
    }
    return n;
}

// What the comparison of one window found.
struct SWindowResult {
    bool m_bEqual = true;
    bool m_bStop = false;  // sMismatch holds the first difference
    uint64_t m_nNext = 0;  // where the comparison goes on
};

// Compares the image's bytes from nCursor to the window's end with pRead (the window's bytes).
SWindowResult CompareWindow(const std::vector<SImageRange>& asRanges, const SWindow& sWindow, const uint64_t nCursor,
                            const uint8_t* pRead, const uint32_t nPageBytes, SMismatch& sMismatch,
                            const FDifference& fnOnDifference) {
    SWindowResult sResult;
    sResult.m_nNext = sWindow.m_nEnd;
    for (const SImageRange& sPart : RangesWithin(asRanges, nCursor, sWindow.m_nEnd)) {
        for (uint64_t a = sPart.m_nStart; a < sPart.m_nEnd; ++a) {
            if (sPart.m_pData[a - sPart.m_nStart] == pRead[a - sWindow.m_nStart]) {
                continue;
            }
            sResult.m_bEqual = false;
            if (!fnOnDifference) {
                sMismatch.m_nAddress = a;
                sMismatch.m_nExpected = sPart.m_pData[a - sPart.m_nStart];
                sMismatch.m_nRead = pRead[a - sWindow.m_nStart];
                const uint64_t nPage = a - a % nPageBytes;
                sMismatch.m_sPage = {std::max(nPage, sWindow.m_nStart), std::min(nPage + nPageBytes, sWindow.m_nEnd)};
                sMismatch.m_nDiffering =
                    CountDiffering(asRanges, sWindow, pRead, sMismatch.m_sPage.m_nStart, sMismatch.m_sPage.m_nEnd);
                sResult.m_bStop = true;
                return sResult;
            }
            // Compare on from where the caller says, in this window or beyond it.
            const uint64_t nResume = fnOnDifference(a);
            if (nResume >= sWindow.m_nEnd) {
                sResult.m_nNext = nResume;
                return sResult;
            }
            a = std::max(a, nResume - 1);
        }
    }
    return sResult;
}

}  // namespace

int CompareRanges(const SRunContext& s, CFlashTarget& oTarget, const std::vector<SImageRange>& asRanges,
                  const uint32_t nPageBytes, CProgress* const poProgress, uint64_t& nDone, bool& bEqual,
                  SMismatch& sMismatch, const FDifference& fnOnDifference) {
    bEqual = true;
    std::vector<uint8_t> anRead(oTarget.ReadWindowBytes());
    std::size_t i = 0;
    uint64_t nCursor = asRanges.empty() ? 0 : asRanges[0].m_nStart;
    while (i < asRanges.size()) {
        if (Interrupted()) {
            return FailInterrupted(s);
        }
        nCursor = std::max(nCursor, asRanges[i].m_nStart);
        const SWindow sWindow = NextWindow(asRanges, i, nCursor, oTarget.ReadWindowBytes(), oTarget.ReadAlignBytes());
        const int nCode =
            oTarget.Read(sWindow.m_nStart, static_cast<uint32_t>(sWindow.m_nEnd - sWindow.m_nStart), anRead.data());
        if (nCode != KEDLINK_OK) {
            return Fail(s, nCode);
        }
        const SWindowResult sResult =
            CompareWindow(asRanges, sWindow, nCursor, anRead.data(), nPageBytes, sMismatch, fnOnDifference);
        bEqual = bEqual && sResult.m_bEqual;
        if (sResult.m_bStop) {
            return -1;
        }
        nDone += CountBytes(asRanges, nCursor, sResult.m_nNext);
        if (poProgress != nullptr) {
            poProgress->Update(nDone);
        }
        nCursor = sResult.m_nNext;
        while (i < asRanges.size() && asRanges[i].m_nEnd <= nCursor) {
            ++i;
        }
    }
    return -1;
}

int VerifyRanges(const SRunContext& s, CFlashTarget& oTarget, const std::vector<SImageRange>& asRanges,
                 const uint32_t nPageBytes, CProgress& oProgress) {
    uint64_t nTotal = 0;
    for (const SImageRange& sRange : asRanges) {
        nTotal += sRange.m_nEnd - sRange.m_nStart;
    }
    oProgress.Start("verifying", nTotal);
    uint64_t nDone = 0;
    bool bEqual = true;
    SMismatch sMismatch;
    const int nStatus = CompareRanges(s, oTarget, asRanges, nPageBytes, &oProgress, nDone, bEqual, sMismatch);
    if (nStatus >= 0) {
        oProgress.Stop();
        return nStatus;
    }
    if (!bEqual) {
        oProgress.Stop();
        return FailMismatch(s, sMismatch);
    }
    oProgress.Finish();
    return -1;
}

int FailMismatch(const SRunContext& s, const SMismatch& sMismatch) {
    char ac[160];
    std::snprintf(ac, sizeof ac, "verify failed at %s: expected 0x%02x, read 0x%02x; %llu %s in %s-%s",
                  AddressText(sMismatch.m_nAddress).c_str(), sMismatch.m_nExpected, sMismatch.m_nRead,
                  static_cast<unsigned long long>(sMismatch.m_nDiffering),
                  sMismatch.m_nDiffering == 1 ? "byte differs" : "bytes differ",
                  AddressText(sMismatch.m_sPage.m_nStart).c_str(), AddressText(sMismatch.m_sPage.m_nEnd - 1).c_str());
    CJsonWriter oFields;
    oFields.Unsigned("address", sMismatch.m_nAddress)
        .Unsigned("expected", sMismatch.m_nExpected)
        .Unsigned("read", sMismatch.m_nRead)
        .Unsigned("differing_bytes", sMismatch.m_nDiffering)
        .Unsigned("first", sMismatch.m_sPage.m_nStart)
        .Unsigned("last", sMismatch.m_sPage.m_nEnd - 1);
    return FailWithFields(s, ac, kExitDevice, oFields);
}

}  // namespace kedcli
