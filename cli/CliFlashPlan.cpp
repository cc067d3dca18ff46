/*
 * Works out, without touching the target, what a flash run erases and writes, and puts that plan
 * into words or JSON. CheckFit compares the image with the target's limits. PlanUnits then cuts
 * the image into pages, erase blocks or one whole-flash unit, each marked as changed. A caller
 * that finds units already holding the image marks them before FinishPlan, which derives the erase
 * list, the write ranges and the totals from the marks. PrintPlan and the text helpers only read
 * the result. Range ends are exclusive throughout and turn into inclusive last addresses only when
 * shown.
 */
#include "cli/CliFlashPlan.h"

#include <algorithm>
#include <cinttypes>

#include "cli/CliStatus.h"

namespace kedcli {

namespace {

struct SEraseModeName {
    EEraseMode m_eMode;
    const char* m_sName;
};
// Both directions of the lookup use this table, so a mode added here can be parsed and printed
// alike.
constexpr SEraseModeName kEraseModes[] = {
    {EEraseMode::eTouched, "touched"},
    {EEraseMode::eAll, "all"},
    {EEraseMode::eNone, "none"},
};

// Block numbers are 16-bit in every erase request.
constexpr uint64_t kMaxBlocks = 0x10000;
// A dry run lists at most this many ranges in its text; JSON lists all.
constexpr std::size_t kShownRanges = 8;

// The units of nUnitBytes that the ranges touch, ascending, each once.
std::vector<SFlashUnit> TouchedUnits(const std::vector<SImageRange>& asImage, const uint64_t nUnitBytes) {
    // Relies on ranges that are ascending and not empty, since the last unit comes from m_nEnd -
    // 1, and on a unit size other than 0.
    std::vector<SFlashUnit> as;
    for (const SImageRange& s : asImage) {
        const uint64_t nFirst = s.m_nStart / nUnitBytes;
        const uint64_t nLast = (s.m_nEnd - 1) / nUnitBytes;
        // Starting after the last unit stored keeps two ranges that share a unit from listing it
        // twice. With units of 0x400, the range 0x100 to 0x500 gives units 0 and 1; the range
        // 0x600 to 0x900 would begin at unit 1 again, but starts at 2 and adds only that.
        for (uint64_t n = as.empty() ? nFirst : std::max(nFirst, as.back().m_nNumber + 1); n <= nLast; ++n) {
            as.push_back({n, n * nUnitBytes, (n + 1) * nUnitBytes, false});
        }
    }
    return as;
}

// Consecutive ranges joined, for display.
std::vector<SAddressRange> Spans(const std::vector<SAddressRange>& as) {
    std::vector<SAddressRange> asSpans;
    for (const SAddressRange& s : as) {
        // Only an end that equals the next start joins, so a gap of a single byte keeps two spans
        // apart, and the input has to be in ascending order.
        if (!asSpans.empty() && asSpans.back().m_nEnd == s.m_nStart) {
            asSpans.back().m_nEnd = s.m_nEnd;
        } else {
            asSpans.push_back(s);
        }
    }
    return asSpans;
}

// Empty for a whole-flash erase, which lists no block numbers; callers that show the erase have to
// look at m_bEraseChip as well.
std::vector<SAddressRange> EraseSpans(const SFlashPlan& sPlan) {
    std::vector<SAddressRange> as;
    for (const uint64_t n : sPlan.m_anEraseBlocks) {
        as.push_back({n * sPlan.m_nBlockBytes, (n + 1) * sPlan.m_nBlockBytes});
    }
    return Spans(as);
}

// The write list is split at unit borders, so neighbouring parts are joined again here before
// anyone reads them.
std::vector<SAddressRange> WriteSpans(const SFlashPlan& sPlan) {
    std::vector<SAddressRange> as;
    for (const SImageRange& s : sPlan.m_asWrite) {
        as.push_back({s.m_nStart, s.m_nEnd});
    }
    return Spans(as);
}

// Needs a range of at least one byte, because the last address shown is the end less one: 0 to
// 0x400 reads as 0 to 0x3ff.
std::string RangeText(const SAddressRange& s) { return AddressText(s.m_nStart) + "-" + AddressText(s.m_nEnd - 1); }

// Cuts the list after kShownRanges entries and counts the rest, so ten ranges show eight and "and
// 2 more".
std::string RangesText(const std::vector<SAddressRange>& as) {
    std::string s;
    for (std::size_t i = 0; i < as.size() && i < kShownRanges; ++i) {
        s += (i == 0 ? "" : ", ") + RangeText(as[i]);
    }
    if (as.size() > kShownRanges) {
        s += " and " + std::to_string(as.size() - kShownRanges) + " more";
    }
    return s;
}

// Writes the full list with inclusive ends, and an empty array when there are no ranges, so the
// key is present either way.
void JsonRanges(CJsonWriter& oJson, const char* sKey, const std::vector<SAddressRange>& as) {
    oJson.BeginArray(sKey);
    for (const SAddressRange& s : as) {
        oJson.BeginObject(nullptr).Unsigned("first", s.m_nStart).Unsigned("last", s.m_nEnd - 1).EndObject();
    }
    oJson.EndArray();
}

// A size of 0 means the target did not tell it; the highest address that answered reads then
// stands in, if there is one.
std::string TargetText(const STargetGeometry& s) {
    std::string sText;
    if (s.m_nFlashBytes != 0) {
        sText = "flash " + RangeText({0, s.m_nFlashBytes});
    } else if (s.m_nReadableEnd != 0) {
        sText = "flash of a size it does not tell; reads answered up to " + AddressText(s.m_nReadableEnd - 1);
    } else {
        sText = "flash of a size it does not tell";
    }
    sText += s.m_nBlockBytes != 0 ? ", erase blocks of " + std::to_string(s.m_nBlockBytes) + " bytes"
                                  : ", no erase blocks known (--block-size gives them)";
    sText += ", pages of " + std::to_string(s.m_nPageBytes) + " bytes";
    if (s.m_nUserPageBytes != 0) {
        sText += ", a user page of " + std::to_string(s.m_nUserPageBytes) + " bytes (not programmed)";
    }
    return sText;
}

// The flash size and the readable end are left out when unknown rather than written as 0, while
// the block, page and user page sizes are written even when 0.
void JsonTarget(CJsonWriter& oJson, const STargetGeometry& s) {
    oJson.BeginObject("target").String("name", s.m_sName);
    if (s.m_nFlashBytes != 0) {
        oJson.Unsigned("flash_bytes", s.m_nFlashBytes);
    }
    if (s.m_nReadableEnd != 0) {
        oJson.Unsigned("readable_bytes", s.m_nReadableEnd);
    }
    oJson.Unsigned("block_bytes", s.m_nBlockBytes)
        .Unsigned("page_bytes", s.m_nPageBytes)
        .Unsigned("user_page_bytes", s.m_nUserPageBytes)
        .EndObject();
}

// The whole-flash case comes first because its block list is empty and would otherwise read as
// nothing. An empty list outside mode none means no block needs erasing, for instance when every
// touched one is unchanged.
std::string EraseLine(const SFlashPlan& sPlan) {
    if (sPlan.m_bEraseChip) {
        return "the whole flash at once";
    }
    if (sPlan.m_anEraseBlocks.empty()) {
        return sPlan.m_eMode == EEraseMode::eNone ? "nothing (--erase none)" : "nothing";
    }
    return std::to_string(sPlan.m_anEraseBlocks.size()) + " " + UnitWord(EUnit::eBlock, sPlan.m_anEraseBlocks.size()) +
           ": " + RangesText(EraseSpans(sPlan));
}

}  // namespace

// The match is exact, and eMode keeps its value when the text names no mode.
bool ParseEraseMode(const std::string& sText, EEraseMode& eMode) {
    for (const SEraseModeName& s : kEraseModes) {
        if (sText == s.m_sName) {
            eMode = s.m_eMode;
            return true;
        }
    }
    return false;
}

const char* EraseModeName(const EEraseMode eMode) {
    for (const SEraseModeName& s : kEraseModes) {
        if (s.m_eMode == eMode) {
            return s.m_sName;
        }
    }
    return "";
}

// Expects ascending ranges, as only the end of the last one is compared. An image without ranges
// ends at 0 and fits.
SFit CheckFit(const std::string& sSubject, const std::vector<SAddressRange>& asImage,
              const STargetGeometry& sGeometry) {
    SFit sFit;
    // A reported size counts only when the address limit can reach it; a missing or larger one
    // leaves the limit as the bound.
    const bool bFlashKnown = sGeometry.m_nFlashBytes != 0 && sGeometry.m_nFlashBytes <= sGeometry.m_nAddressLimit;
    sFit.m_nEnd = bFlashKnown ? sGeometry.m_nFlashBytes : sGeometry.m_nAddressLimit;
    const uint64_t nImageEnd = asImage.empty() ? 0 : asImage.back().m_nEnd;
    // Both ends are exclusive, so an image that fills the flash to its last byte still fits.
    if (nImageEnd <= sFit.m_nEnd) {
        return sFit;
    }
    sFit.m_bFits = false;
    // The image's end may lie well past the bound, so the message names the first image byte
    // outside instead: with a flash of 0x40000 bytes and an image from 0x3ff00 to 0x40010, that is
    // 0x40000.
    sFit.m_nFirstOutside = FirstAddressFrom(asImage, sFit.m_nEnd);
    sFit.m_sMessage = sSubject + " does not fit: " + AddressText(sFit.m_nFirstOutside) + " lies ";
    if (bFlashKnown) {
        sFit.m_sMessage += "outside the target's flash " + RangeText({0, sFit.m_nEnd});
        if (!sGeometry.m_sName.empty()) {
            sFit.m_sMessage += " (" + PrintableText(sGeometry.m_sName) + ")";
        }
    } else {
        sFit.m_sMessage += "beyond " + sGeometry.m_sLimitText;
    }
    if (sGeometry.m_bSizeFromAnswer && !sGeometry.m_sRefusal.empty()) {
        sFit.m_sMessage += "; " + sGeometry.m_sRefusal;
    }
    // A bound learned from the target's answer makes this a device failure, any other a usage
    // error.
    sFit.m_nStatus = sGeometry.m_bSizeFromAnswer ? kExitDevice : kExitUsage;
    return sFit;
}

// Returns -1 when the units are set, else the exit status after a message. Only the units, their
// kind, the mode and the block size are filled in; the rest of the plan is not valid until
// FinishPlan has run.
int PlanUnits(const SRunContext& sContext, const STargetGeometry& sGeometry, const EEraseMode eMode,
              const std::vector<SImageRange>& asImage, SFlashPlan& sPlan) {
    sPlan.m_eMode = eMode;
    sPlan.m_nBlockBytes = sGeometry.m_nBlockBytes;
    sPlan.m_asUnits.clear();
    const uint64_t nImageEnd = asImage.empty() ? 0 : asImage.back().m_nEnd;
    if (eMode == EEraseMode::eNone) {
        // With nothing to erase, erase blocks do not matter, so pages are the unit and no block
        // size is needed.
        sPlan.m_eUnit = EUnit::ePage;
        sPlan.m_asUnits = TouchedUnits(asImage, sGeometry.m_nPageBytes);
        return -1;
    }
    // Mode touched also ends up erasing the whole flash when the target can do that but no block
    // size is known.
    const bool bWholeFlash = sGeometry.m_bChipErase && (eMode == EEraseMode::eAll || sGeometry.m_nBlockBytes == 0);
    if (bWholeFlash) {
        sPlan.m_eUnit = EUnit::eFlash;
        // One unit spans from 0 to the image's end, so the image is skipped or written as a whole:
        // a single difference anywhere writes all of it.
        sPlan.m_asUnits.push_back({0, 0, nImageEnd, false});
        return -1;
    }
    if (sGeometry.m_nBlockBytes == 0) {
        return FailLocal(sContext, "the target reports no erase block size; give it with --block-size", kExitUsage);
    }
    // Mode all needs a flash size to count blocks from, and each number has to fit in 16 bits: 32
    // MiB in blocks of 512 bytes gives exactly 65536 blocks and passes, one block more is refused.
    if (eMode == EEraseMode::eAll &&
        (sGeometry.m_nFlashBytes == 0 || sGeometry.m_nFlashBytes / sGeometry.m_nBlockBytes > kMaxBlocks)) {
        return FailLocal(sContext,
                         "--erase all: the target tells no flash size that erase blocks can cover; erase touched "
                         "blocks instead",
                         kExitUsage);
    }
    sPlan.m_eUnit = EUnit::eBlock;
    sPlan.m_asUnits = TouchedUnits(asImage, sGeometry.m_nBlockBytes);
    return -1;
}

// Clears all it derives first, so it can run again after the units' marks change; the units
// themselves stay as they are.
void FinishPlan(const STargetGeometry& sGeometry, const std::vector<SImageRange>& asImage, SFlashPlan& sPlan) {
    sPlan.m_asWrite.clear();
    sPlan.m_anEraseBlocks.clear();
    sPlan.m_bEraseChip = false;
    sPlan.m_nSkipped = 0;
    sPlan.m_nImageBytes = 0;
    std::vector<SAddressRange> asImageRanges;
    for (const SImageRange& s : asImage) {
        sPlan.m_nImageBytes += s.m_nEnd - s.m_nStart;
        asImageRanges.push_back({s.m_nStart, s.m_nEnd});
    }
    sPlan.m_asImageSpans = Spans(asImageRanges);
    for (const SFlashUnit& sUnit : sPlan.m_asUnits) {
        if (sUnit.m_bUnchanged) {
            ++sPlan.m_nSkipped;
            continue;
        }
        const std::vector<SImageRange> as = RangesWithin(asImage, sUnit.m_nStart, sUnit.m_nEnd);
        sPlan.m_asWrite.insert(sPlan.m_asWrite.end(), as.begin(), as.end());
        // Only blocks that will be written are erased, so an unchanged block keeps its contents.
        if (sPlan.m_eMode == EEraseMode::eTouched && sPlan.m_eUnit == EUnit::eBlock) {
            sPlan.m_anEraseBlocks.push_back(sUnit.m_nNumber);
        }
        if (sPlan.m_eUnit == EUnit::eFlash) {
            sPlan.m_bEraseChip = true;
        }
    }
    // Mode all lists the blocks by the flash size instead of the image: 0x40000 bytes in blocks of
    // 512 give numbers 0 to 511, including those the image never touches.
    if (sPlan.m_eMode == EEraseMode::eAll && sPlan.m_eUnit == EUnit::eBlock) {
        for (uint64_t n = 0; n < sGeometry.m_nFlashBytes / sGeometry.m_nBlockBytes; ++n) {
            sPlan.m_anEraseBlocks.push_back(n);
        }
    }
    // Counts what is left after skipping: for an image from 0x100 to 0x500 with block 0 of 0x400
    // bytes unchanged, the image has 0x400 bytes but only 0x100 are written.
    sPlan.m_nWriteBytes = 0;
    for (const SImageRange& s : sPlan.m_asWrite) {
        sPlan.m_nWriteBytes += s.m_nEnd - s.m_nStart;
    }
}

// "flash" stays singular whatever the count.
std::string UnitWord(const EUnit eUnit, const std::size_t nCount) {
    const char* const sWord = eUnit == EUnit::eBlock ? "block" : eUnit == EUnit::ePage ? "page" : "flash";
    return std::string(sWord) + (nCount == 1 || eUnit == EUnit::eFlash ? "" : "s");
}

std::string EraseText(const SFlashPlan& sPlan) {
    if (sPlan.m_bEraseChip) {
        return "flash erased";
    }
    if (sPlan.m_anEraseBlocks.empty()) {
        return "nothing erased";
    }
    return std::to_string(sPlan.m_anEraseBlocks.size()) + " " + UnitWord(EUnit::eBlock, sPlan.m_anEraseBlocks.size()) +
           " erased";
}

// psPlan may be null, in which case only the target and the fit are printed. The return value is
// the exit status for the dry run.
int PrintPlan(const SRunContext& s, const std::string& sPath, const STargetGeometry& sGeometry, const SFit& sFit,
              const SFlashPlan* const psPlan) {
    const std::size_t nUnits = psPlan != nullptr ? psPlan->m_asUnits.size() : 0;
    if (s.m_sInvocation.m_bJson) {
        CJsonWriter oJson;
        oJson.Bool("dry_run", true).String("family", sGeometry.m_sFamily).String("image", sPath);
        JsonTarget(oJson, sGeometry);
        oJson.Bool("fits", sFit.m_bFits);
        if (!sFit.m_bFits) {
            oJson.Unsigned("first_outside", sFit.m_nFirstOutside)
                .String("error", sFit.m_sMessage)
                .Unsigned("status", static_cast<uint64_t>(sFit.m_nStatus));
        }
        if (psPlan != nullptr) {
            oJson.Unsigned("bytes", psPlan->m_nImageBytes);
            oJson.BeginObject("erase")
                .String("mode", EraseModeName(psPlan->m_eMode))
                .Bool("chip", psPlan->m_bEraseChip);
            oJson.Unsigneds("blocks", psPlan->m_anEraseBlocks.data(), psPlan->m_anEraseBlocks.size());
            JsonRanges(oJson, "ranges", EraseSpans(*psPlan));
            oJson.EndObject();
            // The unit is named in the singular whatever the count, so a reader of the JSON can
            // compare it with a fixed word.
            oJson.BeginObject("write")
                .Unsigned("bytes", psPlan->m_nWriteBytes)
                .String("unit", UnitWord(psPlan->m_eUnit, 1))
                .Unsigned("units", nUnits - psPlan->m_nSkipped)
                .Unsigned("skipped", psPlan->m_nSkipped)
                .EndObject();
            // The ranges to verify are those to write, so skipped units do not appear.
            JsonRanges(oJson, "verify", WriteSpans(*psPlan));
        }
        std::fprintf(s.m_pOut, "%s\n", oJson.Finish().c_str());
    } else {
        std::fprintf(s.m_pOut, "dry run: %s on the %s target%s%s, nothing is changed\n", sPath.c_str(),
                     sGeometry.m_sFamily, sGeometry.m_sName.empty() ? "" : " ",
                     PrintableText(sGeometry.m_sName).c_str());
        std::fprintf(s.m_pOut, "target:  %s\n", TargetText(sGeometry).c_str());
        if (!sFit.m_bFits) {
            std::fprintf(s.m_pOut, "range:   does not fit: byte at %s outside %s\n",
                         AddressText(sFit.m_nFirstOutside).c_str(), RangeText({0, sFit.m_nEnd}).c_str());
            std::fprintf(s.m_pOut, "nothing would be erased or written\n");
        } else if (psPlan != nullptr) {
            std::fprintf(s.m_pOut, "range:   %" PRIu64 " bytes in %s: fits\n", psPlan->m_nImageBytes,
                         RangesText(psPlan->m_asImageSpans).c_str());
            std::fprintf(s.m_pOut, "erase:   %s\n", EraseLine(*psPlan).c_str());
            std::fprintf(s.m_pOut, "write:   %" PRIu64 " bytes in %zu %s", psPlan->m_nWriteBytes,
                         nUnits - psPlan->m_nSkipped, UnitWord(psPlan->m_eUnit, nUnits - psPlan->m_nSkipped).c_str());
            // With --skip-unchanged given, the count appears even when it is 0, which shows that
            // the comparison found nothing to skip.
            if (psPlan->m_nSkipped != 0 || s.m_sInvocation.Has("skip-unchanged")) {
                std::fprintf(s.m_pOut, "; %zu of %zu unchanged, skipped", psPlan->m_nSkipped, nUnits);
            }
            std::fprintf(s.m_pOut, "\nverify:  %s\n",
                         psPlan->m_asWrite.empty() ? "nothing" : RangesText(WriteSpans(*psPlan)).c_str());
        }
    }
    // The refusal goes to the error stream in both forms, so the JSON on the output stream stays
    // one object.
    if (!sFit.m_bFits) {
        std::fprintf(s.m_pErr, "kedlink: %s\n", sFit.m_sMessage.c_str());
        return sFit.m_nStatus;
    }
    return kExitOk;
}

}  // namespace kedcli
