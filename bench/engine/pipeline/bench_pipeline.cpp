// vs_transcribe end to end on the true-size v2-shaped model (24 layers,
// d_model 1024) over 1, 10 and 60 minutes of speech-like audio: real-time
// factor, seconds per stage (VAD, features, encoder, decoder, stitching with
// retries) and the peak resident memory of a child process that does nothing
// else (model mapping included).
//
//   build/bench/engine/pipeline/bench_pipeline [--benchmark_filter=...] [--threads N]
//
// The audio is a 97-second stretch of voiced syllables in phrases with
// pauses, repeated; the source computes nothing and holds nothing beyond it,
// so the memory figure is the engine's own plus the model file's pages.
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pipeline/run.h"
#include "support/paths.h"

namespace {

// Set by main before the benchmarks run; the forked child inherits the value.
int g_threads = 8;

std::string model_path() {
    std::string path = std::string(vesmer::test::paths::binary) + "/bench/engine/nn/v2.vsf";
    if (access(path.c_str(), R_OK) == 0) return path;
    fprintf(stderr, "writing the v2-shaped model to %s ...\n", path.c_str());
    std::string cmd = "mkdir -p " + std::string(vesmer::test::paths::binary) + "/bench/engine/nn && /usr/bin/python3 " +
                      std::string(vesmer::test::paths::source) +
                      "/tools/vsf_writer.py --preset v2 --seed 1 --token-rate 8 -o " + path +
                      ".part && mv " + path + ".part " + path;
    if (system(cmd.c_str()) != 0) return "";
    return path;
}

// Phrases of 1.5 to 6 s of voiced syllables with a moving pitch, pauses of
// 0.2 to 1.6 s between them.
std::vector<float> speech_like(uint32_t n) {
    std::vector<float> x(n, 0.0f);
    // The fixed seed gives every child the same audio, so runs compare like with like.
    uint32_t r = 12345;
    auto rnd = [&] {
        r = r * 1664525u + 1013904223u;
        return (double)(r >> 8) / (1 << 24);
    };
    // Carried across syllables, phrases and pauses: the pitch moves by changing the step added per
    // sample, so the waveform does not jump when t restarts.
    double phase = 0;
    uint32_t i = 0;
    while (i < n) {
        const uint32_t phrase = (uint32_t)((1.5 + 4.5 * rnd()) * 16000);
        const double rate = 2.5 + 2 * rnd();
        for (uint32_t k = 0; k < phrase && i < n; ++k, ++i) {
            const double t = k / 16000.0;
            phase += 2 * M_PI * (110 + 40 * sin(2 * M_PI * 0.7 * t)) / 16000.0;
            double v = 0;
            for (int h = 1; h < 12; ++h) v += sin(h * phase) / h;
            // The negative half of each sine period is cut to silence: at a rate of 2.5 a syllable
            // sounds for 0.2 s and is followed by a 0.2 s gap.
            const double env = std::max(0.0, sin(2 * M_PI * rate * t));
            x[i] = (float)(0.2 * v * env + 0.005 * (rnd() - 0.5));
        }
        const uint32_t pause = (uint32_t)((0.2 + 1.4 * rnd()) * 16000);
        for (uint32_t k = 0; k < pause && i < n; ++k, ++i) x[i] = (float)(0.0005 * (rnd() - 0.5));
    }
    return x;
}

struct Looped {
    std::vector<float> period;
};

// Serves a recording of any length from one period, which must not be empty. With 1552000 samples
// held, a read of 3000 at position 1551000 copies the last 1000, then wraps to the start for the
// other 2000.
int looped_read(void* data, int64_t position, float* dst, uint64_t n) {
    const std::vector<float>& p = static_cast<Looped*>(data)->period;
    const uint64_t len = p.size();
    uint64_t at = (uint64_t)position % len;
    while (n > 0) {
        const uint64_t k = std::min<uint64_t>(n, len - at);
        memcpy(dst, p.data() + at, k * sizeof(float));
        dst += k;
        n -= k;
        at = 0;
    }
    return 0;
}

// Crosses the pipe as raw bytes, so it must hold plain values only, no pointers or containers. The
// parent puts -2 in result when no whole report arrives; the child starts from -3, which stays if
// the model does not open.
struct Report {
    int result;
    double wall, vad, features, encoder, decoder, stitch;
    int64_t chunks, tokens, retries;
    long max_rss_kb;
};

int count_tokens(void* user, const vs_chunk* c) {
    Report* r = static_cast<Report*>(user);
    r->chunks++;
    r->tokens += c->token_count;
    r->retries += c->retries;
    return 0;
}

// One transcription in a child process, so that its peak memory is its own.
Report transcribe_in_child(int64_t samples) {
    Report out{};
    out.result = -2;
    int fds[2];
    if (pipe(fds) != 0) return out;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Report r{};
        r.result = -3;
        char err[256];
        vs_model* m = vs_model_open(model_path().c_str(), err, sizeof err);
        if (m) {
            // Made before the clock starts, so synthesis is not in the wall time; its 1552000
            // floats, about 6.2 MB, do count in the child's peak memory.
            Looped src_data{speech_like(97 * 16000)};
            vs_session* s = vs_session_new(m, g_threads);
            vs_source src{samples, looped_read, &src_data, nullptr};
            const double t0 = vs_seconds();
            r.result = vs_transcribe(s, &src, nullptr, count_tokens, &r);
            r.wall = vs_seconds() - t0;
            r.vad = s->times.vad;
            r.features = s->times.features;
            r.encoder = s->times.encoder;
            r.decoder = s->times.decoder;
            r.stitch = s->times.stitch;
            vs_session_free(s);
            vs_model_free(m);
        } else {
            fprintf(stderr, "%s\n", err);
        }
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        r.max_rss_kb = ru.ru_maxrss;
        if (write(fds[1], &r, sizeof r) != (ssize_t)sizeof r) _exit(1);
        // Leaves without flushing stdio buffers copied from the parent, which would otherwise
        // print their text twice.
        _exit(0);
    }
    // With the parent's write end closed, a child that dies before reporting gives end of file
    // here; left open, the read would block forever.
    close(fds[1]);
    if (pid > 0) {
        if (read(fds[0], &out, sizeof out) != (ssize_t)sizeof out) out.result = -2;
        waitpid(pid, nullptr, 0);
    }
    close(fds[0]);
    return out;
}

void BM_Transcribe(benchmark::State& state) {
    const int64_t minutes = state.range(0);
    const int64_t samples = minutes * 60 * 16000;
    // Writes the model here if it is absent, so that the child only has to open it.
    if (model_path().empty()) {
        state.SkipWithError("no model");
        return;
    }
    Report r{};
    for (auto _ : state) {
        r = transcribe_in_child(samples);
        if (r.result != 0) {
            state.SkipWithError("transcription failed");
            return;
        }
        // Counts the vs_transcribe call alone, leaving out the fork, the model opening and the
        // audio synthesis.
        state.SetIterationTime(r.wall);
    }
    const double audio = (double)samples / 16000;
    // Seconds of audio per second of work, so higher is faster: 600 s transcribed in 20 s gives
    // 30.
    state.counters["rtf_x"] = audio / r.wall;
    state.counters["vad_s"] = r.vad;
    state.counters["features_s"] = r.features;
    state.counters["encoder_s"] = r.encoder;
    state.counters["decoder_s"] = r.decoder;
    state.counters["stitch_s"] = r.stitch;
    state.counters["chunks"] = (double)r.chunks;
    state.counters["tokens"] = (double)r.tokens;
    state.counters["retries"] = (double)r.retries;
    state.counters["peak_MB"] = r.max_rss_kb / 1024.0;
    state.counters["threads"] = g_threads;
}
BENCHMARK(BM_Transcribe)->Arg(1)->Arg(10)->Arg(60)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // Takes the first --threads and its value out of argv, moving later arguments down two places,
    // before the benchmark library parses the rest. A trailing --threads with no value is not
    // matched and leaves the default.
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], "--threads") == 0) {
            g_threads = atoi(argv[i + 1]);
            for (int k = i; k + 2 < argc; ++k) argv[k] = argv[k + 2];
            argc -= 2;
            break;
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
