// kedlink-fps-floor: the reference forwarder that the bridge is measured against.
//
// It moves frames between one SocketCAN interface and the gateway's TCP port doing only what a
// careful SocketCAN program has to do per frame, and nothing of the bridge's protocol work:
//   SocketCAN -> gateway: select (1 s) for readability, read one 16-byte frame, select for
//                         writability, send one 0x0203 write telegram (20 bytes for 8 data bytes);
//   gateway -> SocketCAN: select (1 s), recv a block, cut it by the length fields and write one
//                         frame per telegram.
// No connect handshake, no keep-alive, no configuration: the benchmark's peer does not need them.
//
//   kedlink-fps-floor -i ADDRESS -P PORT INTERFACE
#include <arpa/inet.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The one piece of state both forwarding threads share. A signal or the end of either loop clears
// it, and the other loop sees that after at most one select timeout when its descriptor is idle.
std::atomic<bool> g_bRunning{true};

void OnSignal(int) { g_bRunning = false; }

// Returns false on timeout and on error alike, so callers must loop and look at g_bRunning again.
// The timeout is built anew per call because Linux select changes it.
bool WaitFd(int nFd, bool bWrite) {
    fd_set sSet;
    FD_ZERO(&sSet);
    FD_SET(nFd, &sSet);
    timeval sTimeout{1, 0};
    return ::select(nFd + 1, bWrite ? nullptr : &sSet, bWrite ? &sSet : nullptr, nullptr, &sTimeout) > 0;
}

bool SendAll(int nFd, const uint8_t* p, size_t n) {
    while (n > 0) {
        if (!WaitFd(nFd, true)) {
            if (!g_bRunning) {
                return false;
            }
            continue;
        }
        const ssize_t r = ::send(nFd, p, n, MSG_NOSIGNAL);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

void CanToGateway(int nCan, int nTcp) {
    can_frame sFrame;
    uint8_t aoTelegram[7 + 5 + 8];
    while (g_bRunning) {
        if (!WaitFd(nCan, false)) {
            continue;
        }
        if (::read(nCan, &sFrame, sizeof sFrame) != static_cast<ssize_t>(sizeof sFrame)) {
            continue;
        }
        if (sFrame.can_id & CAN_ERR_FLAG) {
            continue;
        }
        const uint8_t nDlc = sFrame.can_dlc > 8 ? 8 : sFrame.can_dlc;
        const uint32_t nId = sFrame.can_id & CAN_EFF_MASK;
        const uint8_t nFlags =
            static_cast<uint8_t>(((sFrame.can_id & CAN_EFF_FLAG) ? 1 : 0) | ((sFrame.can_id & CAN_RTR_FLAG) ? 2 : 0));
        const size_t nSize = 7u + 5u + nDlc;
        aoTelegram[0] = static_cast<uint8_t>(nSize - 2);
        aoTelegram[1] = 0;
        aoTelegram[2] = 0x03;
        aoTelegram[3] = 0x02;
        aoTelegram[4] = 0;
        aoTelegram[5] = 0;
        std::memcpy(aoTelegram + 6, &nId, 4);
        aoTelegram[10] = nFlags;
        std::memcpy(aoTelegram + 11, sFrame.data, nDlc);
        uint8_t nCheck = 0;
        for (size_t i = 2; i < nSize - 1; ++i) {
            nCheck ^= aoTelegram[i];
        }
        aoTelegram[nSize - 1] = nCheck;
        if (!SendAll(nTcp, aoTelegram, nSize)) {
            break;
        }
    }
    g_bRunning = false;
}

// Writes the frame of one CAN indication telegram t of nSize bytes; other telegrams are ignored.
void WriteIndication(const uint8_t* t, size_t nSize, int nCan) {
    if (nSize < 12 || t[2] != 0x03 || t[3] != 0x02) {
        return;
    }
    can_frame sFrame{};
    uint32_t nId;
    std::memcpy(&nId, t + 6, 4);
    const uint8_t nFlags = t[10];
    const size_t nDlc = nSize - 12;
    sFrame.can_id = nId | ((nFlags & 1) ? CAN_EFF_FLAG : 0) | ((nFlags & 2) ? CAN_RTR_FLAG : 0);
    sFrame.can_dlc = static_cast<uint8_t>(nDlc > 8 ? 8 : nDlc);
    std::memcpy(sFrame.data, t + 11, sFrame.can_dlc);
    (void)!::write(nCan, &sFrame, sizeof sFrame);
}

// Forwards every whole telegram of the nFill bytes at p; returns the bytes they took.
size_t ForwardWholeTelegrams(const uint8_t* p, size_t nFill, int nCan) {
    size_t nStart = 0;
    while (nFill - nStart >= 2) {
        const size_t nSize = static_cast<size_t>(p[nStart] | (p[nStart + 1] << 8)) + 2;
        if (nFill - nStart < nSize) {
            break;
        }
        WriteIndication(p + nStart, nSize, nCan);
        nStart += nSize;
    }
    return nStart;
}

void GatewayToCan(int nTcp, int nCan) {
    std::vector<uint8_t> aoBuffer(128 * 1024);
    size_t nFill = 0;
    while (g_bRunning) {
        if (!WaitFd(nTcp, false)) {
            continue;
        }
        const ssize_t r = ::recv(nTcp, aoBuffer.data() + nFill, aoBuffer.size() - nFill, 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        nFill += static_cast<size_t>(r);
        const size_t nStart = ForwardWholeTelegrams(aoBuffer.data(), nFill, nCan);
        std::memmove(aoBuffer.data(), aoBuffer.data() + nStart, nFill - nStart);
        nFill -= nStart;
    }
    g_bRunning = false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string sAddress = "127.0.0.1";
    int nPort = 5001;
    const char* sInterface = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-i") && i + 1 < argc) {
            sAddress = argv[++i];
        } else if (!std::strcmp(argv[i], "-P") && i + 1 < argc) {
            nPort = std::atoi(argv[++i]);
        } else if (argv[i][0] != '-') {
            sInterface = argv[i];
        } else {
            // An unknown option, or -i or -P without a value, clears the interface so that the
            // check below prints the usage.
            sInterface = nullptr;
            break;
        }
    }
    if (!sInterface) {
        std::fprintf(stderr, "Usage: %s -i ADDRESS -P PORT INTERFACE\n", argv[0]);
        return 1;
    }
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);

    const int nCan = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
    if (nCan < 0) {
        std::perror("socket(PF_CAN)");
        return 2;
    }
    ifreq sIfr{};
    std::snprintf(sIfr.ifr_name, sizeof sIfr.ifr_name, "%s", sInterface);
    if (::ioctl(nCan, SIOCGIFINDEX, &sIfr) < 0) {
        std::perror("SIOCGIFINDEX");
        return 2;
    }
    sockaddr_can sCanAddr{};
    sCanAddr.can_family = AF_CAN;
    sCanAddr.can_ifindex = sIfr.ifr_ifindex;
    if (::bind(nCan, reinterpret_cast<sockaddr*>(&sCanAddr), sizeof sCanAddr) < 0) {
        std::perror("bind(can)");
        return 2;
    }

    const int nTcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sTcpAddr{};
    sTcpAddr.sin_family = AF_INET;
    sTcpAddr.sin_port = htons(static_cast<uint16_t>(nPort));
    if (::inet_pton(AF_INET, sAddress.c_str(), &sTcpAddr.sin_addr) != 1 ||
        ::connect(nTcp, reinterpret_cast<sockaddr*>(&sTcpAddr), sizeof sTcpAddr) < 0) {
        std::perror("connect");
        return 2;
    }
    // Without this, Nagle's algorithm could hold back small telegrams and distort the latency.
    const int nOne = 1;
    ::setsockopt(nTcp, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof nOne);

    std::thread oReader(GatewayToCan, nTcp, nCan);
    pthread_setname_np(oReader.native_handle(), "floor-gw2can");
    CanToGateway(nCan, nTcp);
    ::shutdown(nTcp, SHUT_RDWR);
    // The shutdown makes the reader's recv return, so the join need not wait for gateway traffic.
    // The descriptors are closed only afterwards because the reader uses both.
    oReader.join();
    ::close(nTcp);
    ::close(nCan);
    return 0;
}
