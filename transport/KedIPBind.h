// The bound local socket of the listening side: the UDP server connection and the TCP server
// both take the first local address that binds. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/KedFileDescriptor.h"

// A socket of nSocketType (SOCK_STREAM or SOCK_DGRAM), IPv4, with SO_REUSEADDR, bound to the first
// address the resolver offers for sLocalAddress (empty: any local address) and nPort (0: a port
// the system picks). Empty when the address does not resolve, no offered address binds, or
// SO_REUSEADDR cannot be set. Does not block beyond the resolver's lookup of sLocalAddress.
CKedFileDescriptor KedIPBindPassive(int nSocketType, uint16_t nPort, const std::string& sLocalAddress);
