// Chunk stitching and gap retries: words around each cut are reconciled with
// the previous chunk, pauses between words that still hold speech energy are
// transcribed again within a run-wide budget, and the tokens are ordered.
#include <math.h>

#include <atomic>
#include <new>

#include "pipeline/run.h"

namespace {

// ---- word texts ------------------------------------------------------------------

constexpr int kWordText = 48;

// Maps a capital to its small letter for the Latin, Greek and Cyrillic ranges listed here and
// returns other characters unchanged, so that a word can match across a cut whichever case either
// chunk gave it.
uint32_t fold(uint32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    // 0xD7 is the multiplication sign, which sits among the Latin-1 capitals but has no small
    // form; 0x3A2 on the next line is an unassigned slot in the Greek capitals.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    // The small form of this capital is in Latin-1, not next to it, so the pair rule below cannot
    // cover it; its ranges stop at 0x177 and resume at 0x179.
    if (c == 0x178) return 0xFF;
    // Latin Extended-A: the capital of each pair comes first.
    if ((c >= 0x100 && c <= 0x137 && c % 2 == 0 && c != 0x130) ||
        (c >= 0x139 && c <= 0x148 && c % 2 == 1) || (c >= 0x14A && c <= 0x177 && c % 2 == 0) ||
        (c >= 0x179 && c <= 0x17E && c % 2 == 1))
        return c + 1;
    return c;
}

// Punctuation ignored when words are compared. Apostrophes and hyphens are not listed, so they
// still tell two words apart.
bool dropped(uint32_t c) {
    return c == '!' || c == '"' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?';
}

// Decodes one UTF-8 character of text[0..n); returns its length (1 for a bad byte).
uint32_t next_cp(const char* t, uint32_t n, uint32_t* cp) {
    const uint8_t b = (uint8_t)t[0];
    uint32_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    // A sequence cut short by the end of the text is taken as a single byte, which keeps the reads
    // below inside text[0..n). Needs n >= 1, which the callers' loop conditions give.
    if (len > n) len = 1;
    if (len == 1) {
        *cp = b;
        return 1;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. E2 96 81 gives 0x2, then 0x96, then 0x2581.
    uint32_t c = b & (0x7F >> len);
    for (uint32_t k = 1; k < len; ++k) c = (c << 6) | ((uint8_t)t[k] & 0x3F);
    *cp = c;
    return len;
}

// A word as code points without punctuation or word marker, n of them valid and no terminator.
// Text beyond kWordText is cut off, so longer words are compared by their first 48 kept
// characters.
struct WordText {
    uint32_t cp[kWordText];
    int n;
};

void word_text(const vs_model* m, const vs_token* t, uint32_t count, WordText* out) {
    out->n = 0;
    for (uint32_t i = 0; i < count && out->n < kWordText; ++i) {
        uint32_t len;
        const char* p = vs_piece_text(m, t[i].id, &len);
        uint32_t at = 0;
        // A piece may open with U+2581, the marker for a word start; it is not part of the
        // spelling and would make otherwise equal words differ.
        if (len >= 3 && memcmp(p, "\xE2\x96\x81", 3) == 0) at = 3;
        while (at < len && out->n < kWordText) {
            uint32_t c;
            at += next_cp(p + at, len - at, &c);
            if (!dropped(c)) out->cp[out->n++] = c;
        }
    }
}

bool same_word(const WordText& a, const WordText& b, bool folded) {
    // An empty text equals nothing, not even another empty one, so words made up of punctuation
    // alone are never taken for duplicates.
    if (a.n == 0 || a.n != b.n) return false;
    for (int i = 0; i < a.n; ++i) {
        const uint32_t x = folded ? fold(a.cp[i]) : a.cp[i];
        const uint32_t y = folded ? fold(b.cp[i]) : b.cp[i];
        if (x != y) return false;
    }
    return true;
}

// Tokens of a word before its first token made only of punctuation.
uint32_t letter_tokens(const vs_model* m, const vs_token* t, uint32_t count) {
    // For the pieces "hello" and "," the result is 1; a word that opens with a punctuation token
    // gives 0, and one without such a token gives count.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t len;
        const char* p = vs_piece_text(m, t[i].id, &len);
        uint32_t at = len >= 3 && memcmp(p, "\xE2\x96\x81", 3) == 0 ? 3 : 0;
        // A piece that is empty or just the marker holds no punctuation, so it counts with the
        // letters and the scan goes on.
        if (at == len) continue;
        bool punct = true;
        while (at < len && punct) {
            uint32_t c;
            at += next_cp(p + at, len - at, &c);
            punct = dropped(c);
        }
        if (punct) return i;
    }
    return count;
}

// Tells whether the text of these tokens ends in a full stop, exclamation mark or question mark.
// Empty text and a failed allocation both give false, which merely makes find_gaps ask for a
// longer pause after the word.
bool sentence_end(const vs_model* m, const vs_token* t, uint32_t count) {
    char small[256];
    const uint64_t need = vs_detokenize(m, t, count, small, sizeof(small));
    if (need == 0) return false;
    // The first call reports the full length even when the text does not fit, so a second call
    // with a buffer of that size is made only for long words.
    if (need < sizeof(small)) {
        const char c = small[need - 1];
        return c == '.' || c == '!' || c == '?';
    }
    char* big = static_cast<char*>(malloc(need + 1));
    if (!big) return false;
    vs_detokenize(m, t, count, big, need + 1);
    const char c = big[need - 1];
    free(big);
    return c == '.' || c == '!' || c == '?';
}

// Groups the tokens into run->words, overwriting the previous grouping. The words index into t by
// position, so callers group again after tokens were removed or replaced. False means out of
// memory.
bool group_words(vs_run* run, const vs_list<vs_token>& t) {
    if (!run->words.reserve(t.n + 1)) return false;
    run->words.n = t.n ? vs_words(run->session->model, t.p, t.n, run->words.p) : 0;
    return true;
}

// ---- coverage by coarse speech regions ------------------------------------------

// Samples of [a, b) inside coarse regions or at or after `unsettled` (whose
// speech status is not known yet) and the sum of squares inside the regions;
// x holds the samples from `base`.
void coverage(const vs_run* run, const float* x, int64_t base, int64_t a, int64_t b,
              int64_t unsettled, int64_t* covered, double* energy) {
    *covered = 0;
    *energy = 0;
    // The binary search relies on the regions being in order and not overlapping.
    const vs_list<vs_region>& R = run->coarse;
    uint64_t lo = 0, hi = R.n;
    while (lo < hi) {  // first region ending after a
        const uint64_t mid = (lo + hi) / 2;
        if (R[mid].end <= a) lo = mid + 1;
        else hi = mid;
    }
    for (uint64_t i = lo; i < R.n && R[i].start < b; ++i) {
        const int64_t from = R[i].start > a ? R[i].start : a;
        const int64_t to = R[i].end < b ? R[i].end : b;
        for (int64_t k = from; k < to; ++k) {
            const float v = x[k - base];
            // NaN and infinite samples are left out of the energy, as a single one would spoil the
            // sum, but they still count as covered.
            if (isfinite(v)) *energy += (double)v * v;
        }
        // Region samples from `unsettled` on are not counted here because the tail below counts
        // that whole stretch once. With [a, b) = [0, 100), a region [20, 60) and unsettled = 50,
        // covered is 30 + 50 = 80, while the energy spans 20 to 59.
        const int64_t settled_to = to < unsettled ? to : unsettled;
        if (settled_to > from) *covered += settled_to - from;
    }
    const int64_t u = unsettled > a ? unsettled : a;
    if (b > u) *covered += b - u;
}

// Converts an absolute sample position to a frame of the chunk starting at s. Held words may lie
// before s, and those are put at frame 0.
int64_t frame_of(int64_t position, int64_t s, uint32_t spf) {
    const int64_t f = (position - s) / (int64_t)spf;
    return f < 1 ? 0 : f;
}

// ---- stitching -------------------------------------------------------------------

// Steps around the cut; returns the gap search's first frame F, or -1.
int64_t stitch(vs_run* run, const vs_chunk_span& c) {
    const vs_model* m = run->session->model;
    const uint32_t spf = run->spf;
    const int64_t s = c.start, e = c.end;
    vs_list<vs_token>& t = run->tokens;
    auto abs_frame = [&](int64_t f) { return s + (int64_t)spf * f; };

    // This chunk's own held-back words and carried word, for the next chunk.
    vs_list<vs_token> held, carried;
    vs_list<int64_t> held_pos;
    vs_list<uint32_t> held_first;
    int64_t carried_end = 0;
    bool has_carried = false;
    // The chunk was transcribed past its end e, up to end2. Words starting at or after e are left
    // to the next chunk and remembered as held, to be compared with what that chunk makes of the
    // same audio.
    if (c.end2 > e) {
        if (!group_words(run, t)) return -1;
        uint64_t keep = t.n;  // tokens of kept words form a prefix
        uint64_t held_words = 0;
        for (uint64_t w = 0; w < run->words.n; ++w) {
            const vs_word& wd = run->words[w];
            if (abs_frame(wd.start) < e) continue;
            if (keep == t.n) keep = wd.first;
            // At most 6 words and 64 tokens are held. A word that would exceed the token limit is
            // passed over whole, and a shorter one after it may still be held.
            if (held_words < 6 && held.n + wd.count <= 64) {
                if (!held_first.push((uint32_t)held.n)) return -1;
                // Positions are stored as absolute samples, since frame numbers count from the
                // start of this chunk and would mean nothing in the next.
                for (uint32_t k = 0; k < wd.count; ++k) {
                    if (!held.push(t[wd.first + k]) ||
                        !held_pos.push(abs_frame(t[wd.first + k].frame)))
                        return -1;
                }
                ++held_words;
            }
        }
        // Words are in frame order, so the kept ones come first.
        uint64_t kept_words = 0;
        while (kept_words < run->words.n && abs_frame(run->words[kept_words].start) < e)
            ++kept_words;
        if (kept_words > 0) {
            const vs_word& lw = run->words[kept_words - 1];
            // The last kept word runs over the cut, so the next chunk may hear its end as a word
            // of its own; it is carried along to recognise that repeat.
            if (abs_frame(lw.end) > e && lw.count <= 64) {
                if (!carried.assign(t.p + lw.first, lw.count)) return -1;
                carried_end = abs_frame(lw.end);
                has_carried = true;
            }
        }
        t.n = kept_words < run->words.n ? run->words[kept_words].first : t.n;
        (void)keep;
    }
    // Closing offset, pushed even when nothing is held: word i owns the tokens from held_first[i]
    // to held_first[i + 1], and the number of held words is one less than the number of entries.
    if (!held_first.push((uint32_t)held.n)) return -1;

    int64_t F = 0;
    if (run->has_carried) {
        if (!group_words(run, t)) return -1;
        if (run->words.n > 0 && abs_frame(run->words[0].start) < run->carried_end) {
            WordText a, b;
            word_text(m, t.p + run->words[0].first, run->words[0].count, &a);
            word_text(m, run->carried.p, (uint32_t)run->carried.n, &b);
            // The chunk's first word starts before the carried word has ended and reads the same,
            // so it is the same utterance and was already output with the previous chunk.
            if (same_word(a, b, true)) {
                const uint32_t drop = run->words[0].first + run->words[0].count;
                memmove(t.p, t.p + drop, (t.n - drop) * sizeof(vs_token));
                t.n -= drop;
            }
        }
        const int64_t d = run->carried_end - s;
        // Rounded up so that the gap search starts after the carried word: with 1000 samples left
        // and 640 per frame, F is 2. This applies whether or not a repeat was dropped.
        F = d <= 0 ? 0 : (d + spf - 1) / spf;
    }

    const uint64_t n_held = run->held_first.n ? run->held_first.n - 1 : 0;
    if (n_held > 0) {
        // Grouped again because dropping the repeated word shifted the token positions.
        if (!group_words(run, t)) return -1;
        // Looks for an anchor, a word that both chunks heard at nearly the same time, among the
        // first four words here. Without one, the held words are discarded and this chunk's tokens
        // stay as they are.
        const uint64_t tries = run->words.n < 4 ? run->words.n : 4;
        bool matched = false;
        for (uint64_t J = 0; J < tries && !matched; ++J) {
            const vs_word wj = run->words[J];
            WordText tj;
            word_text(m, t.p + wj.first, wj.count, &tj);
            for (uint64_t i = 0; i < n_held && !matched; ++i) {
                const uint32_t h0 = run->held_first[i], h1 = run->held_first[i + 1];
                // Equal words more than four frames apart are taken as separate occurrences, which
                // matters for short words that recur.
                if (llabs(abs_frame(wj.start) - run->held_pos[h0]) > 4 * (int64_t)spf) continue;
                WordText ti;
                word_text(m, run->held.p + h0, h1 - h0, &ti);
                if (!same_word(tj, ti, true)) continue;
                matched = true;
                const uint32_t lj = letter_tokens(m, t.p + wj.first, wj.count);
                const uint32_t li = letter_tokens(m, run->held.p + h0, h1 - h0);
                WordText xj, xi;
                word_text(m, t.p + wj.first, lj, &xj);
                word_text(m, run->held.p + h0, li, &xi);
                // The spellings agree when case is ignored, so a difference here is usually one of
                // case. The held letters then win, while the punctuation of J stays: held "Hello."
                // against "hello," gives "Hello,".
                const bool replace = lj > 0 && li > 0 && !same_word(xj, xi, false);
                // New order: held words before i, the (replaced) letters of J,
                // the rest of J, every token after J.
                vs_list<vs_token>& out = run->scratch;
                out.n = 0;
                auto take_held = [&](uint32_t k) {
                    vs_token v = run->held[k];
                    // The frame is recomputed for this chunk, because the stored one counts from
                    // the start of the previous chunk.
                    v.frame = (int32_t)frame_of(run->held_pos[k], s, spf);
                    return out.push(v);
                };
                for (uint32_t k = 0; k < h0; ++k)
                    if (!take_held(k)) return -1;
                uint32_t from = wj.first;
                if (replace) {
                    for (uint32_t k = h0; k < h0 + li; ++k)
                        if (!take_held(k)) return -1;
                    from = wj.first + lj;
                }
                // The tokens before J are not copied: the held words before i stand in for them,
                // as the previous chunk heard that stretch with more context on its left.
                for (uint64_t k = from; k < t.n; ++k)
                    if (!out.push(t[k])) return -1;
                if (!t.assign(out.p, out.n)) return -1;
                // Everything before the anchor is settled by the splice, so gaps are searched from
                // there on.
                if (wj.start > F) F = wj.start;
            }
        }
    }

    // This chunk's words replace the previous chunk's.
    if (!run->held.assign(held.p, held.n) || !run->held_pos.assign(held_pos.p, held_pos.n) ||
        !run->held_first.assign(held_first.p, held_first.n) ||
        !run->carried.assign(carried.p, carried.n))
        return -1;
    // The old held and carried words are replaced only after their use above, so chunks must be
    // stitched in order, once each.
    run->has_carried = has_carried;
    run->carried_end = carried_end;
    return F;
}

// ---- gaps ------------------------------------------------------------------------

// Gaps of chunk span [s, e) from frame a on, with the power threshold c and
// the first unsettled sample; their frame pairs go to run->gaps.
int find_gaps(vs_run* run, const vs_chunk_span& c, int64_t a, double threshold,
              int64_t unsettled) {
    // Pairs are stored flat: gap g is gaps[2g] to gaps[2g + 1], in frames from the chunk start.
    run->gaps.n = 0;
    if (!run->retry) return 0;
    const int64_t s = c.start, e = c.end, n = e - s;
    const uint32_t spf = run->spf;
    const int64_t m = (n + spf - 1) / spf;
    if (!run->span.reserve((uint64_t)n)) return -1;
    if (!vs_run_read(run, s, run->span.p, (uint64_t)n)) return -1;
    const float* x = run->span.p;
    int64_t covered;
    double energy;
    coverage(run, x, s, s, e, unsettled, &covered, &energy);
    if (covered > 0) {
        // A quiet chunk is judged by its own level: the threshold drops to 3 dB below its mean
        // power (a factor of about 0.5) if that is lower. A threshold of 0 stays 0, so the power
        // test then passes every pause.
        const double own = energy / (double)covered * pow(10.0, -0.3);
        if (own < threshold) threshold = own;
    }
    const vs_model* model = run->session->model;
    if (run->tokens.n > 0) {
        if (!group_words(run, run->tokens)) return -1;
        bool first = true, after_end = false;
        // One step past the last word, v = m stands for the chunk end, so the tail is examined
        // like a pause between words.
        for (uint64_t j = 0; j <= run->words.n; ++j) {
            const int64_t v = j < run->words.n ? run->words[j].start : m;
            if (a < v) {
                const int64_t from = s + (int64_t)spf * a;
                int64_t to = s + (int64_t)spf * v;
                // The last frame may be partial, so its end is clipped to the chunk.
                if (to > e) to = e;
                int64_t C = 0;
                double E = 0;
                if (to > from) coverage(run, x, s, from, to, unsettled, &C, &E);
                // One second of coverage is enough for the first pause met, for one after a
                // sentence end and for the tail; a pause within a sentence needs two.
                const int64_t min = first || after_end || v == m ? run->rate : 2 * run->rate;
                first = false;
                if (C >= min && E >= (double)C * threshold) {
                    if (!run->gaps.push((int32_t)a) || !run->gaps.push((int32_t)v)) return -1;
                }
            }
            if (j < run->words.n) {
                const vs_word& w = run->words[j];
                // Words may overlap, so the start of the next pause never moves back.
                if (w.end > a) a = w.end;
                after_end = sentence_end(model, run->tokens.p + w.first, w.count);
            }
        }
    } else if (covered >= run->rate && energy >= threshold * (double)covered) {
        // No words at all although the chunk holds speech energy: the whole span is tried again in
        // two parts, cut where it is quietest. If a lies beyond q, the first pair is empty and
        // retry_gaps skips it.
        const int64_t q = vs_quietest_point(x, n, run->rate) / spf;
        if (!run->gaps.push((int32_t)(a < q ? a : q)) || !run->gaps.push((int32_t)q) ||
            !run->gaps.push((int32_t)q) || !run->gaps.push((int32_t)m))
            return -1;
    }
    return (int)(run->gaps.n / 2);
}

}  // namespace

// Returns the centre of the quietest 0.3 s window starting in the middle third of x, tried every
// 0.05 s; the earliest wins a tie. At 16000 Hz the window is 4800 samples and the step 800. If no
// window fits, the midpoint n / 2 is returned.
int64_t vs_quietest_point(const float* x, int64_t n, uint32_t rate) {
    const int64_t W = (int64_t)(0.3 * rate);
    int64_t step = (int64_t)(0.05 * rate);
    // A step of 0 at a very low rate would keep the loop from advancing.
    if (step < 1) step = 1;
    int64_t best = -1;
    double best_sum = 0;
    for (int64_t at = n / 3; at + W <= n; at += step) {
        if (best >= 0 && at >= 2 * n / 3) break;
        double sum = 0;
        for (int64_t k = 0; k < W; ++k) {
            const float v = x[at + k];
            if (isfinite(v)) sum += (double)v * v;
        }
        if (best < 0 || sum < best_sum) {
            best = at;
            best_sum = sum;
        }
    }
    return best < 0 ? n / 2 : best + W / 2;
}

namespace {

// The coverage and energy of a batch of chunks, one per index, each read into
// the buffer of the thread's slot.
struct Statistics {
    // The arrays hold one batch of up to 256 chunks. Jobs write just their own index, so `failed`
    // is the one member that several threads may write.
    vs_run* run;
    uint64_t first;
    vs_list<float>** buffers;  // per slot
    int64_t covered[256];
    double energy[256];
    std::atomic<bool> failed{false};
};

void statistics_job(void* ctx, int32_t i, int32_t slot) {
    Statistics* st = static_cast<Statistics*>(ctx);
    vs_run* run = st->run;
    const vs_chunk_span& c = run->chunks[st->first + (uint64_t)i];
    vs_list<float>& buf = *st->buffers[slot];
    const uint64_t n = (uint64_t)(c.end - c.start);
    // A run being stopped is reported like a failed read, which ends the statistics early.
    if (vs_run_stopping(run) || !buf.reserve(n) || !vs_run_read(run, c.start, buf.p, n)) {
        st->failed = true;
        return;
    }
    coverage(run, buf.p, c.start, c.start, c.end, INT64_MAX, &st->covered[i], &st->energy[i]);
}

}  // namespace

int vs_run_statistics(vs_run* run) {
    // The chunks are read and measured in parallel, and their sums added in
    // chunk order, as one pass would.
    vs_pool* pool = run->session->pool;
    const int32_t slots = vs_pool_size(pool);
    vs_list<float>** buffers = static_cast<vs_list<float>**>(calloc((size_t)slots, sizeof(void*)));
    Statistics* st = new (std::nothrow) Statistics();
    bool ok = buffers && st;
    // Slot 0 borrows the run's own buffer; the others are allocated here, which is why the
    // deletion below starts at 1. Thanks to calloc, entries not reached after a failure are null
    // and harmless to delete.
    if (ok) buffers[0] = &run->span;
    for (int32_t i = 1; ok && i < slots; ++i) ok = (buffers[i] = new (std::nothrow) vs_list<float>());
    run->total = 0;
    double energy = 0;
    int64_t covered = 0;
    for (uint64_t k = 0; ok && k < run->chunks.n; k += 256) {
        const uint64_t n = run->chunks.n - k < 256 ? run->chunks.n - k : 256;
        st->run = run;
        st->first = k;
        st->buffers = buffers;
        vs_pool_for(pool, statistics_job, st, (int32_t)n);
        ok = !st->failed;
        for (uint64_t i = 0; ok && i < n; ++i) {
            const vs_chunk_span& c = run->chunks[k + i];
            run->total += c.end - c.start;
            energy += st->energy[i];
            covered += st->covered[i];
        }
    }
    for (int32_t i = 1; buffers && i < slots; ++i) delete buffers[i];
    free(buffers);
    delete st;
    if (!ok) return -1;
    // Gaps must reach 4 dB below the mean power of all covered samples, a factor of about 0.4.
    // Without covered samples the threshold is 0.
    run->power = covered > 0 ? energy / (double)covered * pow(10.0, -0.4) : 0.0;
    const double fifth = 0.2 * (double)run->total;
    // The retry budget in samples is a fifth of the total, but at least run->L.
    run->budget = (double)run->L > fifth ? run->L : (int64_t)fifth;
    return 0;
}

int64_t vs_run_unsettled(const vs_run* run) {
    if (run->ended) return INT64_MAX;
    // A region still held by the padder may grow; a region still to come may
    // be padded back by up to the pad.
    const vs_padder& p = run->analysis.pad[0];
    if (p.pending) return p.held.start;
    const int64_t at = vs_segmenter_position(&run->analysis.seg[0]) - p.pad;
    return at > 0 ? at : 0;
}

namespace {

// Transcribes the recorded gaps of chunk c alone within the budget, adds
// their tokens and orders all by frame. Returns the retry count or -1.
int retry_gaps(vs_run* run, const vs_chunk_span& c, int gaps, int which) {
    int retries = 0;
    vs_asr* asr = run->session->asr;
    for (int g = 0; g < gaps; ++g) {
        const int64_t a = run->gaps[2 * g], v = run->gaps[2 * g + 1];
        const int64_t from = c.start + (int64_t)run->spf * a;
        int64_t to = c.start + (int64_t)run->spf * v;
        if (to > c.end) to = c.end;
        // A gap larger than what is left of the budget is passed over, yet a smaller one after it
        // may still fit.
        if (to <= from || to - from > run->budget) continue;
        const int64_t got = vs_run_span(run, from, to, which);
        if (got < 0) return -1;
        ++retries;
        // Only a retry that found nothing uses up budget; one that yields tokens is free.
        if (got == 0) run->budget -= to - from;
        for (int64_t i = 0; i < got; ++i) {
            vs_token t = asr->tokens[i];
            // The span was transcribed alone, so its frames count from the gap start and are moved
            // by a to count from the chunk start.
            t.frame += (int32_t)a;
            if (!run->tokens.push(t)) return -1;
        }
    }
    // Stable insertion sort by frame.
    vs_token* t = run->tokens.p;
    for (uint64_t i = 1; i < run->tokens.n; ++i) {
        const vs_token v = t[i];
        uint64_t j = i;
        // The strict comparison keeps tokens of equal frame in their order, so the chunk's own
        // tokens stay ahead of the retried ones, which were appended.
        while (j > 0 && t[j - 1].frame > v.frame) {
            t[j] = t[j - 1];
            --j;
        }
        t[j] = v;
    }
    return retries;
}

}  // namespace

int vs_run_finish_chunk(vs_run* run, const vs_chunk_span& c, uint64_t k, int which,
                        bool* provisional) {
    *provisional = false;
    const int64_t F = stitch(run, c);
    if (F < 0) return -1;
    if (run->unknown && !run->final_pass) {
        // The statistics need the whole source: look for gaps against no
        // power threshold over what may still turn out to be speech, and
        // put the retries off when there are any.
        vs_mutex_lock(run->cutting);
        // The unsettled position and the coarse regions are read under one hold of the lock, so
        // that they describe the same state of the analysis.
        const int gaps = find_gaps(run, c, F, 0.0, vs_run_unsettled(run));
        vs_mutex_unlock(run->cutting);
        if (gaps < 0) return -1;
        if (gaps > 0) {
            // Records where this chunk's tokens start in run->saved, how many there are and the
            // first frame to search, which is what vs_run_redo_chunk needs.
            const vs_put_off p{k, run->saved.n, run->tokens.n, F};
            if (!run->put_off.push(p) || !run->saved.reserve(run->saved.n + run->tokens.n))
                return -1;
            // The space was reserved above, so these pushes need no check.
            for (uint64_t i = 0; i < run->tokens.n; ++i) run->saved.push(run->tokens[i]);
            *provisional = true;
        }
        run->gaps.n = 0;
        // With no gaps this just orders the tokens and returns 0.
        return retry_gaps(run, c, 0, which);
    }
    const int gaps = find_gaps(run, c, F, run->power, INT64_MAX);
    if (gaps < 0) return -1;
    return retry_gaps(run, c, gaps, which);
}

// Finishes a chunk that was put off, once run->power is known. The saved tokens are already
// stitched; stitching again would be wrong because the held and carried words now belong to a
// later chunk.
int vs_run_redo_chunk(vs_run* run, const vs_put_off& p, int which) {
    const vs_chunk_span c = run->chunks[p.index];
    if (!run->tokens.assign(run->saved.p + p.first, p.count)) return -1;
    const int gaps = find_gaps(run, c, p.F, run->power, INT64_MAX);
    if (gaps < 0) return -1;
    return retry_gaps(run, c, gaps, which);
}
