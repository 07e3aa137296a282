// The transcription numerics on a true-size v2-shaped model (24 layers,
// d_model 1024, FF 4096, 128 mels): log-mel, encoder and decoder time per
// 30.72 s chunk, encoder milliseconds per layer, and the share of the
// machine's int8 peak (VPDPBUSD zmm, measured here) that the encoder's
// products reach.
//
//   build/bench/engine/nn/bench_nn [--benchmark_filter=...]
//   build/bench/engine/nn/bench_nn --benchmark_filter=encoder_steps   (time by step)
//
// The model is written by tools/vsf_writer.py into the build tree the first
// time (a minute or two). Figures are the fastest run, so that a busy moment
// on a shared machine weighs least.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernels/kernels.h"
#include "model/model.h"
#include "nn/asr.h"
#include "peak.h"
#include "support/paths.h"

namespace {

constexpr uint32_t kChunk = 491520;  // 30.72 s at 16 kHz

struct Setup {
    vs_model* model = nullptr;
    vs_pool* pool = nullptr;
    vs_asr* asr = nullptr;
    std::vector<float> samples;
    uint32_t T0 = 0, T = 0;
    double peak_core = 0;  // int8 operations per second of one core
};
Setup g;

struct LayerClock {
    double start = 0, last = 0;
    std::vector<double> layers;  // seconds per layer of the last run
    double front = 0;
};
LayerClock g_clock;

void on_stage(void*, int32_t layer, const float*, uint32_t) {
    const double now = vs_seconds();
    if (layer < 0) g_clock.front = now - g_clock.start;
    else g_clock.layers[(size_t)layer] = now - g_clock.last;
    g_clock.last = now;
}

std::string model_path() {
    std::string path = std::string(vesmer::test::paths::binary) + "/bench/engine/nn/v2.vsf";
    if (access(path.c_str(), R_OK) == 0) return path;
    fprintf(stderr, "writing the v2-shaped model to %s ...\n", path.c_str());
    std::string cmd = "/usr/bin/python3 " + std::string(vesmer::test::paths::source) +
                      "/tools/vsf_writer.py --preset v2 --seed 1 --token-rate 8 -o " + path + ".part && mv " + path +
                      ".part " + path;
    if (system(cmd.c_str()) != 0) return "";
    return path;
}

// Syllable-like voiced sound with a moving pitch and a little noise.
std::vector<float> speech_like(uint32_t n) {
    std::vector<float> x(n);
    uint32_t r = 12345;
    double phase = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const double t = i / 16000.0;
        phase += 2 * M_PI * (110 + 40 * sin(2 * M_PI * 0.7 * t)) / 16000.0;
        double v = 0;
        for (int k = 1; k < 12; ++k) v += sin(k * phase) / k;
        const double env = std::max(0.0, sin(2 * M_PI * 3.1 * t));
        r = r * 1664525u + 1013904223u;
        x[i] = (float)(0.2 * v * env * env + 0.01 * ((double)(r >> 8) / (1 << 24) - 0.5));
    }
    return x;
}

bool setup() {
    const std::string path = model_path();
    char err[256];
    g.model = vs_model_open(path.c_str(), err, sizeof err);
    if (!g.model) {
        fprintf(stderr, "%s: %s\n", path.c_str(), err);
        return false;
    }
    g.pool = vs_pool_new(8);
    g.asr = vs_asr_new(g.model, g.pool, kChunk, 8, 8, 0);
    if (!g.pool || !g.asr) return false;
    g.samples = speech_like(kChunk);
    g.T0 = vs_mel_features(g.asr, g.samples.data(), kChunk);
    g_clock.layers.assign(g.model->encoder.n_layers, 0);
    g.asr->stage = on_stage;
    if (!vs_cpu_missing((const char* const[]){"avx512f", "avx512vnni", nullptr}))
        for (int run = 0; run < 20; ++run) g.peak_core = std::max(g.peak_core, vs_peak_vpdpbusd_zmm(500000));
    return true;
}

// Multiply-adds (counted as 2 operations) of the encoder's int8 products.
double encoder_int8_ops(uint32_t T0) {
    const vs_encoder& e = g.model->encoder;
    const double M = g.model->features.n_mels, B = e.sub_channels, D = e.d_model, F = e.ff_dim;
    const double T1 = (T0 + 1) / 2, T2 = (uint32_t)(T1 + 1) / 2, T = (uint32_t)(T2 + 1) / 2;
    const double P = 2 * T - 1;
    double macs = T2 * (M / 4) * B * B + T * (M / 8) * B * B + T * D * (B * M / 8);
    macs += e.n_layers * (4 * T * D * F + 4 * T * D * D + P * D * D + 3 * T * D * D);
    return 2 * macs;
}

void bm_mel(benchmark::State& state) {
    vs_pool_set_active(g.pool, (int32_t)state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(vs_mel_features(g.asr, g.samples.data(), kChunk));
    state.counters["T0"] = g.T0;
}

void bm_encoder(benchmark::State& state) {
    const int32_t threads = (int32_t)state.range(0);
    g.asr->active = threads;
    double best = 1e30;
    std::vector<double> best_layers;
    double best_front = 0;
    for (auto _ : state) {
        g_clock.start = g_clock.last = vs_seconds();
        g.T = vs_encode(g.asr, g.T0);
        const double s = vs_seconds() - g_clock.start;
        state.SetIterationTime(s);
        if (s < best) {
            best = s;
            best_layers = g_clock.layers;
            best_front = g_clock.front;
        }
    }
    std::vector<double> sorted = best_layers;
    std::sort(sorted.begin(), sorted.end());
    const double ops = encoder_int8_ops(g.T0);
    state.counters["best_s"] = best;
    state.counters["x_realtime"] = 30.72 / best;
    state.counters["front_ms"] = 1e3 * best_front;
    state.counters["layer_ms_median"] = 1e3 * sorted[sorted.size() / 2];
    state.counters["layer_ms_min"] = 1e3 * sorted.front();
    state.counters["int8_GOPS"] = ops / best / 1e9;
    if (g.peak_core > 0) state.counters["pct_int8_peak"] = 100 * ops / best / (g.peak_core * threads);
}

// The calling thread's processor time in seconds. On one thread the encoder
// runs on the calling thread alone, and this clock stops while a busy shared
// machine runs something else: it compares builds on a loaded host where
// the wall clock cannot.
double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

// Seconds per encoder step, summed over the layers, for each run: wall
// clock and the calling thread's processor time.
struct StepClock {
    double last = 0, last_cpu = 0;
    std::vector<std::string> names;            // in first-seen order
    std::vector<std::vector<double>> runs;     // runs x names
    std::vector<std::vector<double>> cpu_runs;
};
StepClock g_steps;

void on_step(void*, const char* name) {
    const double now = vs_seconds(), cpu = thread_seconds();
    std::vector<double>& run = g_steps.runs.back();
    std::vector<double>& cpu_run = g_steps.cpu_runs.back();
    size_t i = 0;
    while (i < g_steps.names.size() && g_steps.names[i] != name) ++i;
    if (i == g_steps.names.size()) g_steps.names.push_back(name);
    if (run.size() < g_steps.names.size()) run.resize(g_steps.names.size(), 0.0);
    if (cpu_run.size() < g_steps.names.size()) cpu_run.resize(g_steps.names.size(), 0.0);
    run[i] += now - g_steps.last;
    cpu_run[i] += cpu - g_steps.last_cpu;
    g_steps.last_cpu = thread_seconds();
    g_steps.last = vs_seconds();
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The encoder step by step: median milliseconds per chunk of each step (all
// layers together) over the runs, and its share of the median total; on one
// thread also the processor time of each step.
void bm_encoder_steps(benchmark::State& state) {
    const int32_t threads = (int32_t)state.range(0);
    g.asr->active = threads;
    g.asr->step = on_step;
    g.asr->stage = nullptr;  // as a transcription runs: no layer reads its output norm
    g_steps.runs.clear();
    g_steps.cpu_runs.clear();
    std::vector<double> totals, cpu_totals;
    for (auto _ : state) {
        g_steps.runs.emplace_back();
        g_steps.cpu_runs.emplace_back();
        const double t0 = vs_seconds(), c0 = thread_seconds();
        g_steps.last = t0;
        g_steps.last_cpu = c0;
        g.T = vs_encode(g.asr, g.T0);
        const double s = vs_seconds() - t0;
        cpu_totals.push_back(thread_seconds() - c0);
        state.SetIterationTime(s);
        totals.push_back(s);
    }
    g.asr->step = nullptr;
    g.asr->stage = on_stage;
    const double total = median_of(totals), cpu_total = median_of(cpu_totals);
    const bool cpu = threads == 1;
    printf("\nencoder steps on %d thread(s), median of %zu runs: %.1f ms per chunk", threads,
           totals.size(), 1e3 * total);
    if (cpu) printf(" (processor time %.1f ms)", 1e3 * cpu_total);
    printf("\n");
    for (size_t i = 0; i < g_steps.names.size(); ++i) {
        std::vector<double> v, c;
        for (const std::vector<double>& run : g_steps.runs) v.push_back(i < run.size() ? run[i] : 0);
        for (const std::vector<double>& run : g_steps.cpu_runs) c.push_back(i < run.size() ? run[i] : 0);
        const double step = median_of(v), step_cpu = median_of(c);
        printf("  %-30s %8.2f ms %5.1f %%", g_steps.names[i].c_str(), 1e3 * step, 100 * step / total);
        if (cpu) printf("   processor %8.2f ms %5.1f %%", 1e3 * step_cpu, 100 * step_cpu / cpu_total);
        printf("\n");
    }
    // What was timed, to the bit: builds that must agree print the same.
    uint64_t hash = 1469598103934665603u;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(g.asr->x);
    for (uint64_t i = 0; i < (uint64_t)g.T * g.model->encoder.d_model * sizeof(float); ++i)
        hash = (hash ^ bytes[i]) * 1099511628211u;
    printf("  encoder output FNV-1a: %016llx\n", (unsigned long long)hash);
    state.counters["median_s"] = total;
    if (cpu) state.counters["cpu_median_s"] = cpu_total;
}

void bm_decoder(benchmark::State& state) {
    const int inline_ = (int)state.range(0);
    g.asr->active = 8;
    vs_pool_set_active(g.pool, 8);
    vs_joint_project(g.asr, g.T, g.asr->enc[0]);
    int64_t tokens = 0;
    double best = 1e30;
    for (auto _ : state) {
        const double t0 = vs_seconds();
        tokens = vs_tdt_decode(g.asr, g.T, g.asr->enc[0], inline_);
        const double s = vs_seconds() - t0;
        state.SetIterationTime(s);
        best = std::min(best, s);
    }
    state.counters["best_ms"] = 1e3 * best;
    state.counters["tokens"] = (double)tokens;
    state.counters["T"] = g.T;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!setup()) return 1;
    printf("back end: %s\nVPDPBUSD zmm peak of one core: %.1f GOPS\nencoder int8 work per chunk: %.1f GOP\n",
           vs_backend_description(), g.peak_core / 1e9, encoder_int8_ops(g.T0) / 1e9);
    benchmark::RegisterBenchmark("log_mel/threads", bm_mel)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("encoder/threads", bm_encoder)
        ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("encoder_steps/threads", bm_encoder_steps)
        ->Arg(1)->Arg(8)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("decoder/inline", bm_decoder)
        ->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    vs_asr_free(g.asr);
    vs_pool_free(g.pool);
    vs_model_free(g.model);
    return 0;
}
