// Sentence shaping: cuts a run of decoded tokens into sentences by
// punctuation, letter case, abbreviations, pauses, speakers and a 30 s cap.
#include <stdlib.h>
#include <string.h>

#include "text/utf8.h"
#include "vesmer_engine.h"

namespace {

// The cap is tested with a strict comparison: a sentence of exactly 375 frames stands, one of 376
// is cut.
const int64_t kCapFrames = 375;        // 30 s of 80 ms frames
const int64_t kWindowFirst = 125;      // a cap cut prefers words ending 10 s ..
const int64_t kWindowLast = 250;       // .. 20 s into the sentence
// Three frames are 240 ms, and a token of exactly three already counts as long.
const int64_t kLongPeriod = 3;         // a period token this long means a pause
// Six frames are 480 ms. The test is strict, so seven frames is the shortest gap that ends a
// sentence.
const int64_t kSilenceFrames = 6;      // more silence than this after speech ends a sentence

// The bytes are U+2581 in UTF-8, the mark SentencePiece vocabularies put where a word starts.
// Plain char may be signed, and without the casts the comparisons with values above 0x7F would
// then never hold.
bool is_word_mark(const char* piece, uint32_t len) {
    return len >= 3 && (unsigned char)piece[0] == 0xE2 && (unsigned char)piece[1] == 0x96 &&
           (unsigned char)piece[2] == 0x81;
}

// Punctuation that is not speech when the speech end of a word is sought.
bool is_punctuation(uint32_t c) {
    // A space lies below this range and is not in the switch either, so scan_word takes a piece
    // holding one for speech.
    if (c >= 0x21 && c <= 0x7F) {
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        bool digit = c >= '0' && c <= '9';
        return !letter && !digit;
    }
    switch (c) {
    case 0xA1: case 0xAB: case 0xB7: case 0xBB: case 0xBF: case 0x37E:
    case 0x2013: case 0x2014: case 0x2018: case 0x2019: case 0x201C: case 0x201D:
    case 0x201E: case 0x2026: case 0x2039: case 0x203A:
        return true;
    default:
        return false;
    }
}

// The straight quotes and U+201C are also in is_closer, since U+201C opens a quotation in English
// and closes one in German. scan_word strips openers from the front of a word and closers from its
// back, so the side decides which list applies.
bool is_opener(uint32_t c) {
    switch (c) {
    case 0x22: case 0x27: case 0x28: case 0x5B: case 0x7B: case 0xA1: case 0xAB: case 0xBF:
    case 0x2018: case 0x201C: case 0x201E: case 0x2039:
        return true;
    default:
        return false;
    }
}

bool is_closer(uint32_t c) {
    switch (c) {
    case 0x22: case 0x27: case 0x29: case 0x5D: case 0x7D: case 0xBB: case 0x2019: case 0x201C:
    case 0x201D: case 0x203A:
        return true;
    default:
        return false;
    }
}

// Letter case of the Latin, Greek and Cyrillic letters: +1 upper, -1 lower,
// 0 for everything else.
int letter_case(uint32_t c) {
    if (c >= 'A' && c <= 'Z') return 1;
    if (c >= 'a' && c <= 'z') return -1;
    if (c >= 0xC0 && c <= 0xFF) {
        // The multiplication and division signs sit among the letters of this block. 0xDF, the
        // German sharp s, is its first lower-case letter.
        if (c == 0xD7 || c == 0xF7) return 0;
        return c < 0xDF ? 1 : -1;
    }
    if (c >= 0x100 && c <= 0x17F) {
        // The parity rule below would take 0x178 for lower case and 0x149 and 0x17F for upper
        // case, so the letters without a neighbouring partner are settled first.
        if (c == 0x130 || c == 0x178) return 1;
        if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return -1;
        bool even = (c & 1) == 0;
        // Pairs sit side by side, but which half is even changes along the block: 0x100 is upper
        // and 0x101 lower, while 0x139 is upper and 0x13A lower.
        if (c <= 0x137 || (c >= 0x14A && c <= 0x177)) return even ? 1 : -1;
        return even ? -1 : 1;  // U+0139-U+0148 and U+0179-U+017E
    }
    if ((c >= 0x218 && c <= 0x21B) || (c >= 0x490 && c <= 0x4BF)) return (c & 1) == 0 ? 1 : -1;
    // The gaps at 0x38B, 0x38D and 0x3A2 are unassigned code points.
    if (c == 0x386 || (c >= 0x388 && c <= 0x38A) || c == 0x38C || c == 0x38E || c == 0x38F ||
        (c >= 0x391 && c <= 0x3AB && c != 0x3A2)) {
        return 1;
    }
    if (c == 0x390 || (c >= 0x3AC && c <= 0x3CE)) return -1;
    if (c >= 0x400 && c <= 0x42F) return 1;
    if (c >= 0x430 && c <= 0x45F) return -1;
    return 0;
}

// Lower case for the vowel test.
uint32_t vowel_lower(uint32_t c) {
    // Each range has its own distance to its lower-case letters, for example 0x388 + 0x25 = 0x3AD.
    // The range also moves 0xD7 to 0xF7, which does not matter because neither is in the vowel
    // table.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE)) return c + 0x20;
    if ((c >= 0x391 && c <= 0x3AB) || (c >= 0x410 && c <= 0x42F)) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 0x3F;
    if (c == 0x178) return 0xFF;
    // This must come after the fixed distances, since letter_case is positive for those capitals
    // too. What remains are side-by-side pairs such as 0x100 and 0x101; 0x130 becomes 0x131, which
    // the vowel table holds.
    if (letter_case(c) > 0) return c + 1;
    return c;
}

bool is_vowel(uint32_t c) {
    // Lower-case vowels only, in ascending order: the binary search below misses entries that are
    // out of order. The letter y (0x79) counts as a vowel, so "my" is not vowel-less.
    static const uint32_t kVowels[] = {
        0x61, 0x65, 0x69, 0x6F, 0x75, 0x79, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE8,
        0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF8, 0xF9,
        0xFA, 0xFB, 0xFC, 0xFD, 0xFF, 0x101, 0x103, 0x105, 0x113, 0x115, 0x117, 0x119, 0x11B,
        0x129, 0x12B, 0x12D, 0x12F, 0x131, 0x14D, 0x14F, 0x151, 0x153, 0x169, 0x16B, 0x16D,
        0x16F, 0x171, 0x173, 0x177, 0x390, 0x3AC, 0x3AD, 0x3AE, 0x3AF, 0x3B0, 0x3B1, 0x3B5,
        0x3B7, 0x3B9, 0x3BF, 0x3C5, 0x3C9, 0x3CA, 0x3CB, 0x3CC, 0x3CD, 0x3CE, 0x430, 0x435,
        0x438, 0x43E, 0x443, 0x44A, 0x44B, 0x44D, 0x44E, 0x44F, 0x451, 0x454, 0x456, 0x457};
    uint32_t v = vowel_lower(c);
    // The search keeps the half-open range [lo, hi) in which the value could still be, and ends
    // when that range is empty.
    size_t lo = 0, hi = sizeof kVowels / sizeof *kVowels;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (kVowels[mid] == v) return true;
        if (kVowels[mid] < v) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return false;
}

// Class of a word ending in a single '.', from its core without that period.
int abbreviation_class(const uint32_t* stem, size_t len) {
    // The stem is empty when the word was nothing but a period; that counts as an ordinary ending.
    if (len == 0) return 0;
    bool digits = true, dotted = false, cased = false, vowel = false;
    for (size_t i = 0; i < len; ++i) {
        uint32_t c = stem[i];
        if (c < '0' || c > '9') digits = false;
        if (c == '.') dotted = true;
        if (letter_case(c) != 0) cased = true;
        if (is_vowel(c)) vowel = true;
    }
    // The order of these tests matters. "3" gives 4, "3.5" gives 2 because its period is no digit,
    // "J" gives 1, "Dr" gives 3 and "end" gives 0. The initial is tested before the vowels, or "A"
    // would pass for an ordinary word.
    if (digits) return 4;
    if (dotted) return 2;
    if (len == 1 && letter_case(stem[0]) > 0) return 1;
    if (cased && !vowel) return 3;
    return 0;
}

// What the rules need to know of one word.
struct Word {
    // Half-open: the end of one word is the first token of the next, which is how shape and
    // choose_cut step through the run.
    uint64_t first, end;     // token range
    int64_t start_frame;     // first token's frame
    int64_t end_frame;       // last token's frame + duration
    // Equals end_frame when none of the word's tokens holds speech.
    int64_t speech_end;      // end of the last token that holds speech
    int64_t period_duration; // of the last token with a '.', else 0
    char terminal;           // '.', '?' or 0
    int abbreviation;        // class of a '.' word: 0 word, 1 initial, 2 dotted, 3 vowel-less, 4 ordinal
    bool pause_mark;         // ends in , ; : or a dash
    int letter_case;         // +1 upper, -1 lower, 0 digit or uncased
    bool title;              // English "mister" or "missus"
};

// Carries the input and two scratch buffers through the scan. The buffers are overwritten by each
// scan_word call, so a Word keeps plain values and never points into them. vs_sentences allocates
// and frees them.
struct Shaper {
    const vs_model* model;
    const vs_token* tokens;
    uint64_t n;
    bool english, german;
    char* text;         // one word's text
    uint32_t* points;   // its code points
    // One entry a byte is enough, because a character takes at least one byte of UTF-8.
    size_t capacity;    // bytes of text = entries of points
};

bool grow(Shaper* sh) {
    // Keeps both the doubled capacity and its size in bytes as code points within size_t.
    if (sh->capacity > SIZE_MAX / 2 / sizeof(uint32_t)) return false;
    size_t capacity = sh->capacity * 2;
    char* text = (char*)realloc(sh->text, capacity);
    if (text == nullptr) return false;
    // Stored at once, because realloc has already released the old block. If the second realloc
    // then fails, both pointers can still be freed and capacity still holds for both buffers.
    sh->text = text;
    uint32_t* points = (uint32_t*)realloc(sh->points, capacity * sizeof(uint32_t));
    if (points == nullptr) return false;
    sh->points = points;
    sh->capacity = capacity;
    return true;
}

bool starts_word(const Shaper* sh, uint64_t j) {
    uint32_t len = 0;
    const char* piece = vs_piece_text(sh->model, sh->tokens[j].id, &len);
    return is_word_mark(piece, len);
}

// Word facts of the word whose first token is `first`. False when memory runs out.
bool scan_word(Shaper* sh, uint64_t first, Word* w) {
    const vs_token* t = sh->tokens;
    // The first token belongs to the word whether or not it carries a word mark, as the run may
    // begin in mid-word. A word therefore has at least one token and the walk always advances.
    uint64_t end = first + 1;
    while (end < sh->n && !starts_word(sh, end)) ++end;
    w->first = first;
    w->end = end;
    w->start_frame = t[first].frame;
    w->end_frame = (int64_t)t[end - 1].frame + t[end - 1].duration;

    w->speech_end = w->end_frame;
    // Goes backwards to the last token with something other than punctuation. With "end" and "."
    // as separate tokens, speech_end is the end of "end", so a stretched period does not hide the
    // silence behind it. The condition compares before it decrements, which keeps the unsigned
    // index from passing below first.
    for (uint64_t j = end; j-- > first;) {
        uint32_t len = 0;
        const char* piece = vs_piece_text(sh->model, t[j].id, &len);
        const unsigned char* p = (const unsigned char*)piece;
        size_t pos = is_word_mark(piece, len) ? 3 : 0;
        // A piece with nothing after its word mark counts as speech.
        bool speech = pos == len;
        while (!speech && pos < len) speech = !is_punctuation(vs_utf8_next(p, len, &pos));
        if (speech) {
            w->speech_end = (int64_t)t[j].frame + t[j].duration;
            break;
        }
    }
    w->period_duration = 0;
    for (uint64_t j = end; j-- > first;) {
        uint32_t len = 0;
        const char* piece = vs_piece_text(sh->model, t[j].id, &len);
        // A '.' byte never occurs inside a multi-byte UTF-8 character, so searching the raw bytes
        // is enough.
        if (memchr(piece, '.', len) != nullptr) {
            w->period_duration = t[j].duration;
            break;
        }
    }

    uint64_t text_len;
    // A length equal to the capacity also counts as too small, so the first buffer of 64 bytes
    // takes at most 63 bytes of text. After growing, the word is detokenized again from its start.
    while ((text_len = vs_detokenize(sh->model, t + first, end - first, sh->text, sh->capacity)) >=
           sh->capacity) {
        if (!grow(sh)) return false;
    }
    const unsigned char* s = (const unsigned char*)sh->text;
    size_t count = 0;
    // Each step consumes at least one byte, so count stays within text_len and points cannot
    // overflow.
    for (size_t pos = 0; pos < text_len;) sh->points[count++] = vs_utf8_next(s, text_len, &pos);
    const uint32_t* cp = sh->points;

    // The core is the word without its surrounding quotes and brackets: ("Stop.") becomes Stop.
    // and its period is found as the last character. A word made only of such marks leaves an
    // empty core.
    size_t core_begin = 0, core_end = count;
    while (core_begin < core_end && is_opener(cp[core_begin])) ++core_begin;
    while (core_end > core_begin && is_closer(cp[core_end - 1])) --core_end;

    w->letter_case = 0;
    // The first cased letter or digit decides and other marks are passed over: "-hello" gives -1,
    // "3rd" gives 0.
    for (size_t i = core_begin; i < count; ++i) {
        int c = letter_case(cp[i]);
        if (c != 0) {
            w->letter_case = c;
            break;
        }
        if (cp[i] >= '0' && cp[i] <= '9') break;
    }
    w->terminal = 0;
    w->abbreviation = 0;
    w->pause_mark = false;
    w->title = false;
    // The defaults above are set before this return, so a word without a core still has every
    // field filled in.
    if (core_begin == core_end) return true;

    // Both titles have six letters. Characters beyond ASCII become '?', which matches neither
    // word. The flag lets shape start a sentence at a lower-case "mister".
    if (sh->english && core_end - core_begin == 6) {
        char six[7];
        for (size_t i = 0; i < 6; ++i) {
            uint32_t c = cp[core_begin + i];
            six[i] = c >= 0x80 ? '?' : (c >= 'A' && c <= 'Z') ? (char)(c + 0x20) : (char)c;
        }
        six[6] = '\0';
        w->title = strcmp(six, "mister") == 0 || strcmp(six, "missus") == 0;
    }
    uint32_t last = cp[core_end - 1];
    w->pause_mark = last == ',' || last == ';' || last == ':' || last == 0x2013 || last == 0x2014;
    // These marks are all stored as '?', the ending to which shape applies no abbreviation test.
    if (last == '!' || last == '?' || last == 0x2026) {
        w->terminal = '?';
    } else if (last == '.') {
        // Two or more periods in a row, as in "Wait...", are a firm ending and not an
        // abbreviation.
        if (core_end - core_begin >= 2 && cp[core_end - 2] == '.') {
            w->terminal = '?';
        } else {
            w->terminal = '.';
            w->abbreviation = abbreviation_class(cp + core_begin, core_end - core_begin - 1);
        }
    }
    return true;
}

// Where the 30 s cap cuts the sentence [start, cur.end): the position before
// one of its words after the first. False when memory runs out.
bool choose_cut(Shaper* sh, uint64_t start, int64_t S, const Word& cur, uint64_t* cut) {
    // Needs at least one word boundary, so the caller makes sure cur is not the sentence's first
    // word. A boundary after a pause mark inside the window wins, the last one if there are
    // several; next comes the gap search for the window, and if no word ends there, the widest gap
    // of the whole sentence.
    Word prev;
    if (!scan_word(sh, start, &prev)) return false;
    bool have_mark = false, have_window = false;
    uint64_t mark_pos = 0;
    uint64_t window_pos = 0, any_pos = 0;
    int64_t window_gap = 0, any_gap = 0;
    bool first = true;
    for (;;) {
        Word w;
        // The current word is already scanned, and it is the last candidate: the cut falls at its
        // first token at the latest.
        if (prev.end == cur.first) {
            w = cur;
        } else if (!scan_word(sh, prev.end, &w)) {
            return false;
        }
        int64_t gap = w.start_frame - prev.end_frame;
        // Measured to the end of the word before the boundary. With S = 100, a word ending at
        // frame 225 is 125 frames in and just inside the window.
        int64_t into = prev.end_frame - S;
        bool in_window = into >= kWindowFirst && into <= kWindowLast;
        if (in_window && prev.pause_mark) {
            have_mark = true;
            mark_pos = w.first;
        }
        // The first candidate seeds the window's search whether or not it lies in it.
        if (first || (in_window && gap >= window_gap)) {
            window_pos = w.first;
            window_gap = gap;
        }
        have_window = have_window || in_window;
        // Equal gaps go to the later boundary: of gaps 2, 5 and 5 the third is taken.
        if (first || gap >= any_gap) {
            any_pos = w.first;
            any_gap = gap;
        }
        first = false;
        if (w.first == cur.first) break;
        prev = w;
    }
    *cut = have_mark ? mark_pos : have_window ? window_pos : any_pos;
    return true;
}

// Walks the words once with one word of look-ahead; start and S are the first token and frame of
// the open sentence. Each sentence written holds at least one word, so out needs no more than n
// entries. Gives the number written, or -1 when memory runs out.
int64_t shape(Shaper* sh, const int32_t* speakers, int final, vs_sentence* out) {
    uint64_t n = sh->n;
    int64_t k = 0;
    uint64_t start = 0;
    Word cur, next;
    if (!scan_word(sh, 0, &cur)) return -1;
    int64_t S = cur.start_frame;
    for (;;) {
        // Comes before the look at the word's own ending, so an overlong sentence is first cut at
        // or before this word. A single word longer than the cap stays whole, as there is no
        // boundary inside it.
        if (cur.end_frame - S > kCapFrames && cur.first != start) {
            uint64_t cut;
            if (!choose_cut(sh, start, S, cur, &cut)) return -1;
            // The entry is first token, token count and a flag that is 1 only for a cut made by
            // the cap.
            out[k++] = {(int32_t)start, (int32_t)(cut - start), 1};
            start = cut;
            S = sh->tokens[cut].frame;
        }
        // Without final, the open sentence is left out of the count even if its last word ends in
        // a period, because the rules need the word that follows.
        if (cur.end == n) {
            if (final) out[k++] = {(int32_t)start, (int32_t)(n - start), 0};
            return k;
        }
        if (!scan_word(sh, cur.end, &next)) return -1;
        bool ends = false;
        // A lower-case next word keeps the sentence going unless it is a title. After "Dr." (class
        // 3) a capital alone is not enough: the period must last 3 frames, or the next word start
        // more than 6 frames after the speech ended. An ordinal such as "3." ends a sentence
        // except in German, where it is written that way in mid-sentence.
        if (cur.terminal != 0 && (next.letter_case >= 0 || next.title)) {
            ends = cur.terminal == '?' || cur.abbreviation == 0 ||
                   (cur.abbreviation == 4 && !sh->german) || cur.period_duration >= kLongPeriod ||
                   next.start_frame - cur.speech_end > kSilenceFrames;
        }
        // A change of speaker ends the sentence whatever the punctuation or case. The array has
        // one entry a token, and a word counts for the speaker of its first token.
        if (speakers != nullptr && speakers[next.first] != speakers[cur.first]) ends = true;
        if (ends) {
            out[k++] = {(int32_t)start, (int32_t)(cur.end - start), 0};
            start = next.first;
            S = next.start_frame;
        }
        cur = next;
    }
}

}  // namespace

// Gives the number of sentences, or -1 for bad arguments or lack of memory; after -1, out may
// already hold some entries.
extern "C" int64_t vs_sentences(const vs_model* model, const vs_token* tokens, uint64_t n,
                                const int32_t* speakers, const char* language, int final,
                                vs_sentence* out) {
    // Tested before the pointers, so an empty run gives 0 even when they are null.
    if (n == 0) return 0;
    // The limit on n lets shape narrow token positions to int32_t without loss.
    if (model == nullptr || tokens == nullptr || out == nullptr || n > INT32_MAX) return -1;
    Shaper sh = {};
    sh.model = model;
    sh.tokens = tokens;
    sh.n = n;
    // Only the exact codes match: "en-US" or a null language turns on neither the English nor the
    // German rule.
    sh.english = language != nullptr && strcmp(language, "en") == 0;
    sh.german = language != nullptr && strcmp(language, "de") == 0;
    sh.capacity = 64;
    sh.text = (char*)malloc(sh.capacity);
    sh.points = (uint32_t*)malloc(sh.capacity * sizeof(uint32_t));
    int64_t k = -1;
    // If either allocation failed, k stays -1, and free accepts the null pointer.
    if (sh.text != nullptr && sh.points != nullptr) k = shape(&sh, speakers, final, out);
    free(sh.text);
    free(sh.points);
    return k;
}
