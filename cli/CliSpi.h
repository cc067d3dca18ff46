// The kedlink command of an SPI port: spi transfer, one full-duplex exchange with the slave (the
// bytes of --data or --input clocked out, as many bytes answered), shown as a dump or written into
// a file.
//
// Thread safety: the commands run on the program's main thread, one at a time.
#pragma once

#include <vector>

#include "cli/CliParse.h"

namespace kedcli {

// Appends the commands of this group to the command table.
void AddSpiCommands(std::vector<SCommandSpec>& asCommands);

}  // namespace kedcli
