// The TCP listener of the simulator's gateway ports and of its control channel.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/KedFileDescriptor.h"

namespace kedsim {

// Listens on sAddress:nPort (IPv4; port 0 lets the system pick) with SO_REUSEADDR and the
// given backlog. On success oListenFd holds the socket and nBoundPort the port it listens
// on; on failure both are left alone and sError says why. Any thread; does not block.
bool ListenTcp(const std::string& sAddress, uint16_t nPort, int nBacklog, CKedFileDescriptor& oListenFd,
               uint16_t& nBoundPort, std::string& sError);

}  // namespace kedsim
