// The front end's and encoder's edge cases on writer models, and the thread
// trial: frame counts, silence from non-finite samples, encoder lengths.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "../model/vsf_image.h"
#include "nn/asr.h"

namespace {

struct Fixture {
    vs_model* model = nullptr;
    vs_pool* pool = nullptr;
    vs_asr* asr = nullptr;
    Fixture(const std::string& args, uint32_t max_samples, int32_t threads, int32_t perf = 0,
            int32_t trial = 0) {
        char err[256];
        model = vs_model_open(vsf::writer_file(args).c_str(), err, sizeof err);
        EXPECT_NE(model, nullptr) << err;
        pool = vs_pool_new(threads);
        if (model)
            asr = vs_asr_new(model, pool, max_samples, threads, perf ? perf : threads, trial);
    }
    ~Fixture() {
        vs_asr_free(asr);
        vs_pool_free(pool);
        vs_model_free(model);
    }
};

std::vector<float> tone(uint32_t n) {
    std::vector<float> x(n);
    for (uint32_t i = 0; i < n; ++i) x[i] = 0.3f * sinf(0.05f * (float)i) + 0.01f * sinf(2.3f * (float)i);
    return x;
}

}  // namespace

TEST(LogMel, FrameCounts) {
    Fixture f("--preset tiny --seed 7", 16000, 2);
    ASSERT_NE(f.asr, nullptr);
    std::vector<float> x = tone(16000);
    EXPECT_EQ(vs_mel_features(f.asr, x.data(), 159), 0u);
    ASSERT_EQ(vs_mel_features(f.asr, x.data(), 160), 1u);
    for (uint32_t m = 0; m < 16; ++m) EXPECT_EQ(f.asr->features[m], 0.0f);  // one frame: all 0
    EXPECT_EQ(vs_mel_features(f.asr, x.data(), 16000), 100u);
}

TEST(LogMel, NonFiniteSamplesAreSilence) {
    Fixture f("--preset tiny --seed 7", 8000, 2);
    ASSERT_NE(f.asr, nullptr);
    std::vector<float> x = tone(8000), y = x;
    x[1000] = NAN;
    x[4000] = INFINITY;
    x[5000] = -INFINITY;
    y[1000] = y[4000] = y[5000] = 0.0f;
    const uint32_t T = vs_mel_features(f.asr, x.data(), x.size());
    std::vector<float> a(f.asr->features, f.asr->features + (size_t)T * 16);
    vs_mel_features(f.asr, y.data(), y.size());
    std::vector<float> b(f.asr->features, f.asr->features + (size_t)T * 16);
    EXPECT_EQ(a, b);
    for (float v : a) ASSERT_TRUE(isfinite(v));
}

TEST(LogMel, HugeSamplesAreClampedNotNaN) {
    // Beyond about 1e17 a frame's power overflows: such samples count as +-1e6,
    // as in the voice-activity front end, so the chunk still has features.
    Fixture f("--preset tiny --seed 7", 8000, 2);
    ASSERT_NE(f.asr, nullptr);
    std::vector<float> x = tone(8000), y = x;
    const float huge[] = {1e17f, -1e20f, 3.4e38f, -3.4e38f, 2e6f, -1.5e6f};
    for (size_t k = 0; k < std::size(huge); ++k) {
        for (uint32_t i = 0; i < 300; ++i) {
            x[1000 * (k + 1) + i] = (i % 2 ? 1.0f : -1.0f) * huge[k];
            y[1000 * (k + 1) + i] = (i % 2 ? 1.0f : -1.0f) * (huge[k] > 0 ? 1e6f : -1e6f);
        }
    }
    const uint32_t T = vs_mel_features(f.asr, x.data(), x.size());
    std::vector<float> a(f.asr->features, f.asr->features + (size_t)T * 16);
    for (float v : a) ASSERT_TRUE(isfinite(v));
    vs_mel_features(f.asr, y.data(), y.size());
    std::vector<float> b(f.asr->features, f.asr->features + (size_t)T * 16);
    EXPECT_EQ(a, b);
}

TEST(LogMel, TrailingSamplesUnused) {
    // Frames reach n_fft/2 past their centre: samples after T*hop + n_fft/2 do not count.
    Fixture f("--preset tiny --seed 7", 4000, 1);
    ASSERT_NE(f.asr, nullptr);
    std::vector<float> x = tone(4000), y = x;
    const uint32_t T = 3200 / 160;
    for (uint32_t i = T * 160 + 256; i < 4000; ++i) y[i] = 1.0f;
    vs_mel_features(f.asr, x.data(), 3200 + 159 + 0);
    std::vector<float> a(f.asr->features, f.asr->features + (size_t)T * 16);
    vs_mel_features(f.asr, y.data(), 3200 + 159 + 0);
    std::vector<float> b(f.asr->features, f.asr->features + (size_t)T * 16);
    EXPECT_EQ(a, b);
}

TEST(Encoder, FrameCounts) {
    Fixture f("--preset micro --seed 8", 16000, 2);
    ASSERT_NE(f.asr, nullptr);
    std::vector<float> x = tone(16000);
    vs_mel_features(f.asr, x.data(), x.size());
    const uint32_t cases[][2] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {17, 3}, {100, 13}};
    for (const auto& c : cases) EXPECT_EQ(vs_encode(f.asr, c[0]), c[1]) << c[0];
}

TEST(Encoder, SharedPositionTableKeepsResults) {
    // The model's table of the longest chunk's position projections, read at
    // every offset (leading by 0 and by 1..15 rows), against a session that
    // projects each chunk's own rows; a chunk longer than 30.72 s projects
    // its own either way.
    Fixture f("--preset micro --seed 10 --set n_layers=2", 512000, 4);
    ASSERT_NE(f.asr, nullptr);
    vs_asr* own = vs_asr_new(f.model, f.pool, 512000, 4, 4, 0);
    ASSERT_NE(own, nullptr);
    own->own_positions = 1;
    std::vector<float> x = tone(512000);
    for (uint32_t T0 : {3072u, 3000u, 100u, 9u, 3200u}) {
        vs_mel_features(f.asr, x.data(), (uint64_t)T0 * 160);
        vs_mel_features(own, x.data(), (uint64_t)T0 * 160);
        const uint32_t T = vs_encode(f.asr, T0);
        ASSERT_EQ(vs_encode(own, T0), T);
        const uint32_t D = f.model->encoder.d_model;
        std::vector<float> got(f.asr->x, f.asr->x + (size_t)T * D);
        std::vector<float> want(own->x, own->x + (size_t)T * D);
        EXPECT_EQ(got, want) << T0 << " frames";
    }
    EXPECT_NE(f.model->positions, nullptr);
    vs_asr_free(own);
}

TEST(Encoder, ThreadTrialKeepsResults) {
    // Eight layers and 8 s: the second such chunk times the two thread counts.
    const std::string args = "--preset micro --seed 9 --set n_layers=8";
    Fixture plain(args, 128000, 4);
    Fixture tried(args, 128000, 4, 2, 2);
    ASSERT_NE(plain.asr, nullptr);
    ASSERT_NE(tried.asr, nullptr);
    std::vector<float> x = tone(128000);
    const uint32_t T0 = vs_mel_features(plain.asr, x.data(), x.size());
    ASSERT_EQ(T0, 800u);
    const uint32_t T = vs_encode(plain.asr, T0);
    std::vector<float> want(plain.asr->x, plain.asr->x + (size_t)T * 32);
    for (int call = 0; call < 3; ++call) {
        vs_mel_features(tried.asr, x.data(), x.size());
        ASSERT_EQ(vs_encode(tried.asr, T0), T);
        EXPECT_EQ(tried.asr->trial, call == 0 ? 1 : 0);
        std::vector<float> got(tried.asr->x, tried.asr->x + (size_t)T * 32);
        EXPECT_EQ(got, want) << "call " << call;
    }
    EXPECT_TRUE(tried.asr->active == 4 || tried.asr->active == 2);
    // A chunk below 793 frames does not count towards the trial.
    Fixture shorter(args, 128000, 4, 2, 2);
    vs_mel_features(shorter.asr, x.data(), 792 * 160);
    vs_encode(shorter.asr, 792);
    EXPECT_EQ(shorter.asr->trial, 2);
}
