// The comparison of a target's flash with an image: read window by window (reads that the
// target's windows allow, so that a sparse image costs few requests), the first differing byte
// with the expected and the read value, and how many bytes differ in its page. The verify step of
// flash, flash --verify-only and --skip-unchanged all use it.
//
// Thread safety: used by the command's one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "cli/CliFlashTarget.h"
#include "cli/CliImage.h"

namespace kedcli {

struct SMismatch {
    uint64_t m_nAddress = 0;  // the first differing byte
    uint8_t m_nExpected = 0;
    uint8_t m_nRead = 0;
    uint64_t m_nDiffering = 0;  // differing bytes of the image in m_sPage
    SAddressRange m_sPage;      // the target's page around m_nAddress, as far as it was read
};

// Called at a difference at nAddress: returns the address from which the comparison goes on
// (the end of the unit that differs, say), which may lie beyond the window being compared.
using FDifference = std::function<uint64_t(uint64_t nAddress)>;

// Compares the target's bytes with asRanges (sorted, disjoint), adding the bytes compared (or
// passed over) to nDone and showing it on poProgress when given. bEqual false at a difference;
// without fnOnDifference sMismatch is filled at the first one and the comparison stops there,
// with it the comparison goes on where fnOnDifference says. -1 when it went through, else the
// exit status after the error line (a read failed, an interrupt).
int CompareRanges(const SRunContext& sContext, CFlashTarget& oTarget, const std::vector<SImageRange>& asRanges,
                  uint32_t nPageBytes, CProgress* poProgress, uint64_t& nDone, bool& bEqual, SMismatch& sMismatch,
                  const FDifference& fnOnDifference = FDifference());

// The verify step: "verifying" on oProgress, then -1 when the target holds asRanges, else exit
// status 3 after FailMismatch (or another failure's status).
int VerifyRanges(const SRunContext& sContext, CFlashTarget& oTarget, const std::vector<SImageRange>& asRanges,
                 uint32_t nPageBytes, CProgress& oProgress);

// "kedlink: verify failed at 0x00001234: expected 0x5a, read 0xff; 17 bytes differ in
// 0x00001200-0x000012ff", with --json also as the fields address, expected, read,
// differing_bytes, first and last. Returns 3.
int FailMismatch(const SRunContext& sContext, const SMismatch& sMismatch);

}  // namespace kedcli
