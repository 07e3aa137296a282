// The streaming speaker diarizer: samples in blocks of any size, one network
// step whenever a chunk with its right context is there, a FIFO of recent
// rows and a speaker cache that keeps each speaker's most telling rows, so
// that identities stay stable while a step's cost stays fixed.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "audio/samples.h"
#include "nn/asr.h"
#include "nn/carve.h"
#include "nn/diarizer.h"

namespace {

using vs_nn::Carver;
using vs_nn::kAlign;

// Feeding appends samples to a sliding buffer and runs step() until too few are left; flushing
// runs the remaining steps and resets the stream. A step computes log-mel frames, places their
// rows behind the cache and FIFO rows, runs the network over that sequence, files the chunk's rows
// with update_cache() and passes its probabilities to the callback. Rows leave the FIFO for the
// cache, which vs_dia_compress() cuts back once it is too long. Positions come in three units:
// samples, feature frames of hop samples, and rows of `stack` frames.
constexpr uint32_t kMelJob = 64;
constexpr uint64_t kSlack = 65537;

inline uint32_t round16(uint64_t n) { return (uint32_t)((n + 15) / 16 * 16); }
inline int64_t min64(int64_t a, int64_t b) { return a < b ? a : b; }
inline int64_t max64(int64_t a, int64_t b) { return a > b ? a : b; }

// Runs once with a null base to add up sizes and once to set the pointers. Both passes must take
// the same buffers in the same order with the same slots, or addresses would run past the block.
void carve(vs_diarizer* d, Carver& c, int32_t slots) {
    const vs_model* m = d->model;
    const vs_dia_net& net = *d->net;
    const uint64_t hop = m->features.hop_length, N = m->features.n_fft, mels = m->features.n_mels;
    const uint64_t D = d->d_model, F = d->ff_dim, P = d->proj_dim, U = d->upsample;
    const uint64_t S = d->n_spk16, n = d->n_spk, half = d->head / 2;
    const uint64_t WR = d->window_rows, WF = WR * d->stack, Tm = d->t_max, T16 = round16(Tm);
    const uint64_t M = mels * d->stack;

    // After the steps that can run have run, at most WF * hop + N samples remain buffered, so the
    // slack leaves each round of a feed more than 65536 free places.
    d->capacity = (WF + 2) * hop + N + kSlack;
    c.take(&d->samples, d->capacity);
    c.take(&d->signal, WF * hop + N);
    c.take(&d->feat, c.bytes(WR, M));
    c.q8(&d->featq, WR, M, 32);
    c.take(&d->e, c.bytes(Tm, D));
    c.take(&d->x, c.bytes(T16, D));
    c.q8(&d->xq, T16, D, 32);
    c.take(&d->q, c.bytes(Tm, D));
    c.take(&d->k, c.bytes(Tm, D));
    c.take(&d->kpack, c.bytes(T16, D));
    c.take(&d->vpan, c.bytes(T16, D));
    c.take(&d->att, c.bytes(Tm, D));
    c.take(&d->hidden, c.bytes(Tm, F));
    c.q8(&d->hq, Tm, F > U * P ? F : U * P, 32);  // also the head's hidden rows
    c.take(&d->y, c.bytes(Tm, P));
    c.q8(&d->yq, Tm, P, 32);
    c.q8(&d->upq, Tm, 3 * P, 32);
    c.take(&d->z, c.bytes(Tm * U, P));
    c.q8(&d->zq, Tm * U, P, 32);
    c.take(&d->w, c.bytes(Tm * U, P));
    c.take(&d->o, c.bytes(Tm * U, S));
    c.take(&d->probs, c.bytes(Tm * U, n));
    c.take(&d->row_probs, c.bytes(Tm, n));
    c.take(&d->rope_cos, c.bytes(Tm, half));
    c.take(&d->rope_sin, c.bytes(Tm, half));

    // The cache briefly holds more than cache_len rows: up to fifo_len + chunk_len rows can move
    // in before compression. The per-speaker arrays add `sil` entries for silence.
    const uint64_t cap = d->cache_cap, sil = net.sil_frames;
    c.take(&d->cache_emb, c.bytes(cap, D));
    c.take(&d->cache_p, c.bytes(cap, n));
    c.take(&d->fifo, c.bytes(net.fifo_len, D));
    c.take(&d->scores, c.bytes(cap, n));
    c.take(&d->spk_scores, c.bytes(n, cap + sil));
    c.take(&d->order, c.bytes(n, cap + sil));
    c.take(&d->merge, c.bytes(n, cap + sil));
    c.take(&d->new_emb, c.bytes(net.cache_len, D));
    c.take(&d->new_p, c.bytes(net.cache_len, n));

    c.take(&d->scratch, (uint64_t)slots);
    for (int32_t i = 0; i < slots; ++i) {
        vs_dia_scratch tmp;
        // While sizing there is no scratch array to write to yet, so the pointers go to a
        // throwaway record and just the sizes count.
        vs_dia_scratch* s = d->scratch && c.base ? &d->scratch[i] : &tmp;
        c.take(&s->scores, c.bytes(16, T16));
        c.take(&s->row, D > 256 ? D : 256);
        c.take(&s->mel, vs_log_mel_scratch_floats(m, kMelJob));
        s->unused = nullptr;
    }
}

// ---- signal and features ---------------------------------------------------

// Sample j of the stream as the window sees it: 0 before the stream, at or
// after the samples fed, once dropped, or when not finite; clamped like every
// input sample.
inline float sample_at(const vs_diarizer* d, int64_t j) {
    if (j < 0 || j >= d->fed || j < d->base || j - d->base >= (int64_t)d->fill) return 0.0f;
    return vs_clean_sample(d->samples[j - d->base]);
}

// Applies y[j] = x[j] - pre * x[j-1], with sample 0 passed through as it has no predecessor.
// `start` may be negative: the first window begins N / 2 samples before the stream, and that part
// is zero.
void fill_signal(vs_diarizer* d, int64_t start, uint64_t count) {
    const float pre = d->model->features.preemph;
    for (uint64_t i = 0; i < count; ++i) {
        const int64_t j = start + (int64_t)i;
        float y = 0.0f;
        if (j == 0) y = sample_at(d, 0);
        else if (j > 0) y = sample_at(d, j) - pre * sample_at(d, j - 1);
        d->signal[i] = y;
    }
}

struct MelCtx {
    vs_diarizer* d;
    uint32_t frames;
};

void mel_job(void* ctx, int32_t index, int32_t slot) {
    const MelCtx* c = static_cast<const MelCtx*>(ctx);
    vs_diarizer* d = c->d;
    const uint32_t hop = d->model->features.hop_length, mels = d->model->features.n_mels;
    // With 150 frames there are three jobs, and the last has f0 = 128 and count = 22. Frames
    // overlap in d->signal, which is just read here; each job writes its own rows of d->feat.
    const uint32_t f0 = (uint32_t)index * kMelJob;
    const uint32_t count = c->frames - f0 < kMelJob ? c->frames - f0 : kMelJob;
    const float* frames[kMelJob];
    for (uint32_t i = 0; i < count; ++i) frames[i] = d->signal + (uint64_t)(f0 + i) * hop;
    vs_log_mel_frames(d->model, frames, count, d->feat + (uint64_t)f0 * mels, d->scratch[slot].mel);
}

// ---- cache and FIFO ---------------------------------------------------------

// Stable sort of idx[0..n) by descending key[idx]; tmp holds n entries.
void sort_descending(uint32_t* idx, uint32_t* tmp, uint32_t n, const float* key) {
    // Merges runs of doubling width from the bottom up. On equal keys the left run goes first,
    // which keeps the order stable: keys 1, 3, 3 give indices 1, 2, 0.
    for (uint32_t width = 1; width < n; width *= 2) {
        for (uint32_t lo = 0; lo < n; lo += 2 * width) {
            const uint32_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            uint32_t a = lo, b = mid, o = lo;
            while (a < mid && b < hi) tmp[o++] = key[idx[b]] > key[idx[a]] ? idx[b++] : idx[a++];
            while (a < mid) tmp[o++] = idx[a++];
            while (b < hi) tmp[o++] = idx[b++];
        }
        memcpy(idx, tmp, n * sizeof(uint32_t));
    }
}

// Raises the `count` highest finite scores of one speaker's rows by `by`.
void boost(vs_diarizer* d, float* row_scores, uint32_t rows, uint32_t count, float by) {
    if (count > rows) count = rows;
    if (count == 0) return;
    // Uses d->order and d->merge as scratch, so nothing in them survives a call. Rows at minus
    // infinity may be picked when finite ones run out, but adding to them changes nothing.
    for (uint32_t i = 0; i < rows; ++i) d->order[i] = i;
    sort_descending(d->order, d->merge, rows, row_scores);
    for (uint32_t i = 0; i < count; ++i) row_scores[d->order[i]] += by;
}

// Files the chunk's rows into the FIFO. If they don't fit, the oldest k rows of FIFO and chunk
// together move to the cache. It reads d->e and d->row_probs, so it must run after the network and
// before the next step overwrites them.
void update_cache(vs_diarizer* d, uint32_t chunk_at, uint32_t chunk_rows) {
    const vs_dia_net& net = *d->net;
    const uint32_t D = d->d_model, n = d->n_spk, C = d->cache_rows, Nf = d->fifo_rows;
    const uint32_t G = Nf + chunk_rows;
    const float* chunk = d->e + (uint64_t)chunk_at * D;
    if (G <= net.fifo_len) {
        memcpy(d->fifo + (uint64_t)Nf * D, chunk, (uint64_t)chunk_rows * D * sizeof(float));
        d->fifo_rows = G;
        return;
    }
    const uint32_t over = G - net.fifo_len;
    // At least `over` rows must go for the rest to fit; update_period makes the moves larger and
    // rarer. With fifo_len 40, 38 rows held and a chunk of 6, G is 44 and over is 4; a period of
    // 10 moves 10 rows and leaves 34.
    uint32_t k = net.update_period > over ? net.update_period : over;
    if (k > G) k = G;
    // Until the cache first outgrows cache_len, its probabilities are not stored. At that point
    // the first C rows of this step's row_probs are exactly the cache rows, so they seed cache_p.
    // From then on each row keeps the values it had when it moved in.
    if (!d->cache_kept && C + k > net.cache_len) {
        d->cache_kept = 1;
        memcpy(d->cache_p, d->row_probs, (uint64_t)C * n * sizeof(float));
    }
    for (uint32_t i = 0; i < k; ++i) {
        // The chunk's rows sit behind the left context in the sequence, not right behind the FIFO.
        // With C = 100, Nf = 38 and one left row, chunk_at is 139, so i = 40 reads row 141.
        const uint32_t at = i < Nf ? C + i : chunk_at + (i - Nf);  // row in the sequence
        const float* src = i < Nf ? d->fifo + (uint64_t)i * D : chunk + (uint64_t)(i - Nf) * D;
        memcpy(d->cache_emb + (uint64_t)(C + i) * D, src, (uint64_t)D * sizeof(float));
        if (d->cache_kept)
            memcpy(d->cache_p + (uint64_t)(C + i) * n, d->row_probs + (uint64_t)at * n,
                   (uint64_t)n * sizeof(float));
    }
    d->cache_rows = C + k;
    // The FIFO may be shifted just now, after its oldest rows were copied to the cache. The ranges
    // can overlap, hence memmove.
    if (k <= Nf) {
        memmove(d->fifo, d->fifo + (uint64_t)k * D, (uint64_t)(Nf - k) * D * sizeof(float));
        memcpy(d->fifo + (uint64_t)(Nf - k) * D, chunk, (uint64_t)chunk_rows * D * sizeof(float));
        d->fifo_rows = G - k;
    } else {
        // The whole FIFO has moved out along with the first k - Nf chunk rows, so what is left
        // comes from the chunk alone.
        memcpy(d->fifo, chunk + (uint64_t)(k - Nf) * D, (uint64_t)(G - k) * D * sizeof(float));
        d->fifo_rows = G - k;
    }
    // Brings the cache back to cache_len, which keeps the next step's sequence within t_max rows.
    if (d->cache_rows > net.cache_len) vs_dia_compress(d);
}

// ---- one step ------------------------------------------------------------------

// Runs one step when it can: *ran tells whether it did; the result is 0 or
// the callback's non-zero answer.
int step(vs_diarizer* d, bool final, vs_frames_fn fn, void* user, bool* ran) {
    const vs_dia_net& net = *d->net;
    const int64_t hop = d->model->features.hop_length, N = d->model->features.n_fft;
    const int64_t st = d->stack, U = d->upsample, e = d->done, F = d->fed;
    *ran = false;
    int64_t a;
    if (final) {
        // A flush takes the whole frames the samples give and ends once they are done.
        a = F / hop;
        if (e >= a) return 0;
    } else {
        a = e + st * (net.chunk_len + net.chunk_right);
        // Frame i is centred on sample i * hop, so the last one reaches N / 2 further. With a =
        // 56, hop 160 and N 512, the step waits for max(8960, 9056) = 9056 samples.
        if (F < max64(a * hop, (a - 1) * hop + N / 2) || e >= a) return 0;
    }
    *ran = true;
    if (vs_dia_stopping(d)) return d->stopped;
    // L, the chunk and R count feature frames. Before the last flush step `done` moves by whole
    // rows, so L always divides by the stack.
    const int64_t L = min64(st * net.chunk_left, e);
    const int64_t Q = min64(e + st * net.chunk_len, a);
    const int64_t R = min64(st * net.chunk_right, a - Q);
    const int64_t W = L + (Q - e) + R;
    // Take stack 8, chunk_len 6, one context row on each side, e = 96 and a = 150. Then L = 8, Q =
    // 144, R = 6 and W = 62, which gives 8 rows: 1 left, 6 chunk, 1 right.
    const uint32_t rows = (uint32_t)((W + st - 1) / st);
    const uint32_t left_rows = (uint32_t)(L / st), right_rows = (uint32_t)((R + st - 1) / st);
    const uint32_t chunk_rows = rows - left_rows - right_rows;

    fill_signal(d, (e - L) * hop - N / 2, (uint64_t)((W - 1) * hop + N));
    MelCtx mc{d, (uint32_t)W};
    vs_pool_for(d->pool, mel_job, &mc, (int32_t)((W + kMelJob - 1) / kMelJob));
    const uint32_t mels = d->model->features.n_mels;
    // Fills the last row's missing frames with zeros, 2 of them for W = 62 and a stack of 8;
    // otherwise an earlier step's features would be read.
    memset(d->feat + (uint64_t)W * mels, 0, (uint64_t)(rows * st - W) * mels * sizeof(float));

    const uint32_t D = d->d_model, C = d->cache_rows, Nf = d->fifo_rows;
    // Cache and FIFO rows go in as raw embeddings, so the network embeds just the window's rows
    // and runs its layers over all of them.
    memcpy(d->e, d->cache_emb, (uint64_t)C * D * sizeof(float));
    memcpy(d->e + (uint64_t)C * D, d->fifo, (uint64_t)Nf * D * sizeof(float));
    vs_dia_network(d, C + Nf, rows);
    // Cut short: nothing of the stream's state has changed yet.
    if (d->stopped) return d->stopped;

    const uint32_t chunk_at = C + Nf + left_rows;
    update_cache(d, chunk_at, chunk_rows);

    // One row stands for `stack` feature frames and gives U output frames, so feature frame e maps
    // to output frame e * U / st.
    const uint64_t first = (uint64_t)(e * U / st);
    uint64_t count = (uint64_t)U * chunk_rows;
    if (final) {
        // The last row may be partly padding, and its surplus output is cut. With a = 150, stack 8
        // and U = 4 the total is 75; a step at e = 144 starts at 72, and its one row yields 3
        // frames instead of 4.
        const uint64_t total = (uint64_t)((a * U + st - 1) / st);
        count = first < total ? std::min(count, total - first) : 0;
    }
    int result = 0;
    // Left and right context rows are skipped: the callback sees the chunk's frames alone. The
    // pointer leads into the work buffer, which the next step overwrites.
    if (count > 0 && fn)
        result = fn(user, first, count, d->probs + (uint64_t)chunk_at * U * d->n_spk, d->n_spk);

    // Progress is recorded even when the callback answers non-zero, because the cache and FIFO
    // already hold this chunk and a rerun would file it twice.
    d->done = Q;
    // The next window starts at most st * chunk_left frames before Q and N / 2 samples earlier;
    // one more sample serves the pre-emphasis. Early in the stream this is negative and nothing is
    // dropped.
    const int64_t keep_from = (Q - st * net.chunk_left) * hop - N / 2 - 1;
    if (keep_from > d->base) {
        const uint64_t drop = (uint64_t)std::min<int64_t>(keep_from - d->base, (int64_t)d->fill);
        memmove(d->samples, d->samples + drop, (d->fill - drop) * sizeof(float));
        d->fill -= drop;
        d->base += (int64_t)drop;
    }
    return result;
}

}  // namespace

// ---- cache compression ------------------------------------------------------------

extern "C" void vs_dia_compress(vs_diarizer* d) {
    // Scores each row for each speaker, ranks all pairs together and rebuilds the cache from the
    // best. Needs cache_p filled for all cache rows, and overwrites order, merge, new_emb and
    // new_p.
    const vs_dia_net& net = *d->net;
    const uint32_t n = d->n_spk, D = d->d_model, rows = d->cache_rows, sil = net.sil_frames;
    // K is a speaker's share of the cache without its silence rows: cache_len 188, 4 speakers and
    // sil 3 give 47 - 3 = 44. It is unsigned, so the share must not be smaller than sil.
    const uint32_t span = rows + sil, K = net.cache_len / n - sil;
    const float thr = net.score_threshold;
    const float minus_inf = -INFINITY;

    // scores, speaker-major
    for (uint32_t t = 0; t < rows; ++t) {
        const float* p = d->cache_p + (uint64_t)t * n;
        double absent = 0.0;
        for (uint32_t s = 0; s < n; ++s) {
            const float v = isnan(p[s]) ? thr : p[s];
            absent += log((double)std::max(thr, 1.0f - v));
        }
        for (uint32_t s = 0; s < n; ++s) {
            const float v = isnan(p[s]) ? thr : p[s];
            float score = minus_inf;
            // Own absence is taken out of the sum, leaving log v plus the others' log absence plus
            // ln 2. The score is positive when the speaker is likely alone: 0.9 against 0.1 gives
            // about 0.48, 0.9 against 0.9 about -1.72. At 0.5 or below the row is no candidate for
            // this speaker.
            if (v > 0.5f)
                score = (float)(log((double)std::max(thr, v)) - log((double)std::max(thr, 1.0f - v)) +
                                absent + M_LN2);
            d->spk_scores[(uint64_t)s * span + t] = score;
        }
    }
    const uint32_t least_positive = (uint32_t)floor((double)net.min_pos_scores * K);
    const uint32_t strong = (uint32_t)floor((double)net.strong_boost * K);
    const uint32_t weak = (uint32_t)floor((double)net.weak_boost * K);
    for (uint32_t s = 0; s < n; ++s) {
        float* sc = d->spk_scores + (uint64_t)s * span;
        uint32_t positive = 0;
        for (uint32_t t = 0; t < rows; ++t) positive += sc[t] > 0.0f;
        // A speaker with enough clear rows drops the doubtful ones; one with few keeps them, so
        // that it still has something in the cache.
        if (positive >= least_positive)
            for (uint32_t t = 0; t < rows; ++t)
                if (!(sc[t] > 0.0f)) sc[t] = minus_inf;
        // Rows from cache_len on are the newest arrivals, and the bonus helps them against older
        // rows.
        if (net.boost_latest > 0.0f)
            for (uint32_t t = net.cache_len; t < rows; ++t) sc[t] += net.boost_latest;
        // The boosts lift each speaker's best rows in the ranking over all speakers, so a dominant
        // one can't crowd out the rest. The second call sorts again, and a row chosen by both
        // gains 3 ln 2, about 2.08.
        boost(d, sc, rows, strong, (float)(2.0 * M_LN2));
        boost(d, sc, rows, weak, (float)M_LN2);
        // Infinite scores put each speaker's `sil` silence entries ahead of the real rows.
        for (uint32_t t = rows; t < span; ++t) sc[t] = INFINITY;
    }

    // the best cache_len entries over all speakers, back in index order
    const uint32_t total = n * span;
    for (uint32_t i = 0; i < total; ++i) d->order[i] = i;
    sort_descending(d->order, d->merge, total, d->spk_scores);
    uint32_t kept = 0;
    // Packs in place, which works because kept never passes i. Minus infinity is left out even if
    // places stay free.
    for (uint32_t i = 0; i < net.cache_len && i < total; ++i)
        if (d->spk_scores[d->order[i]] != minus_inf) d->order[kept++] = d->order[i];
    // Entries are numbered s * span + t, so sorting groups them by speaker and, within one, by row
    // order. A row picked for two speakers appears twice.
    std::sort(d->order, d->order + kept);

    for (uint32_t i = 0; i < net.cache_len; ++i) {
        float* emb = d->new_emb + (uint64_t)i * D;
        float* p = d->new_p + (uint64_t)i * n;
        // With span 203, entry 410 is row 4 of speaker 2. Silence entries and places beyond `kept`
        // both give a row number of at least `rows`, and so the silence embedding with zero
        // probabilities.
        const uint32_t row = i < kept ? d->order[i] % span : rows;
        if (row < rows) {
            memcpy(emb, d->cache_emb + (uint64_t)row * D, (uint64_t)D * sizeof(float));
            memcpy(p, d->cache_p + (uint64_t)row * n, (uint64_t)n * sizeof(float));
        } else {
            memcpy(emb, net.sil, (uint64_t)D * sizeof(float));
            memset(p, 0, (uint64_t)n * sizeof(float));
        }
    }
    // The rows are gathered in separate buffers first, since a row overwritten early could still
    // be needed for a later place.
    memcpy(d->cache_emb, d->new_emb, (uint64_t)net.cache_len * D * sizeof(float));
    memcpy(d->cache_p, d->new_p, (uint64_t)net.cache_len * n * sizeof(float));
    d->cache_rows = net.cache_len;
}

// ---- public entry points ------------------------------------------------------------

extern "C" uint32_t vs_model_speakers(const vs_model* model) {
    return model && model->kind == VS_KIND_DIARIZER ? model->dia.n_spk : 0;
}

// The model is borrowed, not copied, and must outlive the diarizer. The pool comes before the
// carving because its size sets how many scratch records are needed. Returns null for a wrong
// model kind, too much memory or a failed allocation.
extern "C" vs_diarizer* vs_diarizer_new(const vs_model* model, int32_t threads) {
    if (!model || model->kind != VS_KIND_DIARIZER) return nullptr;
    vs_diarizer* d = static_cast<vs_diarizer*>(calloc(1, sizeof(vs_diarizer)));
    if (!d) return nullptr;
    const vs_dia_net& net = model->dia;
    d->model = model;
    d->net = &net;
    d->threads = threads < 1 ? vs_core_count() : threads;
    d->n_spk = net.n_spk;
    d->n_spk16 = net.n_spk16;
    d->d_model = net.d_model;
    d->ff_dim = net.ff_dim;
    d->n_heads = net.n_heads;
    d->head = net.d_model / net.n_heads;
    d->proj_dim = net.proj_dim;
    d->upsample = net.upsample;
    d->stack = net.stack;
    d->window_rows = net.chunk_left + net.chunk_len + net.chunk_right;
    d->t_max = net.cache_len + net.fifo_len + d->window_rows;
    d->cache_cap = net.cache_len + net.fifo_len + net.chunk_len;
    d->pool = vs_pool_new(d->threads);
    if (!d->pool) {
        free(d);
        return nullptr;
    }
    const int32_t slots = vs_pool_size(d->pool);
    Carver sizing;
    carve(d, sizing, slots);
    if (sizing.overflow || sizing.used > VS_MAX_WORK_BYTES * 4) {
        // calloc left the block pointer null, so the normal free works on a half-built record.
        vs_diarizer_free(d);
        return nullptr;
    }
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 100
    // bytes become 128.
    d->block = aligned_alloc(kAlign, (sizing.used + kAlign - 1) / kAlign * kAlign);
    if (!d->block) {
        vs_diarizer_free(d);
        return nullptr;
    }
    memset(d->block, 0, sizing.used);
    Carver place;
    place.base = static_cast<uint8_t*>(d->block);
    carve(d, place, slots);
    const uint32_t half = d->head / 2;
    // One row of angles per sequence position, up to the longest sequence, so that the layers just
    // look them up.
    for (uint32_t i = 0; i < d->t_max; ++i)
        for (uint32_t j = 0; j < half; ++j) {
            const double angle = (double)i * (double)net.rope_freq[j];
            d->rope_cos[(uint64_t)i * half + j] = (float)cos(angle);
            d->rope_sin[(uint64_t)i * half + j] = (float)sin(angle);
        }
    return d;
}

extern "C" void vs_diarizer_free(vs_diarizer* d) {
    if (!d) return;
    vs_pool_free(d->pool);
    free(d->block);
    free(d);
}

// Resetting the counters is enough: row and sample contents are read just within them, and
// cache_kept = 0 makes the cache probabilities start afresh.
extern "C" void vs_diarizer_reset(vs_diarizer* d) {
    if (!d) return;
    d->cache_rows = 0;
    d->cache_kept = 0;
    d->fifo_rows = 0;
    d->fed = 0;
    d->done = 0;
    d->base = 0;
    d->fill = 0;
}

namespace {

// The caller's stop for the length of one feed or flush.
struct StopFor {
    vs_diarizer* d;
    StopFor(vs_diarizer* diarizer, int (*stop)(void*), void* user) : d(diarizer) {
        d->stop = stop;
        d->stop_user = user;
        d->stopped = 0;
    }
    // Clears the callback on every way out, so a later call can't ask a stop whose user data is
    // gone.
    ~StopFor() {
        d->stop = nullptr;
        d->stop_user = nullptr;
        d->stopped = 0;
    }
};

}  // namespace

extern "C" int vs_diarizer_feed(vs_diarizer* d, const float* samples, uint64_t count,
                                vs_frames_fn fn, void* user) {
    return vs_diarizer_feed_stoppable(d, samples, count, fn, nullptr, user);
}

extern "C" int vs_diarizer_flush(vs_diarizer* d, vs_frames_fn fn, void* user) {
    return vs_diarizer_flush_stoppable(d, fn, nullptr, user);
}

// Copies what fits, runs each step that is ready, and repeats, so a count larger than the buffer
// works. A non-zero answer from the callback or the stop ends the feed, and samples not yet copied
// are not taken. Both get the same `user`.
extern "C" int vs_diarizer_feed_stoppable(vs_diarizer* d, const float* samples, uint64_t count,
                                          vs_frames_fn fn, int (*stop)(void*), void* user) {
    if (!d || count == 0) return 0;
    if (!samples) return -1;
    StopFor asking(d, stop, user);
    const vs_qos saved = vs_qos_begin();
    int result = 0;
    while (count > 0 && result == 0) {
        if (d->fill >= d->capacity) {
            result = -1;
            break;
        }
        const uint64_t n = std::min(count, d->capacity - d->fill);
        memcpy(d->samples + d->fill, samples, n * sizeof(float));
        d->fill += n;
        d->fed += (int64_t)n;
        samples += n;
        count -= n;
        bool ran = true;
        while (ran && result == 0) result = step(d, false, fn, user, &ran);
    }
    vs_qos_end(saved);
    return result;
}

extern "C" int vs_diarizer_flush_stoppable(vs_diarizer* d, vs_frames_fn fn, int (*stop)(void*),
                                           void* user) {
    if (!d) return 0;
    StopFor asking(d, stop, user);
    const vs_qos saved = vs_qos_begin();
    int result = 0;
    bool ran = true;
    while (ran && result == 0) result = step(d, true, fn, user, &ran);
    // The stream ends here even if a step was stopped or the callback refused, so the next feed
    // starts at sample 0.
    vs_diarizer_reset(d);
    vs_qos_end(saved);
    return result;
}
