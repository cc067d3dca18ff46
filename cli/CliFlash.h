// The kedlink flash command: programs an image (Intel HEX, S-record or binary) into the flash of
// a Renesas target (-f renesas: erase, page writes, read-back) or of an aWire target (-f awire:
// erase of the blocks the image touches, then the client's file writer, which writes and
// verifies), or with --verify-only compares the target's flash with the image. Progress as
// CProgress shows it; SIGINT stops between steps.
//
// Thread safety: the commands run on the program's main thread, one at a time.
#pragma once

#include <string>
#include <vector>

#include "cli/CliContext.h"
#include "cli/CliParse.h"
#include "image/KedLinkHexfile.h"

namespace kedcli {

// Appends the command to the command table.
void AddFlashCommands(std::vector<SCommandSpec>& asCommands);

// The two families' runs of the command, on an image that holds bytes; each returns the exit
// status.
int FlashRenesas(const SRunContext& sContext, const std::string& sPath, const CKedLinkHexfile& oImage);
int FlashAWire(const SRunContext& sContext, const std::string& sPath, const CKedLinkHexfile& oImage);

}  // namespace kedcli
