#include "tools/gateway-sim/CanInterface.h"

#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kedsim {

namespace {

std::string CallError(const char* sCall) { return std::string(sCall) + ": " + std::strerror(errno); }

}  // namespace

CCanInterface::~CCanInterface() { Close(); }

bool CCanInterface::Open(const std::string& sInterface, unsigned int nPort, FrameCallback fnOnFrame,
                         std::string& sError) {
    // Makes a repeated Open possible: assigning to a std::thread that is still joinable would
    // terminate the program. A failed Open therefore leaves the object closed, even if it was open
    // before.
    Close();
    // IFNAMSIZ includes the terminating zero. A longer name is refused because the strncpy below
    // would cut it, and the shortened name could belong to another interface.
    if (sInterface.empty() || sInterface.size() >= IFNAMSIZ) {
        sError = "interface name '" + sInterface + "' is not a valid interface name";
        return false;
    }
    // The socket stays in a local until bind has succeeded, so m_oFd only ever receives a bound
    // socket.
    CKedFileDescriptor oFd(socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW));
    const int nFd = oFd.Get();
    if (nFd < 0) {
        sError = CallError("socket(PF_CAN)") +
                 " (no SocketCAN here: run under the virtual CAN preload library, or load vcan)";
        return false;
    }
    ifreq sIfr{};
    std::strncpy(sIfr.ifr_name, sInterface.c_str(), IFNAMSIZ - 1);
    if (ioctl(nFd, SIOCGIFINDEX, &sIfr) < 0) {
        sError = CallError(("ioctl(SIOCGIFINDEX, " + sInterface + ")").c_str());
        return false;
    }
    sockaddr_can sAddr{};
    sAddr.can_family = AF_CAN;
    sAddr.can_ifindex = sIfr.ifr_ifindex;
    if (bind(nFd, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr) < 0) {
        sError = CallError(("bind(" + sInterface + ")").c_str());
        return false;
    }
    // All three members are set before the thread starts, because ReadLoop uses them without a
    // lock. The stop flag has to be cleared, since the Close above has just set it.
    m_oFd = std::move(oFd);
    m_fnOnFrame = std::move(fnOnFrame);
    m_bStop = false;
    try {
        m_oReader = std::thread([this, nPort] {
            // Linux limits a thread name to 16 bytes with its terminator. "sim-can" takes 7, which
            // leaves room for 8 digits.
            char acName[16];
            std::snprintf(acName, sizeof acName, "sim-can%u", nPort);
            pthread_setname_np(pthread_self(), acName);
            // An exception that left the thread function, for example one from the callback, would
            // terminate the whole process.
            try {
                ReadLoop();
            } catch (...) {
                std::fprintf(stderr, "kedlink-gateway-sim: CAN reader of port %u ended on an exception\n", nPort);
            }
        });
    } catch (...) {
        sError = "cannot start the CAN reader thread";
        m_oFd.Reset();
        return false;
    }
    return true;
}

namespace {

// The model's view of a kernel frame: flags apart from the identifier, a remote frame's DLC as that
// many zero bytes.
SCanFrame FromKernelFrame(const can_frame& sRaw) {
    SCanFrame sFrame;
    sFrame.m_nFlags = static_cast<uint8_t>(((sRaw.can_id & CAN_EFF_FLAG) != 0 ? kFlagExtended : 0) |
                                           ((sRaw.can_id & CAN_RTR_FLAG) != 0 ? kFlagRemote : 0));
    sFrame.m_nId = sRaw.can_id & ((sRaw.can_id & CAN_EFF_FLAG) != 0 ? CAN_EFF_MASK : CAN_SFF_MASK);
    const uint8_t nDlc = sRaw.can_dlc > 8 ? 8 : sRaw.can_dlc;
    if ((sFrame.m_nFlags & kFlagRemote) != 0) {
        sFrame.m_aoData.assign(nDlc, 0);
    } else {
        sFrame.m_aoData.assign(sRaw.data, sRaw.data + nDlc);
    }
    return sFrame;
}

}  // namespace

void CCanInterface::ReadLoop() {
    const int nFd = m_oFd.Get();
    pollfd sPoll{nFd, POLLIN, 0};
    while (!m_bStop.load()) {
        sPoll.revents = 0;
        const int n = poll(&sPoll, 1, 200);
        if (n < 0 && errno != EINTR) {
            break;
        }
        if (n <= 0) {
            continue;
        }
        can_frame sRaw{};
        const ssize_t nRead = read(nFd, &sRaw, sizeof sRaw);
        if (nRead < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            break;
        }
        if (nRead != static_cast<ssize_t>(sizeof sRaw) || (sRaw.can_id & CAN_ERR_FLAG) != 0) {
            continue;
        }
        ++m_nFramesRead;
        m_fnOnFrame(FromKernelFrame(sRaw));
    }
}

bool CCanInterface::Write(const SCanFrame& sFrame) {
    const int nFd = m_oFd.Get();
    if (nFd < 0 || sFrame.m_aoData.size() > 8) {
        ++m_nWriteErrors;
        return false;
    }
    can_frame sRaw{};
    sRaw.can_id = sFrame.m_nId;
    if ((sFrame.m_nFlags & kFlagExtended) != 0) {
        sRaw.can_id |= CAN_EFF_FLAG;
    }
    if ((sFrame.m_nFlags & kFlagRemote) != 0) {
        sRaw.can_id |= CAN_RTR_FLAG;
    }
    sRaw.can_dlc = static_cast<uint8_t>(sFrame.m_aoData.size());
    if ((sFrame.m_nFlags & kFlagRemote) == 0 && !sFrame.m_aoData.empty()) {
        std::memcpy(sRaw.data, sFrame.m_aoData.data(), sFrame.m_aoData.size());
    }
    // The kernel's vcan reports a full queue with ENOBUFS instead of blocking; wait it out briefly.
    for (int nAttempt = 0; nAttempt < 1000; ++nAttempt) {
        const ssize_t n = write(nFd, &sRaw, sizeof sRaw);
        if (n == static_cast<ssize_t>(sizeof sRaw)) {
            return true;
        }
        if (n < 0 && (errno == ENOBUFS || errno == EAGAIN || errno == EINTR)) {
            pollfd sPoll{nFd, POLLOUT, 0};
            poll(&sPoll, 1, 1);
            continue;
        }
        break;
    }
    ++m_nWriteErrors;
    return false;
}

void CCanInterface::Close() {
    m_bStop = true;
    if (m_oReader.joinable()) {
        m_oReader.join();
    }
    m_oFd.Reset();
}

}  // namespace kedsim
