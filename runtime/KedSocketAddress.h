// The numeric text and the port of an IPv4 or IPv6 socket address, for every layer that names a
// peer (the transport's connections and the trace output's client). Functions without state; any
// thread. The address is only read.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Formats the address of psAddr (AF_INET or AF_INET6) numerically into pBuffer of nSize bytes
// (46 always suffice) and returns pBuffer; null for a null pointer, any other family, or a buffer
// too small. Allocates nothing.
char* KedFormatIpAddress(const sockaddr* psAddr, char* pBuffer, std::size_t nSize);

// The numeric address text of psAddr, or empty when KedFormatIpAddress gives none.
std::string KedIpAddressText(const sockaddr* psAddr);

// The port of psAddr (AF_INET or AF_INET6) in host byte order; 0 for a null pointer or any other
// family.
uint16_t KedIpPort(const sockaddr* psAddr);
