/*
 * Compares short transcripts with reference texts through score_transcript and checks the word
 * errors, character edits, percentage and marked differences it returns. Later tests cover the cap
 * on listed differences, word normalisation and words that differ only in case. The parts depend
 * on each other: a token that normalize_word empties, such as a lone dash, isn't counted as a
 * word.
 */
#include <gtest/gtest.h>

#include "score/score.h"

using vesmer::score::normalize_word;
using vesmer::score::score_transcript;

namespace {

// The words field counts the reference, so an extra transcript word adds an error but leaves it
// unchanged. Each diff pair holds the reference side first, with the neighbouring unchanged word
// as context.
struct Case {
    const char* name;
    const char* transcript;
    const char* reference;
    bool identical;
    uint64_t words, word_errors, char_edits;
    std::vector<std::pair<std::string, std::string>> diff;
};

}  // namespace

TEST(Score, Cases) {
    // Spaces count as character edits: losing "- " costs 2 with no word error, and gaining "extra
    // " costs 5 + 1 = 6.
    const Case cases[] = {
        {"equal", "the cat sat", "the cat sat", true, 3, 0, 0, {}},
        {"white space only", "the\ncat  sat", "the cat\tsat", true, 3, 0, 0, {}},
        {"case of first word", "hello world", "Hello world", false, 2, 0, 1,
         {{"\u00bbHello\u00ab world", "\u00bbhello\u00ab world"}}},
        {"full stop", "a b end", "a b end.", false, 3, 0, 1, {{"b \u00bbend.\u00ab", "b \u00bbend\u00ab"}}},
        {"extra word", "one two extra three", "one two three", false, 3, 1, 6,
         {{"two \u00bb\u00ab three", "two \u00bbextra\u00ab three"}}},
        {"empty reference", "new words", "", false, 0, 2, 9, {{"\u00bb\u00ab", "\u00bbnew words\u00ab"}}},
        {"both empty", "", " ", true, 0, 0, 0, {}},
        {"lone dash", "a b", "a - b", false, 2, 0, 2, {{"a \u00bb-\u00ab b", "a \u00bb\u00ab b"}}},
        {"substitution", "a cat b", "a dog b", false, 3, 1, 3, {{"a \u00bbdog\u00ab b", "a \u00bbcat\u00ab b"}}},
        {"dropped last word", "a b", "a b c", false, 3, 1, 2, {{"b \u00bbc\u00ab", "b \u00bb\u00ab"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vesmer::score::Score s = score_transcript(c.transcript, c.reference);
        EXPECT_EQ(s.identical, c.identical);
        EXPECT_EQ(s.words, c.words);
        EXPECT_EQ(s.word_errors, c.word_errors);
        EXPECT_EQ(s.char_edits, c.char_edits);
        EXPECT_EQ(s.diff, c.diff);
        // A percentage: 1 error in 3 words gives 33.3. A reference without words gives 0, which
        // avoids dividing by zero.
        EXPECT_DOUBLE_EQ(s.wer, c.words ? double(c.word_errors) * 100.0 / double(c.words) : 0.0);
    }
}

TEST(Score, MoreThanEightSpansKeepsEightEntriesAndCountsAll) {
    std::string ref, trans;
    for (int i = 0; i < 10; ++i) {
        // The shared keepN words split the changes into ten separate spans; only the list is
        // capped, not the totals.
        ref += "keep" + std::to_string(i) + " x ";
        trans += "keep" + std::to_string(i) + " y ";
    }
    vesmer::score::Score s = score_transcript(trans, ref);
    EXPECT_EQ(s.diff.size(), 8u);
    EXPECT_EQ(s.char_edits, 10u);
    EXPECT_EQ(s.word_errors, 10u);
    EXPECT_EQ(s.diff[0].first, "keep0 \u00bbx\u00ab keep1");
}

TEST(Score, NormalisationKeepsLettersDigitsAndAsciiApostrophe) {
    const std::pair<const char*, const char*> cases[] = {
        {"Don't", "don't"},          {"don\u2019t", "dont"},   {"\u0130stanbul,", "i\u0307stanbul"},
        {"\u00bd-2nd!", "\u00bd2nd"}, {"\u2014", ""},            {"\u03a3\u039f\u03a3", "\u03c3\u03bf\u03c3"},
        {"\u2163", "\u2173"},
    };
    // Lower-casing goes character by character, so a closing capital sigma becomes the ordinary
    // small one, not the final form.
    for (auto [in, want] : cases) EXPECT_EQ(normalize_word(in), want) << in;
}

TEST(Score, CaseOnlyTwinUsesFinalSigmaAndCountsEachTwinOnce) {
    // "ΣΟΣ" against "σοσ": per-character distance 0, whole-word lower-casing gives "σος"
    // which differs, so there is no case-only twin.
    vesmer::score::Score s = score_transcript("\u03c3\u03bf\u03c3", "\u03a3\u039f\u03a3");
    EXPECT_EQ(s.char_edits, 0u);
    s = score_transcript("\u03c3\u03bf\u03c2", "\u03a3\u039f\u03a3");
    EXPECT_EQ(s.char_edits, 2u);  // final sigma differs by code point, plus the twin
    s = score_transcript("word word", "Word Word");
    EXPECT_EQ(s.char_edits, 2u);  // one twin each, no twin used twice
}

TEST(Score, DiffEntryJson) {
    EXPECT_EQ(vesmer::score::score_diff_entry({"a", "b"}).dump(), R"(["a","b"])");
}
