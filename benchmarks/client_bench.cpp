// Frame path of the client library: building and serialising a CAN write telegram, an
// unconfirmed Write into a connected loopback gateway, and delivering a CAN indication to
// a callback. The "allocs/op" counters count operator new calls per operation.
#include "client/KedLinkClientCANDll.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

namespace {

// Counts for the whole process, whichever thread allocates. Relaxed order is enough because the
// number guards no other data.
std::atomic<unsigned long long> g_nAllocations{0};

}  // namespace

// Replaces the global operator new for the whole program, library code included. A size of 0
// becomes 1 because malloc(0) may return null, which would be mistaken for exhausted memory.
void* operator new(std::size_t nSize) {
    g_nAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(nSize == 0 ? 1 : nSize)) {
        return p;
    }
    throw std::bad_alloc();
}
// Memory comes from malloc above, so both delete forms must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// A lean gateway on loopback: answers the connection protocol and every request except
// CAN writes with result 0, and otherwise only drains the stream.
class CSinkGateway {
public:
    // The port is left at 0, so the system picks a free one and getsockname reads it back. A
    // failed step ends the process, as no benchmark could run without the gateway.
    CSinkGateway() {
        m_nListenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sAddr{};
        sAddr.sin_family = AF_INET;
        sAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof sAddr;
        if (m_nListenFd < 0 || ::bind(m_nListenFd, reinterpret_cast<sockaddr*>(&sAddr), sizeof sAddr) != 0 ||
            ::listen(m_nListenFd, 4) != 0 ||
            ::getsockname(m_nListenFd, reinterpret_cast<sockaddr*>(&sAddr), &nLen) != 0) {
            std::abort();
        }
        m_nPort = ntohs(sAddr.sin_port);
        // Started last, when the socket is listening and the members that Run uses are set.
        m_oThread = std::thread([this] { Run(); });
    }
    // Run sees the flag after at most one idle poll of 100 ms. The join comes before the close
    // because Run still polls the listening descriptor.
    ~CSinkGateway() {
        m_bStop.store(true);
        m_oThread.join();
        ::close(m_nListenFd);
    }
    unsigned short Port() const { return m_nPort; }

private:
    void Run() {
        pthread_setname_np(pthread_self(), "bench-gateway");
        int nFd = -1;
        std::vector<uint8_t> aoPending;
        uint8_t anBuffer[65536];
        while (!m_bStop.load()) {
            pollfd sPoll{nFd < 0 ? m_nListenFd : nFd, POLLIN, 0};
            if (::poll(&sPoll, 1, 100) <= 0) {
                continue;
            }
            if (nFd < 0) {
                nFd = ::accept(m_nListenFd, nullptr, nullptr);
                continue;
            }
            const ssize_t nRead = ::recv(nFd, anBuffer, sizeof anBuffer, 0);
            if (nRead <= 0) {
                ::close(nFd);
                nFd = -1;
                aoPending.clear();
                continue;
            }
            aoPending.insert(aoPending.end(), anBuffer, anBuffer + nRead);
            std::size_t nPos = 0;
            while (aoPending.size() - nPos >= 2) {
                const std::size_t nSize = static_cast<std::size_t>(aoPending[nPos] | (aoPending[nPos + 1] << 8)) + 2u;
                if (aoPending.size() - nPos < nSize) {
                    break;
                }
                Answer(nFd, &aoPending[nPos], nSize);
                nPos += nSize;
            }
            aoPending.erase(aoPending.begin(), aoPending.begin() + static_cast<std::ptrdiff_t>(nPos));
        }
        if (nFd >= 0) {
            ::close(nFd);
        }
    }
    static void Answer(const int nFd, const uint8_t* pTelegram, const std::size_t nSize) {
        if (nSize < 7 || (pTelegram[3] & 0x80) != 0 || pTelegram[2] == 0x03) {
            return;
        }
        const uint8_t anReply[8] = {
            0x06,         0x00,
            pTelegram[2], static_cast<uint8_t>(pTelegram[3] | 0x80),
            pTelegram[4], pTelegram[5],
            0x00,         static_cast<uint8_t>(pTelegram[2] ^ (pTelegram[3] | 0x80) ^ pTelegram[4] ^ pTelegram[5])};
        static_cast<void>(::send(nFd, anReply, sizeof anReply, MSG_NOSIGNAL));
    }

    int m_nListenFd = -1;
    unsigned short m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_oThread;
};

void BM_BuildAndSerialiseCanWriteTelegram(benchmark::State& oState) {
    const char anData[] = {0x11, 0x22};
    unsigned char anWire[32];
    short nMsgID = 2;
    // Taken after the setup, so the difference covers the loop; kAvgIterations then divides it by
    // the iteration count.
    const unsigned long long nAllocationsBefore = g_nAllocations.load();
    for (auto _ : oState) {
        const CKedLinkMsg oMsg(0x0203, nMsgID++,
                               CKedLinkClient::CPayload(7).S32(0x123).U8(0).Raw(anData, sizeof anData).Take());
        benchmark::DoNotOptimize(oMsg.GetMessageData(anWire, sizeof anWire));
        benchmark::ClobberMemory();
    }
    oState.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_nAllocations.load() - nAllocationsBefore),
                                                      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BuildAndSerialiseCanWriteTelegram);

void BM_WriteUnconfirmedToLoopbackGateway(benchmark::State& oState) {
    // Declared before the client, so it is destroyed after it and the client closes against a
    // running gateway.
    CSinkGateway oGateway;
    CKedLinkClientCANDll oClient(1, 2000);
    if (oClient.Connect("127.0.0.1", oGateway.Port(), CKedLinkClient::kProtocolTcp, true) != 0 ||
        oClient.Open(false, false) != 0) {
        oState.SkipWithError("no connection to the loopback gateway");
        return;
    }
    const char anData[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int nSeconds = 0;
    int nMicroseconds = 0;
    // Connecting and opening are left out of the count, but allocations by the gateway thread
    // during the loop are in it.
    const unsigned long long nAllocationsBefore = g_nAllocations.load();
    for (auto _ : oState) {
        if (oClient.Write(0x123, anData, 8, 0, &nSeconds, &nMicroseconds) != 0) {
            oState.SkipWithError("write failed");
            break;
        }
    }
    oState.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_nAllocations.load() - nAllocationsBefore),
                                                      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WriteUnconfirmedToLoopbackGateway);

// Sums data lengths rather than calls: each delivery of the 8-byte frame below adds 8.
std::atomic<unsigned long long> g_nFrames{0};

void CountFrame(unsigned int, const char* pData, int nLength, int, int) {
    benchmark::DoNotOptimize(pData);
    g_nFrames.fetch_add(static_cast<unsigned long long>(nLength), std::memory_order_relaxed);
}

// Calls DataInd directly without connecting, so no socket or gateway takes part in the measured
// time.
void BM_DeliverCanIndicationToCallback(benchmark::State& oState) {
    CKedLinkClientCANDll oClient(1, 1000);
    oClient.SetCallback(&CountFrame);
    // Frame 0x123, 8 data bytes, no time stamp: 20 bytes as the reading thread hands them on.
    const unsigned char anTelegram[] = {0x12, 0x00, 0x03, 0x02, 0x00, 0x00, 0x23, 0x01, 0x00, 0x00,
                                        0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x2B};
    const unsigned long long nAllocationsBefore = g_nAllocations.load();
    for (auto _ : oState) {
        // The closing 0x2B is the XOR of bytes 2 to 18; the two length bytes are not part of it.
        oClient.DataInd(anTelegram, sizeof anTelegram);
    }
    oState.counters["allocs/op"] = benchmark::Counter(static_cast<double>(g_nAllocations.load() - nAllocationsBefore),
                                                      benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DeliverCanIndicationToCallback);

}  // namespace

BENCHMARK_MAIN();
