// Caption layout: the cheapest division of timed words into one- and two-line
// cues, by a dynamic program over word boundaries.
#include <stdlib.h>
#include <string.h>

#include "text/utf8.h"
#include "vesmer_engine.h"

namespace {

typedef __int128 cost_t;

const int64_t kTimeLimit = (int64_t)1 << 62;  // keeps every time sum inside int64
const int64_t kNoLimit = INT64_MAX;
const int kMaxLine = 42;
const int64_t kMaxCueChars = 85;
const int64_t kMaxCueMs = 7000;
const int64_t kPauseMs = 1000;
const cost_t kForcedCost = (cost_t)1 << 44;

const char kConjunctions[] =
    " and but or nor yet so because although though unless while if when after before until "
    "since as where which who to in on at for from with by of into over under between through "
    "during without ";
const char kModals[] =
    " going have has had having got used ought want wants wanted need needs needed able "
    "supposed ";
const char kFunctionWords[] =
    " a an the this that these those my your his her its our their about above across after "
    "against along among around at before behind below beneath beside between beyond by despite "
    "down during except for from in inside into near of off on onto out outside over past since "
    "through throughout to toward towards under underneath until up upon with within without and "
    "but or nor so yet because although though unless while if when than as once whether i you "
    "he she it we they who which am is are was were be been being have has had do does did can "
    "could may might must shall should will would not never ";
const char kAbbreviations[] = " mr. mrs. ms. dr. prof. sr. jr. st. vs. etc. e.g. i.e. a.m. p.m. u.s. u.k. ";

int64_t clamp_time(int64_t t) {
    if (t > kTimeLimit) return kTimeLimit;
    if (t < -kTimeLimit) return -kTimeLimit;
    return t;
}

int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }
int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }

// ceil(a / b) for a >= 0, b > 0.
cost_t ceil_div(cost_t a, cost_t b) {
    if (a <= (cost_t)UINT64_MAX && b <= (cost_t)UINT64_MAX) {
        uint64_t x = (uint64_t)a, y = (uint64_t)b;
        return (cost_t)(x / y + (x % y != 0));
    }
    return (a + b - 1) / b;
}

bool suffix_is(const char* s, size_t len, const char* suffix) {
    size_t k = strlen(suffix);
    return len >= k && memcmp(s + len - k, suffix, k) == 0;
}

bool prefix_is(const char* s, size_t len, const char* prefix) {
    size_t k = strlen(prefix);
    return len >= k && memcmp(s, prefix, k) == 0;
}

// Visible characters: combining and joining marks, emoji after a zero-width
// joiner and every second regional indicator of a flag do not count.
int64_t visible_width(const char* text, size_t len) {
    const unsigned char* s = (const unsigned char*)text;
    int64_t width = 0;
    bool first = true;
    bool after_joiner = false;
    bool odd_indicator = false;  // the previous code point opened a flag
    for (size_t pos = 0; pos < len;) {
        uint32_t c = vs_utf8_next(s, len, &pos);
        bool counts = true;
        bool indicator = c >= 0x1F1E6 && c <= 0x1F1FF;
        if ((c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) ||
            (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || c == 0x200C ||
            c == 0x200D || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
            (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0x1F3FB && c <= 0x1F3FF) ||
            (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF)) {
            counts = false;
        }
        if (after_joiner && ((c >= 0x2300 && c <= 0x23FF) || (c >= 0x2600 && c <= 0x27BF) ||
                             (c >= 0x1F000 && c <= 0x1FAFF))) {
            counts = false;
        }
        if (indicator) {
            if (odd_indicator) counts = false;
            odd_indicator = !odd_indicator;
        } else {
            odd_indicator = false;
        }
        if (first) counts = true;
        first = false;
        after_joiner = c == 0x200D;
        width += counts;
    }
    return width;
}

// Length of the word without its trailing closing quotes and brackets.
size_t strip_closers(const char* s, size_t len) {
    for (;;) {
        if (len > 0 && strchr("\"')]}", s[len - 1]) != nullptr && s[len - 1] != '\0') {
            --len;
        } else if (suffix_is(s, len, "\u2019") || suffix_is(s, len, "\u201D")) {
            len -= 3;
        } else {
            return len;
        }
    }
}

bool ends_in_punctuation(const char* s, size_t len) {
    if (len == 0) return false;
    if (strchr("!,.:;?", s[len - 1]) != nullptr && s[len - 1] != '\0') return true;
    return suffix_is(s, len, "\u2014") || suffix_is(s, len, "\u2026");
}

// The form of a word used for list lookups: surrounding punctuation and
// quotes stripped, ASCII lower-cased, framed by blanks. Empty when the word
// can match nothing.
struct WordKey {
    char text[42];
    size_t len;
};

void make_key(const char* s, size_t len, WordKey* key) {
    static const char* const kWide[] = {"\u2026", "\u201C", "\u201D", "\u2018", "\u2019"};
    size_t begin = 0;
    size_t end = len;
    for (bool changed = true; changed && begin < end;) {
        changed = false;
        if (strchr(".,;:!?()[]{}\"'", s[begin]) != nullptr) {
            ++begin;
            changed = true;
        }
        if (begin < end && strchr(".,;:!?()[]{}\"'", s[end - 1]) != nullptr) {
            --end;
            changed = true;
        }
        for (const char* w : kWide) {
            if (prefix_is(s + begin, end - begin, w)) {
                begin += 3;
                changed = true;
            }
            if (suffix_is(s + begin, end - begin, w)) {
                end -= 3;
                changed = true;
            }
        }
    }
    key->len = 0;
    size_t n = end - begin;
    if (n == 0 || n > 37) return;
    key->text[0] = ' ';
    for (size_t i = 0; i < n; ++i) {
        char c = s[begin + i];
        key->text[1 + i] = (c >= 'A' && c <= 'Z') ? (char)(c + 0x20) : c;
    }
    key->text[1 + n] = ' ';
    key->text[2 + n] = '\0';
    key->len = n + 2;
}

bool in_list(const WordKey& key, const char* list) {
    return key.len != 0 && strstr(list, key.text) != nullptr;
}

bool key_is(const WordKey& key, const char* word) {
    return key.len != 0 && key.len == strlen(word) + 2 && memcmp(key.text + 1, word, key.len - 2) == 0;
}

// An English period that is no sentence end: an initial (J.) or a listed
// abbreviation (Mr., e.g.).
bool is_abbreviation(const char* s, size_t len) {
    if (len == 2 && s[0] >= 'A' && s[0] <= 'Z') return true;
    if (len > 15) return false;
    char key[18];
    key[0] = ' ';
    for (size_t i = 0; i < len; ++i) {
        char c = s[i];
        key[1 + i] = (c >= 'A' && c <= 'Z') ? (char)(c + 0x20) : c;
    }
    key[1 + len] = ' ';
    key[2 + len] = '\0';
    return strstr(kAbbreviations, key) != nullptr;
}

struct Boundary {
    int64_t gap;     // ms of silence before the next word; 0 when closed
    int32_t brk;     // cost of ending a line or cue here
    uint8_t open;    // the next word starts after every earlier word ended
    uint8_t hard;    // no cue spans it: a 1 s pause or a change of speaker
};

// Break and inner costs of the boundary between prev and next.
void boundary_costs(const char* prev, const char* next, bool english, int64_t gap, int32_t* brk,
                    int32_t* inner) {
    size_t plen = strip_closers(prev, strlen(prev));
    WordKey prev_key, next_key;
    make_key(prev, strlen(prev), &prev_key);
    make_key(next, strlen(next), &next_key);

    int32_t none_cost = 60;
    if (english && in_list(next_key, kConjunctions)) {
        none_cost = (key_is(next_key, "to") && in_list(prev_key, kModals)) ? 60 : 25;
    }
    int32_t base, add = 0;
    if (suffix_is(prev, plen, "\u2026") || suffix_is(prev, plen, "...") ||
        suffix_is(prev, plen, "\u2014") || suffix_is(prev, plen, ":") ||
        suffix_is(prev, plen, ";")) {
        base = 10, add = 15;
    } else if (suffix_is(prev, plen, ",")) {
        base = 20;
    } else if (suffix_is(prev, plen, "!") || suffix_is(prev, plen, "?")) {
        base = 0, add = 60;
    } else if (suffix_is(prev, plen, ".")) {
        if (english && is_abbreviation(prev, plen)) {
            base = none_cost;
        } else {
            base = 0, add = 60;
        }
    } else {
        base = none_cost;
    }
    if (gap >= 500) {
        base = base > 50 ? base - 50 : 0;
        add += 80;
    } else if (gap >= 250) {
        base = base > 20 ? base - 20 : 0;
        add += 30;
    }
    if (english && !ends_in_punctuation(prev, plen) && in_list(prev_key, kFunctionWords)) {
        base += 300;
    }
    *brk = base;
    *inner = add;
}

struct Layout {
    size_t n;
    const vs_caption_word* words;
    int64_t* start;      // cleaned starts
    int64_t* end;        // cleaned ends
    int64_t* width;      // W(i): widths of words 0..i-1
    int64_t* inner;      // B(i): inner costs of boundaries 1..i
    uint8_t* punct;      // the word ends in punctuation
    Boundary* bound;     // index i: between words i-1 and i
    int64_t media_end;
    // Best division of words i..n-1, its first cue [i, next[i]) described by
    // split, length, flags and cue_end.
    cost_t* primary;
    cost_t* secondary;
    int32_t* cues;       // -1: not known yet
    int32_t* next;
    int32_t* split;
    int32_t* length;
    uint8_t* flags;
    int64_t* cue_end;
};

void free_layout(Layout* l) {
    free(l->start);
    free(l->end);
    free(l->width);
    free(l->inner);
    free(l->punct);
    free(l->bound);
    free(l->primary);
    free(l->secondary);
    free(l->cues);
    free(l->next);
    free(l->split);
    free(l->length);
    free(l->flags);
    free(l->cue_end);
}

bool alloc_layout(Layout* l, size_t n) {
    size_t m = n + 1;
    l->start = (int64_t*)malloc(m * sizeof(int64_t));
    l->end = (int64_t*)malloc(m * sizeof(int64_t));
    l->width = (int64_t*)malloc(m * sizeof(int64_t));
    l->inner = (int64_t*)malloc(m * sizeof(int64_t));
    l->punct = (uint8_t*)malloc(m);
    l->bound = (Boundary*)malloc(m * sizeof(Boundary));
    l->primary = (cost_t*)malloc(m * sizeof(cost_t));
    l->secondary = (cost_t*)malloc(m * sizeof(cost_t));
    l->cues = (int32_t*)malloc(m * sizeof(int32_t));
    l->next = (int32_t*)malloc(m * sizeof(int32_t));
    l->split = (int32_t*)malloc(m * sizeof(int32_t));
    l->length = (int32_t*)malloc(m * sizeof(int32_t));
    l->flags = (uint8_t*)malloc(m);
    l->cue_end = (int64_t*)malloc(m * sizeof(int64_t));
    return l->start && l->end && l->width && l->inner && l->punct && l->bound && l->primary &&
           l->secondary && l->cues && l->next && l->split && l->length && l->flags && l->cue_end;
}

// Cleans times, measures words and prices every boundary. False when the text
// is too long for the records' 32-bit lengths.
bool prepare(Layout* l, const int32_t* speakers, bool english, int64_t duration) {
    size_t n = l->n;
    const vs_caption_word* w = l->words;
    int64_t largest_end = 0;
    l->width[0] = 0;
    l->inner[0] = 0;
    for (size_t i = 0; i < n; ++i) {
        int64_t s = clamp_time(w[i].start);
        l->start[i] = i == 0 ? max64(s, 0) : max64(s, l->start[i - 1]);
        l->end[i] = max64(clamp_time(w[i].end), l->start[i] + 1);
        size_t len = strlen(w[i].text);
        l->width[i + 1] = l->width[i] + visible_width(w[i].text, len);
        if (l->width[i + 1] + (int64_t)i > INT32_MAX - 1) return false;
        l->punct[i] = ends_in_punctuation(w[i].text, strip_closers(w[i].text, len));
        if (i > 0) {
            Boundary* b = &l->bound[i];
            b->open = l->start[i] >= largest_end;
            b->gap = b->open ? l->start[i] - largest_end : 0;
            b->hard = b->open && (b->gap >= kPauseMs ||
                                  (speakers != nullptr && speakers[i - 1] != speakers[i]));
            int32_t inner;
            boundary_costs(w[i - 1].text, w[i].text, english, b->gap, &b->brk, &inner);
            l->inner[i] = l->inner[i - 1] + inner;
        }
        largest_end = i == 0 ? l->end[i] : max64(largest_end, l->end[i]);
    }
    l->media_end = max64(clamp_time(duration), largest_end);
    return true;
}

struct Lines {
    int64_t cost;
    int32_t split;
    bool forced;
};

// Chooses the line break of cue [s, e) of length len. False when an ordinary
// cue cannot be set in two lines of at most 42 characters.
bool choose_lines(const Layout* l, size_t s, size_t e, int64_t len, bool may_force, Lines* out) {
    out->split = 0;
    out->forced = false;
    if (len <= kMaxLine) {
        int64_t over = max64(len, 38) - 38;
        out->cost = 2 * over * over;
        return true;
    }
    bool found = false;
    int64_t best_cost = 0, best_diff = 0, best_l1 = 0, best_l2 = 0;
    size_t words = e - s;
    size_t best_k = 0;
    size_t widest_k = 0;
    int64_t widest = INT64_MAX;
    for (size_t k = 0; words >= 2 && k + 2 <= words; ++k) {
        int64_t l1 = l->width[s + k + 1] - l->width[s] + (int64_t)k;
        int64_t l2 = len - l1 - 1;
        int64_t longer = max64(l1, l2);
        if (longer < widest) widest = longer, widest_k = k;
        if (l1 > kMaxLine || l2 > kMaxLine) continue;
        int64_t diff = l1 > l2 ? l1 - l2 : l2 - l1;
        int64_t o1 = max64(l1, 38) - 38, o2 = max64(l2, 38) - 38;
        int64_t cost = (diff + 3) / 4 + (l1 > l2 ? 2 : 0) + 2 * (o1 * o1 + o2 * o2) +
                       (k == words - 2 && l2 < 12 ? 8 : 0) + (k == 0 && l1 < 12 ? 8 : 0) +
                       l->bound[s + k + 1].brk;
        bool better = !found || cost < best_cost ||
                      (cost == best_cost &&
                       (diff < best_diff || (diff == best_diff && l1 <= l2 && best_l1 > best_l2)));
        if (better) {
            found = true;
            best_cost = cost, best_diff = diff, best_l1 = l1, best_l2 = l2, best_k = k;
        }
    }
    if (found) {
        out->cost = best_cost;
        out->split = (int32_t)(s + best_k + 1);
        return true;
    }
    if (!may_force) return false;
    out->cost = 0;
    out->forced = true;
    if (words >= 2) out->split = (int32_t)(s + widest_k + 1);
    return true;
}

// Prices cue [s, e) whose words end by largest_end and offers it as the first
// cue of the division of words s..n-1.
void evaluate(Layout* l, size_t s, size_t e, int64_t largest_end, bool may_force) {
    size_t n = l->n;
    const Boundary* next = e < n ? &l->bound[e] : nullptr;
    bool ellipsis = next != nullptr && next->gap >= kPauseMs && !l->punct[e - 1];
    int64_t len = l->width[e] - l->width[s] + (int64_t)(e - s - 1) + ellipsis;

    Lines lines;
    if (!choose_lines(l, s, e, len, may_force, &lines)) return;
    bool forced = lines.forced;

    int64_t t0 = l->start[s];
    int64_t E = largest_end;
    int64_t N = e < n ? l->start[e] : kNoLimit;
    int64_t linger = 1000 - (E - t0);
    linger = linger < 500 ? 500 : linger > 1000 ? 1000 : linger;
    int64_t natural = min64(E + linger, N);
    int64_t limit = min64(min64(natural, t0 + kMaxCueMs), l->media_end);
    if (limit < E) {
        if (!may_force) return;
        limit = min64(natural, l->media_end);
        forced = true;
    }
    int64_t reading = (1000 * len + 16) / 17;
    int64_t end = max64(max64(t0 + 1000, E + 200), t0 + reading);
    end = min64(end, limit);
    if (e < n && N <= limit && N - end >= 1 && N - end <= 249) end = N;
    int64_t d = end - t0;

    // 1000·L − 20·d, written so that a long cue cannot overflow 20·d.
    bool too_fast = d < 50 * len;
    cost_t fast = too_fast ? 1000 * len - 20 * d : 0;
    cost_t brief = max64(0, 1000 - d);
    cost_t primary = l->primary[e] + (forced ? kForcedCost : 0) +
                     ceil_div(fast * fast, (cost_t)400 * d) + 4 * ceil_div(brief * brief, 1000);
    cost_t secondary = l->secondary[e] + lines.cost + 2 * ceil_div(max64(0, d - 6000), 100) +
                       4 * ceil_div(max64(0, reading - d), 100) +
                       4 * ceil_div(max64(0, 1200 - d), 100) + 40 +
                       (next != nullptr && next->gap < kPauseMs ? next->brk : 0) +
                       l->inner[e - 1] - l->inner[s];
    int32_t cues = l->cues[e] + 1;

    // Candidates come in increasing e, so keeping the first of equal ones
    // gives the division whose first differing cue start is earliest.
    if (l->cues[s] >= 0) {
        bool better = primary < l->primary[s] ||
                      (primary == l->primary[s] &&
                       (secondary < l->secondary[s] ||
                        (secondary == l->secondary[s] && cues < l->cues[s])));
        if (!better) return;
    }
    l->primary[s] = primary;
    l->secondary[s] = secondary;
    l->cues[s] = cues;
    l->next[s] = (int32_t)e;
    l->split[s] = lines.split;
    l->length[s] = (int32_t)len;
    l->flags[s] = (uint8_t)((too_fast ? VS_CAPTION_FAST : 0) |
                            (d < 1000 ? VS_CAPTION_SHORT : 0) | (forced ? VS_CAPTION_FORCED : 0) |
                            (ellipsis ? VS_CAPTION_ELLIPSIS : 0));
    l->cue_end[s] = end;
}

}  // namespace

extern "C" int64_t vs_captions(const vs_caption_word* words, size_t n, const int32_t* speakers,
                               const char* language, int64_t duration, vs_caption* out) {
    if (n == 0) return 0;
    if (n >= ((size_t)1 << 30) || words == nullptr || out == nullptr) return -1;
    for (size_t i = 0; i < n; ++i) {
        if (words[i].text == nullptr) return -1;
    }
    Layout l = {};
    l.n = n;
    l.words = words;
    if (!alloc_layout(&l, n)) {
        free_layout(&l);
        return -1;
    }
    bool english = language != nullptr && strcmp(language, "en") == 0;
    if (!prepare(&l, speakers, english, duration)) {
        free_layout(&l);
        return -1;
    }
    // The cheapest division is found from the end backwards: every cue's cost
    // depends only on its own words, and a tie between equal divisions then
    // goes to the earlier cue end at each step, which is the earliest
    // differing cue start counted from the beginning. Every open boundary can
    // start a cue (a chain of smallest cues reaches it), so only starts at
    // closed boundaries are skipped.
    for (size_t i = 0; i <= n; ++i) l.cues[i] = -1;
    l.cues[n] = 0;
    l.primary[n] = 0;
    l.secondary[n] = 0;
    for (size_t s = n; s-- > 0;) {
        if (s > 0 && !l.bound[s].open) continue;
        bool minimal = true;  // only closed boundaries inside: the cue cannot be smaller
        int64_t largest_end = l.end[s];
        for (size_t e = s + 1; e <= n; ++e) {
            largest_end = max64(largest_end, l.end[e - 1]);
            if (!minimal) {
                int64_t len = l.width[e] - l.width[s] + (int64_t)(e - s - 1);
                if (len > kMaxCueChars || largest_end - l.start[s] > kMaxCueMs) break;
            }
            if (e == n || l.bound[e].open) {
                evaluate(&l, s, e, largest_end, minimal);
                minimal = false;
            }
            if (e == n || l.bound[e].hard) break;
        }
    }

    int32_t count = l.cues[0];
    size_t s = 0;
    for (int32_t k = 0; k < count; ++k) {
        size_t e = (size_t)l.next[s];
        vs_caption* c = &out[k];
        memset(c, 0, sizeof *c);
        c->first = (int32_t)s;
        c->count = (int32_t)(e - s);
        c->split = l.split[s];
        c->length = l.length[s];
        c->flags = l.flags[s];
        c->start = l.start[s];
        c->end = l.cue_end[s];
        s = e;
    }
    free_layout(&l);
    return count;
}
