#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "text/lexicon.h"
#include "vesmer_engine.h"

namespace {

const char* guess(const std::vector<const char*>& texts) {
    std::vector<vs_caption_word> words;
    for (const char* t : texts) words.push_back({t, 0, 0});
    return vs_guess_language(words.data(), words.size());
}

std::string show(const char* code) { return code ? code : "(none)"; }

TEST(Lexicon, IsSortedUnionOfTheLists) {
    ASSERT_EQ(vs_lexicon_size, 2064u);
    int by_shared[12] = {};
    for (uint32_t i = 0; i < vs_lexicon_size; ++i) {
        if (i > 0) {
            EXPECT_LT(strcmp(vs_lexicon[i - 1].word, vs_lexicon[i].word), 0) << i;
        }
        by_shared[__builtin_popcount(vs_lexicon[i].languages)]++;
    }
    const int expected[12] = {0, 1814, 164, 43, 20, 10, 6, 2, 1, 1, 1, 2};
    for (int k = 0; k < 12; ++k) EXPECT_EQ(by_shared[k], expected[k]) << k << " languages";
    const struct {
        const char* word;
        uint32_t languages;
        int32_t weight;
    } rows[] = {
        {"a", 0x02E1E62u, 118},     // cs en es fr hr hu it pl pt ro sk
        {"se", 0x0CC9742u, 118},    // cs es fi fr hr it mt pt ro sl sv
        {"o", 0x06E3442u, 132},     // cs es hr it lt pl pt ro sk sl
        {"to", 0x0626426u, 147},    // cs da en hr lt lv pl sk sl
        {"de", 0x08D0A44u, 164},    // da es fr hu nl pt ro sv
        {"aby", 0x0220002u, 306},   // cs pl sk
        {"about", 0x0000020u, 464}, // en
    };
    for (const auto& r : rows) {
        const vs_lexicon_row* found = nullptr;
        for (uint32_t i = 0; i < vs_lexicon_size; ++i) {
            if (strcmp(vs_lexicon[i].word, r.word) == 0) found = &vs_lexicon[i];
        }
        ASSERT_NE(found, nullptr) << r.word;
        EXPECT_EQ(found->languages, r.languages) << r.word;
        EXPECT_EQ(found->weight, r.weight) << r.word;
    }
}

TEST(GuessLanguage, Cases) {
    const struct {
        const char* name;
        std::vector<const char*> words;
        const char* expected;
    } cases[] = {
        {"empty", {}, nullptr},
        {"one word", {"about"}, nullptr},
        {"nine English words are too few",
         {"the", "cat", "sat", "on", "the", "mat", "with", "about", "you"}, nullptr},
        {"ten English words",
         {"the", "cat", "sat", "on", "the", "mat", "with", "about", "you", "today"}, "en"},
        {"ten words, one hit", {"about", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8", "k9"},
         "en"},
        {"ten words, no hit", {"k0", "k3", "k1", "k2", "k4", "k5", "k6", "k7", "k8", "k9"}, nullptr},
        {"quotes, brackets and dashes around words",
         {"\u00ABthe\u00BB", "(about)", "\u2014with\u2014", "\"people\"", "[would]",
          "\u201Cwhere\u201D", "...which?!", "k0", "k1", "k2"},
         "en"},
        // Words with a digit or an inner blank match nothing but count.
        {"digits and blanks count as words",
         {"about", "the1", "of the", "2the", "k5", "k0", "k1", "k2", "k3", "k4"}, "en"},
        {"German sharing its only hits with Danish ties",
         {"Der", "Hund", "den", "Mann", "dem", "Kind", "alle", "Tage", "man", "sieht"}, nullptr},
        {"German", {"Der", "Hund", "ist", "nicht", "mit", "und", "für", "sich", "zu", "Über"},
         "de"},
        {"upper case matches", {"THE", "ABOUT", "WITH", "K0", "K1", "K2", "K3", "K4", "K5", "K6"}, "en"},
        {"capitalised umlaut", {"Über", "Während", "Können", "k0", "k1", "k2", "k3", "k4", "k5", "k6"},
         "de"},
        // Every eleven-language word scores the same for all eleven.
        {"words of many languages tie", {"a", "a", "a", "a", "a", "se", "se", "se", "se", "se"},
         nullptr},
        // en 10·118 + 464 = 1644 against 1180 for the ten others: not half again.
        {"a lead of less than half again", {"a", "a", "a", "a", "a", "a", "a", "a", "a", "a",
                                            "about"},
         nullptr},
        {"a lead of half again", {"a", "a", "about", "k0", "k1", "k2", "k3", "k4", "k5", "k6"}, "en"},
        {"Greek", {"Και", "το", "ΕΊΝΑΙ", "k0", "k1", "k2", "k3", "k4", "k5", "k6"}, "el"},
        {"Russian", {"Это", "было", "ОЧЕНЬ", "k0", "k1", "k2", "k3", "k4", "k5", "k6"}, "ru"},
        {"null texts are skipped",
         {"the", nullptr, "about", nullptr, "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", nullptr}, "en"},
        {"only punctuation is not a word",
         {"about", "...", "\u2014", "k0", "k1", "k2", "k3", "k4", "k5", "--"}, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(show(guess(c.words)), show(c.expected)) << c.name;
        // The tally, asked after every word, agrees with the whole guess over the words so far,
        // whichever order they come in.
        for (bool reversed : {false, true}) {
            std::vector<const char*> words = c.words;
            if (reversed) std::reverse(words.begin(), words.end());
            vs_language_tally tally = {};
            for (size_t i = 0; i < words.size(); ++i) {
                vs_language_tally_add(&tally, words[i]);
                const std::vector<const char*> so_far(words.begin(), words.begin() + (ptrdiff_t)i + 1);
                EXPECT_EQ(show(vs_language_tally_guess(&tally)), show(guess(so_far)))
                    << c.name << ", " << i + 1 << " words" << (reversed ? ", reversed" : "");
            }
            EXPECT_EQ(show(vs_language_tally_guess(&tally)), show(c.expected)) << c.name;
        }
    }
}

TEST(GuessLanguage, OverlongAndInvalidWords) {
    std::string long_word(59, 'a');
    std::string longer(61, 'a');
    // 59 bytes count; 61 bytes are skipped and not counted.
    std::vector<const char*> counted = {"about", long_word.c_str(), "k0", "k1", "k2", "k3", "k4",
                                        "k0", "k1", "k2"};
    EXPECT_EQ(show(guess(counted)), "en");
    std::vector<const char*> skipped = {"about", longer.c_str(), "k0", "k1", "k2", "k3", "k4",
                                        "k0", "k1", "k2"};
    EXPECT_EQ(show(guess(skipped)), "(none)");
    // A lone byte counts as the character of its value, lower-cased: 0xC9
    // reads as "É", so "\xC9t\xC9" matches "été" (French).
    std::vector<const char*> bytes = {"\xC9t\xC9", "k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8"};
    EXPECT_EQ(show(guess(bytes)), "fr");
}

}  // namespace
