// The kedlink commands of a test system's units: testsys config show|install|activate on the
// communication unit (installs skip the transfer when the unit holds the same file), and
// testsys io|pwr get|set on the I/O and power units' rows of 16-bit values.
//
// Thread safety: the commands run on the program's main thread, one at a time.
#pragma once

#include <vector>

#include "cli/CliParse.h"

namespace kedcli {

// Appends the commands of this group to the command table.
void AddTestSysCommands(std::vector<SCommandSpec>& asCommands);

}  // namespace kedcli
