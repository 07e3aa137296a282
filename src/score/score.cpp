/*
 * Scores a transcript against a reference text in two separate ways. Word errors are an edit
 * distance over normalised words, where case and commas do not count; character edits and the diff
 * come from the raw words, where they do. For the latter, score_transcript cuts off the words both
 * texts share at the start and end, align finds the differing spans in the middle, and span_cost
 * and render_diff_side turn each span into a number and a pair of strings.
 */
#include "score/score.h"

#include <algorithm>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vesmer::score {
namespace {

// Next code point of UTF-8 text at byte i; invalid bytes read as U+FFFD.
UChar32 next_code_point(std::string_view s, size_t& i) {
    // U8_NEXT moves past at least one byte even when it is ill-formed, so the callers' loops end.
    UChar32 c;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    i = static_cast<size_t>(pos);
    return c < 0 ? 0xFFFD : c;
}

// The full lower-case mapping of one character, without context.
icu::UnicodeString lower_char(UChar32 c) {
    // One character can become several: U+0130 gives i and U+0307. Without neighbours a capital
    // sigma becomes U+03C3 even when it ended a word, unlike in lower_word.
    icu::UnicodeString s(c);
    s.toLower(icu::Locale::getRoot());
    return s;
}

bool keeps(UChar32 c) {
    if (c == 0x27) return true;
    if (u_isUAlphabetic(c)) return true;
    int8_t t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Whole-word lower-casing with the final-sigma rule.
std::string lower_word(const std::string& w) {
    std::string out;
    icu::UnicodeString::fromUTF8(w).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// Levenshtein distance with one row in place of a table: row[j] still holds the cost for one item
// less of a until it is overwritten, and diag keeps what row[j - 1] held before that. For "cat"
// against "cart" the row goes from 0 1 2 3 4 to 3 2 1 1 1, so the distance is 1.
template <typename Seq>
uint64_t edit_distance(const Seq& a, const Seq& b) {
    std::vector<uint64_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        uint64_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            uint64_t above = row[j];
            row[j] = a[i - 1] == b[j - 1] ? diag : 1 + std::min({diag, above, row[j - 1]});
            diag = above;
        }
    }
    return row[b.size()];
}

// Offsets count from the first word after the common prefix; score_transcript adds the prefix
// length. One side may be empty.
struct Span {
    size_t ref_begin, ref_end;      // middle reference words [begin, end)
    size_t trans_begin, trans_end;  // middle transcript words [begin, end)
};

// Aligns the differing middles and returns their spans in text order.
std::vector<Span> align(const std::vector<std::string>& ref, size_t ref0,
                        const std::vector<std::string>& trans, size_t trans0, size_t m, size_t n) {
    enum : uint8_t { kMatch = 0, kSubstitute = 1, kDropped = 2, kAdded = 3 };
    std::vector<uint8_t> table((m + 1) * (n + 1), kMatch);
    auto at = [&](size_t i, size_t j) -> uint8_t& { return table[i * (n + 1) + j]; };
    // On the edges only one side has words left, so the walk back never steps diagonally there and
    // i and j stay at 0 or above.
    for (size_t j = 1; j <= n; ++j) at(0, j) = kAdded;
    for (size_t i = 1; i <= m; ++i) at(i, 0) = kDropped;

    std::vector<uint64_t> row(n + 1);
    for (size_t j = 0; j <= n; ++j) row[j] = j;
    for (size_t i = 1; i <= m; ++i) {
        uint64_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= n; ++j) {
            uint64_t up = row[j], left = row[j - 1];
            // On equal cost a substitution wins over the other two, and a drop over an addition.
            // Another order would give the same least cost but could cut the spans elsewhere,
            // changing the diff and the character edits.
            if (ref[ref0 + i - 1] == trans[trans0 + j - 1]) {
                row[j] = diag;
                at(i, j) = kMatch;
            } else if (diag <= up && diag <= left) {
                row[j] = diag + 1;
                at(i, j) = kSubstitute;
            } else if (left < up) {
                row[j] = left + 1;
                at(i, j) = kAdded;
            } else {
                row[j] = up + 1;
                at(i, j) = kDropped;
            }
            diag = up;
        }
    }

    // Walked from the end to the start: a run of steps that are not matches becomes one span,
    // closed by the next match or by the start. Reference a b c against x b y gives [2, 3) and
    // then [0, 1) on both sides.
    std::vector<Span> spans;
    size_t i = m, j = n, i1 = 0, j1 = 0;
    bool in_run = false;
    while (i != 0 || j != 0) {
        uint8_t code = at(i, j);
        if (code != kMatch && !in_run) {
            in_run = true;
            i1 = i;
            j1 = j;
        } else if (code == kMatch && in_run) {
            in_run = false;
            spans.push_back({i, i1, j, j1});
        }
        if (code == kMatch || code == kSubstitute) {
            --i;
            --j;
        } else if (code == kDropped) {
            --i;
        } else {
            --j;
        }
    }
    if (in_run) spans.push_back({0, i1, 0, j1});
    std::reverse(spans.begin(), spans.end());
    return spans;
}

uint64_t span_cost(const std::vector<std::string>& ref, size_t rb, size_t re,
                   const std::vector<std::string>& trans, size_t tb, size_t te) {
    uint64_t cost = edit_distance(lowercase_chars(join_words(ref, rb, re)),
                                  lowercase_chars(join_words(trans, tb, te)));
    // The lower-cased distance cannot see case, so a word pair that differs only in case adds one,
    // however many letters differ: NASA against nasa costs 1. `used` keeps a transcript word from
    // being paired twice.
    std::vector<bool> used(te - tb, false);
    for (size_t r = rb; r < re; ++r) {
        std::string lr = lower_word(ref[r]);
        for (size_t t = tb; t < te; ++t) {
            if (used[t - tb] || trans[t] == ref[r] || lower_word(trans[t]) != lr) continue;
            used[t - tb] = true;
            ++cost;
            break;
        }
    }
    // Words wholly dropped or added take a space with them: "the big cat" against "the cat" costs
    // 3 for big and 1 for the space. A span that is its side's whole text has no such space.
    bool ref_empty = rb == re, trans_empty = tb == te;
    if (ref_empty != trans_empty) {
        bool covers_all = ref_empty ? (te - tb == trans.size()) : (re - rb == ref.size());
        if (!covers_all) ++cost;
    }
    return cost;
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        UChar32 c = next_code_point(text, i);
        if (u_isUWhiteSpace(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            // The source bytes are copied, not the decoded character, so invalid UTF-8 stays as it
            // was for the `identical` test.
            word.append(text.substr(start, i - start));
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// "Hello," becomes hello, 3.5 becomes 35, and a lone dash becomes empty, which score_transcript
// then leaves out of its word lists.
std::string normalize_word(std::string_view word) {
    std::string out;
    for (size_t i = 0; i < word.size();) {
        UChar32 c = next_code_point(word, i);
        if (!keeps(c)) continue;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        } else {
            lower_char(c).toUTF8String(out);
        }
    }
    return out;
}

std::string join_words(const std::vector<std::string>& words, size_t begin, size_t end) {
    std::string out;
    for (size_t k = begin; k < end; ++k) {
        if (k > begin) out.push_back(' ');
        out += words[k];
    }
    return out;
}

std::u32string lowercase_chars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        UChar32 c = next_code_point(text, i);
        if (c < 0x80) {
            out.push_back(static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            continue;
        }
        icu::UnicodeString lower = lower_char(c);
        for (int32_t k = 0; k < lower.length();) {
            UChar32 l = lower.char32At(k);
            out.push_back(static_cast<char32_t>(l));
            k += U16_LENGTH(l);
        }
    }
    return out;
}

// An empty range still marks its place, as in: the »« cat.
std::string render_diff_side(const std::vector<std::string>& words, size_t begin, size_t end) {
    std::string out;
    if (begin > 0) out = words[begin - 1] + " ";
    out += "\xC2\xBB" + join_words(words, begin, end) + "\xC2\xAB";
    if (end < words.size()) out += " " + words[end];
    return out;
}

Score score_transcript(std::string_view transcript, std::string_view reference) {
    Score s;
    std::vector<std::string> ref = split_words(reference);
    std::vector<std::string> trans = split_words(transcript);
    s.identical = ref == trans;

    std::vector<std::string> nref, ntrans;
    for (const std::string& w : ref)
        if (std::string n = normalize_word(w); !n.empty()) nref.push_back(std::move(n));
    for (const std::string& w : trans)
        if (std::string n = normalize_word(w); !n.empty()) ntrans.push_back(std::move(n));
    s.words = nref.size();
    s.word_errors = edit_distance(nref, ntrans);
    // One error in four words gives 25. Added words can take it past 100: two reference words
    // against five different ones give 250.
    s.wer = s.words == 0 ? 0.0 : static_cast<double>(s.word_errors) * 100.0 / static_cast<double>(s.words);

    size_t p = 0;
    while (p < ref.size() && p < trans.size() && ref[p] == trans[p]) ++p;
    size_t suffix = 0;
    // Bounded by what the prefix left, so no word is counted in both: for a a against a a a the
    // prefix takes two words and the suffix none, which leaves one added word.
    while (suffix < ref.size() - p && suffix < trans.size() - p &&
           ref[ref.size() - 1 - suffix] == trans[trans.size() - 1 - suffix])
        ++suffix;
    size_t m = ref.size() - p - suffix, n = trans.size() - p - suffix;
    if (m == 0 && n == 0) return s;

    for (const Span& span : align(ref, p, trans, p, m, n)) {
        size_t rb = p + span.ref_begin, re = p + span.ref_end;
        size_t tb = p + span.trans_begin, te = p + span.trans_end;
        s.char_edits += span_cost(ref, rb, re, trans, tb, te);
        if (s.diff.size() < 8)
            s.diff.emplace_back(render_diff_side(ref, rb, re), render_diff_side(trans, tb, te));
    }
    return s;
}

nlohmann::ordered_json score_diff_entry(const std::pair<std::string, std::string>& entry) {
    return nlohmann::ordered_json::array({entry.first, entry.second});
}

}  // namespace vesmer::score
