// Cost of the clock reads on the engine's wait path: the current local time (clock, zone query),
// its parts, and the span arithmetic of one deadline check.
#include <benchmark/benchmark.h>

#include <ctime>

#include "runtime/KedLocalTime.h"

namespace {

void BM_CurrentTime(benchmark::State& oState) {
    for (auto _ : oState) {
        benchmark::DoNotOptimize(CKedUTCTime::CurrentTime());
    }
}
BENCHMARK(BM_CurrentTime);

void BM_CurrentTimezone(benchmark::State& oState) {
    for (auto _ : oState) {
        benchmark::DoNotOptimize(CKedLocalTime::GetCurrentTimezone());
    }
}
BENCHMARK(BM_CurrentTimezone);

void BM_CurrentLocalTime(benchmark::State& oState) {
    for (auto _ : oState) {
        benchmark::DoNotOptimize(CKedLocalTime::CurrentLocalTime());
    }
}
BENCHMARK(BM_CurrentLocalTime);

// One pass of the engine's wait loop: the milliseconds left until a deadline.
void BM_RemainingMilliseconds(benchmark::State& oState) {
    const CKedLocalTime oDeadline = CKedLocalTime::CurrentLocalTime() + CKedTimeDiff(1000);
    for (auto _ : oState) {
        benchmark::DoNotOptimize((oDeadline - CKedLocalTime::CurrentLocalTime()).GetTotalMilliSeconds());
    }
}
BENCHMARK(BM_RemainingMilliseconds);

void BM_CalcDate(benchmark::State& oState) {
    const CKedLocalTime oNow = CKedLocalTime::CurrentLocalTime();
    for (auto _ : oState) {
        int nYear = 0;
        int nMonth = 0;
        int nDay = 0;
        oNow.CalcDate(nYear, nMonth, nDay);
        benchmark::DoNotOptimize(nYear + nMonth + nDay);
    }
}
BENCHMARK(BM_CalcDate);

}  // namespace

BENCHMARK_MAIN();
