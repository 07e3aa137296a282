// Language guess: a weighted vote of frequent function words over 25
// European languages.
#include <string.h>

#include "text/lexicon.h"
#include "text/utf8.h"
#include "vesmer_engine.h"

namespace {

// Punctuation trimmed from both ends of a word before the lookup.
bool is_trimmed(uint32_t c) {
    // The ASCII ranges skip the digits as well as the letters, so a word such as "2024" survives
    // trimming and still counts.
    if (c >= 0x21 && c <= 0x2F) return true;
    if (c >= 0x3A && c <= 0x40) return true;
    if (c >= 0x5B && c <= 0x60) return true;
    if (c >= 0x7B && c <= 0x7E) return true;
    switch (c) {
    case 0xA1: case 0xAB: case 0xB7: case 0xBB: case 0xBF:
    case 0x2026: case 0x2039: case 0x203A:
        return true;
    default:
        break;
    }
    return (c >= 0x2010 && c <= 0x2015) || (c >= 0x2018 && c <= 0x201F);
}

// The lexicon's lower case: Latin, Greek and Cyrillic capitals of the 25 languages.
uint32_t to_lower(uint32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    // 0xD7 is the multiplication sign, which sits among the capitals and has no lower case.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    // Capitals and small letters alternate here, but the parity flips: capitals are even up to
    // 0x136, odd from 0x139 to 0x147, even again from 0x14A and odd from 0x179. So 0x141 becomes
    // 0x142 and 0x160 becomes 0x161, while 0x130, 0x138 and 0x149 stay as they are.
    if (c >= 0x100 && c <= 0x17E) {
        bool even = (c & 1) == 0;
        if (c == 0x178) return 0xFF;
        if (even && (c <= 0x12F || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)))
            return c + 1;
        if (!even && ((c >= 0x139 && c <= 0x148) || c >= 0x179)) return c + 1;
        return c;
    }
    if (c >= 0x218 && c <= 0x21B) return (c & 1) == 0 ? c + 1 : c;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 0x3F;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c == 0x490) return 0x491;
    return c;
}

// Binary search over the half-open range [lo, hi). It relies on the rows being in strcmp order, so
// the key must have been through normalise first.
const vs_lexicon_row* find_row(const char* word) {
    uint32_t lo = 0;
    uint32_t hi = vs_lexicon_size;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        int order = strcmp(vs_lexicon[mid].word, word);
        if (order == 0) return &vs_lexicon[mid];
        if (order < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return nullptr;
}

// Trims and lower-cases one word into buf (64 bytes). False when the word does
// not count: nothing left after trimming, or longer than the buffer allows.
bool normalise(const char* text, char* buf) {
    const unsigned char* s = (const unsigned char*)text;
    size_t len = strlen(text);
    // begin == len means that no kept character has been seen yet. Punctuation between kept
    // characters stays: "(don't)" gives "don't".
    size_t begin = len;
    size_t end = 0;
    for (size_t pos = 0; pos < len;) {
        size_t at = pos;
        uint32_t c = vs_utf8_next(s, len, &pos);
        if (!is_trimmed(c)) {
            if (begin == len) begin = at;
            end = pos;
        }
    }
    if (begin >= end) return false;
    size_t written = 0;
    for (size_t pos = begin; pos < end;) {
        // A code point takes at most 4 bytes, so starting one at 59 or less ends at 63 at most and
        // leaves room for the NUL.
        if (written >= 60) return false;
        uint32_t c = vs_utf8_next(s, end, &pos);
        written += vs_utf8_put(to_lower(c), (unsigned char*)buf + written);
    }
    buf[written] = '\0';
    return true;
}

}  // namespace

static_assert(VS_LEXICON_LANGUAGES <= sizeof(vs_language_tally::scores) / sizeof(int64_t),
              "the tally holds a score per language");

extern "C" void vs_language_tally_add(vs_language_tally* tally, const char* text) {
    char buf[64];
    if (tally == nullptr || text == nullptr || !normalise(text, buf)) return;
    // Counted before the lookup, so words missing from the lexicon still help to reach the minimum
    // of ten.
    ++tally->counted;
    const vs_lexicon_row* row = find_row(buf);
    if (row == nullptr) return;
    for (int k = 0; k < VS_LEXICON_LANGUAGES; ++k) {
        // A shared word adds its full weight to every language whose bit is set.
        if (row->languages & (1u << k)) tally->scores[k] += row->weight;
    }
}

// Returns an entry of vs_lexicon_codes, or null when the evidence is too thin or too close.
extern "C" const char* vs_language_tally_guess(const vs_language_tally* tally) {
    if (tally == nullptr) return nullptr;
    const int64_t* scores = tally->scores;
    int best = 0;
    for (int k = 1; k < VS_LEXICON_LANGUAGES; ++k) {
        if (scores[k] > scores[best]) best = k;
    }
    int64_t runner_up = 0;
    bool have_runner_up = false;
    for (int k = 0; k < VS_LEXICON_LANGUAGES; ++k) {
        if (k == best) continue;
        if (!have_runner_up || scores[k] > runner_up) runner_up = scores[k];
        have_runner_up = true;
    }
    // The winner needs one and a half times the runner-up: 30 against 20 passes, 29 against 20
    // does not. A tie for first place therefore gives null.
    if (tally->counted < 10 || scores[best] < 1 || scores[best] * 100 < runner_up * 150) return nullptr;
    return vs_lexicon_codes[best];
}

extern "C" const char* vs_guess_language(const vs_caption_word* words, size_t count) {
    if (words == nullptr || count == 0) return nullptr;
    // The tally must start at zero, since each add only accumulates.
    vs_language_tally tally = {};
    for (size_t i = 0; i < count; ++i) vs_language_tally_add(&tally, words[i].text);
    return vs_language_tally_guess(&tally);
}
