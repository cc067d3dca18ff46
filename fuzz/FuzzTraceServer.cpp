// The trace output's receiving thread: the input is one datagram to it on loopback, followed, from
// a second socket, by a get-categories request whose reply shows that the datagram was served.
// An activate request from the input activates the output towards the first socket, whose
// datagrams are read away after each input. The output prints a line on standard error for every
// datagram it does not understand: run this target with -close_fd_mask=2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "fuzz/FuzzSupport.h"
#include "trace/TraceServer.h"

namespace {

// The largest UDP payload over IPv4; the output listens on IPv4 only.
constexpr size_t kMaxDatagram = 65507;

int ConnectedSocket(uint16_t nPort, int nReceiveTimeoutS) {
    const int nFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(nPort);
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    KED_FUZZ_CHECK(::connect(nFd, reinterpret_cast<const sockaddr*>(&s), sizeof(s)) == 0);
    const timeval sTimeout{nReceiveTimeoutS, 0};
    ::setsockopt(nFd, SOL_SOCKET, SO_RCVTIMEO, &sTimeout, sizeof(sTimeout));
    return nFd;
}

struct SSetup {
    SSetup() {
        KED_FUZZ_CHECK(CTraceServer::Init(0) == 0);
        m_nFuzz = ConnectedSocket(CTraceServer::GetServerUdpPort(), 0);
        m_nBarrier = ConnectedSocket(CTraceServer::GetServerUdpPort(), 10);
    }
    int m_nFuzz = -1;
    int m_nBarrier = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const SSetup sSetup;
    static unsigned char acReply[65536];
    (void)::send(sSetup.m_nFuzz, pData, nSize < kMaxDatagram ? nSize : kMaxDatagram, 0);

    static const uint8_t anGetCategories[] = {0x05, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00};
    KED_FUZZ_CHECK(::send(sSetup.m_nBarrier, anGetCategories, sizeof(anGetCategories), 0) ==
                   static_cast<ssize_t>(sizeof(anGetCategories)));
    // Only the barrier asks from this socket: the next datagram is its reply, unless the receiving
    // thread stopped serving.
    ssize_t nReply = -1;
    do {  // libFuzzer's timer signal interrupts a receive that has a time-out
        nReply = ::recv(sSetup.m_nBarrier, acReply, sizeof(acReply), 0);
    } while (nReply < 0 && errno == EINTR);
    KED_FUZZ_CHECK(nReply >= 6 && kedfuzz::Le16(acReply + 2) == 0x8002);

    while (::recv(sSetup.m_nFuzz, acReply, sizeof(acReply), MSG_DONTWAIT) > 0) {
    }
    return 0;
}
