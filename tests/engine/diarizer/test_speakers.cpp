// One speaker per span and the speakers' turns, from hand-made probability
// tables on a model with 80 ms frames (1,280 samples).
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>

#include <vector>

#include "dia_model.h"
#include "model/model.h"

namespace {

using Model = DiaModel;

// 80 ms frames with two speakers: stack 8, upsample 1, hop 160.
const char* kTwo = "--arch sortformer --preset micro --seed 1 --set stack=8";
const char* kFour = "--arch sortformer --preset micro --seed 1 --set stack=8 --set n_spk=4 --set cache_len=16";

std::vector<int32_t> speakers(const vs_model* m, const std::vector<float>& p, int64_t frames,
                              uint32_t unit, const std::vector<vs_span>& spans) {
    std::vector<int32_t> out(spans.size(), -1);
    vs_span_speakers(m, p.data(), frames, unit, spans.data(), spans.size(), out.data());
    return out;
}

std::vector<vs_turn> turns(const vs_model* m, const std::vector<float>& p) {
    const uint64_t n = vs_model_speakers(m), frames = p.size() / n;
    std::vector<vs_turn> out(n * ((frames + 1) / 2) + 1);
    out.resize(vs_speaker_turns(m, p.data(), frames, out.data()));
    return out;
}

}  // namespace

TEST(SpanSpeakers, Units) {
    Model model(kTwo);
    ASSERT_NE(model.m, nullptr);
    ASSERT_EQ(vs_model_frame_seconds(model.m), 0.08);
    // frame: 0    1    2    3    4    5
    // spk0:  .9   .9   .2   .2   .2   .8
    // spk1:  .1   .1   .7   .9   .9   .1
    const std::vector<float> p = {.9f, .1f, .9f, .1f, .2f, .7f, .2f, .9f, .2f, .9f, .8f, .1f};
    const uint32_t L = 1280;
    // A word one frame long is scored over its frame and the one before it:
    // frame 2 alone says speaker 1, frames 1 and 2 together say speaker 0.
    EXPECT_EQ(speakers(model.m, p, 6, L, {{2 * L, 3 * L}}), std::vector<int32_t>{0});
    EXPECT_EQ(speakers(model.m, p, 6, L, {{3 * L, 4 * L}}), std::vector<int32_t>{1});
    // The first frame has no frame before it.
    EXPECT_EQ(speakers(model.m, p, 6, L, {{0, 100}}), std::vector<int32_t>{0});
    // A span after the last frame takes the last unit (frame 5).
    EXPECT_EQ(speakers(model.m, p, 6, L, {{100 * L, 101 * L}, {6 * L, 6 * L + 5}}),
              (std::vector<int32_t>{0, 0}));
    // A long span: frames 1..4 (unit before included), speaker 1 wins 0.65 to 0.375.
    EXPECT_EQ(speakers(model.m, p, 6, L, {{2 * L + 1, 5 * L - 1}}), std::vector<int32_t>{1});
    // Equal scores go to the lower speaker.
    const std::vector<float> even = {.5f, .5f, .5f, .5f};
    EXPECT_EQ(speakers(model.m, even, 2, L, {{L, 2 * L}}), std::vector<int32_t>{0});
    // No frames: every output 0; no spans: nothing written.
    EXPECT_EQ(speakers(model.m, p, 0, L, {{0, L}, {L, 2 * L}}), (std::vector<int32_t>{0, 0}));
    int32_t untouched = -5;
    vs_span_speakers(model.m, p.data(), 6, L, nullptr, 0, &untouched);
    EXPECT_EQ(untouched, -5);
}

TEST(SpanSpeakers, UnitsOfOtherLengths) {
    Model model(kTwo);
    ASSERT_NE(model.m, nullptr);
    const std::vector<float> p = {.9f, .1f, .9f, .1f, .2f, .7f, .2f, .9f, .2f, .9f, .8f, .1f};
    const uint32_t L = 1280;
    // Units of two frames: word in frames 4..5 is scored over units 1 and 2
    // (frames 2..5): speaker 1 (0.65 against 0.35).
    EXPECT_EQ(speakers(model.m, p, 6, 2 * L, {{4 * L, 6 * L}}), std::vector<int32_t>{1});
    // A unit of 0 would divide by zero: every output is 0.
    EXPECT_EQ(speakers(model.m, p, 6, 0, {{3 * L, 4 * L}, {0, L}}), (std::vector<int32_t>{0, 0}));
    // Units shorter than a frame cover no frame at times: such a unit stands
    // for the frame it lies in, so the result is a real speaker, never NaN.
    for (uint32_t u : {1u, 7u, 640u, 1000u, 1279u}) {
        EXPECT_EQ(speakers(model.m, p, 6, u, {{3 * L, 4 * L}}), std::vector<int32_t>{1}) << u;
        EXPECT_EQ(speakers(model.m, p, 6, u, {{0, L / 2}}), std::vector<int32_t>{0}) << u;
        EXPECT_EQ(speakers(model.m, p, 6, u, {{50 * L, 51 * L}}), std::vector<int32_t>{0}) << u;
    }
    // Frames about 3.5 units long: unit 1 covers no frame and stands for frame 0.
    EXPECT_EQ(speakers(model.m, p, 6, 366, {{366, 732}}), std::vector<int32_t>{0});
}

TEST(SpanSpeakers, OneSpeakerModelsAndFourSpeakers) {
    Model two(kTwo);
    Model one("--arch sortformer --preset micro --seed 1 --set stack=8 --set n_spk=1");
    ASSERT_NE(one.m, nullptr);
    const std::vector<float> p1 = {.9f, .9f, .9f};
    EXPECT_EQ(speakers(one.m, p1, 3, 1280, {{0, 1280}}), std::vector<int32_t>{0});
    Model four(kFour);
    ASSERT_NE(four.m, nullptr);
    const std::vector<float> p4 = {.1f, .2f, .3f, .9f, .1f, .2f, .8f, .3f};
    EXPECT_EQ(speakers(four.m, p4, 2, 1280, {{0, 1280}, {1280, 2560}}),
              (std::vector<int32_t>{3, 3}));
    EXPECT_EQ(speakers(four.m, p4, 2, 1280, {{2560, 2561}}), std::vector<int32_t>{2});
}

TEST(SpeakerTurns, Runs) {
    Model model(kTwo);
    ASSERT_NE(model.m, nullptr);
    const int64_t L = 1280;
    // spk0 crosses 0.5 and back three times; exactly 0.5 is not active; a NaN
    // is not active; spk1 starts with spk0 at frame 0 and runs to the end.
    const float s0[] = {.9f, .6f, .5f, .7f, .2f, NAN, .51f, .51f, .1f};
    const float s1[] = {.6f, .6f, .6f, .6f, .6f, .6f, .6f, .6f, .6f};
    std::vector<float> p;
    for (int f = 0; f < 9; ++f) {
        p.push_back(s0[f]);
        p.push_back(s1[f]);
    }
    const std::vector<vs_turn> t = turns(model.m, p);
    ASSERT_EQ(t.size(), 4u);
    const vs_turn want[] = {{0, 2 * L, 0, 0}, {0, 9 * L, 1, 0}, {3 * L, 4 * L, 0, 0},
                            {6 * L, 8 * L, 0, 0}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t[i].start, want[i].start) << i;
        EXPECT_EQ(t[i].end, want[i].end) << i;
        EXPECT_EQ(t[i].speaker, want[i].speaker) << i;
        EXPECT_EQ(t[i].reserved, 0) << i;
    }
    // All silent, and no frames: no turns.
    EXPECT_EQ(turns(model.m, std::vector<float>(20, 0.2f)).size(), 0u);
    vs_turn none;
    EXPECT_EQ(vs_speaker_turns(model.m, p.data(), 0, &none), 0u);
    // The largest count: every other frame active for every speaker.
    std::vector<float> alt;
    for (int f = 0; f < 7; ++f) alt.insert(alt.end(), 2, f % 2 == 0 ? 0.9f : 0.1f);
    EXPECT_EQ(turns(model.m, alt).size(), 2u * 4);
}

// Turns over a long table come out by start then speaker, as a sort of every
// speaker's runs would give them; a stop, asked every 4,096 frames, ends the
// work with no turns.
TEST(SpeakerTurns, LongTableInOrderAndStopped) {
    Model model(kFour);
    ASSERT_NE(model.m, nullptr);
    const uint64_t n = 4, frames = 3 * 4096 + 5;
    const int64_t L = 1280;
    std::vector<float> p(frames * n);
    uint32_t x = 12345;
    for (float& v : p) {
        x = x * 1103515245u + 12345u;
        v = (x >> 16) % 3 == 0 ? 0.9f : 0.1f;
    }
    std::vector<vs_turn> want;
    for (uint32_t s = 0; s < n; ++s)
        for (uint64_t f = 0; f < frames;) {
            if (!(p[f * n + s] > 0.5f)) {
                ++f;
                continue;
            }
            uint64_t g = f + 1;
            while (g < frames && p[g * n + s] > 0.5f) ++g;
            want.push_back({L * (int64_t)f, L * (int64_t)g, (int32_t)s, 0});
            f = g;
        }
    std::sort(want.begin(), want.end(), [](const vs_turn& a, const vs_turn& b) {
        return a.start != b.start ? a.start < b.start : a.speaker < b.speaker;
    });
    const std::vector<vs_turn> got = turns(model.m, p);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].start, want[i].start) << i;
        EXPECT_EQ(got[i].end, want[i].end) << i;
        EXPECT_EQ(got[i].speaker, want[i].speaker) << i;
    }

    struct Asks {
        int asked = 0, yes_at = 0;
    };
    auto ask = [](void* user) {
        Asks* a = static_cast<Asks*>(user);
        return ++a->asked == a->yes_at ? 1 : 0;
    };
    std::vector<vs_turn> out(n * ((frames + 1) / 2));
    for (int yes_at : {0, 1, 3, 4}) {
        SCOPED_TRACE(yes_at);
        Asks a{0, yes_at};
        uint64_t count = 99;
        const int rc = vs_speaker_turns_stoppable(model.m, p.data(), frames, out.data(), &count, ask, &a);
        EXPECT_EQ(rc, yes_at ? 1 : 0);
        EXPECT_EQ(count, yes_at ? 0u : want.size());
        EXPECT_EQ(a.asked, yes_at ? yes_at : 4);  // frames 0, 4096, 8192 and 12288
    }
}

