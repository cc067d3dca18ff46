// The kedlink flash command: programs an image (Intel HEX, S-record or binary) into the flash of
// a Renesas target (-f renesas: erase, page writes, read-back) or of an aWire target (-f awire:
// erase of the blocks the image touches, then the client's file writer, which writes and
// verifies), or with --verify-only compares the target's flash with the image. Progress as
// CProgress shows it; SIGINT stops between steps (CliInterrupt.h).
//
// Thread safety: the commands run on the program's main thread, one at a time.
#pragma once

#include <string>
#include <vector>

#include "cli/CliContext.h"
#include "cli/CliImage.h"
#include "cli/CliParse.h"

namespace kedcli {

// Appends the command to the command table.
void AddFlashCommands(std::vector<SCommandSpec>& asCommands);

// The two families' runs of the command, on an opened image (CFlashImage::Open returned -1); each
// checks the image's end against the target's range, loads it and returns the exit status.
int FlashRenesas(const SRunContext& sContext, const std::string& sPath, CFlashImage& oImage);
int FlashAWire(const SRunContext& sContext, const std::string& sPath, CFlashImage& oImage);

}  // namespace kedcli
