// The resampler: down-mix weights, exact lengths, block-size independence,
// rate changes, and sines that keep their frequency, level and timing.
#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>

#include <memory>
#include <random>
#include <vector>

#include "vesmer_engine.h"

namespace {

using Resampler = std::unique_ptr<vs_resampler, decltype(&vs_resampler_free)>;

Resampler make(int32_t target = 16000) { return Resampler(vs_resampler_new(target), vs_resampler_free); }

std::vector<float> take(vs_resampler* r) {
    float* p = nullptr;
    uint64_t n = 0;
    EXPECT_EQ(vs_resampler_take(r, &p, &n), 0);
    std::vector<float> v(p, p + n);
    free(p);
    return v;
}

// Resamples interleaved frames in blocks of the given sizes (cycled).
std::vector<float> resample(const std::vector<float>& in, int32_t rate, uint32_t channels,
                            uint32_t mask, std::vector<uint64_t> blocks = {1u << 30},
                            int32_t target = 16000) {
    Resampler r = make(target);
    EXPECT_EQ(vs_resampler_input(r.get(), rate, channels, mask), 0);
    uint64_t frames = in.size() / channels;
    for (uint64_t at = 0, b = 0; at < frames; ++b) {
        uint64_t n = std::min<uint64_t>(blocks[b % blocks.size()], frames - at);
        EXPECT_EQ(vs_resampler_push(r.get(), in.data() + at * channels, n), 0);
        at += n;
    }
    return take(r.get());
}

std::vector<float> sine(double freq, double rate, uint64_t n, double amp = 0.5) {
    std::vector<float> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = (float)(amp * sin(2 * M_PI * freq * i / rate));
    return v;
}

TEST(Resampler, SameRateMonoPassesThrough) {
    std::vector<float> in = sine(440, 16000, 5000);
    in[7] = -3.5f;
    in[8] = 1e-30f;
    EXPECT_EQ(resample(in, 16000, 1, 0, {333}), in);
}

TEST(Resampler, OutputLengthCoversTheInput) {
    struct Case { int32_t rate; uint64_t in; uint64_t out; };
    for (Case c : {Case{44100, 44100, 16000}, Case{48000, 48000, 16000}, Case{44100, 1, 1},
                   Case{44100, 442, 161}, Case{8000, 8000, 16000}, Case{1, 3, 48000},
                   Case{999983, 100000, 1601}, Case{16000, 17, 17}}) {
        SCOPED_TRACE(c.rate);
        std::vector<float> in(c.in, 0.25f);
        EXPECT_EQ(resample(in, c.rate, 1, 0).size(), c.out);
    }
}

TEST(Resampler, DownMixWeights) {
    // At the target rate the output is the weighted sum itself.
    auto weights = [](uint32_t channels, uint32_t mask) {
        std::vector<float> w;
        for (uint32_t c = 0; c < channels; ++c) {
            std::vector<float> frame(channels, 0.0f);
            frame[c] = 1.0f;
            std::vector<float> out = resample(frame, 16000, channels, mask);
            w.push_back(out.size() == 1 ? out[0] : NAN);
        }
        return w;
    };
    const float s = 1.4142135f, h = 0.70710677f;
    auto expect = [](std::vector<float> got, std::vector<float> raw) {
        float sum = 0;
        for (float x : raw) sum += x;
        ASSERT_EQ(got.size(), raw.size());
        for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(got[i], raw[i] / sum) << i;
    };
    expect(weights(1, 0), {s});
    expect(weights(2, 0), {1, 1});
    expect(weights(2, 0x3), {1, 1});
    expect(weights(3, 0), {1, 1, 1});
    expect(weights(6, 0x3F), {1, 1, s, 0, h, h});
    expect(weights(6, 0), {1, 1, s, 0, h, h});
    expect(weights(8, 0), {1, 1, s, 0, h, h, h, h});
    expect(weights(4, 0x3), {1, 1, 1, 1});      // fewer set bits than channels: by count
    expect(weights(4, 0x33), {1, 1, h, h});     // back left and right are "other"
    expect(weights(2, 0xC0), {1, 1});           // left and right of centre are front
    expect(weights(3, 0x10C), {s, 0, h});
    EXPECT_EQ(weights(1, 0x8), std::vector<float>{1.0f});  // only LFE: 1 / channels
    EXPECT_EQ(weights(2, 0x8 | 0x8000'0000u), (std::vector<float>{0.0f, 1.0f}));
}

TEST(Resampler, StereoIsTheMeanBeforeFiltering) {
    std::vector<float> l = sine(440, 48000, 20000), rr = sine(3000, 48000, 20000, 0.3);
    std::vector<float> stereo, mono;
    for (size_t i = 0; i < l.size(); ++i) {
        stereo.push_back(l[i]);
        stereo.push_back(rr[i]);
        mono.push_back(0.5f * l[i] + 0.5f * rr[i]);
    }
    EXPECT_EQ(resample(stereo, 48000, 2, 0), resample(mono, 48000, 1, 0));
}

TEST(Resampler, BlockSizesDoNotChangeTheOutput) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int32_t rate : {44100, 48000, 8000, 22050, 96000, 8191}) {
        SCOPED_TRACE(rate);
        std::vector<float> in(200000);
        for (float& x : in) x = u(rng);
        std::vector<float> whole = resample(in, rate, 1, 0);
        EXPECT_EQ(resample(in, rate, 1, 0, {1, 7, 441, 4096, 65537, 3}), whole);
    }
}

TEST(Resampler, Arguments) {
    Resampler r = make();
    float x[2] = {0, 0};
    EXPECT_EQ(vs_resampler_push(r.get(), x, 1), -1);  // nothing declared
    EXPECT_EQ(vs_resampler_input(r.get(), 44100, 0, 0), -1);
    EXPECT_EQ(vs_resampler_input(r.get(), 44100, 33, 0), -1);
    EXPECT_EQ(vs_resampler_input(r.get(), 0, 1, 0), -1);
    EXPECT_EQ(vs_resampler_input(r.get(), 1000001, 1, 0), -1);
    EXPECT_EQ(vs_resampler_input(r.get(), 1000000, 32, 0), 0);
    EXPECT_EQ(take(r.get()).size(), 0u);
    vs_resampler_free(nullptr);
    Resampler big = make(1000001);
    EXPECT_EQ(vs_resampler_input(big.get(), 48000, 1, 0), -1);
}

TEST(Resampler, SameRateKeepsTheFilterAndANewRateDrainsIt) {
    std::vector<float> a = sine(440, 44100, 30000);
    Resampler r = make();
    ASSERT_EQ(vs_resampler_input(r.get(), 44100, 1, 0), 0);
    ASSERT_EQ(vs_resampler_push(r.get(), a.data(), 10000), 0);
    // Same rate, new layout: the filter state stays.
    std::vector<float> st;
    for (size_t i = 10000; i < a.size(); ++i) { st.push_back(a[i]); st.push_back(a[i]); }
    ASSERT_EQ(vs_resampler_input(r.get(), 44100, 2, 0x3), 0);
    ASSERT_EQ(vs_resampler_push(r.get(), st.data(), 20000), 0);
    // A new rate: the 44.1 kHz part is drained first.
    std::vector<float> b = sine(440, 22050, 22050);
    ASSERT_EQ(vs_resampler_input(r.get(), 22050, 1, 0), 0);
    ASSERT_EQ(vs_resampler_push(r.get(), b.data(), b.size()), 0);
    std::vector<float> got = take(r.get());

    std::vector<float> first = resample(a, 44100, 1, 0);
    std::vector<float> second = resample(b, 22050, 1, 0);
    ASSERT_EQ(got.size(), first.size() + second.size());
    EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), got.begin() + first.size()));
}

// Level of a known frequency over a stretch, by projection on sine and cosine.
struct Tone { double amplitude, residual; };
Tone measure(const std::vector<float>& y, double freq, double rate, size_t from, size_t to) {
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t j = from; j < to; ++j) {
        double s = sin(2 * M_PI * freq * j / rate), c = cos(2 * M_PI * freq * j / rate);
        ss += s * s; cc += c * c; sc += s * c; ys += y[j] * s; yc += y[j] * c;
    }
    double det = ss * cc - sc * sc;
    double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double err = 0;
    for (size_t j = from; j < to; ++j) {
        double fit = a * sin(2 * M_PI * freq * j / rate) + b * cos(2 * M_PI * freq * j / rate);
        err = std::max(err, fabs(y[j] - fit));
    }
    return {hypot(a, b), err};
}

// The windowed sinc ends its pass band at 0.99 of the lower rate's Nyquist
// frequency with a transition of about a third of that on either side: up to
// 0.6 of the lower Nyquist frequency a sine keeps its frequency, its level
// within 0.05 dB and its phase (output sample j lies at input time j / 16000);
// from 1.25 of the output's Nyquist frequency on, a sine is 40 dB down.
TEST(Resampler, SinesKeepFrequencyLevelAndTiming) {
    for (int32_t rate : {11025, 22050, 44100, 48000, 96000, 8191, 8000}) {
        double nyquist = std::min(rate, 16000) / 2.0;
        for (double freq : {100.0, 1000.0, 0.6 * nyquist}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, tone " << freq);
            std::vector<float> in = sine(freq, rate, (uint64_t)rate);  // 1 s at 0.5
            std::vector<float> out = resample(in, rate, 1, 0);
            ASSERT_EQ(out.size(), 16000u);
            Tone t = measure(out, freq, 16000, 400, 15600);
            EXPECT_NEAR(20 * log10(t.amplitude / 0.5), 0.0, 0.05);
            EXPECT_LT(t.residual, 2e-3);  // nothing else above -48 dB of full scale
            double max_err = 0;
            for (size_t j = 400; j < 15600; ++j)
                max_err = std::max(max_err, fabs(out[j] - 0.5 * sin(2 * M_PI * freq * j / 16000)));
            EXPECT_LT(max_err, 3e-3);
        }
    }
    for (int32_t rate : {44100, 48000, 96000}) {
        for (double freq : {10000.0, 12000.0, 15000.0, 21000.0}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, stop-band tone " << freq);
            std::vector<float> out = resample(sine(freq, rate, (uint64_t)rate), rate, 1, 0);
            double peak = 0;
            for (size_t j = 400; j < 15600; ++j) peak = std::max(peak, (double)fabs(out[j]));
            EXPECT_LT(20 * log10(peak / 0.5), -40.0);
        }
    }
}

}  // namespace
