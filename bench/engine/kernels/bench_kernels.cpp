// The kernel benchmark: matmul_q8 (GOPS) and matmul_f32 (GFLOPS) of every
// back end this processor supports, at the encoder's shapes, one thread,
// each back end's slot called directly; with the instruction peaks of one
// core measured in the same run, so each figure also shows as % of peak.
//
//   build/bench/engine/kernels/bench_kernels [--benchmark_filter=...]
//
// The summary after the table uses the best peak seen before and after.
//
// ref runs only the small row counts: it is the scalar definition, not a
// contender, and its larger products would take minutes.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernels.h"
#include "peak.h"

namespace {

// An instruction peak: its loop and the processor features the loop needs.
struct Peak {
    const char* what;
    double (*measure)(int64_t steps);
    const char* const* features;
    double value = 0;  // operations per second, 0 when not measured
};

const char* const kAvx2[] = {"avx2", "fma", nullptr};
const char* const kAvxVnni[] = {"avx2", "fma", "avxvnni", nullptr};
const char* const kAvx512[] = {"avx2", "fma", "avx512f", "avx512vnni", "avx512vl", nullptr};

Peak g_peaks[] = {
    {"VPDPBUSD zmm", vs_peak_vpdpbusd_zmm, kAvx512},
    {"VPDPBUSD ymm", vs_peak_vpdpbusd_ymm, kAvxVnni},
    {"VPMADDUBSW ymm", vs_peak_vpmaddubsw_ymm, kAvx2},
    {"FMA zmm", vs_peak_fma_zmm, kAvx512},
    {"FMA ymm", vs_peak_fma_ymm, kAvx2},
};

const Peak* peak_named(const char* what) {
    for (const Peak& p : g_peaks)
        if (what && strcmp(p.what, what) == 0 && p.value > 0) return &p;
    return nullptr;
}

// Which peak each back end's products are measured against (none for ref;
// none for amx-int8, whose tile instruction has no loop here).
struct Against {
    const char* backend;
    const char* q8;
    const char* f32;
};
const Against kAgainst[] = {
    {"avx512-vnni", "VPDPBUSD zmm", "FMA zmm"},
    {"amx-int8", nullptr, "FMA zmm"},
    {"avx2-vnni", "VPDPBUSD ymm", "FMA ymm"},
    {"avx2", "VPMADDUBSW ymm", "FMA ymm"},
};

const Against* against(const vs_backend* b) {
    for (const Against& a : kAgainst)
        if (strcmp(a.backend, b->name) == 0) return &a;
    return nullptr;
}

struct Shape {
    uint32_t M, K, N;
};

// Encoder products: a 1024-wide model with a 4096-wide feed-forward, up to
// 384 rows of a chunk.
const uint32_t kRows[] = {1, 64, 384};
const uint32_t kRefRows[] = {1, 16};
const uint32_t kKN[][2] = {{1024, 1024}, {1024, 4096}, {4096, 1024}};
constexpr uint32_t kBlock = 32;

struct Result {
    std::string backend, op;
    Shape shape;
    double rate;  // operations per second
    const Peak* peak;
};
// In run order; of the runs Google Benchmark makes of one benchmark (growing
// iteration counts), the fastest stands: the least disturbed by other load.
std::vector<Result> g_results;

std::vector<float> random_floats(size_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> d(-1, 1);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

void report(benchmark::State& state, const vs_backend* b, const char* op, Shape s,
            const char* peak_name, double total_seconds) {
    if (state.iterations() == 0 || total_seconds <= 0) return;
    const double rate = 2.0 * s.M * s.K * s.N * (double)state.iterations() / total_seconds;
    state.counters[strcmp(op, "matmul_q8") == 0 ? "GOPS" : "GFLOPS"] = rate / 1e9;
    const Peak* peak = peak_named(peak_name);
    if (peak) state.counters["pct_peak"] = 100 * rate / peak->value;
    const Result r = {b->name, op, s, rate, peak};
    for (Result& old : g_results)
        if (old.backend == r.backend && old.op == r.op && old.shape.M == s.M && old.shape.K == s.K &&
            old.shape.N == s.N) {
            if (r.rate > old.rate) old = r;
            return;
        }
    g_results.push_back(r);
}

void bm_matmul_q8(benchmark::State& state, const vs_backend* b, Shape s) {
    std::mt19937 rng(s.M * 31 + s.K + s.N);
    std::vector<int8_t> w((size_t)s.N * s.K), act((size_t)s.M * s.K);
    for (int8_t& x : w) x = (int8_t)rng();
    for (int8_t& x : act) x = (int8_t)((int)(rng() % 255) - 127);
    std::vector<float> scales((size_t)s.M * (s.K / kBlock), 1.0f / 127);
    std::vector<float> w_scale = random_floats(s.N, rng), bias = random_floats(s.N, rng);
    std::vector<float> out((size_t)s.M * s.N);
    vs_q8 a = {act.data(), scales.data(), s.K, kBlock, s.M};
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        b->matmul_q8(out.data(), s.N, w.data(), w_scale.data(), bias.data(), s.N, &a, 0);
        benchmark::ClobberMemory();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const Against* ag = against(b);
    report(state, b, "matmul_q8", s, ag ? ag->q8 : nullptr, total);
}

void bm_matmul_f32(benchmark::State& state, const vs_backend* b, Shape s) {
    std::mt19937 rng(s.M * 37 + s.K + s.N);
    std::vector<float> R = random_floats((size_t)s.K * s.N, rng);
    std::vector<float> X = random_floats((size_t)s.M * s.K, rng);
    std::vector<float> Y((size_t)s.M * s.N);
    double total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        b->matmul_f32(Y.data(), s.N, R.data(), s.K, s.N, s.K, X.data(), s.K, s.M, nullptr, 0, 0);
        benchmark::ClobberMemory();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const Against* ag = against(b);
    report(state, b, "matmul_f32", s, ag ? ag->f32 : nullptr, total);
}

// The best of many short runs, before and again after the products, so a
// busy moment on a shared machine does not lower a peak.
void measure_peaks() {
    for (Peak& p : g_peaks) {
        if (vs_cpu_missing(p.features)) continue;
        for (int run = 0; run < 20; ++run) p.value = std::max(p.value, p.measure(500000));
    }
}

void print_summary() {
    printf("\nInstruction peaks of one core:\n");
    for (const Peak& p : g_peaks)
        if (p.value > 0) printf("  %-16s %8.1f G%s\n", p.what, p.value / 1e9, strstr(p.what, "FMA") ? "FLOPS" : "OPS");
    printf("\n%-12s %-11s %5s %5s %5s %10s %8s\n", "back end", "operation", "M", "K", "N", "G(FL)OPS", "of peak");
    for (const Result& r : g_results) {
        char pct[16] = "-";
        if (r.peak) snprintf(pct, sizeof pct, "%.1f%%", 100 * r.rate / r.peak->value);
        printf("%-12s %-11s %5u %5u %5u %10.2f %8s\n", r.backend.c_str(), r.op.c_str(), r.shape.M,
               r.shape.K, r.shape.N, r.rate / 1e9, pct);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    measure_peaks();
    for (const vs_backend* const* p = vs_backend_preference; *p; ++p) {
        const vs_backend* b = *p;
        if (vs_cpu_missing(b->features)) continue;
        const bool ref = b == &vs_backend_ref;
        for (uint32_t M : ref ? std::vector<uint32_t>(std::begin(kRefRows), std::end(kRefRows))
                              : std::vector<uint32_t>(std::begin(kRows), std::end(kRows))) {
            for (const auto& kn : kKN) {
                const Shape s = {M, kn[0], kn[1]};
                const std::string shape = "/M:" + std::to_string(M) + "/K:" + std::to_string(s.K) +
                                          "/N:" + std::to_string(s.N);
                benchmark::RegisterBenchmark(("matmul_q8/" + std::string(b->name) + shape).c_str(),
                                             bm_matmul_q8, b, s)
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(0.1);
                benchmark::RegisterBenchmark(("matmul_f32/" + std::string(b->name) + shape).c_str(),
                                             bm_matmul_f32, b, s)
                    ->Unit(benchmark::kMillisecond)
                    ->MinTime(0.1);
            }
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    measure_peaks();
    print_summary();
    return 0;
}
