// Audio input throughput: the resampler from 44.1 kHz and 48 kHz stereo to
// 16 kHz mono, and the reader over 16-bit, 24-bit and float WAV files.
// Items are input frames; "realtime" is how many seconds of audio a second
// of work handles.
#include <benchmark/benchmark.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "vesmer_engine.h"

namespace {

constexpr uint64_t kSeconds = 60;
constexpr uint64_t kBlock = 4096;  // frames a push or a read

// Samples are interleaved left, right. kSeconds is 64-bit, so the size product is too: at 44100 it
// gives 60 * 44100 * 2 = 5,292,000 floats.
std::vector<float> stereo(int rate) {
    std::vector<float> v(kSeconds * rate * 2);
    for (size_t i = 0; i < v.size() / 2; ++i) {
        v[2 * i] = (float)(0.3 * sin(2 * M_PI * 440.0 * i / rate));
        v[2 * i + 1] = (float)(0.3 * sin(2 * M_PI * 1234.5 * i / rate + 1));
    }
    return v;
}

// The input is built once outside the timed loop, while each iteration makes and frees its own
// resampler, so setup is timed and no state carries over between passes.
void resample(benchmark::State& state) {
    const int rate = (int)state.range(0);
    const std::vector<float> in = stereo(rate);
    const uint64_t frames = in.size() / 2;
    for (auto _ : state) {
        vs_resampler* r = vs_resampler_new(16000);
        vs_resampler_input(r, rate, 2, 0x3);
        // at counts frames, hence the factor 2 on the pointer. The last push is shorter: 2,646,000
        // frames at 44100 make 645 full blocks and one of 4080.
        for (uint64_t at = 0; at < frames; at += kBlock)
            vs_resampler_push(r, in.data() + 2 * at, std::min(kBlock, frames - at));
        float* out;
        uint64_t n;
        vs_resampler_take(r, &out, &n);
        benchmark::DoNotOptimize(out);
        // The taken buffer is the caller's to release, once per iteration, or memory would grow
        // with the iteration count.
        free(out);
        vs_resampler_free(r);
    }
    state.SetItemsProcessed(state.iterations() * frames);
    // kIsRate divides by the measured time: 10 iterations in 2 s give 600 / 2 = 300.
    state.counters["realtime"] = benchmark::Counter(
        (double)state.iterations() * kSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(resample)->Arg(44100)->Arg(48000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A WAV of 60 s at 48 kHz stereo in the page cache.
std::string wav_file(uint32_t format, uint32_t bytes) {
    std::string path = "/tmp/vs_bench_audio_" + std::to_string(getpid()) + "_" +
                       std::to_string(format) + "_" + std::to_string(bytes) + ".wav";
    const uint32_t rate = 48000, channels = 2, block = channels * bytes;
    const uint64_t data = kSeconds * rate * block;
    FILE* f = fopen(path.c_str(), "wb");
    // Low byte first, as RIFF fields require.
    auto u16 = [&](uint32_t v) { fputc(v & 0xFF, f); fputc(v >> 8 & 0xFF, f); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
    // 36 is what follows the size field before the samples: 4 for WAVE, 24 for the format chunk, 8
    // for the data chunk's header.
    fwrite("RIFF", 1, 4, f); u32((uint32_t)(36 + data)); fwrite("WAVEfmt ", 1, 8, f);
    u32(16); u16(format); u16(channels); u32(rate); u32(rate * block); u16(block); u16(8 * bytes);
    fwrite("data", 1, 4, f); u32((uint32_t)data);
    std::vector<uint8_t> noise(1 << 20);
    uint32_t x = 1;
    for (auto& b : noise) b = (uint8_t)((x = x * 1664525u + 1013904223u) >> 24);
    // Raw random bytes could form NaN or huge floats, so each group of four becomes one value from
    // -0.5 to just under 0.5, taken from its first byte before the copy overwrites it: 192 gives
    // 0.25.
    if (format == 3)
        for (size_t i = 0; i < noise.size(); i += 4) { float v = (float)(noise[i] - 128) / 256; memcpy(&noise[i], &v, 4); }
    for (uint64_t left = data; left;) {
        size_t k = (size_t)std::min<uint64_t>(left, noise.size());
        fwrite(noise.data(), 1, k, f);
        left -= k;
    }
    fclose(f);
    return path;
}

void read_wav(benchmark::State& state) {
    const uint32_t format = (uint32_t)state.range(0), bytes = (uint32_t)state.range(1);
    const std::string path = wav_file(format, bytes);
    std::vector<float> out(kBlock * 2);
    uint64_t frames = 0;
    for (auto _ : state) {
        vs_audio* a = vs_audio_open(path.c_str(), nullptr, nullptr, 0);
        uint64_t n;
        // Reset on each pass, so after the loop it holds one pass's count, which the totals below
        // multiply by the iterations.
        frames = 0;
        while ((n = vs_audio_read(a, out.data(), kBlock)) > 0) frames += n;
        vs_audio_close(a);
    }
    unlink(path.c_str());
    state.SetItemsProcessed(state.iterations() * frames);
    // Counts sample data only, without the header.
    state.SetBytesProcessed(state.iterations() * frames * 2 * bytes);
    state.counters["realtime"] = benchmark::Counter(
        (double)state.iterations() * kSeconds, benchmark::Counter::kIsRate);
}
BENCHMARK(read_wav)->Args({1, 2})->Args({1, 3})->Args({3, 4})->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
