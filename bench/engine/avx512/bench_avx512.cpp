// The 512-bit back end's products against the processor's peaks, in one run:
// the VPDPBUSD zmm and FMA zmm peaks of one core, avx512-vnni matmul_q8 at
// the encoder's shapes on one thread and on 8 threads through the engine's
// pool (cut into jobs as the linear layers cut it), oneDNN's int8 matmul at
// the same shapes (when built with it), and matmul_f32 at the attention
// shapes. A summary table follows the run: figures from the fastest call;
// "cpu scale" is the scaling if every thread ran its jobs at the speed its
// CPU seconds show (threads × one-thread CPU seconds / all jobs' CPU seconds),
// which preemptions on a shared machine do not lengthen; the pool's own
// VPDPBUSD peak scaling shows the most any product can reach as loaded now.
//
//   build/bench/engine/avx512/bench_avx512 [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <time.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "kernels/avx512/avx512.h"
#include "kernels/kernels.h"
#include "nn/layers.h"
#include "platform/platform.h"

#ifdef VS_BENCH_ONEDNN
#include <omp.h>

#include <oneapi/dnnl/dnnl.hpp>
#endif

namespace {

const char* const kAvx512[] = {"avx2", "fma", "avx512f", "avx512vnni", "avx512vl", nullptr};
constexpr int kThreads = 8;

// Figures for the summary, by name: the fastest single call of all
// iterations and repetitions (the machine may be shared; the fastest call is
// the one least disturbed). The counters give the means.
std::map<std::string, double>& figures() {
    static std::map<std::string, double> f;
    return f;
}
void keep_best(const std::string& name, double rate) {
    double& f = figures()[name];
    f = std::max(f, rate);
}

// ---- peaks -------------------------------------------------------------

// 24 independent instructions `op zmm25, zmm24, zmm0..23` per step.
#define VS_STEP(op)                                                                         \
    __asm__ volatile(op " %%zmm25, %%zmm24, %%zmm0\n" op " %%zmm25, %%zmm24, %%zmm1\n"      \
                     op " %%zmm25, %%zmm24, %%zmm2\n" op " %%zmm25, %%zmm24, %%zmm3\n"      \
                     op " %%zmm25, %%zmm24, %%zmm4\n" op " %%zmm25, %%zmm24, %%zmm5\n"      \
                     op " %%zmm25, %%zmm24, %%zmm6\n" op " %%zmm25, %%zmm24, %%zmm7\n"      \
                     op " %%zmm25, %%zmm24, %%zmm8\n" op " %%zmm25, %%zmm24, %%zmm9\n"      \
                     op " %%zmm25, %%zmm24, %%zmm10\n" op " %%zmm25, %%zmm24, %%zmm11\n"    \
                     op " %%zmm25, %%zmm24, %%zmm12\n" op " %%zmm25, %%zmm24, %%zmm13\n"    \
                     op " %%zmm25, %%zmm24, %%zmm14\n" op " %%zmm25, %%zmm24, %%zmm15\n"    \
                     op " %%zmm25, %%zmm24, %%zmm16\n" op " %%zmm25, %%zmm24, %%zmm17\n"    \
                     op " %%zmm25, %%zmm24, %%zmm18\n" op " %%zmm25, %%zmm24, %%zmm19\n"    \
                     op " %%zmm25, %%zmm24, %%zmm20\n" op " %%zmm25, %%zmm24, %%zmm21\n"    \
                     op " %%zmm25, %%zmm24, %%zmm22\n" op " %%zmm25, %%zmm24, %%zmm23\n" :: \
                         : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",    \
                           "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14",      \
                           "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21",    \
                           "xmm22", "xmm23")

// 24 × 64 multiply-adds of bytes per step.
__attribute__((target("avx512f,avx512vnni"))) void vpdpbusd_steps(int64_t n) {
    for (int64_t i = 0; i < n; ++i) VS_STEP("vpdpbusd");
}

// 24 × 16 fused multiply-adds per step.
__attribute__((target("avx512f"))) void fma_steps(int64_t n) {
    for (int64_t i = 0; i < n; ++i) VS_STEP("vfmadd231ps");
}

// Operations (multiply and add counted apart) per second: the best of many
// short runs, so that a shared machine's interruptions drop out.
double peak_ops(void (*steps)(int64_t), double ops_per_step) {
    const int64_t n = 20000;
    double best = 0;
    for (int r = 0; r < 300; ++r) {
        double t = vs_seconds();
        steps(n);
        t = vs_seconds() - t;
        best = std::max(best, n * ops_per_step / t);
    }
    return best;
}

// Measured at first use and again for the summary; the higher counts.
double& vnni_peak_slot() {
    static double p = peak_ops(vpdpbusd_steps, 24.0 * 64 * 2);
    return p;
}
double& fma_peak_slot() {
    static double p = peak_ops(fma_steps, 24.0 * 16 * 2);
    return p;
}
double vnni_peak() { return vnni_peak_slot(); }
double fma_peak() { return fma_peak_slot(); }

// The VPDPBUSD peak of all kThreads pool threads at once over one thread's:
// the most any product can scale on this machine as it is loaded now.
void peak_job(void* ctx, int32_t, int32_t) { vpdpbusd_steps(*(const int64_t*)ctx); }

double pool_peak_scaling() {
    vs_pool* pool = vs_pool_new(kThreads);
    if (!pool) return 0;
    const int64_t n = 20000;
    double best = 0;
    for (int r = 0; r < 300; ++r) {
        double t = vs_seconds();
        vs_pool_for(pool, peak_job, (void*)&n, kThreads);
        t = vs_seconds() - t;
        best = std::max(best, kThreads * n * 24.0 * 64 * 2 / t);
    }
    vs_pool_free(pool);
    return best / vnni_peak();
}

void BM_peak_vpdpbusd_zmm(benchmark::State& state) {
    if (vs_cpu_missing(kAvx512)) return state.SkipWithError("no AVX-512 VNNI");
    for (auto _ : state) vpdpbusd_steps(100000);
    state.counters["GOPS"] = vnni_peak() / 1e9;
    figures()["peak_vnni"] = vnni_peak();
}

void BM_peak_fma_zmm(benchmark::State& state) {
    if (vs_cpu_missing(kAvx512)) return state.SkipWithError("no AVX-512");
    for (auto _ : state) fma_steps(100000);
    state.counters["GFLOPS"] = fma_peak() / 1e9;
    figures()["peak_fma"] = fma_peak();
}

// ---- int8 product at the encoder's shapes --------------------------------

struct Q8Problem {
    uint32_t M, K, N, B;
    std::vector<int8_t> w, a;
    std::vector<float> scales, w_scale, bias, out;
    vs_q8 q;

    Q8Problem(uint32_t M_, uint32_t K_, uint32_t N_)
        : M(M_), K(K_), N(N_), B(32), w((size_t)N_ * K_), a((size_t)M_ * K_),
          scales((size_t)M_ * (K_ / 32)), w_scale(N_), bias(N_), out((size_t)M_ * N_) {
        uint32_t x = 12345;
        for (int8_t& v : w) v = (int8_t)((x = x * 1103515245u + 12345u) >> 24);
        for (int8_t& v : a) v = (int8_t)((int)((x = x * 1103515245u + 12345u) >> 24) % 127);
        for (float& v : scales) v = 0.01f;
        for (float& v : w_scale) v = 0.02f;
        for (float& v : bias) v = 0.5f;
        q = {a.data(), scales.data(), K, B, M};
    }
    double ops() const { return 2.0 * M * K * N; }
};

// The product cut as the engine's linear layers cut it (vs_linear_tiling:
// column tiles, and row blocks only where they fill the pool's waves better),
// one call per job.
struct Slice {
    Q8Problem* p;
    vs_tiling t;
    double cpu[kThreads];  // thread CPU seconds of each pool slot in the last call
};

double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + 1e-9 * ts.tv_nsec;
}

void q8_job(void* ctx, int32_t index, int32_t slot) {
    Slice* s = (Slice*)ctx;
    const double cpu0 = thread_cpu_seconds();
    Q8Problem& p = *s->p;
    const uint32_t block = (uint32_t)index / s->t.tiles, tile = (uint32_t)index % s->t.tiles;
    const uint32_t r0 = block * s->t.block, c0 = tile * s->t.tile;
    const uint32_t rows = std::min(s->t.block, p.M - r0), cols = std::min(s->t.tile, p.N - c0);
    vs_q8 band = p.q;
    band.data += (uint64_t)r0 * p.K;
    band.scales += (uint64_t)r0 * (p.K / p.B);
    band.rows = rows;
    vs_avx512_matmul_q8(p.out.data() + (uint64_t)r0 * p.N + c0, p.N,
                        p.w.data() + (uint64_t)c0 * p.K, p.w_scale.data() + c0,
                        p.bias.data() + c0, cols, &band, 0);
    s->cpu[slot] += thread_cpu_seconds() - cpu0;
}

std::string shape_name(const char* what, uint32_t M, uint32_t K, uint32_t N, int threads) {
    char buf[96];
    snprintf(buf, sizeof buf, "%s M=%u K=%u N=%u t=%d", what, M, K, N, threads);
    return buf;
}

void BM_matmul_q8_avx512(benchmark::State& state) {
    if (vs_cpu_missing(kAvx512)) return state.SkipWithError("no AVX-512 VNNI");
    const uint32_t M = state.range(0), K = state.range(1), N = state.range(2);
    const int threads = (int)state.range(3);
    Q8Problem p(M, K, N);
    vs_pool* pool = threads > 1 ? vs_pool_new(threads) : nullptr;
    // One thread: the whole product in one call.
    Slice slice = {};
    slice.p = &p;
    slice.t = threads > 1 ? vs_linear_tiling(N, M, threads) : vs_tiling{N, 1, M, 1};
    const int32_t jobs = (int32_t)(slice.t.tiles * slice.t.blocks);
    double t = 0, best = 1e30, best_cpu = 1e30;
    int64_t n = 0;
    for (auto _ : state) {
        std::fill(slice.cpu, slice.cpu + kThreads, 0.0);
        double t0 = vs_seconds();
        if (pool)
            vs_pool_for(pool, q8_job, &slice, jobs);
        else
            q8_job(&slice, 0, 0);
        t0 = vs_seconds() - t0;
        t += t0;
        best = std::min(best, t0);
        double cpu = 0;
        for (double c : slice.cpu) cpu += c;
        best_cpu = std::min(best_cpu, cpu);
        ++n;
    }
    const double rate = p.ops() * n / t;
    state.counters["GOPS"] = rate / 1e9;
    state.counters["jobs"] = jobs;
    if (threads == 1) state.counters["of_vnni_peak"] = rate / vnni_peak();
    keep_best(shape_name("vs", M, K, N, threads), p.ops() / best);
    // By CPU time: the jobs' own CPU seconds over all threads, which a busy
    // machine's preemptions do not lengthen.
    keep_best(shape_name("vs cpu", M, K, N, threads), p.ops() * threads / best_cpu);
    if (pool) vs_pool_free(pool);
}

#ifdef VS_BENCH_ONEDNN
// oneDNN's int8 matmul: s8 activations × s8 weights into f32, one scale per
// tensor, bias; weights in whatever layout oneDNN prefers (reordered once).
void BM_matmul_q8_onednn(benchmark::State& state) {
    using namespace dnnl;
    const uint32_t M = state.range(0), K = state.range(1), N = state.range(2);
    const int threads = (int)state.range(3);
    omp_set_num_threads(threads);
    engine eng(engine::kind::cpu, 0);
    stream strm(eng);
    memory::desc a_md({M, K}, memory::data_type::s8, memory::format_tag::ab);
    memory::desc w_any({K, N}, memory::data_type::s8, memory::format_tag::any);
    memory::desc w_md({K, N}, memory::data_type::s8, memory::format_tag::ab);
    memory::desc b_md({1, N}, memory::data_type::f32, memory::format_tag::ab);
    memory::desc o_md({M, N}, memory::data_type::f32, memory::format_tag::ab);
    primitive_attr attr;
    attr.set_output_scales(0, {0.0002f});
    matmul::primitive_desc pd(matmul::desc(a_md, w_any, b_md, o_md), attr, eng);
    Q8Problem p(M, K, N);
    memory a_mem(a_md, eng, p.a.data()), w_plain(w_md, eng, p.w.data());
    memory w_mem(pd.weights_desc(), eng), b_mem(b_md, eng, p.bias.data()),
        o_mem(o_md, eng, p.out.data());
    reorder(w_plain, w_mem).execute(strm, w_plain, w_mem);
    matmul prim(pd);
    const std::unordered_map<int, memory> args = {{DNNL_ARG_SRC, a_mem},
                                                  {DNNL_ARG_WEIGHTS, w_mem},
                                                  {DNNL_ARG_BIAS, b_mem},
                                                  {DNNL_ARG_DST, o_mem}};
    double t = 0, best = 1e30;
    int64_t n = 0;
    for (auto _ : state) {
        double t0 = vs_seconds();
        prim.execute(strm, args);
        strm.wait();
        t0 = vs_seconds() - t0;
        t += t0;
        best = std::min(best, t0);
        ++n;
    }
    const double rate = p.ops() * n / t;
    state.counters["GOPS"] = rate / 1e9;
    keep_best(shape_name("onednn", M, K, N, threads), p.ops() / best);
}
#endif

// ---- float product at the attention shapes -------------------------------

void BM_matmul_f32_avx512(benchmark::State& state) {
    if (vs_cpu_missing(kAvx512)) return state.SkipWithError("no AVX-512");
    const uint32_t M = state.range(0), K = state.range(1), N = state.range(2);
    std::vector<float> R((size_t)K * N, 0.25f), X((size_t)M * K, 0.5f), Y((size_t)M * N);
    double t = 0, best = 1e30;
    int64_t n = 0;
    for (auto _ : state) {
        double t0 = vs_seconds();
        vs_avx512_matmul_f32(Y.data(), N, R.data(), K, N, K, X.data(), K, M, nullptr, 0, 0);
        t0 = vs_seconds() - t0;
        t += t0;
        best = std::min(best, t0);
        ++n;
    }
    const double rate = 2.0 * M * K * N * n / t;
    state.counters["GFLOPS"] = rate / 1e9;
    state.counters["of_fma_peak"] = rate / fma_peak();
    keep_best(shape_name("f32", M, K, N, 1), 2.0 * M * K * N / best);
}

const int64_t kEncoder[][3] = {{384, 1024, 1024}, {384, 1024, 4096}, {384, 4096, 1024}};

void q8_args(benchmark::internal::Benchmark* b) {
    for (const auto& s : kEncoder)
        for (int t : {1, kThreads}) b->Args({s[0], s[1], s[2], t});
}

}  // namespace

BENCHMARK(BM_peak_vpdpbusd_zmm);
BENCHMARK(BM_peak_fma_zmm);
BENCHMARK(BM_matmul_q8_avx512)->Apply(q8_args)->UseRealTime()->MinTime(0.2)->Repetitions(3);
#ifdef VS_BENCH_ONEDNN
BENCHMARK(BM_matmul_q8_onednn)->Apply(q8_args)->UseRealTime()->MinTime(0.2)->Repetitions(3);
#endif
// Attention of the encoder: scores (T × d)·(d × T) and weighted sums (T × T)·(T × d),
// T = 384 frames, head size d = 128.
BENCHMARK(BM_matmul_f32_avx512)->Args({384, 128, 384})->Args({384, 384, 128})->MinTime(0.2)->Repetitions(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    vnni_peak_slot() = std::max(vnni_peak_slot(), peak_ops(vpdpbusd_steps, 24.0 * 64 * 2));
    fma_peak_slot() = std::max(fma_peak_slot(), peak_ops(fma_steps, 24.0 * 16 * 2));
    std::map<std::string, double>& f = figures();
    auto get = [&](const std::string& k) { return f.count(k) ? f[k] : 0.0; };
    printf("\nSummary (one core: VPDPBUSD zmm peak %.0f GOPS, FMA zmm peak %.0f GFLOPS)\n",
           vnni_peak() / 1e9, fma_peak() / 1e9);
    printf("VPDPBUSD zmm peak on %d pool threads at once: %.2fx one thread's\n", kThreads,
           pool_peak_scaling());
    printf("%-22s %9s %7s %9s %7s %9s %9s %9s %7s %7s\n", "matmul_q8 shape", "1t GOPS", "peak",
           "8t GOPS", "scale", "cpu scale", "dnnl 1t", "dnnl 8t", "vs/1t", "vs/8t");
    for (const auto& s : kEncoder) {
        const uint32_t M = s[0], K = s[1], N = s[2];
        const double v1 = get(shape_name("vs", M, K, N, 1)), v8 = get(shape_name("vs", M, K, N, kThreads));
        const double d1 = get(shape_name("onednn", M, K, N, 1)),
                     d8 = get(shape_name("onednn", M, K, N, kThreads));
        char name[40];
        snprintf(name, sizeof name, "%ux%ux%u", M, K, N);
        const double c1 = get(shape_name("vs cpu", M, K, N, 1)),
                     c8 = get(shape_name("vs cpu", M, K, N, kThreads));
        printf("%-22s %9.1f %6.1f%% %9.1f %6.2fx %8.2fx %9.1f %9.1f %7.2f %7.2f\n", name, v1 / 1e9,
               100 * v1 / vnni_peak(), v8 / 1e9, v1 ? v8 / v1 : 0, c1 ? c8 / c1 : 0, d1 / 1e9,
               d8 / 1e9, d1 ? v1 / d1 : 0, d8 ? v8 / d8 : 0);
    }
    for (const auto& s : {std::array<uint32_t, 3>{384, 128, 384}, std::array<uint32_t, 3>{384, 384, 128}}) {
        const double r = get(shape_name("f32", s[0], s[1], s[2], 1));
        printf("matmul_f32 %ux%ux%u: %.1f GFLOPS, %.1f%% of the FMA peak\n", s[0], s[1], s[2],
               r / 1e9, 100 * r / fma_peak());
    }
    return 0;
}
