#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "vesmer_engine.h"

namespace {

struct W {
    std::string text;
    int64_t start, end;
};

struct Cues {
    int64_t result;
    std::vector<vs_caption> cues;
};

Cues layout(const std::vector<W>& in, const char* language = nullptr, int64_t duration = 0,
           const std::vector<int32_t>* speakers = nullptr) {
    std::vector<vs_caption_word> words;
    for (const W& w : in) words.push_back({w.text.c_str(), w.start, w.end});
    std::vector<vs_caption> out(in.size() + 1);
    Cues r;
    r.result = vs_captions(words.data(), words.size(), speakers ? speakers->data() : nullptr,
                           language, duration, out.data());
    if (r.result > 0) r.cues.assign(out.begin(), out.begin() + r.result);
    return r;
}

// Words of equal duration laid end to end from `start`.
std::vector<W> evenly(const std::vector<std::string>& texts, int64_t start, int64_t each) {
    std::vector<W> words;
    for (const std::string& t : texts) {
        words.push_back({t, start, start + each});
        start += each;
    }
    return words;
}

TEST(Captions, EmptyInput) {
    vs_caption out[1];
    EXPECT_EQ(vs_captions(nullptr, 0, nullptr, nullptr, 0, out), 0);
}

TEST(Captions, OneWord) {
    const struct {
        const char* name;
        W word;
        int64_t duration;
        vs_caption expected;
    } cases[] = {
        // End: max(start + 1000, end + 200, start + reading time), within end + linger.
        {"short word", {"Hello", 1000, 1400}, 10000, {0, 1, 0, 5, 0, 1000, 2000}},
        {"long word", {"Hello", 1000, 3000}, 10000, {0, 1, 0, 5, 0, 1000, 3200}},
        {"media end cuts", {"Hello", 1000, 1400}, 1500, {0, 1, 0, 5, VS_CAPTION_SHORT, 1000, 1500}},
        // The end of the word itself is always reachable, media duration or not.
        {"no duration", {"Hello", 1000, 1400}, 0, {0, 1, 0, 5, VS_CAPTION_SHORT, 1000, 1400}},
        {"negative start", {"Hi", -500, 300}, 5000, {0, 1, 0, 2, 0, 0, 1000}},
        // 50 characters need two lines that cannot hold it: forced, one line.
        {"longer than a line",
         {std::string(50, 'x').c_str(), 0, 1000},
         5000,
         {0, 1, 0, 50, VS_CAPTION_FAST | VS_CAPTION_FORCED, 0, 1500}},
        // Speech longer than 7 s breaks the duration limit.
        {"longer than 7 s", {"Hmm", 0, 8000}, 0, {0, 1, 0, 3, VS_CAPTION_FORCED, 0, 8000}},
        {"longer than 7 s, media continues", {"Hmm", 0, 8000}, 20000,
         {0, 1, 0, 3, VS_CAPTION_FORCED, 0, 8200}},
    };
    for (const auto& c : cases) {
        Cues r = layout({c.word}, "en", c.duration);
        ASSERT_EQ(r.result, 1) << c.name;
        const vs_caption& got = r.cues[0];
        EXPECT_EQ(got.first, c.expected.first) << c.name;
        EXPECT_EQ(got.count, c.expected.count) << c.name;
        EXPECT_EQ(got.split, c.expected.split) << c.name;
        EXPECT_EQ(got.length, c.expected.length) << c.name;
        EXPECT_EQ(got.flags, c.expected.flags) << c.name;
        EXPECT_EQ(got.start, c.expected.start) << c.name;
        EXPECT_EQ(got.end, c.expected.end) << c.name;
    }
}

TEST(Captions, VisibleWidth) {
    const struct {
        const char* text;
        int width;
    } cases[] = {
        {"abc", 3},
        {"e\xCC\x81t\xC3\xA9", 3},                          // combining acute
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 1},            // one flag: two indicators
        {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB", 2},
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", 1},  // man ZWJ woman
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},            // thumbs up, skin tone
        {"\xCC\x81" "a", 2},                               // a word's first code point counts
        {"a\xFF\xFE", 3},                                  // bad bytes: one each
        {"\xE2\x80\x8D\xE2\x9D\xA4", 1},                    // ZWJ first, then a heart
    };
    for (const auto& c : cases) {
        Cues r = layout({{c.text, 0, 2000}});
        ASSERT_EQ(r.result, 1) << c.text;
        EXPECT_EQ(r.cues[0].length, c.width) << c.text;
    }
}

TEST(Captions, PausesAndSpeakersSeparateCues) {
    std::vector<W> words = {{"hello", 0, 500}, {"world", 600, 1000}, {"again.", 2500, 3000}};
    Cues r = layout(words, "en", 10000);
    ASSERT_EQ(r.result, 2);
    EXPECT_EQ(r.cues[0].first, 0);
    EXPECT_EQ(r.cues[0].count, 2);
    EXPECT_EQ(r.cues[0].length, 12);  // "hello world" and the ellipsis
    EXPECT_EQ(r.cues[0].flags & VS_CAPTION_ELLIPSIS, VS_CAPTION_ELLIPSIS);
    EXPECT_EQ(r.cues[0].end, 1200);
    EXPECT_EQ(r.cues[1].first, 2);
    EXPECT_EQ(r.cues[1].flags & VS_CAPTION_ELLIPSIS, 0);

    words[1].text = "world.";  // final punctuation: no ellipsis
    r = layout(words, "en", 10000);
    ASSERT_EQ(r.result, 2);
    EXPECT_EQ(r.cues[0].length, 12);
    EXPECT_EQ(r.cues[0].flags & VS_CAPTION_ELLIPSIS, 0);

    words[1].text = "world\u201D";  // a closing quote hides no ellipsis
    r = layout(words, "en", 10000);
    ASSERT_EQ(r.result, 2);
    EXPECT_EQ(r.cues[0].flags & VS_CAPTION_ELLIPSIS, VS_CAPTION_ELLIPSIS);

    // A change of speaker without a pause also separates, without an ellipsis.
    std::vector<W> talk = evenly({"yes", "I", "see", "no", "you", "don't"}, 0, 400);
    std::vector<int32_t> speakers = {0, 0, 0, 1, 1, 1};
    r = layout(talk, "en", 10000, &speakers);
    ASSERT_EQ(r.result, 2);
    EXPECT_EQ(r.cues[0].count, 3);
    EXPECT_EQ(r.cues[1].first, 3);
    EXPECT_EQ(r.cues[0].flags & VS_CAPTION_ELLIPSIS, 0);
    EXPECT_EQ(layout(talk, "en", 10000).result, 1);
}

TEST(Captions, OverlappingWordsStayTogether) {
    // "Stop." would end a cue, but "now" starts before it ends.
    std::vector<W> words = {{"Stop.", 0, 1500}, {"Now", 1400, 2500}, {"we", 2500, 2800},
                            {"go.", 2800, 3500}};
    std::vector<int32_t> speakers = {0, 1, 1, 1};
    Cues r = layout(words, "en", 10000, &speakers);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.cues[0].count, 4);
}

TEST(Captions, AbbreviationsInEnglishOnly) {
    // Long words so that neither layout is short on reading time.
    std::vector<W> words = evenly({"Hello", "Mr.", "Smith"}, 0, 1000);
    Cues en = layout(words, "en", 10000);
    ASSERT_EQ(en.result, 1);
    Cues de = layout(words, "de", 10000);
    ASSERT_EQ(de.result, 2);
    EXPECT_EQ(de.cues[1].first, 2);
    // An initial is an abbreviation too; an ordinary word is a sentence end.
    EXPECT_EQ(layout(evenly({"Hello", "J.", "Smith"}, 0, 1000), "en", 10000).result, 1);
    EXPECT_EQ(layout(evenly({"Hello", "there.", "Smith"}, 0, 1000), "en", 10000).result, 2);
    EXPECT_EQ(layout(evenly({"Hello", "e.g.", "Smith"}, 0, 1000), "en", 10000).result, 1);
    EXPECT_EQ(layout(evenly({"Hello", "e.g.", "Smith"}, 0, 1000), "de", 10000).result, 2);
    // Closing quotes are stripped before the period is looked at.
    EXPECT_EQ(layout(evenly({"Hello", "Mr.\u201D", "Smith"}, 0, 1000), "en", 10000).result, 1);
    EXPECT_EQ(layout(evenly({"Hello", "there.\u201D", "Smith"}, 0, 1000), "en", 10000).result, 2);
}

TEST(Captions, LineSplits) {
    const struct {
        const char* name;
        std::vector<std::string> words;
        const char* language;
        int32_t split;
    } cases[] = {
        // Balanced lines; in English not after "the", which costs 300.
        {"balanced", {"aaaa", "bbbb", "cccc", "dddd", "the", "eeee", "ffff", "gggg", "hhhh", "iii"},
         "de", 5},
        {"not after a function word",
         {"aaaa", "bbbb", "cccc", "dddd", "the", "eeee", "ffff", "gggg", "hhhh", "iii"}, "en", 4},
        // Lines of 21 and 23 beat 23 and 21.
        {"shorter first line", {std::string(21, 'x'), "y", std::string(21, 'z')}, nullptr, 1},
        // Before a conjunction the break costs 25 in English, 60 elsewhere;
        // "to" after a modal such as "going" costs 60 again.
        {"before a conjunction",
         {"aaaa", "bbbb", "cccc", "dddd", "eeee", "and", "ffff", "gggg", "hhhh", "iii"}, "en", 5},
        {"before a conjunction, not English",
         {"aaaa", "bbbb", "cccc", "dddd", "eeee", "and", "ffff", "gggg", "hhhh", "iii"}, "de", 4},
        {"before to", {"aaaa", "bbbb", "cccc", "dddd", "eeeee", "to", "ffff", "gggg", "hhhh", "iii"},
         "en", 5},
        {"before to after a modal",
         {"aaaa", "bbbb", "cccc", "dddd", "going", "to", "ffff", "gggg", "hhhh", "iii"}, "en", 4},
        // After a comma the break is cheaper than an even split.
        {"after a comma",
         {"aaaa", "bbbb", "cccc", "dddd,", "eeee", "ffff", "gggg", "hhhh", "iiii", "jjj"},
         nullptr, 4},
    };
    for (const auto& c : cases) {
        std::vector<W> words = evenly(c.words, 0, 400);
        Cues r = layout(words, c.language, 20000);
        ASSERT_EQ(r.result, 1) << c.name;
        EXPECT_EQ(r.cues[0].split, c.split) << c.name;
        EXPECT_EQ(r.cues[0].flags & VS_CAPTION_FORCED, 0) << c.name;
    }
}

TEST(Captions, EndPulledUpToNextCue) {
    const struct {
        int64_t next_start;
        int64_t first_end;
    } cases[] = {{1200, 1200}, {1300, 1000}};
    for (const auto& c : cases) {
        std::vector<W> words = {{"Hello.", 0, 800}, {"World.", c.next_start, c.next_start + 800}};
        Cues r = layout(words, "en", 10000);
        ASSERT_EQ(r.result, 2) << c.next_start;
        EXPECT_EQ(r.cues[0].end, c.first_end) << c.next_start;
        EXPECT_EQ(r.cues[1].start, c.next_start);
    }
}

TEST(Captions, ManyForcedBreaks) {
    // Every word is longer than a line: one forced cue each.
    std::vector<W> words;
    for (int i = 0; i < 2000; ++i) {
        words.push_back({std::string(45 + i % 7, 'a' + i % 26), i * 2000, i * 2000 + 1500});
    }
    Cues r = layout(words, "en", 0);
    ASSERT_EQ(r.result, 2000);
    for (int i = 0; i < 2000; ++i) {
        EXPECT_EQ(r.cues[i].first, i);
        EXPECT_EQ(r.cues[i].flags & VS_CAPTION_FORCED, VS_CAPTION_FORCED);
    }
    // A very long word in running text.
    std::vector<W> text = evenly({"so", "this", std::string(10000, 'w'), "is", "long."}, 0, 500);
    r = layout(text, "en", 0);
    ASSERT_GE(r.result, 2);
    bool seen = false;
    for (const vs_caption& c : r.cues) {
        if (c.first <= 2 && c.first + c.count > 2) {
            seen = true;
            EXPECT_EQ(c.flags & VS_CAPTION_FORCED, VS_CAPTION_FORCED);
            EXPECT_GE(c.length, 10000);
        }
    }
    EXPECT_TRUE(seen);
}

TEST(Captions, OverlapsForceOneCueWithTheShortestLongerLine) {
    // All words overlap: no open boundary, so one forced cue of 15 words.
    std::vector<W> words;
    for (int i = 0; i < 15; ++i) words.push_back({"word" + std::to_string(i % 10), i * 100, i * 100 + 5000});
    Cues r = layout(words, nullptr, 0);
    ASSERT_EQ(r.result, 1);
    EXPECT_EQ(r.cues[0].count, 15);
    EXPECT_EQ(r.cues[0].length, 15 * 5 + 14);
    EXPECT_EQ(r.cues[0].flags & VS_CAPTION_FORCED, VS_CAPTION_FORCED);
    // Lines of 41 and 47 or of 47 and 41: the longer as short as it gets, the earlier.
    EXPECT_EQ(r.cues[0].split, 7);
}

TEST(Captions, RefusesBadInput) {
    vs_caption_word words[2] = {{"a", 0, 100}, {nullptr, 100, 200}};
    vs_caption out[2];
    EXPECT_EQ(vs_captions(words, 2, nullptr, nullptr, 0, out), -1);
    EXPECT_EQ(vs_captions(words, (size_t)1 << 30, nullptr, nullptr, 0, out), -1);
}

TEST(Captions, ExtremeTimesDoNotOverflow) {
    std::vector<W> words = {{"a", INT64_MIN, INT64_MIN}, {"b", INT64_MAX - 5, INT64_MAX},
                            {"c", INT64_MAX, INT64_MAX}};
    Cues r = layout(words, "en", INT64_MAX);
    ASSERT_GE(r.result, 1);
    for (const vs_caption& c : r.cues) EXPECT_GT(c.end, c.start);
}

// What every layout must satisfy, checked on a long varied transcript.
TEST(Captions, InvariantsOnAVariedTranscript) {
    std::mt19937 rng(7);
    const char* vocabulary[] = {"the", "a", "house", "Mr.", "said,", "went", "home.", "Really?",
                                "and", "then", "\u201Cwell\u201D", "extraordinarily", "to",
                                "yes!", "e.g.", "wait\u2026", "on;", "the"};
    std::vector<W> words;
    std::vector<int32_t> speakers;
    int64_t t = 0;
    int32_t speaker = 0;
    for (int i = 0; i < 3000; ++i) {
        int pick = rng() % (sizeof vocabulary / sizeof *vocabulary);
        int64_t length = 100 + rng() % 600;
        int gap_kind = rng() % 20;
        int64_t gap = gap_kind == 0 ? 1200 : gap_kind < 3 ? 300 : gap_kind < 5 ? -80 : 0;
        if (rng() % 50 == 0) speaker = 1 - speaker;
        t = t + gap;
        words.push_back({vocabulary[pick], t, t + length});
        speakers.push_back(speaker);
        t += length;
    }
    for (const char* language : {"en", "fr"}) {
        Cues r = layout(words, language, t + 500, &speakers);
        ASSERT_GT(r.result, 0);
        size_t next = 0;
        int64_t prev_end = INT64_MIN;
        for (size_t k = 0; k < r.cues.size(); ++k) {
            const vs_caption& c = r.cues[k];
            ASSERT_EQ((size_t)c.first, next);
            ASSERT_GE(c.count, 1);
            next = c.first + c.count;
            int64_t largest_end = 0;
            for (int i = 0; i < c.first; ++i) largest_end = std::max(largest_end, words[i].end);
            if (c.first > 0) {
                EXPECT_GE(words[c.first].start, largest_end) << "cue " << k << " starts at a closed boundary";
            }
            for (int i = c.first + 1; i < c.first + c.count; ++i) {
                largest_end = std::max(largest_end, words[i - 1].end);
                bool open = words[i].start >= largest_end;
                bool hard = open && (words[i].start - largest_end >= 1000 || speakers[i] != speakers[i - 1]);
                EXPECT_FALSE(hard) << "cue " << k << " spans a hard stop";
            }
            EXPECT_TRUE(c.split == 0 || (c.split > c.first && c.split < c.first + c.count));
            EXPECT_GT(c.end, c.start);
            EXPECT_GE(c.start, prev_end);
            if (k + 1 < r.cues.size()) {
                EXPECT_LE(c.end, words[c.first + c.count].start);
            }
            if (!(c.flags & VS_CAPTION_FORCED)) {
                EXPECT_LE(c.length, 85);
            }
            prev_end = c.end;
        }
        EXPECT_EQ(next, words.size());
    }
}

}  // namespace
