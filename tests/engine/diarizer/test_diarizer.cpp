// The streaming diarizer on writer models: the same frames whatever the block
// sizes, frame counts at flush, the cache and FIFO, and bad input.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <vector>

#include "dia_model.h"
#include "nn/diarizer.h"

namespace {

using Model = DiaModel;

struct Frames {
    uint64_t next = 0;
    uint32_t n = 0;
    bool ordered = true;
    std::vector<float> p;
    int stop_after = 0;  // stop after this many calls when positive
    int calls = 0;
    int stop_at_ask = 0;  // the stoppable calls' stop says yes from this ask on when positive
    int asks = 0;
};

int collect(void* user, uint64_t first, uint64_t count, const float* probs, uint32_t n) {
    Frames* f = static_cast<Frames*>(user);
    if (first != f->next) f->ordered = false;
    f->next = first + count;
    f->n = n;
    f->p.insert(f->p.end(), probs, probs + count * n);
    ++f->calls;
    return f->stop_after > 0 && f->calls >= f->stop_after ? 7 : 0;
}

int ask(void* user) {
    Frames* f = static_cast<Frames*>(user);
    ++f->asks;
    return f->stop_at_ask > 0 && f->asks >= f->stop_at_ask ? 9 : 0;
}

// Two voices taking turns over a noise floor.
std::vector<float> voices(uint32_t n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> x(n);
    for (uint32_t i = 0; i < n; ++i) {
        const bool first = (i / 12000) % 2 == 0;
        const float f0 = first ? 0.015f : 0.04f;
        const float env = 0.5f + 0.5f * sinf(0.0007f * (float)i);
        x[i] = env * (0.3f * sinf(f0 * (float)i) + 0.1f * sinf(3.1f * f0 * (float)i)) + noise(rng);
    }
    return x;
}

// Feeds x in blocks from `sizes` (cycled) and flushes.
Frames run(vs_diarizer* d, const std::vector<float>& x, const std::vector<uint64_t>& sizes) {
    Frames f;
    uint64_t at = 0;
    size_t i = 0;
    while (at < x.size()) {
        const uint64_t n = std::min<uint64_t>(sizes[i++ % sizes.size()], x.size() - at);
        EXPECT_EQ(vs_diarizer_feed(d, x.data() + at, n, collect, &f), 0);
        at += n;
    }
    EXPECT_EQ(vs_diarizer_flush(d, collect, &f), 0);
    EXPECT_TRUE(f.ordered);
    return f;
}

uint64_t expected_frames(const vs_model* m, uint64_t samples) {
    const uint64_t a = samples / m->features.hop_length;
    return (a * m->dia.upsample + m->dia.stack - 1) / m->dia.stack;
}

}  // namespace

TEST(Diarizer, NewRefusesOtherModels) {
    EXPECT_EQ(vs_diarizer_new(nullptr, 1), nullptr);
    Model asr("--preset micro --seed 1");
    ASSERT_NE(asr.m, nullptr);
    EXPECT_EQ(vs_diarizer_new(asr.m, 1), nullptr);
    EXPECT_EQ(vs_model_speakers(asr.m), 0u);
    EXPECT_EQ(vs_model_speakers(nullptr), 0u);
    Model dia("--arch sortformer --preset tiny --seed 1");
    EXPECT_EQ(vs_model_speakers(dia.m), 4u);
    vs_diarizer_free(nullptr);
}

TEST(Diarizer, BlockSizesGiveTheSameFrames) {
    Model model("--arch sortformer --preset tiny --seed 3");
    ASSERT_NE(model.m, nullptr);
    vs_diarizer* d = vs_diarizer_new(model.m, 2);
    ASSERT_NE(d, nullptr);
    const std::vector<float> x = voices(16000 * 5 + 77);
    const Frames whole = run(d, x, {x.size()});
    ASSERT_EQ(whole.p.size(), expected_frames(model.m, x.size()) * 4);
    for (float v : whole.p) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);

    std::mt19937 rng(5);
    std::vector<uint64_t> sizes;
    for (int i = 0; i < 200; ++i) sizes.push_back(1 + rng() % 7000);
    EXPECT_EQ(run(d, x, sizes).p, whole.p);
    EXPECT_EQ(run(d, x, {160, 1, 4095}).p, whole.p);

    // One sample at a time over a shorter clip (its prefix gives the same
    // chunks as long as the stream has not ended).
    const std::vector<float> shortx(x.begin(), x.begin() + 16000 + 333);
    const Frames one = run(d, shortx, {1});
    EXPECT_EQ(one.p, run(d, shortx, {shortx.size()}).p);

    // More threads, same bits.
    vs_diarizer* d4 = vs_diarizer_new(model.m, 4);
    ASSERT_NE(d4, nullptr);
    EXPECT_EQ(run(d4, x, {3000}).p, whole.p);
    vs_diarizer_free(d4);
    vs_diarizer_free(d);
}

TEST(Diarizer, ShortFeedReportsOnlyAtFlush) {
    for (const char* preset : {"tiny", "micro"}) {
        Model model(std::string("--arch sortformer --seed 2 --preset ") + preset);
        ASSERT_NE(model.m, nullptr);
        vs_diarizer* d = vs_diarizer_new(model.m, 1);
        ASSERT_NE(d, nullptr);
        const vs_dia_net& net = model.m->dia;
        const uint64_t chunk = (uint64_t)(net.chunk_len + net.chunk_right) * net.stack *
                               model.m->features.hop_length;
        const std::vector<float> x = voices((uint32_t)chunk - 1);
        Frames f;
        EXPECT_EQ(vs_diarizer_feed(d, x.data(), x.size(), collect, &f), 0);
        EXPECT_EQ(f.calls, 0) << preset;
        EXPECT_EQ(vs_diarizer_flush(d, collect, &f), 0);
        EXPECT_EQ(f.p.size() / f.n, expected_frames(model.m, x.size())) << preset;
        // Odd lengths: a last row of fewer frames than a stack.
        for (uint64_t n : {1ull, 159ull, 160ull, 161ull, 480ull, 16000ull * 3 + 321})
            EXPECT_EQ(run(d, voices((uint32_t)n), {n}).p.size() / model.m->dia.n_spk,
                      expected_frames(model.m, n))
                << preset << " " << n;
        vs_diarizer_free(d);
    }
}

TEST(Diarizer, BadInput) {
    Model model("--arch sortformer --preset tiny --seed 4");
    ASSERT_NE(model.m, nullptr);
    vs_diarizer* d = vs_diarizer_new(model.m, 2);
    ASSERT_NE(d, nullptr);
    std::vector<float> x = voices(16000 * 2);
    const Frames clean = run(d, x, {x.size()});

    // Non-finite samples count as silence.
    std::vector<float> bad = x, zeroed = x;
    for (uint32_t i = 5000; i < 5400; ++i) {
        bad[i] = i % 3 == 0 ? NAN : (i % 3 == 1 ? INFINITY : -INFINITY);
        zeroed[i] = 0.0f;
    }
    const Frames withbad = run(d, bad, {999});
    EXPECT_EQ(withbad.p, run(d, zeroed, {x.size()}).p);
    for (float v : withbad.p) ASSERT_TRUE(std::isfinite(v));

    // Huge finite samples count as +-1e6: finite probabilities, not NaN.
    std::vector<float> huge = x, held = x;
    for (uint32_t i = 9000; i < 9400; ++i) {
        huge[i] = i % 2 ? 1e30f : -3e38f;
        held[i] = i % 2 ? 1e6f : -1e6f;
    }
    const Frames loud = run(d, huge, {x.size()});
    EXPECT_EQ(loud.p, run(d, held, {x.size()}).p);
    for (float v : loud.p) ASSERT_TRUE(std::isfinite(v));

    // Zero-length feeds and a null block of 0 samples change nothing.
    Frames f;
    EXPECT_EQ(vs_diarizer_feed(d, nullptr, 0, collect, &f), 0);
    EXPECT_EQ(vs_diarizer_feed(d, x.data(), 0, collect, &f), 0);
    EXPECT_EQ(vs_diarizer_feed(d, x.data(), 7000, collect, &f), 0);
    EXPECT_EQ(vs_diarizer_feed(d, x.data() + 7000, 0, collect, &f), 0);
    EXPECT_EQ(vs_diarizer_feed(d, x.data() + 7000, x.size() - 7000, collect, &f), 0);
    EXPECT_EQ(vs_diarizer_flush(d, collect, &f), 0);
    EXPECT_EQ(f.p, clean.p);

    // Flush twice: the second has nothing; flush of a fresh diarizer neither.
    EXPECT_EQ(vs_diarizer_flush(d, collect, &f), 0);
    EXPECT_EQ(f.p, clean.p);

    // Reset mid-stream: the next feed starts a new stream from frame 0.
    Frames g;
    EXPECT_EQ(vs_diarizer_feed(d, bad.data(), 12345, collect, &g), 0);
    vs_diarizer_reset(d);
    EXPECT_EQ(run(d, x, {4321}).p, clean.p);

    // A callback that stops: its result comes back, and the stream goes on
    // from where it stopped.
    Frames s;
    s.stop_after = 2;
    EXPECT_EQ(vs_diarizer_feed(d, x.data(), x.size(), collect, &s), 7);
    s.stop_after = 0;
    EXPECT_EQ(vs_diarizer_flush(d, collect, &s), 0);
    EXPECT_TRUE(s.ordered);
    EXPECT_EQ(s.p, std::vector<float>(clean.p.begin(), clean.p.begin() + s.p.size()));
    // A callback that stops a flush still leaves the diarizer reset.
    Frames t;
    EXPECT_EQ(vs_diarizer_feed(d, x.data(), x.size(), collect, &t), 0);
    t.stop_after = t.calls + 1;
    EXPECT_EQ(vs_diarizer_flush(d, collect, &t), 7);
    EXPECT_EQ(run(d, x, {x.size()}).p, clean.p);
    vs_diarizer_free(d);
}

// A stop asked before each step and between its layers ends a feed there, with
// nothing of that step reported; fed on, the stream gives the frames of a run
// never stopped. One in a flush still leaves the diarizer reset.
TEST(Diarizer, StopCutsAStepShortAndTheStreamGoesOn) {
    Model model("--arch sortformer --preset tiny --seed 6");
    ASSERT_NE(model.m, nullptr);
    vs_diarizer* d = vs_diarizer_new(model.m, 2);
    ASSERT_NE(d, nullptr);
    const std::vector<float> x = voices(16000 * 5 + 77);
    const Frames clean = run(d, x, {x.size()});
    const int per_step = (int)model.m->dia.n_layers + 2;  // its start, before each layer, after the last
    const uint64_t block = 1000;
    for (int at : {1, 2, per_step / 2 + 1, per_step, per_step + 1, per_step + 2}) {
        Frames f;
        f.stop_at_ask = at;
        uint64_t fed = 0;
        int rc = 0;
        while (fed < x.size() && rc == 0) {
            const uint64_t n = std::min<uint64_t>(block, x.size() - fed);
            rc = vs_diarizer_feed_stoppable(d, x.data() + fed, n, collect, ask, &f);
            fed += n;
        }
        ASSERT_EQ(rc, 9) << at;
        EXPECT_EQ(f.asks, at) << "asked no more once it said yes";
        EXPECT_EQ(f.calls, (at - 1) / per_step) << "the steps before the stop's reported, not its own";
        for (; fed < x.size(); fed += block)
            ASSERT_EQ(vs_diarizer_feed(d, x.data() + fed, std::min<uint64_t>(block, x.size() - fed), collect, &f), 0);
        ASSERT_EQ(vs_diarizer_flush(d, collect, &f), 0);
        EXPECT_TRUE(f.ordered) << at;
        EXPECT_EQ(f.p, clean.p) << at;
    }
    // Stopped in a flush: reset all the same.
    Frames g;
    ASSERT_EQ(vs_diarizer_feed(d, x.data(), 7000, collect, &g), 0);
    g.stop_at_ask = 2;
    EXPECT_EQ(vs_diarizer_flush_stoppable(d, collect, ask, &g), 9);
    EXPECT_EQ(run(d, x, {x.size()}).p, clean.p);
    // A stop that never says yes changes nothing.
    Frames h;
    EXPECT_EQ(vs_diarizer_feed_stoppable(d, x.data(), x.size(), collect, ask, &h), 0);
    EXPECT_EQ(vs_diarizer_flush_stoppable(d, collect, ask, &h), 0);
    EXPECT_EQ(h.p, clean.p);
    EXPECT_GT(h.asks, per_step);
    vs_diarizer_free(d);
}

TEST(Diarizer, CacheFillsThenStaysAtItsLength) {
    Model model("--arch sortformer --preset tiny --seed 6");
    ASSERT_NE(model.m, nullptr);
    vs_diarizer* d = vs_diarizer_new(model.m, 1);
    ASSERT_NE(d, nullptr);
    const vs_dia_net& net = model.m->dia;
    const uint64_t chunk = (uint64_t)net.chunk_len * net.stack * model.m->features.hop_length;
    const uint64_t right = (uint64_t)net.chunk_right * net.stack * model.m->features.hop_length;
    const std::vector<float> x = voices(16000 * 6);
    Frames f;
    // The first chunk only fills the FIFO (8 rows of 8).
    ASSERT_EQ(vs_diarizer_feed(d, x.data(), chunk + right + 256, collect, &f), 0);
    EXPECT_EQ(d->cache_rows, 0u);
    EXPECT_EQ(d->fifo_rows, net.chunk_len);
    // The second overflows it by 8: max(update_period 4, 8) rows move to the cache.
    ASSERT_EQ(vs_diarizer_feed(d, x.data() + chunk + right + 256, chunk, collect, &f), 0);
    EXPECT_EQ(d->cache_rows, 8u);
    EXPECT_EQ(d->fifo_rows, 8u);
    uint64_t at = 2 * chunk + right + 256;
    while (at + chunk <= x.size()) {
        ASSERT_EQ(vs_diarizer_feed(d, x.data() + at, chunk, collect, &f), 0);
        at += chunk;
        EXPECT_LE(d->cache_rows, net.cache_len);
        EXPECT_EQ(d->fifo_rows, net.fifo_len);
    }
    EXPECT_EQ(d->cache_rows, net.cache_len);
    EXPECT_EQ(d->cache_kept, 1);
    vs_diarizer_free(d);
}

TEST(Diarizer, CompressionKeepsTellingRowsAndFillsWithSilence) {
    Model model("--arch sortformer --preset tiny --seed 6");
    ASSERT_NE(model.m, nullptr);
    vs_diarizer* d = vs_diarizer_new(model.m, 1);
    ASSERT_NE(d, nullptr);
    const vs_dia_net& net = model.m->dia;
    const uint32_t D = net.d_model, n = net.n_spk, rows = net.cache_len + 4;

    // All silent: nothing scores, the cache becomes cache_len rows of `sil`.
    d->cache_rows = rows;
    for (uint32_t t = 0; t < rows; ++t) {
        for (uint32_t j = 0; j < D; ++j) d->cache_emb[t * D + j] = (float)t;
        for (uint32_t s = 0; s < n; ++s) d->cache_p[t * n + s] = 0.5f;
    }
    vs_dia_compress(d);
    ASSERT_EQ(d->cache_rows, net.cache_len);
    for (uint32_t t = 0; t < net.cache_len; ++t) {
        EXPECT_EQ(d->cache_emb[t * D + 3], net.sil[3]);
        EXPECT_EQ(d->cache_p[t * n], 0.0f);
    }

    // Speaker 0 equally sure in every row (a NaN elsewhere in row 12 lowers that
    // row's score): the newest rows (16..19) get the latest boost and then the
    // strong and weak boosts; the ties keep time order, so rows 0..7 fill the
    // rest beside the four silence rows, all back in time order.
    d->cache_rows = rows;
    for (uint32_t t = 0; t < rows; ++t) {
        for (uint32_t j = 0; j < D; ++j) d->cache_emb[t * D + j] = (float)t;
        for (uint32_t s = 0; s < n; ++s) d->cache_p[t * n + s] = s == 0 ? 0.8f : 0.1f;
    }
    d->cache_p[12 * n + 2] = NAN;
    vs_dia_compress(d);
    ASSERT_EQ(d->cache_rows, net.cache_len);
    const float want[16] = {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, -1, -1, -1, -1};
    for (uint32_t t = 0; t < net.cache_len; ++t) {
        const float w = want[t] < 0 ? net.sil[0] : want[t];
        EXPECT_EQ(d->cache_emb[t * D], w) << t;
        EXPECT_EQ(d->cache_p[t * n], want[t] < 0 ? 0.0f : 0.8f) << t;
    }
    vs_diarizer_free(d);
}
