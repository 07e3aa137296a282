// Cost of publishing a trivial 8-index job and joining it, with the workers
// still spinning (back-to-back jobs) and with them asleep; and of jobs of real
// work when the pool has more threads than it has cores (a busy machine).
//   bench_platform_pool --benchmark_filter=Pool
// Read the _median rows (microseconds per job).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

constexpr int32_t kIndices = 8;

void store_index(void* ctx, int32_t i, int32_t) { static_cast<volatile int32_t*>(ctx)[i] = i; }

void BM_PoolForSpinning(benchmark::State& state) {
    vs_pool* pool = vs_pool_new((int32_t)state.range(0));
    volatile int32_t out[kIndices];
    vs_pool_for(pool, store_index, (void*)out, kIndices);
    for (auto _ : state) vs_pool_for(pool, store_index, (void*)out, kIndices);
    vs_pool_free(pool);
}

void BM_PoolForAsleep(benchmark::State& state) {
    vs_pool* pool = vs_pool_new((int32_t)state.range(0));
    volatile int32_t out[kIndices];
    for (auto _ : state) {
        usleep(20000);  // far past the workers' spin phase
        double start = vs_seconds();
        vs_pool_for(pool, store_index, (void*)out, kIndices);
        state.SetIterationTime(vs_seconds() - start);
    }
    vs_pool_free(pool);
}

// About 10 microseconds of arithmetic per index.
void busy_index(void* ctx, int32_t i, int32_t) {
    double x = 1;
    for (int k = 0; k < 10000; ++k) x = x * 1.0000001 + 1e-9;
    static_cast<volatile double*>(ctx)[i] = x;
}

// An 8-thread pool confined to range(0) cores, 64 indices per job.
void BM_PoolForCrowded(benchmark::State& state) {
    cpu_set_t saved, few;
    sched_getaffinity(0, sizeof saved, &saved);
    CPU_ZERO(&few);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < state.range(0); ++cpu)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &few);
            ++n;
        }
    sched_setaffinity(0, sizeof few, &few);  // the workers inherit it
    vs_pool* pool = vs_pool_new(8);
    volatile double out[64];
    for (auto _ : state) vs_pool_for(pool, busy_index, (void*)out, 64);
    vs_pool_free(pool);
    sched_setaffinity(0, sizeof saved, &saved);
}

}  // namespace

BENCHMARK(BM_PoolForCrowded)
    ->Arg(2)->Arg(8)->UseRealTime()
    ->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PoolForSpinning)
    ->Arg(2)->Arg(4)->Arg(8)
    ->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_PoolForAsleep)
    ->Arg(2)->Arg(4)->Arg(8)
    ->UseManualTime()->Iterations(20)
    ->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
