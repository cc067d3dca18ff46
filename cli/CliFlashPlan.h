// What kedlink's flash command will do to a target, worked out before it does anything: the
// target's geometry as far as it tells it, whether the image fits (the first address outside and
// the target's range when not), the units the image touches (erase blocks, the whole flash, or
// pages when nothing is erased), which of them are to be erased and written (all, or only those
// that differ with --skip-unchanged), and the ranges to verify. --dry-run prints this plan.
//
// Erase modes: touched (default) erases the blocks the image touches, or the whole flash when
// the target has no finer erase that kedlink knows of; all erases the whole flash (one request
// where the target has one, else every block); none erases nothing (the flash must be erased
// already, or hold only bits the image clears).
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/CliContext.h"
#include "cli/CliImage.h"
#include "cli/CliStatus.h"

namespace kedcli {

// What the target tells of itself, or what kedlink knows of the family.
struct STargetGeometry {
    const char* m_sFamily = "";  // "renesas", "awire"
    std::string m_sName;         // the target's name; "" when it tells none
    // The end of the flash: from the target's configuration, or found by reads of a target that
    // tells no size (m_bSizeFromAnswer); 0 while unknown.
    uint64_t m_nFlashBytes = 0;
    bool m_bSizeFromAnswer = false;  // the target refused a read there (a refusal is status 3)
    std::string m_sRefusal;          // then: which read it refused, and its error line's text
    // A target that tells no size: the end up to which it answered reads.
    uint64_t m_nReadableEnd = 0;
    // What the family can address at all (page or block numbers of 16 bits, 32-bit offsets).
    uint64_t m_nAddressLimit = 0;
    std::string m_sLimitText;    // how messages name that limit
    uint64_t m_nBlockBytes = 0;  // an erase block; 0: no block erase known
    uint32_t m_nPageBytes = 256;
    uint32_t m_nUserPageBytes = 0;
    bool m_bChipErase = false;  // one request erases the whole flash
};

enum class EEraseMode { eTouched, eAll, eNone };

// The mode --erase names: false for another text.
bool ParseEraseMode(const std::string& sText, EEraseMode& eMode);
const char* EraseModeName(EEraseMode eMode);

// The range check's outcome.
struct SFit {
    bool m_bFits = true;
    uint64_t m_nFirstOutside = 0;
    uint64_t m_nEnd = 0;      // the end of the range the image was checked against
    std::string m_sMessage;   // why it does not fit, for "kedlink: <message>"
    int m_nStatus = kExitOk;  // of the refusal: 1, or 3 when the target's answer said so
};

// Checks every byte of the ranges (sorted) against the geometry; the message begins with sSubject
// ("'fw.hex'", "the range ...").
SFit CheckFit(const std::string& sSubject, const std::vector<SAddressRange>& asRanges,
              const STargetGeometry& sGeometry);

// One unit the image touches: an erase block, a page, or the whole flash.
struct SFlashUnit {
    uint64_t m_nNumber = 0;  // block or page number (0 for the whole flash)
    uint64_t m_nStart = 0;
    uint64_t m_nEnd = 0;
    bool m_bUnchanged = false;  // --skip-unchanged found the image's bytes there already
};

enum class EUnit { eBlock, ePage, eFlash };

struct SFlashPlan {
    EEraseMode m_eMode = EEraseMode::eTouched;
    EUnit m_eUnit = EUnit::eBlock;
    std::vector<SFlashUnit> m_asUnits;
    bool m_bEraseChip = false;              // one request for the whole flash
    std::vector<uint64_t> m_anEraseBlocks;  // block numbers to erase, ascending
    uint64_t m_nBlockBytes = 0;
    uint64_t m_nImageBytes = 0;
    std::vector<SAddressRange> m_asImageSpans;  // the image's ranges, consecutive ones joined
    std::vector<SImageRange> m_asWrite;         // the image's bytes to write (= to verify after writing)
    uint64_t m_nWriteBytes = 0;
    std::size_t m_nSkipped = 0;  // units found unchanged
};

// The units of the plan for the image's ranges: -1, or the exit status after the message (a mode
// the target cannot do). Call FinishPlan once the units' m_bUnchanged are known.
int PlanUnits(const SRunContext& sContext, const STargetGeometry& sGeometry, EEraseMode eMode,
              const std::vector<SImageRange>& asImage, SFlashPlan& sPlan);
// Fills in what is erased and written from the units and the image's ranges.
void FinishPlan(const STargetGeometry& sGeometry, const std::vector<SImageRange>& asImage, SFlashPlan& sPlan);

// "block", "page", "flash" with an s for a count other than one.
std::string UnitWord(EUnit eUnit, std::size_t nCount);
// The erase as the report says it: "flash erased", "3 blocks erased", "nothing erased".
std::string EraseText(const SFlashPlan& sPlan);

// The dry run's report (text lines, or one JSON object): the target, the range check, the
// erase, the writes and the ranges to verify. Returns 0, or sFit.m_nStatus when it does not fit.
int PrintPlan(const SRunContext& sContext, const std::string& sPath, const STargetGeometry& sGeometry, const SFit& sFit,
              const SFlashPlan* psPlan);

}  // namespace kedcli
