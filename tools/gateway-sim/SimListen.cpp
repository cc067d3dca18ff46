/*
 * Opens a listening IPv4 socket and reports the port it really got. The socket stays in a local
 * descriptor until every required call has succeeded, and is then moved to the caller.
 */
#include "tools/gateway-sim/SimListen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace kedsim {

bool ListenTcp(const std::string& sAddress, const uint16_t nPort, const int nBacklog, CKedFileDescriptor& oListenFd,
               uint16_t& nBoundPort, std::string& sError) {
    sockaddr_in sAddr{};
    sAddr.sin_family = AF_INET;
    sAddr.sin_port = htons(nPort);
    if (inet_pton(AF_INET, sAddress.c_str(), &sAddr.sin_addr) != 1) {
        sError = "'" + sAddress + "' is not an IPv4 address";
        return false;
    }
    CKedFileDescriptor oFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int nFd = oFd.Get();
    if (nFd < 0) {
        sError = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int nOne = 1;
    setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
    socklen_t nLen = sizeof sAddr;
    // The || chain stops at the first failure, so errno belongs to that call. getsockname comes
    // last and overwrites sAddr, which replaces a requested port 0 with the one the system picked.
    if (bind(nFd, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr) != 0 || listen(nFd, nBacklog) != 0 ||
        getsockname(nFd, reinterpret_cast<sockaddr*>(&sAddr), &nLen) != 0) {
        sError = "cannot listen on " + sAddress + ":" + std::to_string(nPort) + ": " + std::strerror(errno);
        return false;
    }
    oListenFd = std::move(oFd);
    nBoundPort = ntohs(sAddr.sin_port);
    return true;
}

}  // namespace kedsim
