#include "runtime/KedSocketAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

char* KedFormatIpAddress(const sockaddr* const psAddr, char* const pBuffer, const std::size_t nSize) {
    if (psAddr == nullptr || pBuffer == nullptr) {
        return nullptr;
    }
    const void* pAddr = nullptr;
    if (psAddr->sa_family == AF_INET) {
        pAddr = &reinterpret_cast<const sockaddr_in*>(psAddr)->sin_addr;
    } else if (psAddr->sa_family == AF_INET6) {
        pAddr = &reinterpret_cast<const sockaddr_in6*>(psAddr)->sin6_addr;
    } else {
        return nullptr;
    }
    if (::inet_ntop(psAddr->sa_family, pAddr, pBuffer, static_cast<socklen_t>(nSize)) == nullptr) {
        return nullptr;
    }
    return pBuffer;
}

std::string KedIpAddressText(const sockaddr* const psAddr) {
    char acBuffer[INET6_ADDRSTRLEN];
    const char* const sText = KedFormatIpAddress(psAddr, acBuffer, sizeof(acBuffer));
    return sText != nullptr ? std::string(sText) : std::string();
}

uint16_t KedIpPort(const sockaddr* const psAddr) {
    if (psAddr == nullptr) {
        return 0;
    }
    if (psAddr->sa_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(psAddr)->sin_port);
    }
    if (psAddr->sa_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(psAddr)->sin6_port);
    }
    return 0;
}
