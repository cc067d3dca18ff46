// The kedlink flash commands on a Renesas (-f renesas) or aWire (-f awire) target:
//   flash <image>   loads and checks the image, reads the target's geometry, refuses an image
//                   that does not fit before anything is erased, then erases what the plan says,
//                   writes and verifies; or --verify-only compares, --dry-run prints the plan,
//                   --skip-unchanged leaves blocks that hold the image already;
//   flash read      writes what the target's flash holds in a range to a file (Intel HEX,
//                   S-records or binary).
// Progress as CProgress shows it; SIGINT stops between steps (CliInterrupt.h).
//
// Thread safety: the commands run on the program's main thread, one at a time.
#pragma once

#include <string>
#include <vector>

#include "cli/CliContext.h"
#include "cli/CliParse.h"

namespace kedcli {

// Appends the commands to the command table.
void AddFlashCommands(std::vector<SCommandSpec>& asCommands);

// The run of flash read (CliFlashRead.cpp): the exit status.
int RunFlashRead(SRunContext& sContext);

}  // namespace kedcli
