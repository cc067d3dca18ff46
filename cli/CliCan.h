// The kedlink commands of a CAN port: can show (bus settings, configuration, acceptance filter,
// clock) and can set (bit rate, operating mode, termination, high-speed mode, time stamps).
//
// Thread safety: the commands run on the program's main thread, one at a time.
#pragma once

#include <vector>

#include "cli/CliParse.h"

namespace kedcli {

// Appends the commands of this group to the command table.
void AddCanCommands(std::vector<SCommandSpec>& asCommands);

}  // namespace kedcli
