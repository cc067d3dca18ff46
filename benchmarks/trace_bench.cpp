// Cost of a trace call that the trace output filters out: the price every hot path of the library
// pays for each of its trace statements while no trace client wants them.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "trace/TraceServer.h"

namespace {

// The guarded form the library uses: the text is built only when it would be sent.
int GuardedTrace(const unsigned nLevel, const unsigned nCategory, const int nValue) {
    if (!CTraceServer::WouldSend(nLevel, nCategory, 0xFFFFFFFF)) {
        return 1;
    }
    const std::string sText = "value " + std::to_string(nValue);
    return CTraceServer::SendTraceMessage(static_cast<uint8_t>(nLevel), static_cast<uint8_t>(nCategory), 0xFFFFFFFF,
                                          __LINE__, __FILE__, sText.c_str(), 0);
}

void BM_WouldSend_OutputClosed(benchmark::State& oState) {
    for (auto _ : oState) {
        benchmark::DoNotOptimize(CTraceServer::WouldSend(0x01, 3, 0xFFFFFFFF));
    }
}
BENCHMARK(BM_WouldSend_OutputClosed);

void BM_SendTraceMessage_OutputClosed(benchmark::State& oState) {
    for (auto _ : oState) {
        benchmark::DoNotOptimize(CTraceServer::SendTraceMessage(0x01, 3, 0xFFFFFFFF, __LINE__, __FILE__, "text", 0));
    }
}
BENCHMARK(BM_SendTraceMessage_OutputClosed);

void BM_GuardedTrace_OutputClosed(benchmark::State& oState) {
    int nValue = 0;
    for (auto _ : oState) {
        benchmark::DoNotOptimize(GuardedTrace(0x01, 3, ++nValue));
    }
}
BENCHMARK(BM_GuardedTrace_OutputClosed);

// Open and activated on loopback for level 0x01 and category 0: a level 0x08 call fails the third check.
void BM_GuardedTrace_LevelFilteredOut(benchmark::State& oState) {
    if (CTraceServer::Init(0) != 0) {
        oState.SkipWithError("trace output could not be opened");
        return;
    }
    const int nClient = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sServer{};
    sServer.sin_family = AF_INET;
    sServer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sServer.sin_port = htons(CTraceServer::GetServerUdpPort());
    // Level set 0x01, one bitmask 0xFFFFFFFF; CRC 0B ^ 01 ^ 01 ^ 01 = 0A.
    const unsigned char anActivate[] = {0x0B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A};
    (void)sendto(nClient, anActivate, sizeof anActivate, 0, reinterpret_cast<const sockaddr*>(&sServer),
                 sizeof sServer);
    // Wait (bounded) for the receiving thread to take the activation.
    for (int i = 0; i < 5000 && !CTraceServer::WouldSend(0x01, 0, 0xFFFFFFFF); ++i) {
        usleep(1000);
    }
    if (!CTraceServer::WouldSend(0x01, 0, 0xFFFFFFFF)) {
        oState.SkipWithError("trace output was not activated");
    } else {
        int nValue = 0;
        for (auto _ : oState) {
            benchmark::DoNotOptimize(GuardedTrace(0x08, 0, ++nValue));
        }
    }
    (void)CTraceServer::Disable();
    close(nClient);
}
BENCHMARK(BM_GuardedTrace_LevelFilteredOut);

}  // namespace

BENCHMARK_MAIN();
