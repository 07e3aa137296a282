// The segmenter's hysteresis and durations, the padder, and the network on
// short and non-finite input.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <vector>

#include "../model/vsf_image.h"
#include "pipeline/vad.h"

namespace {

// Regions of a probability sequence, padded, at 16 kHz.
std::vector<vs_region> regions(const std::vector<float>& probs, vs_vad_params p) {
    vs_segmenter s;
    vs_padder pad;
    vs_segmenter_init(&s, 16000, &p);
    vs_padder_init(&pad, 16000, p.speech_pad_ms);
    std::vector<vs_region> out;
    vs_region r[2], o;
    for (float x : probs) {
        const int n = vs_segmenter_step(&s, x, r);
        for (int k = 0; k < n; ++k)
            if (vs_padder_add(&pad, r[k], &o)) out.push_back(o);
    }
    const int64_t total = (int64_t)probs.size() * 512;
    if (vs_segmenter_finish(&s, total, r) && vs_padder_add(&pad, r[0], &o)) out.push_back(o);
    if (vs_padder_finish(&pad, total, &o)) out.push_back(o);
    return out;
}

std::vector<float> pattern(std::initializer_list<std::pair<float, int>> runs) {
    std::vector<float> v;
    for (auto [p, n] : runs) v.insert(v.end(), n, p);
    return v;
}

}  // namespace

TEST(Segmenter, MinimumSpeechAndPadding) {
    const vs_vad_params p = vs_vad_defaults();
    // 7 windows of speech: 3584 samples, not above the 4000-sample minimum.
    EXPECT_TRUE(regions(pattern({{0, 10}, {0.9f, 7}, {0, 20}}), p).empty());
    // 8 windows: kept and widened by 480 samples at each end.
    auto r = regions(pattern({{0, 10}, {0.9f, 8}, {0, 20}}), p);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].start, 10 * 512 - 480);
    EXPECT_EQ(r[0].end, 18 * 512 + 480);
}

TEST(Segmenter, ThresholdAndDips) {
    const vs_vad_params p = vs_vad_defaults();
    // Exactly the threshold counts as speech; a dip between the negative
    // threshold (0.35) and the threshold neither opens nor closes.
    auto r = regions(pattern({{0, 4}, {0.5f, 10}, {0.4f, 30}, {0.5f, 10}, {0, 20}}), p);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].start, 4 * 512 - 480);
    EXPECT_EQ(r[0].end, 54 * 512 + 480);
    EXPECT_TRUE(regions(pattern({{0, 4}, {0.45f, 40}, {0, 4}}), p).empty());
}

TEST(Padder, GapsSplitOrPadded) {
    struct Case {
        int64_t gap, first_end, second_start;
    } cases[] = {{640, 10000 + 320, 10640 - 320}, {1600, 10000 + 480, 11600 - 480}};
    for (const Case& c : cases) {
        vs_padder p;
        vs_padder_init(&p, 16000, 30);
        vs_region out[2];
        EXPECT_EQ(vs_padder_add(&p, {5000, 10000}, out), 0);
        ASSERT_EQ(vs_padder_add(&p, {10000 + c.gap, 20000}, out), 1);
        EXPECT_EQ(out[0].start, 5000 - 480);
        EXPECT_EQ(out[0].end, c.first_end);
        ASSERT_EQ(vs_padder_finish(&p, 20100, out), 1);
        EXPECT_EQ(out[0].start, c.second_start);
        EXPECT_EQ(out[0].end, 20100);
    }
}

TEST(Segmenter, LongSpeechIsCutAtTheLongestPause) {
    vs_vad_params p = vs_vad_defaults();
    p.max_speech_s = 10;
    // Speech with a 200 ms dip (shorter than the minimum silence of 300 ms
    // here) at 4 s and a 150 ms one at 7 s: the cut takes the longer one.
    p.min_silence_ms = 300;
    auto probs = pattern({{0.9f, 125}, {0.0f, 7}, {0.9f, 90}, {0.0f, 5}, {0.9f, 200}, {0, 40}});
    auto r = regions(probs, p);
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0].start, 0);
    EXPECT_LT(r[0].end, 133 * 512);
    EXPECT_GT(r[0].end, 124 * 512);
}

TEST(VadNetwork, ShortAndNonFiniteInput) {
    char err[256];
    vs_model* m = vs_model_open(vsf::writer_file("--preset micro --seed 3").c_str(), err, sizeof err);
    ASSERT_NE(m, nullptr) << err;
    vs_vad* v = vs_vad_new(m);
    ASSERT_NE(v, nullptr);
    std::vector<float> quiet(512 * 40, 0.0f), loud(512 * 40);
    for (size_t i = 0; i < loud.size(); ++i) loud[i] = 0.3f * sinf(0.07f * (float)i);
    std::vector<float> pq(40), pl(40), pn(40);
    vs_vad_blocks(v, nullptr, quiet.data(), 40, pq.data());
    vs_vad_reset(v);
    vs_vad_blocks(v, nullptr, loud.data(), 40, pl.data());
    EXPECT_LT(pq[20], 0.5f);
    EXPECT_GT(pl[20], 0.5f);
    // Non-finite samples analyse as silence.
    std::vector<float> bad(512 * 40, NAN);
    for (size_t i = 0; i < bad.size(); i += 3) bad[i] = i % 2 ? INFINITY : -INFINITY;
    vs_vad_reset(v);
    vs_vad_blocks(v, nullptr, bad.data(), 40, pn.data());
    for (int i = 0; i < 40; ++i) EXPECT_EQ(pn[i], pq[i]);
    // The parallel rounds give the sequential probabilities bit for bit.
    vs_pool* pool = vs_pool_new(4);
    std::vector<float> pp(40);
    vs_vad_reset(v);
    vs_vad_blocks(v, pool, loud.data(), 40, pp.data());
    for (int i = 0; i < 40; ++i) EXPECT_EQ(pp[i], pl[i]);
    // Its per-thread work let go after a source's analysis, the next one makes it again.
    vs_vad_release_copies(v);
    vs_vad_release_copies(v);
    std::fill(pp.begin(), pp.end(), -1.0f);
    vs_vad_reset(v);
    vs_vad_blocks(v, pool, loud.data(), 40, pp.data());
    for (int i = 0; i < 40; ++i) EXPECT_EQ(pp[i], pl[i]);
    // A block shorter than 512 samples: zeros after the real ones.
    std::vector<float> part(512, 0.0f);
    for (int i = 0; i < 100; ++i) part[i] = loud[i];
    vs_vad_reset(v);
    const float x = vs_vad_partial(v, part.data());
    EXPECT_TRUE(x >= 0.0f && x <= 1.0f);
    vs_pool_free(pool);
    vs_vad_free(v);
    vs_model_free(m);
}
