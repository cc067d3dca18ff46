// The kedlink commands that every gateway answers, whatever its family: info, status, restart,
// dio read|write and aio read|write (the common commands of CKedLinkClient).
//
// Thread safety: the commands run on the program's main thread, one at a time.
#pragma once

#include <vector>

#include "cli/CliParse.h"

namespace kedcli {

// Appends the commands of this group to the command table.
void AddCommonCommands(std::vector<SCommandSpec>& asCommands);

}  // namespace kedcli
