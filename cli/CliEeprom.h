// The kedlink commands of a serial EEPROM of the 24 series on an I2C port: eeprom read and
// eeprom write (in page-sized writes with acknowledge polling, optionally read back and compared).
//
// Thread safety: the commands run on the program's main thread, one at a time.
#pragma once

#include <vector>

#include "cli/CliParse.h"

namespace kedcli {

// The addressing variant of a chip name ("24c02", ...) or of a number (the I2C client's type
// word), and the write page size to use: the chip's own for a name, for a number the smallest of
// the family with as many offset bytes (8 bytes for one, 32 for two). nSizeBytes is the chip's
// size for a name, for a number what it addresses (2 to the power of its offset bits, those of
// bits 0-7 and of bits 8-9). False when sText is neither, or a number with offset bits outside
// 1-16 (the gateway sends at most two offset bytes) or with any of bits 11-15 set.
bool ParseEepromType(const std::string& sText, uint16_t& nType, unsigned int& nPageBytes, uint32_t& nSizeBytes);

// Appends the commands of this group to the command table.
void AddEepromCommands(std::vector<SCommandSpec>& asCommands);

}  // namespace kedcli
