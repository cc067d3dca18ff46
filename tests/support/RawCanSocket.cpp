#include "tests/support/RawCanSocket.h"

#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kedtest {

CRawCanSocket::CRawCanSocket() : m_nFd(socket(PF_CAN, SOCK_RAW, CAN_RAW)) {}

CRawCanSocket::~CRawCanSocket() {
    if (m_nFd >= 0) {
        close(m_nFd);
    }
}

int CRawCanSocket::Bind(const std::string& sInterface) {
    sockaddr_can sAddr{};
    sAddr.can_family = AF_CAN;
    if (!sInterface.empty()) {
        ifreq sIfr{};
        std::strncpy(sIfr.ifr_name, sInterface.c_str(), IFNAMSIZ - 1);
        if (ioctl(m_nFd, SIOCGIFINDEX, &sIfr) != 0) {
            return errno;
        }
        sAddr.can_ifindex = sIfr.ifr_ifindex;
    }
    return bind(m_nFd, reinterpret_cast<const sockaddr*>(&sAddr), sizeof(sAddr)) == 0 ? 0 : errno;
}

bool CRawCanSocket::Send(const canid_t nId, const std::vector<uint8_t>& anData) {
    can_frame sFrame{};
    sFrame.can_id = nId;
    sFrame.can_dlc = static_cast<uint8_t>(anData.size());
    for (size_t i = 0; i < anData.size() && i < sizeof(sFrame.data); ++i) {
        sFrame.data[i] = anData[i];
    }
    return write(m_nFd, &sFrame, sizeof(sFrame)) == static_cast<ssize_t>(sizeof(sFrame));
}

bool CRawCanSocket::Receive(can_frame& sFrame, const unsigned int nTimeoutMs) {
    pollfd sPoll{m_nFd, POLLIN, 0};
    if (poll(&sPoll, 1, static_cast<int>(nTimeoutMs)) != 1) {
        return false;
    }
    return read(m_nFd, &sFrame, sizeof(sFrame)) == static_cast<ssize_t>(sizeof(sFrame));
}

bool CRawCanSocket::ReceiveWithControl(can_frame& sFrame, std::vector<SControlMessage>& aoControl, int* pnFlags,
                                       const unsigned int nTimeoutMs) {
    aoControl.clear();
    pollfd sPoll{m_nFd, POLLIN, 0};
    if (poll(&sPoll, 1, static_cast<int>(nTimeoutMs)) != 1) {
        return false;
    }
    iovec sData{&sFrame, sizeof(sFrame)};
    alignas(cmsghdr) unsigned char acControl[4 * CMSG_SPACE(16)];
    msghdr sHeader{};
    sHeader.msg_iov = &sData;
    sHeader.msg_iovlen = 1;
    sHeader.msg_control = acControl;
    sHeader.msg_controllen = sizeof(acControl);
    if (recvmsg(m_nFd, &sHeader, 0) != static_cast<ssize_t>(sizeof(sFrame))) {
        return false;
    }
    for (cmsghdr* pControl = CMSG_FIRSTHDR(&sHeader); pControl != nullptr; pControl = CMSG_NXTHDR(&sHeader, pControl)) {
        const unsigned char* const pBegin = CMSG_DATA(pControl);
        const size_t nBytes = pControl->cmsg_len - CMSG_LEN(0);
        aoControl.push_back({pControl->cmsg_level, pControl->cmsg_type, std::vector<uint8_t>(pBegin, pBegin + nBytes)});
    }
    if (pnFlags != nullptr) {
        *pnFlags = sHeader.msg_flags;
    }
    return true;
}

bool CRawCanSocket::Empty() {
    pollfd sPoll{m_nFd, POLLIN, 0};
    return poll(&sPoll, 1, 0) == 0;
}

}  // namespace kedtest
