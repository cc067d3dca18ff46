/*
 * Resolves a local address and returns the first socket that can be bound to it. Each candidate is
 * owned by a descriptor object local to its loop pass, so one that fails is closed before the next
 * is tried.
 */
#include "transport/KedIPBind.h"

#include <netdb.h>
#include <sys/socket.h>

#include <utility>

CKedFileDescriptor KedIPBindPassive(const int nSocketType, const uint16_t nPort, const std::string& sLocalAddress) {
    addrinfo sHints{};
    sHints.ai_flags = AI_PASSIVE;
    sHints.ai_family = AF_INET;
    sHints.ai_socktype = nSocketType;
    addrinfo* psResults = nullptr;
    const std::string sPort = std::to_string(nPort);
    if (::getaddrinfo(sLocalAddress.empty() ? nullptr : sLocalAddress.c_str(), sPort.c_str(), &sHints, &psResults) !=
        0) {
        return CKedFileDescriptor();
    }
    CKedFileDescriptor oBound;
    for (const addrinfo* p = psResults; p != nullptr; p = p->ai_next) {
        CKedFileDescriptor oSocket(::socket(p->ai_family, p->ai_socktype | SOCK_CLOEXEC, p->ai_protocol));
        if (!oSocket) {
            continue;
        }
        const int nOn = 1;
        // Has to precede bind() to have an effect on it. A failure here ends the search, whereas a
        // failed socket() or bind() moves on to the next address.
        if (::setsockopt(oSocket.Get(), SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn)) != 0) {
            break;
        }
        if (::bind(oSocket.Get(), p->ai_addr, p->ai_addrlen) == 0) {
            oBound = std::move(oSocket);
            break;
        }
    }
    ::freeaddrinfo(psResults);
    return oBound;
}
