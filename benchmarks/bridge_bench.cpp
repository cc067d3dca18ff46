// Bridge: what counting a frame adds to the frame path. Each direction's counters have one
// writing thread, so a count is a relaxed load and store; for scale, the locked read-modify-write
// that a counter shared by several writers would need, and the same count while the other
// direction's thread counts at full speed on its own cache line.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "bridge/bridge_counters.h"

namespace {

CBridgeCounters g_oCounters;

void BM_CountFrameToGateway(benchmark::State& oState) {
    for (auto _ : oState) {
        g_oCounters.CountWrite(1, 0);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CountFrameToGateway);

void BM_CountFrameToSocketCan(benchmark::State& oState) {
    for (auto _ : oState) {
        g_oCounters.CountTransmit(0);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CountFrameToSocketCan);

void BM_CountFrameWhileTheOtherDirectionCounts(benchmark::State& oState) {
    std::atomic<bool> bStop{false};
    std::thread oOther([&] {
        while (!bStop.load(std::memory_order_relaxed))
            g_oCounters.CountTransmit(0);
    });
    for (auto _ : oState) {
        g_oCounters.CountWrite(1, 0);
        benchmark::ClobberMemory();
    }
    bStop = true;
    oOther.join();
}
BENCHMARK(BM_CountFrameWhileTheOtherDirectionCounts)->UseRealTime();

void BM_LockedIncrementForScale(benchmark::State& oState) {
    static std::atomic<uint64_t> nCounter{0};
    for (auto _ : oState) {
        nCounter.fetch_add(1, std::memory_order_relaxed);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_LockedIncrementForScale);

}  // namespace

BENCHMARK_MAIN();
