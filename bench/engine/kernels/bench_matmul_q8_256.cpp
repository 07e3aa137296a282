// int8 matrix product of the 256-bit back ends at the encoder's shapes on
// one thread and on 8 threads through the engine's pool (each thread an equal
// range of 16-column panels over all rows), against the instruction peak of
// one core measured in the same run (VPDPBUSD ymm for avx2-vnni, VPMADDUBSW
// ymm for avx2) and against ref.
//
//   build/bench/engine/kernels/bench_matmul_q8_256 --benchmark_min_time=0.2
//
// Counters: Gops (int8 multiply-adds counted as 2 operations, per second),
// peak_pct_1core (of one core's peak), speedup (8 threads over the same shape
// on one thread, when that ran first), best_block_pct (avx2: of its own
// instruction sequence for a block of 32 inputs, run from L1 on one core). The "best" counters use the fastest
// single run, the least disturbed on a busy machine; cpu_speedup compares
// the one-thread call's CPU time with the slowest pool job's CPU time.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernels.h"
#include "peak.h"
#include "platform/platform.h"

namespace {

double now() { return vs_seconds(); }

std::map<std::string, double>& peaks() {
    static std::map<std::string, double> p;
    return p;
}
// The avx2 product's own sequence for a block of 32 inputs run from L1: the
// most its inner loop can give on this processor.
double& block_ceiling() {
    static double c;
    return c;
}
std::map<std::string, double>& one_thread() {
    static std::map<std::string, double> g;
    return g;
}

const vs_backend* backend_named(const char* name) {
    for (const vs_backend* const* p = vs_backend_preference; *p; ++p)
        if (strcmp((*p)->name, name) == 0) return vs_cpu_missing((*p)->features) ? nullptr : *p;
    return nullptr;
}

struct Shape {
    const char* what;
    uint32_t M, K, N;
};
// A 20-second chunk (256 encoder rows) of a 1024-wide encoder with a
// 4096-wide feed-forward.
const Shape kShapes[] = {
    {"att_qkvo", 256, 1024, 1024},
    {"conv_pointwise", 256, 1024, 2048},
    {"ff_up", 256, 1024, 4096},
    {"ff_down", 256, 4096, 1024},
};

struct Problem {
    std::vector<int8_t> w, a;
    std::vector<float> scales, w_scale, bias, out;
    vs_q8 q;
    uint32_t N;
    explicit Problem(const Shape& s) : N(s.N) {
        std::mt19937 rng(7);
        w.resize((size_t)s.N * s.K);
        a.resize((size_t)s.M * s.K);
        for (auto& x : w) x = (int8_t)rng();
        for (auto& x : a) x = (int8_t)((int)(rng() % 255) - 127);
        scales.assign((size_t)s.M * (s.K / 32), 1.0f / 127);
        w_scale.assign(s.N, 0.01f);
        bias.assign(s.N, 0.5f);
        out.assign((size_t)s.M * s.N, 0.0f);
        q = vs_q8{a.data(), scales.data(), s.K, 32, s.M};
    }
};

struct Split {
    const vs_backend* b;
    Problem* p;
    uint32_t panels_per_job;
    double cpu[64];  // thread CPU seconds of each job of the last call
};

double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

// Job i: the panels [i*ppj, (i+1)*ppj) of every row.
void column_range(void* ctx, int32_t index, int32_t) {
    Split& s = *(Split*)ctx;
    Problem& p = *s.p;
    const double cpu0 = thread_cpu_seconds();
    const uint32_t c0 = 16 * s.panels_per_job * (uint32_t)index;
    const uint32_t n = 16 * s.panels_per_job;
    s.b->matmul_q8(p.out.data() + c0, p.N, p.w.data() + (uint64_t)c0 * p.q.cols, p.w_scale.data() + c0,
                   p.bias.data() + c0, n, &p.q, 0);
    s.cpu[index] = thread_cpu_seconds() - cpu0;
}

void bm_matmul_q8(benchmark::State& state, const char* name, Shape shape, int threads) {
    const vs_backend* b = backend_named(name);
    if (!b) {
        state.SkipWithError("back end not supported here");
        return;
    }
    Problem p(shape);
    vs_pool* pool = threads > 1 ? vs_pool_new(threads) : nullptr;
    if (threads > 1 && !pool) {
        state.SkipWithError("no pool");
        return;
    }
    Split split{b, &p, shape.N / 16 / (uint32_t)threads, {}};
    double total = 0, best = 1e30, slowest_job_cpu = 0;
    for (auto _ : state) {
        const double t0 = now();
        if (pool)
            vs_pool_for(pool, column_range, &split, threads);
        else
            column_range(&split, 0, 0);
        benchmark::ClobberMemory();
        const double t = now() - t0;
        total += t;
        best = std::min(best, t);
        slowest_job_cpu += *std::max_element(split.cpu, split.cpu + threads);
    }
    slowest_job_cpu /= (double)state.iterations();
    vs_pool_free(pool);
    const double seconds = total / (double)state.iterations();
    const double ops = 2.0 * shape.M * shape.K * shape.N;
    state.counters["Gops"] = ops / seconds / 1e9;
    state.counters["best_Gops"] = ops / best / 1e9;
    if (peaks().count(name)) {
        state.counters["peak_pct_1core"] = 100.0 * ops / seconds / peaks()[name];
        state.counters["best_peak_pct_1core"] = 100.0 * ops / best / peaks()[name];
    }
    if (strcmp(name, "avx2") == 0 && threads == 1 && block_ceiling() > 0)
        state.counters["best_block_pct"] = 100.0 * ops / best / block_ceiling();
    const std::string key = std::string(name) + "/" + shape.what;
    if (threads == 1) {
        one_thread()[key] = seconds;
        one_thread()[key + "/best"] = best;
        one_thread()[key + "/cpu"] = slowest_job_cpu;
    } else if (one_thread().count(key)) {
        state.counters["speedup"] = one_thread()[key] / seconds;
        state.counters["best_speedup"] = one_thread()[key + "/best"] / best;
        // What the call would take if every job had a core to itself: the
        // slowest job's own CPU time. On a busy machine this shows how the
        // product scales apart from the time its threads wait for a core.
        state.counters["cpu_speedup"] = one_thread()[key + "/cpu"] / slowest_job_cpu;
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* const vnni[] = {"avx2", "fma", "avxvnni", nullptr};
    const char* const avx2[] = {"avx2", "fma", nullptr};
    // The best of many short runs, so a busy moment on a shared machine does
    // not lower the peak (a few long runs all catch one).
    for (int run = 0; run < 20; ++run) {
        if (!vs_cpu_missing(vnni))
            peaks()["avx2-vnni"] = std::max(peaks()["avx2-vnni"], vs_peak_vpdpbusd_ymm(500000));
        if (!vs_cpu_missing(avx2)) {
            peaks()["avx2"] = std::max(peaks()["avx2"], vs_peak_vpmaddubsw_ymm(500000));
            block_ceiling() = std::max(block_ceiling(), vs_peak_maddubs_block32_ymm(30000));
        }
    }
    for (auto& [name, peak] : peaks())
        fprintf(stderr, "peak of one core for %s: %.1f Gops\n", name.c_str(), peak / 1e9);
    if (block_ceiling() > 0)
        fprintf(stderr, "avx2 block-32 sequence from L1 on one core: %.1f Gops (%.1f%% of the peak)\n",
                block_ceiling() / 1e9, 100 * block_ceiling() / peaks()["avx2"]);
    for (const Shape& s : kShapes) {
        for (const char* name : {"avx2-vnni", "avx2"})
            for (int threads : {1, 8})
                benchmark::RegisterBenchmark(
                    (std::string("matmul_q8/") + name + "/" + s.what + "/threads:" + std::to_string(threads)).c_str(),
                    bm_matmul_q8, name, s, threads)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
        benchmark::RegisterBenchmark((std::string("matmul_q8/ref/") + s.what + "/threads:1").c_str(),
                                     bm_matmul_q8, "ref", s, 1)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(1);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
