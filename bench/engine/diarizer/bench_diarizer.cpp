// The streaming diarizer on the true-size Sortformer-shaped model (18 layers,
// d_model 512, FF 2048, 128 mels, 80 ms frames, chunks of 188 rows with a
// FIFO and a cache of 188 rows each): real-time factor over 10 minutes of
// audio fed in 1 s blocks, and milliseconds per streaming step; and the
// speakers' turns worked out over 3 hours of frames in which every speaker
// turns on and off every other frame, the most turns a table can hold.
//
//   build/bench/engine/diarizer/bench_diarizer [--benchmark_filter=...]
//
// The model is written by tools/vsf_writer.py into the build tree the first
// time. Figures are the fastest of the repetitions, so that a busy moment on
// a shared machine weighs least.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "model/model.h"
#include "nn/diarizer.h"
#include "support/paths.h"

namespace {

constexpr uint64_t kRate = 16000;
constexpr uint64_t kSeconds = 600;

vs_model* g_model = nullptr;
std::vector<float> g_audio;

std::string model_path() {
    std::string path = std::string(vesmer::test::paths::binary) + "/bench/engine/diarizer/sortformer-full.vsf";
    if (access(path.c_str(), R_OK) == 0) return path;
    fprintf(stderr, "writing the full Sortformer-shaped model to %s ...\n", path.c_str());
    std::string cmd = "/usr/bin/python3 " + std::string(vesmer::test::paths::source) +
                      "/tools/vsf_writer.py --arch sortformer --preset full --seed 1 -o " + path;
    if (system(cmd.c_str()) != 0) return "";
    return path;
}

// Two voices taking turns every few seconds over a noise floor.
void make_audio() {
    g_audio.resize(kRate * kSeconds);
    uint32_t state = 12345;
    for (uint64_t i = 0; i < g_audio.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = ((float)(state >> 8) / 16777216.0f - 0.5f) * 0.02f;
        const bool first = (i / (kRate * 4)) % 2 == 0;
        const float f0 = first ? 0.015f : 0.04f;
        const float env = 0.5f + 0.5f * sinf(0.0007f * (float)(i % 100000));
        g_audio[i] = env * 0.3f * sinf(f0 * (float)(i % 1000000)) + noise;
    }
}

struct Count {
    uint64_t frames = 0;
    uint64_t steps = 0;
};

int count_frames(void* user, uint64_t, uint64_t count, const float*, uint32_t) {
    Count* c = static_cast<Count*>(user);
    c->frames += count;
    ++c->steps;
    return 0;
}

void BM_Diarize10Minutes(benchmark::State& state) {
    const int32_t threads = (int32_t)state.range(0);
    vs_diarizer* d = vs_diarizer_new(g_model, threads);
    if (!d) {
        state.SkipWithError("cannot create the diarizer");
        return;
    }
    Count c;
    double elapsed = 0;
    for (auto _ : state) {
        c = Count();
        const double t0 = vs_seconds();
        for (uint64_t at = 0; at < g_audio.size(); at += kRate)
            vs_diarizer_feed(d, g_audio.data() + at, kRate, count_frames, &c);
        vs_diarizer_flush(d, count_frames, &c);
        elapsed = vs_seconds() - t0;
    }
    state.counters["rtf"] = elapsed / (double)kSeconds;
    state.counters["ms_per_step"] = c.steps ? 1000.0 * elapsed / (double)c.steps : 0.0;
    state.counters["audio_s"] = (double)kSeconds;
    state.counters["frames"] = (double)c.frames;
    state.counters["steps"] = (double)c.steps;
    state.counters["threads"] = threads;
    vs_diarizer_free(d);
}

void BM_SpeakerTurns3Hours(benchmark::State& state) {
    const uint64_t n = vs_model_speakers(g_model);
    const uint64_t frames = (uint64_t)(3 * 3600 / vs_model_frame_seconds(g_model));
    std::vector<float> probs(frames * n);
    for (uint64_t f = 0; f < frames; ++f)
        for (uint64_t s = 0; s < n; ++s) probs[f * n + s] = (f + s) % 2 ? 0.9f : 0.1f;
    std::vector<vs_turn> out(n * ((frames + 1) / 2));
    uint64_t count = 0;
    for (auto _ : state) count = vs_speaker_turns(g_model, probs.data(), frames, out.data());
    state.counters["frames"] = (double)frames;
    state.counters["turns"] = (double)count;
}

}  // namespace

int main(int argc, char** argv) {
    char err[256];
    if (!vs_backend_select(err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    const std::string path = model_path();
    g_model = path.empty() ? nullptr : vs_model_open(path.c_str(), err, sizeof err);
    if (!g_model) {
        fprintf(stderr, "cannot open the model: %s\n", path.empty() ? "writer failed" : err);
        return 1;
    }
    make_audio();
    printf("back end: %s\n", vs_backend_description());
    benchmark::RegisterBenchmark("Diarize10Minutes", BM_Diarize10Minutes)
        ->Arg(8)
        ->Iterations(1)
        ->Repetitions(2)
        ->ReportAggregatesOnly(false)
        ->ComputeStatistics("min", [](const std::vector<double>& v) {
            double m = v[0];
            for (double x : v) m = x < m ? x : m;
            return m;
        })
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("SpeakerTurns3Hours", BM_SpeakerTurns3Hours)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vs_model_free(g_model);
    return 0;
}
