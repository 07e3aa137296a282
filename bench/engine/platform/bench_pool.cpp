// Cost of publishing a trivial 8-index job and joining it, with the workers
// still spinning (back-to-back jobs) and with them asleep on the condition.
//   bench_platform_pool --benchmark_filter=Pool
// Read the _median rows (microseconds per job).
#include <benchmark/benchmark.h>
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

}  // namespace

BENCHMARK(BM_PoolForSpinning)
    ->Arg(2)->Arg(4)->Arg(8)
    ->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_PoolForAsleep)
    ->Arg(2)->Arg(4)->Arg(8)
    ->UseManualTime()->Iterations(20)
    ->Unit(benchmark::kMicrosecond)->Repetitions(7)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
