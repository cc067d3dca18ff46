// The commands of the simulator's control channel, which its command-line fault options use too.
// See the usage text of kedlink-gateway-sim for the list.
//
// Thread safety: as that of CSimPort's control functions; any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/gateway-sim/SimPort.h"

namespace kedsim {

// Runs one command line against the ports (all of them, or the one named by a leading
// "port <n>" for a CAN port or "port <family>:<n>" for a port of another family). Commands that
// only a family knows (awire-fail) go to the ports of that family. Returns the answer: "ok ..."
// or "error: ...". Never throws.
std::string RunSimCommand(std::vector<std::unique_ptr<CSimPort>>& aoPorts, const std::string& sLine);

// Parses a number (decimal, 0x hex or 0 octal: EKedNumberSyntax::eCLiteral) of at most nMax; false
// for anything else.
bool ParseSimNumber(const std::string& s, unsigned long long nMax, unsigned long long& nValue);

}  // namespace kedsim
