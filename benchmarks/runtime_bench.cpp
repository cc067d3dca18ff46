// Runtime primitives on the frame path.
//
//   build/bin/ked_runtime_bench
#include <benchmark/benchmark.h>

#include "runtime/libKedMutex.h"

namespace {

// A wait of no time: every reading thread asks its termination event this once per received
// block. It must stay a look at the flag; a timed wait costs a system call (a futex with an
// expired deadline), which once made up a third of the reading thread's time per frame.
void BM_EventWaitNoTime(benchmark::State& oState) {
    CKedEvent oEvent;
    for (auto _ : oState) {
        benchmark::DoNotOptimize(oEvent.Wait(0));
    }
}
BENCHMARK(BM_EventWaitNoTime);

void BM_EventWaitNoTimeSignalled(benchmark::State& oState) {
    CKedEvent oEvent;
    for (auto _ : oState) {
        oEvent.Signal();
        benchmark::DoNotOptimize(oEvent.Wait(0));
    }
}
BENCHMARK(BM_EventWaitNoTimeSignalled);

}  // namespace

BENCHMARK_MAIN();
