#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <random>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "model/model.h"
#include "vocabulary.h"
#include "vesmer_engine.h"

namespace {

// Tokens from a spec of blank-separated pieces. Each token starts where the
// previous one ended and lasts 2 frames; "piece/5" lasts 5 frames, "|7"
// leaves 7 frames of silence, "@3" switches to speaker 3.
struct Tokens {
    std::vector<vs_token> tokens;
    std::vector<int32_t> speakers;
};

Tokens make(Vocabulary& v, const std::string& spec) {
    Tokens t;
    std::istringstream in(spec);
    std::string item;
    int32_t frame = 0, speaker = 0;
    while (in >> item) {
        if (item[0] == '|') {
            frame += std::stoi(item.substr(1));
            continue;
        }
        if (item[0] == '@' && item.size() > 1) {
            speaker = std::stoi(item.substr(1));
            continue;
        }
        int32_t duration = 2;
        size_t slash = item.rfind('/');
        if (slash != std::string::npos && slash > 0 && slash + 1 < item.size()) {
            duration = std::stoi(item.substr(slash + 1));
            item = item.substr(0, slash);
        }
        t.tokens.push_back({v.id(item), frame, duration});
        t.speakers.push_back(speaker);
        frame += duration;
    }
    return t;
}

// The sentences as their texts, "|" between them, "^" after one the cap cut.
std::string shape(const std::string& spec, const char* language = "en", bool final = true,
                  bool with_speakers = false) {
    Vocabulary v;
    Tokens t = make(v, spec);
    const vs_model* model = v.model();
    std::vector<vs_sentence> out(t.tokens.size() + 1);
    int64_t k = vs_sentences(model, t.tokens.data(), t.tokens.size(),
                             with_speakers ? t.speakers.data() : nullptr, language, final,
                             out.data());
    if (k < 0) return "(failed)";
    std::string result;
    int32_t next = 0;
    for (int64_t i = 0; i < k; ++i) {
        EXPECT_EQ(out[i].first, next) << spec;
        next = out[i].first + out[i].count;
        char buf[4096];
        vs_detokenize(model, t.tokens.data() + out[i].first, (uint64_t)out[i].count, buf, sizeof buf);
        if (i) result += "|";
        result += buf;
        if (out[i].cut) result += "^";
    }
    return result;
}

TEST(Sentences, Cases) {
    const struct {
        const char* name;
        const char* spec;
        const char* language;
        bool final;
        const char* expected;
    } cases[] = {
        {"one word", "_Hello", "en", true, "Hello"},
        {"one word, not final", "_Hello", "en", false, ""},
        {"no break, not final", "_we _went _home _and _then", "en", false, ""},
        {"no break, final", "_we _went _home _and _then", "en", true, "we went home and then"},
        {"plain period, capital", "_It _was _fine . _The _end .", "en", true, "It was fine.|The end."},
        {"plain period, lower case", "_It _was _fine . _the _end .", "en", true, "It was fine. the end."},
        {"period, digit next", "_It _was _fine . _3 _more", "en", true, "It was fine.|3 more"},
        {"tail left without final", "_It _was _fine . _The _end", "en", false, "It was fine."},
        {"question", "_Why ? _Because", nullptr, true, "Why?|Because"},
        {"exclamation", "_Stop ! _Now", nullptr, true, "Stop!|Now"},
        {"interrobang", "_What ?! _No", nullptr, true, "What?!|No"},
        {"three periods", "_Wait ... _Then", nullptr, true, "Wait...|Then"},
        {"three periods, lower case", "_Wait ... _then", nullptr, true, "Wait... then"},
        {"ellipsis character", "_Wait \u2026 _Then", nullptr, true, "Wait\u2026|Then"},
        {"Mr.", "_Hello _Mr . _Smith", "en", true, "Hello Mr. Smith"},
        {"Dr.", "_ask _Dr . _Jones", "de", true, "ask Dr. Jones"},
        {"initial", "_John _F . _Kennedy", "en", true, "John F. Kennedy"},
        {"dotted abbreviation", "_some , _e . g . _Paris", "en", true, "some, e.g. Paris"},
        {"long period token", "_Hello _Mr ./3 _Smith", "en", true, "Hello Mr.|Smith"},
        // Silence is counted from the end of the last spoken token, so the
        // period's own 2 frames count too: 2 + 4 = 6 is not more than 6.
        {"short silence after abbreviation", "_see _Mr . |4 _Smith", "en", true, "see Mr. Smith"},
        {"silence after abbreviation", "_see _Mr . |5 _Smith", "en", true, "see Mr.|Smith"},
        {"ordinal in German", "_am _3 . _Mai", "de", true, "am 3. Mai"},
        {"ordinal elsewhere", "_on _3 . _May", "en", true, "on 3.|May"},
        {"ordinal in German after a pause", "_am _3 . |5 _Mai", "de", true, "am 3.|Mai"},
        {"closing quote after period", "_he _said , _\" go . \" _Then", "en", true,
         "he said, \"go.\"|Then"},
        {"opening quote before capital", "_it _ended . _\" The _end", "en", true,
         "it ended.|\"The end"},
        {"bracket after period", "_it _ended .) _Then", "en", true, "it ended.)|Then"},
        {"English title word", "_Hello . _mister _Smith", "en", true, "Hello.|mister Smith"},
        {"title word elsewhere", "_Hello . _mister _Smith", "de", true, "Hello. mister Smith"},
        {"Greek question mark is no terminal", "_Τι \u037E _Καλά", nullptr, true,
         "Τι\u037E Καλά"},
        {"Cyrillic capital", "_Да . _Хорошо", nullptr, true, "Да.|Хорошо"},
        {"Cyrillic lower case", "_Да . _хорошо", nullptr, true, "Да. хорошо"},
        {"vowel-less Cyrillic abbreviation", "_в _г . _Москва", nullptr, true, "в г. Москва"},
        {"abbreviation at the end, final", "_Hello _Mr .", "en", true, "Hello Mr."},
        {"abbreviation at the end, not final", "_Hello _Mr .", "en", false, ""},
        {"period alone as a word", "_end _. _The", "en", true, "end.|The"},
        {"first token without a mark", "Hello _world . _Bye", "en", true, "Hello world.|Bye"},
        // A lone mark is a word of its own, without letters: it does not stop a break.
        {"bare mark is its own word", "_Hi . _ _The", "en", true, "Hi.| The"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shape(c.spec, c.language, c.final), c.expected) << c.name;
    }
}

TEST(Sentences, EmptyInputAllocatesNothing) {
    vs_sentence out[1];
    EXPECT_EQ(vs_sentences(nullptr, nullptr, 0, nullptr, "en", 1, out), 0);
}

TEST(Sentences, SpeakerChangeBreaks) {
    EXPECT_EQ(shape("_yes _I _see @1 _you _do", "en", true, true), "yes I see|you do");
    EXPECT_EQ(shape("_yes _I _see @1 _you _do", "en", true, false), "yes I see you do");
    // A change inside a word does not count: only first tokens are compared.
    EXPECT_EQ(shape("_yes _I _se @1 e @0 _you", "en", true, true), "yes I see you");
}

// 40 s and more without a break: words of 8 frames, cut once a word ends 376
// frames or more after the sentence's start.
std::string long_run(int words, const std::vector<int>& commas, const std::map<int, int>& gaps) {
    std::string spec;
    for (int i = 0; i < words; ++i) {
        auto g = gaps.find(i);
        if (g != gaps.end()) spec += " |" + std::to_string(g->second);
        spec += " _w" + std::to_string(i) + "/8";
        for (int c : commas) {
            if (c == i) spec += " ,/0";
        }
    }
    return shape(spec, "en", true);
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t bar = s.find('|', at);
        parts.push_back(s.substr(at, bar - at));
        if (bar == std::string::npos) return parts;
        at = bar + 1;
    }
}

TEST(Sentences, CapCutsLongRuns) {
    // Pause marks on words 20 and 25 (ending 168 and 208 frames in): the last
    // one in the 125-250 window wins.
    auto parts = split(long_run(60, {20, 25}, {}));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].substr(parts[0].size() - 5), "w25,^");
    EXPECT_EQ(parts[1].substr(0, 3), "w26");

    // A pause mark outside the window (word 5 ends at 48) is ignored; without
    // one in the window the widest silence in it wins (before word 30).
    parts = split(long_run(60, {5}, {{30, 3}, {40, 2}, {10, 9}}));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].substr(0, 3), "w30");

    // Equal silences in the window: the later one.
    parts = split(long_run(60, {}, {{3, 1}}));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].substr(0, 4), "w31 ");

    // The first candidate seeds the window's search even outside it; a wider
    // silence elsewhere outside the window does not count.
    parts = split(long_run(60, {}, {{1, 5}, {40, 9}}));
    ASSERT_GE(parts.size(), 2u);
    EXPECT_EQ(parts[0], "w0^");

    // No candidate in the window: the widest silence of all.
    parts = split(shape("_a/100 |2 _b/10 |4 _c/200 |1 _d/100", "en", true));
    EXPECT_EQ(parts, (std::vector<std::string>{"a b^", "c d"}));

    // 100 words: 800 frames, cut three times; the remainder may be cut again.
    parts = split(long_run(100, {20, 45}, {}));
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].substr(parts[0].size() - 5), "w20,^");
    EXPECT_EQ(parts[1].substr(0, 4), "w21 ");
    EXPECT_EQ(parts[1].substr(parts[1].size() - 5), "w45,^");
    EXPECT_EQ(parts[2].substr(0, 4), "w46 ");
    EXPECT_EQ(parts[2].substr(parts[2].size() - 4), "w76^");
    EXPECT_EQ(parts[3].substr(0, 4), "w77 ");
    EXPECT_EQ(parts[3].back(), '9');
}

TEST(Sentences, SingleWordLongerThanTheCap) {
    EXPECT_EQ(shape("_Hmmmm/400", "en", true), "Hmmmm");
    EXPECT_EQ(shape("_Hmmmm/400 _ok", "en", true), "Hmmmm^|ok");
}

TEST(Sentences, LongWordsGrowTheBuffers) {
    std::string piece(300, 'a');
    std::string spec = "_" + piece + " y" + piece + " . _Next _" + piece + "z . _End";
    std::string text = piece + "y" + piece + ".|Next " + piece + "z.|End";
    EXPECT_EQ(shape(spec, "en", true), text);
}

TEST(Sentences, RefusesTooManyTokens) {
    Vocabulary v;
    vs_token token = {v.id("_a"), 0, 1};
    vs_sentence out[1];
    EXPECT_EQ(vs_sentences(v.model(), &token, (uint64_t)INT32_MAX + 1, nullptr, "en", 1, out), -1);
}

}  // namespace

namespace {

// Random pieces, ids outside the vocabulary, odd frames: the records always
// cover the run from token 0 without gaps, one word at most per record.
TEST(Sentences, CoverTheRunOnArbitraryTokens) {
    Vocabulary v;
    const char* pieces[] = {"_", "_a", "_The", ".", "..", "?", "_Mr", "_e", "g", ",", "_\"",
                            "\"", "_3", "_mister", "_Ünter", "_ß", "_Ω", "_Я", "\xC3", "_\xE2\x80"};
    std::vector<int32_t> ids;
    for (const char* p : pieces) ids.push_back(v.id(p));
    const vs_model* model = v.model();
    std::mt19937 rng(5);
    for (int trial = 0; trial < 300; ++trial) {
        int n = 1 + rng() % 200;
        std::vector<vs_token> tokens;
        std::vector<int32_t> speakers;
        int32_t frame = (int32_t)(rng() % 1000) - 500;
        for (int i = 0; i < n; ++i) {
            int pick = rng() % (ids.size() + 2);
            int32_t id = pick < (int)ids.size() ? ids[pick] : pick == (int)ids.size() ? -7 : 1 << 20;
            int32_t duration = (int32_t)(rng() % 40) - 2;
            frame += (int32_t)(rng() % 30) - 3;
            tokens.push_back({id, frame, duration});
            speakers.push_back(rng() % 7 == 0);
        }
        for (int final = 0; final < 2; ++final) {
            std::vector<vs_sentence> out(n);
            int64_t k = vs_sentences(model, tokens.data(), n, trial % 2 ? speakers.data() : nullptr,
                                     trial % 3 ? "en" : "de", final, out.data());
            ASSERT_GE(k, final ? 1 : 0);
            int32_t next = 0;
            for (int64_t i = 0; i < k; ++i) {
                ASSERT_EQ(out[i].first, next);
                ASSERT_GE(out[i].count, 1);
                next += out[i].count;
            }
            ASSERT_LE(next, n);
            if (final) {
                ASSERT_EQ(next, n);
            }
        }
    }
}

}  // namespace
