// A programming target of kedlink's flash commands as the common steps see it: opened and made
// ready, asked for its geometry, read in windows, erased by block or as a whole, and written. The
// Renesas and aWire families each provide one (CliFlashRenesas.cpp, CliFlashAWire.cpp); what
// they share (the range check, the plan, the comparison and its report, the progress of every
// phase) lives once above them (CliFlash.cpp, CliFlashVerify.cpp).
//
// Thread safety: an object is used by the command's one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "cli/CliContext.h"
#include "cli/CliFlashPlan.h"
#include "cli/CliProgress.h"

namespace kedcli {

class CFlashTarget {
public:
    virtual ~CFlashTarget() = default;

    // What every target of the family has, before it is asked anything (the address limit of its
    // requests, with --block-size the blocks of that size): for the checks before connecting.
    virtual STargetGeometry Limits(const SInvocation& sInvocation) const = 0;
    // Opens the port and makes the target ready for programming: -1, or the exit status after the
    // error line (or the interrupt). Blocks up to about the time-out per request.
    virtual int Open(const SRunContext& sContext) = 0;
    // What the target tells of itself into sGeometry (Limits included). nNeededEnd is the end of what is to be
    // read or written: a target that tells no size is asked for a read there, and when it
    // refuses, for where its flash ends. -1, or the exit status after the error line.
    virtual int ReadGeometry(const SRunContext& sContext, uint64_t nNeededEnd, STargetGeometry& sGeometry) = 0;
    // Reads go in windows of at most ReadWindowBytes() that start at multiples of
    // ReadAlignBytes().
    virtual uint32_t ReadWindowBytes() const = 0;
    virtual uint32_t ReadAlignBytes() const = 0;
    // Reads nLenBytes (one window) at nAddress into pBuffer: 0, or the library's code (a short
    // answer as KEDLINK_ERR_CONFIRMATION_INVALID of the family).
    virtual int Read(uint64_t nAddress, uint32_t nLenBytes, uint8_t* pBuffer) = 0;
    // Erases one block, or the whole flash with one request: 0 or the library's code.
    virtual int EraseBlock(uint64_t nBlock) = 0;
    virtual int EraseChip() = 0;
    // Writes the plan's bytes (sPlan.m_asWrite) with the progress of its phases: -1, or the exit
    // status after the error line. When the writing itself reads back and compares
    // (WriteVerifies) and found a difference, bMismatch is set and nothing is printed: the
    // caller finds and reports the difference.
    virtual int Write(const SRunContext& sContext, const SFlashPlan& sPlan, CProgress& oProgress, bool& bMismatch) = 0;
    virtual bool WriteVerifies() const = 0;
    // Ends the programming session: -1, or the exit status after the error line.
    virtual int Finish(const SRunContext& sContext) = 0;
};

std::unique_ptr<CFlashTarget> MakeRenesasTarget();
std::unique_ptr<CFlashTarget> MakeAWireTarget();
// The target of the invocation's family (flash works on these two only).
std::unique_ptr<CFlashTarget> MakeFlashTarget(const SInvocation& sInvocation);

}  // namespace kedcli
