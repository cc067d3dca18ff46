// The kedlink commands of the CANopen master of a CAN port: canopen mode (show or switch the
// gateway's CANopen handling), canopen nmt, canopen sync (one SYNC, or the SYNC period) and the
// expedited SDO transfers canopen sdo read and canopen sdo write. The gateway does the protocol
// work on the bus; every command but mode needs the mode switched on there.
//
// Thread safety: the commands run on the program's main thread, one at a time.
#pragma once

#include <vector>

#include "cli/CliParse.h"

namespace kedcli {

// Appends the commands of this group to the command table.
void AddCanopenCommands(std::vector<SCommandSpec>& asCommands);

}  // namespace kedcli
