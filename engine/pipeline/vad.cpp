// The voice-activity network, its segmenter and its padder.
#include "pipeline/vad.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "audio/samples.h"
#include "kernels/kernels.h"

namespace {

// Turns raw samples into one speech probability per block, and separately turns such probabilities
// into regions and widens them; the caller carries the values between the two halves. For the
// network, front computes LSTM input gates from the samples alone, so groups of blocks can run on
// several threads, and recur then consumes the gates strictly in block order because h and c pass
// from one block to the next. A call ends by saving its last 64 samples, which lets the next call
// continue the same source. The segmenter is initialised, stepped once per window and finished;
// the padder takes regions in time order and holds one back until its end can be settled.
constexpr uint32_t kBins = VS_VAD_FFT / 2 + 1;  // 129
constexpr uint32_t kInput = VS_VAD_CONTEXT + VS_VAD_BLOCK;  // 576
constexpr uint32_t kFramed = kInput + VS_VAD_CONTEXT;       // 640
constexpr uint32_t kGates = 512;
constexpr uint32_t kHidden = 128;

// The feed-forward work of up to 32 blocks; one per thread for parallel rounds.
struct Work {
    float* framed;  // 640
    float* fft;     // FFT scratch (32-byte aligned)
    float* mags;    // 32 x 4 frames x 129
    float* col1;    // 128 x 387
    float* c1;      // 128 x 128
    float* col2;    // 64 x 384
    float* c2;      // 64 x 64
    float* col3;    // 32 x 192
    float* c3;      // 32 x 64
    float* c4;      // 32 x 128
    // The single allocation that all the pointers above point into, so this is the only pointer to
    // free.
    void* block;
    vs_vad_stage_fn stage;  // the sequential path's only
    void* stage_ctx;
};

// Sizes in floats, in the same order as the slots in work_new; the two lists are matched by index
// alone, so a buffer added to one must be added to the other at the same place.
constexpr uint64_t kWorkFloats[] = {kFramed, 8 * VS_VAD_FFT, VS_VAD_GROUP * 4 * kBins,
                                    VS_VAD_GROUP * 4 * 387, VS_VAD_GROUP * 4 * 128,
                                    VS_VAD_GROUP * 2 * 384, VS_VAD_GROUP * 2 * 64,
                                    VS_VAD_GROUP * 192, VS_VAD_GROUP * 64,
                                    VS_VAD_GROUP * 128};

// Lays all buffers out in one block. Each size is rounded up to 64 bytes, which keeps every buffer
// on a 64-byte boundary and makes the total a multiple of the alignment: framed takes 640 * 4 =
// 2560 bytes, already 40 * 64. The stage fields are not touched, so the caller must have zeroed
// the Work.
bool work_new(Work* w) {
    uint64_t total = 0;
    for (uint64_t n : kWorkFloats) total += (n * 4 + 63) / 64 * 64;
    w->block = aligned_alloc(64, total);
    if (!w->block) return false;
    memset(w->block, 0, total);
    float** slots[] = {&w->framed, &w->fft, &w->mags, &w->col1, &w->c1,
                       &w->col2,   &w->c2,  &w->col3, &w->c3,   &w->c4};
    uint8_t* at = static_cast<uint8_t*>(w->block);
    for (size_t i = 0; i < sizeof(slots) / sizeof(slots[0]); ++i) {
        *slots[i] = reinterpret_cast<float*>(at);
        at += (kWorkFloats[i] * 4 + 63) / 64 * 64;
    }
    return true;
}

}  // namespace

struct vs_vad {
    const vs_model* model;
    float h[kHidden], c[kHidden];
    float context[VS_VAD_CONTEXT];
    // Scratch for one block inside recur; unlike h, c and context it carries nothing from block to
    // block.
    float step[kGates];
    Work work;
    float* gates;       // 32 x 512, the sequential path's input gates
    Work* copies;       // per pool thread, for parallel rounds
    int32_t n_copies;
    float* round_gates; // n_copies x 256 x 512
};

// The hook is stored in the sequential Work only. The per-thread copies come from calloc and keep
// a null stage, so the hook is never called from a parallel round. A null fn turns it off.
extern "C" void vs_vad_set_stage(vs_vad* s, vs_vad_stage_fn fn, void* ctx) {
    s->work.stage = fn;
    s->work.stage_ctx = ctx;
}

namespace {

// Steps 1 to 3 of the network and the LSTM input gates for nb blocks; ctx is
// the 64 raw samples before the first block.
void front(const vs_vad_net* v, Work* w, const float* ctx, const float* samples, uint32_t nb,
           float* gates) {
    for (uint32_t b = 0; b < nb; ++b) {
        // Blocks after the first find their 64 samples of context at the end of the preceding
        // block, so samples must be contiguous across the batch.
        const float* before = b == 0 ? ctx : samples + (uint64_t)b * VS_VAD_BLOCK - VS_VAD_CONTEXT;
        const float* blk = samples + (uint64_t)b * VS_VAD_BLOCK;
        float* x = w->framed;
        for (uint32_t k = 0; k < VS_VAD_CONTEXT; ++k) x[k] = vs_clean_sample(before[k]);
        for (uint32_t k = 0; k < VS_VAD_BLOCK; ++k) x[VS_VAD_CONTEXT + k] = vs_clean_sample(blk[k]);
        // Mirrors the tail around the last sample without repeating it: x[576] = x[574], down to
        // x[639] = x[511]. This gives the fourth frame, which starts at 384, its full 256 samples.
        for (uint32_t k = 0; k < VS_VAD_CONTEXT; ++k) x[kInput + k] = x[kInput - 2 - k];
        const float* frames[4] = {x, x + 128, x + 256, x + 384};
        float* m = w->mags + (uint64_t)b * 4 * kBins;
        vs_fft(m, kBins, frames, 4, &v->plan, w->fft);
        for (uint32_t k = 0; k < 4 * kBins; ++k) m[k] = sqrtf(m[k]);
    }
    if (w->stage) w->stage(w->stage_ctx, "mag", w->mags, nb * 4, kBins);
    // conv1: 129 -> 128, 4 frames, kernel 3, padding 1
    for (uint32_t r = 0; r < nb * 4; ++r) {
        const uint32_t t = r % 4;
        float* row = w->col1 + (uint64_t)r * 387;
        for (int tap = 0; tap < 3; ++tap) {
            const int src = (int)t + tap - 1;
            // Frames outside the block count as zeros; those of neighbouring blocks are never
            // used. For r = 5, t is 1 and the taps read rows 4, 5 and 6; for r = 4, t is 0 and the
            // first tap is zeroed rather than reading row 3, which belongs to the previous block.
            if (src < 0 || src > 3) memset(row + tap * kBins, 0, kBins * 4);
            else memcpy(row + tap * kBins, w->mags + (uint64_t)(r - t + src) * kBins, kBins * 4);
        }
    }
    vs_matmul_f32(w->c1, 128, v->conv1_w, 387, 128, 387, w->col1, 387, nb * 4, v->conv1_b, 0, 1);
    if (w->stage) w->stage(w->stage_ctx, "conv1", w->c1, nb * 4, 128);
    // conv2: 128 -> 64, stride 2, 4 -> 2 frames
    for (uint32_t r = 0; r < nb * 2; ++r) {
        const uint32_t b = r / 2, t = r % 2;
        float* row = w->col2 + (uint64_t)r * 384;
        for (int tap = 0; tap < 3; ++tap) {
            // The stride of 2 centres output frame 0 on input frame 0 and output frame 1 on frame
            // 2, so the taps read frames -1, 0, 1 and 1, 2, 3.
            const int src = 2 * (int)t + tap - 1;
            if (src < 0 || src > 3) memset(row + tap * 128, 0, 128 * 4);
            else memcpy(row + tap * 128, w->c1 + (uint64_t)(b * 4 + src) * 128, 128 * 4);
        }
    }
    vs_matmul_f32(w->c2, 64, v->conv2_w, 384, 64, 384, w->col2, 384, nb * 2, v->conv2_b, 0, 1);
    if (w->stage) w->stage(w->stage_ctx, "conv2", w->c2, nb * 2, 64);
    // conv3: 64 -> 64, stride 2, 2 -> 1 frame
    for (uint32_t b = 0; b < nb; ++b) {
        float* row = w->col3 + (uint64_t)b * 192;
        memset(row, 0, 64 * 4);
        // The first tap is padding; the other two are this block's two frames, which lie next to
        // each other in c2, so one copy of 2 * 64 floats fills both.
        memcpy(row + 64, w->c2 + (uint64_t)b * 2 * 64, 128 * 4);
    }
    vs_matmul_f32(w->c3, 64, v->conv3_w, 192, 64, 192, w->col3, 192, nb, v->conv3_b, 0, 1);
    if (w->stage) w->stage(w->stage_ctx, "conv3", w->c3, nb, 64);
    // conv4: 64 -> 128 over one frame: only the middle tap (rows 64..127) meets data
    vs_matmul_f32(w->c4, 128, v->conv4_w + 64 * 16, 192, 128, 64, w->c3, 64, nb, v->conv4_b, 0,
                  1);
    if (w->stage) w->stage(w->stage_ctx, "conv4", w->c4, nb, 128);
    vs_matmul_f32(gates, kGates, v->lstm_wx, 128, kGates, 128, w->c4, 128, nb, v->lstm_b, 0, 0);
    if (w->stage) w->stage(w->stage_ctx, "gates", gates, nb, kGates);
}

// The recurrent part and the head for nb blocks of input gates, in order.
void recur(vs_vad* s, const float* gates, uint32_t nb, float* out) {
    const vs_vad_net* v = &s->model->vad;
    for (uint32_t b = 0; b < nb; ++b) {
        // The block's gates go in where the convolutions pass their bias, so step becomes the
        // recurrent product of h plus the input part computed by front. This must use h as the
        // previous block left it, before vs_lstm_cell updates it.
        vs_matmul_f32(s->step, kGates, v->lstm_wh, 128, kGates, 128, s->h, 128, 1,
                      gates + (uint64_t)b * kGates, kGates, 0);
        vs_lstm_cell(s->h, s->c, s->step, kHidden);
        float acc = 0.0f;
        // The head is a dot product over the positive part of h; negative entries count as zero,
        // and h itself stays unchanged for the next block.
        for (uint32_t j = 0; j < kHidden; ++j)
            acc = fmaf(s->h[j] > 0.0f ? s->h[j] : 0.0f, v->head_w[j], acc);
        out[b] = vs_sigmoid(acc + v->head_b[0]);
        if (s->work.stage) {
            s->work.stage(s->work.stage_ctx, "h", s->h, 1, kHidden);
            s->work.stage(s->work.stage_ctx, "c", s->c, 1, kHidden);
            s->work.stage(s->work.stage_ctx, "prob", out + b, 1, 1);
        }
    }
}

// Keeps the last 64 samples of n blocks for the next call. n must be at least 1, or the pointer
// would land before samples; for n = 1 it starts at sample 448.
void save_context(vs_vad* s, const float* samples, uint64_t n) {
    const float* last = samples + n * VS_VAD_BLOCK - VS_VAD_CONTEXT;
    for (uint32_t k = 0; k < VS_VAD_CONTEXT; ++k) s->context[k] = vs_clean_sample(last[k]);
}

// Grows the per-thread buffers and never shrinks them. The new set is complete before the old one
// is freed, so a failure leaves the old set intact and the caller falls back to the sequential
// path. Gates take 256 * 512 floats, or 512 KiB, per thread.
bool ensure_copies(vs_vad* s, int32_t threads) {
    if (s->n_copies >= threads) return true;
    Work* copies = static_cast<Work*>(calloc((size_t)threads, sizeof(Work)));
    float* gates = static_cast<float*>(
        aligned_alloc(64, (size_t)threads * VS_VAD_ROUND * kGates * sizeof(float)));
    bool ok = copies && gates;
    for (int32_t i = 0; ok && i < threads; ++i) ok = work_new(&copies[i]);
    if (!ok) {
        // calloc left block null in the copies that were not reached, so freeing all of them is
        // harmless.
        for (int32_t i = 0; copies && i < threads; ++i) free(copies[i].block);
        free(copies);
        free(gates);
        return false;
    }
    for (int32_t i = 0; i < s->n_copies; ++i) free(s->copies[i].block);
    free(s->copies);
    free(s->round_gates);
    s->copies = copies;
    s->round_gates = gates;
    s->n_copies = threads;
    return true;
}

struct Round {
    vs_vad* s;
    const float* samples;  // the round's first block
    const float* context;  // 64 samples before it
    uint64_t blocks;
};

// Computes the gates of one group. The slot picks the scratch buffers and the index picks the
// output range, so jobs share no written memory. A round of 70 blocks has three jobs of 32, 32 and
// 6 blocks.
void round_job(void* ctx, int32_t index, int32_t slot) {
    Round* r = static_cast<Round*>(ctx);
    const uint64_t first = (uint64_t)index * VS_VAD_GROUP;
    const uint64_t nb = r->blocks - first < VS_VAD_GROUP ? r->blocks - first : VS_VAD_GROUP;
    const float* blk = r->samples + first * VS_VAD_BLOCK;
    // Only the round's first group needs the context handed in; later groups read it from samples
    // and so need not wait for the group before them.
    const float* before = index == 0 ? r->context : blk - VS_VAD_CONTEXT;
    front(&r->s->model->vad, &r->s->copies[slot], before, blk, (uint32_t)nb,
          r->s->round_gates + first * kGates);
}

}  // namespace

extern "C" vs_vad* vs_vad_new(const vs_model* model) {
    if (!model || model->kind != VS_KIND_TRANSCRIBER || !model->vad.conv1_w) return nullptr;
    // Zeroed memory gives a new object the same cleared state as vs_vad_reset, and null pointers
    // that let vs_vad_free take a half-built object. The model is kept by pointer and must outlive
    // it.
    vs_vad* s = static_cast<vs_vad*>(calloc(1, sizeof(vs_vad)));
    if (!s) return nullptr;
    s->model = model;
    s->gates = static_cast<float*>(aligned_alloc(64, VS_VAD_GROUP * kGates * sizeof(float)));
    if (!s->gates || !work_new(&s->work)) {
        vs_vad_free(s);
        return nullptr;
    }
    return s;
}

extern "C" void vs_vad_reset(vs_vad* s) {
    memset(s->h, 0, sizeof(s->h));
    memset(s->c, 0, sizeof(s->c));
    memset(s->context, 0, sizeof(s->context));
}

extern "C" void vs_vad_release_copies(vs_vad* s) {
    if (!s) return;
    for (int32_t i = 0; i < s->n_copies; ++i) free(s->copies[i].block);
    free(s->copies);
    free(s->round_gates);
    s->copies = nullptr;
    s->round_gates = nullptr;
    // The zero count is what makes ensure_copies allocate again on the next parallel call.
    s->n_copies = 0;
}

extern "C" void vs_vad_free(vs_vad* s) {
    if (!s) return;
    vs_vad_release_copies(s);
    free(s->work.block);
    free(s->gates);
    free(s);
}

extern "C" void vs_vad_blocks(vs_vad* s, vs_pool* pool, const float* samples, uint64_t n,
                              float* out) {
    if (n == 0) return;
    const int32_t active = pool ? vs_pool_active(pool) : 1;
    // Copies are made for the pool's full size, since round_job indexes them by slot, while the
    // round length follows the active threads. If memory runs out, the sequential branch does the
    // same work with the buffers made at creation.
    if (active > 1 && n > VS_VAD_GROUP && ensure_copies(s, vs_pool_size(pool))) {
        // With 2 active threads a round is 512 blocks, so n = 600 gives rounds of 512 and 88
        // blocks, or 16 jobs and then 3. Rounds bound the memory for gates however long the input
        // is.
        const uint64_t per_round = (uint64_t)VS_VAD_ROUND * (uint64_t)active;
        for (uint64_t at = 0; at < n; at += per_round) {
            Round r{s, samples + at * VS_VAD_BLOCK,
                    at == 0 ? s->context : samples + at * VS_VAD_BLOCK - VS_VAD_CONTEXT,
                    n - at < per_round ? n - at : per_round};
            vs_pool_for(pool, round_job, &r, (int32_t)((r.blocks + VS_VAD_GROUP - 1) / VS_VAD_GROUP));
            // Runs on the calling thread after the round's jobs, because each block needs the h
            // and c of the one before.
            recur(s, s->round_gates, (uint32_t)r.blocks, out + at);
        }
    } else {
        for (uint64_t at = 0; at < n; at += VS_VAD_GROUP) {
            const uint32_t nb = (uint32_t)(n - at < VS_VAD_GROUP ? n - at : VS_VAD_GROUP);
            const float* blk = samples + at * VS_VAD_BLOCK;
            front(&s->model->vad, &s->work, at == 0 ? s->context : blk - VS_VAD_CONTEXT, blk, nb,
                  s->gates);
            recur(s, s->gates, nb, out + at);
        }
    }
    // Must come last: the first group reads the old context, which this overwrites.
    save_context(s, samples, n);
}

// Advances h, c and the context just like a full block, so the zeros at the end of the block
// become part of the context for any later call.
extern "C" float vs_vad_partial(vs_vad* s, const float* block) {
    float p = 0.0f;
    front(&s->model->vad, &s->work, s->context, block, 1, s->gates);
    recur(s, s->gates, 1, &p);
    save_context(s, block, 1);
    return p;
}

// ---- segmenter and padder ----------------------------------------------------

extern "C" vs_vad_params vs_vad_defaults(void) {
    vs_vad_params p;
    p.threshold = 0.5f;
    p.neg_threshold = -1.0f;
    p.min_speech_ms = 250;
    p.max_speech_s = INFINITY;
    p.min_silence_ms = 100;
    p.speech_pad_ms = 30;
    p.min_silence_at_max_speech_ms = 98;
    p.use_max_possible_silence = 1;
    return p;
}

namespace {
// Truncates toward zero: 98 ms at 16000 Hz is 1568 samples.
int64_t ms_samples(uint32_t rate, double ms) { return (int64_t)((double)rate * ms / 1000.0); }

// Forgets the current segment but keeps the limits and the window counter i, so positions continue
// after a region closes. Starting another source at position 0 takes vs_segmenter_init.
void clear(vs_segmenter* s) {
    s->triggered = 0;
    s->open = 0;
    s->start = 0;
    s->temp_end = s->prev_end = s->next_start = 0;
    s->has_best = 0;
    s->best_end = s->best_silence = 0;
}
}  // namespace

extern "C" void vs_segmenter_init(vs_segmenter* s, uint32_t rate, const vs_vad_params* p) {
    memset(s, 0, sizeof(*s));
    s->threshold = p->threshold;
    float neg = p->neg_threshold;
    // Any negative value asks for a derived threshold: 0.5 gives 0.35, while 0.1 would give -0.05
    // and is raised to 0.01. An explicit 0 is kept as it is.
    if (neg < 0.0f) {
        neg = p->threshold - 0.15f;
        if (neg < 0.01f) neg = 0.01f;
    }
    s->neg_threshold = neg;
    s->window = rate == 16000 ? 512 : 256;
    const int64_t pad = ms_samples(rate, p->speech_pad_ms);
    s->min_speech = ms_samples(rate, p->min_speech_ms);
    s->min_silence = ms_samples(rate, p->min_silence_ms);
    s->min_silence_at_max = ms_samples(rate, p->min_silence_at_max_speech_ms);
    // Leaves room for one window and the padding on both sides, so 30 s at 16000 Hz with 30 ms of
    // padding becomes 480000 - 512 - 960 = 478528 samples.
    const double max = (double)rate * p->max_speech_s - (double)s->window - 2.0 * (double)pad;
    // The negated comparison also catches infinity and NaN, which must not reach the integer cast;
    // both mean no limit.
    s->max_speech = !(max < 9.0e18) ? INT64_MAX : (int64_t)max;
    s->use_max_possible = p->use_max_possible_silence;
}

extern "C" int vs_segmenter_step(vs_segmenter* s, float x, vs_region* out) {
    // Start of this window in samples. A temp_end or prev_end of 0 can mean "none", because a
    // silence starts at least one window after the speech that triggered it and so never at 0.
    const int64_t cur = s->i * s->window;
    s->i++;
    int n = 0;
    if (x >= s->threshold && s->temp_end) {
        const int64_t silence = cur - s->temp_end;
        // Speech has resumed after a pause. The longest pause above min_silence_at_max is
        // remembered as the best place to cut if the segment later grows too long.
        if (silence > s->min_silence_at_max && (!s->has_best || silence > s->best_silence)) {
            s->has_best = 1;
            s->best_end = s->temp_end;
            s->best_silence = silence;
        }
        s->temp_end = 0;
        if (s->next_start < s->prev_end) s->next_start = cur;
    }
    if (x >= s->threshold && !s->triggered) {
        s->triggered = 1;
        s->open = 1;
        s->start = cur;
        return 0;
    }
    // An overlong segment is cut at the best pause if there is one, then at prev_end, and
    // otherwise right here. Regions cut this way are not checked against min_speech.
    if (s->triggered && cur - s->start > s->max_speech) {
        if (s->has_best) {
            out[n++] = {s->start, s->best_end};
            if (s->best_silence < cur) {
                s->open = 1;
                // This is where speech resumed: a pause from 10240 to 12288 ends the region at
                // 10240 and starts the next segment at 12288.
                s->start = s->best_end + s->best_silence;
            } else {
                s->triggered = 0;
                s->open = 0;
            }
        } else if (s->prev_end) {
            out[n++] = {s->start, s->prev_end};
            if (s->next_start < s->prev_end) {
                s->triggered = 0;
                s->open = 0;
            } else {
                s->open = 1;
                s->start = s->next_start;
            }
        } else {
            out[n++] = {s->start, cur};
            clear(s);
            return n;
        }
        // The recorded pauses belong to the part just cut off. Left in place, they could end the
        // new segment before it starts.
        s->prev_end = s->next_start = s->temp_end = 0;
        s->has_best = 0;
        s->best_end = s->best_silence = 0;
    }
    // Values between the two thresholds pass both tests by: they neither cancel a pending silence
    // nor close the segment, but the time they take still counts toward that silence.
    if (x < s->neg_threshold && s->triggered) {
        if (s->temp_end == 0) s->temp_end = cur;
        const int64_t silence = cur - s->temp_end;
        if (!s->use_max_possible && silence > s->min_silence_at_max) s->prev_end = s->temp_end;
        // With the defaults at 16000 Hz min_silence is 1600, so silences of 0, 512, 1024 and 1536
        // keep waiting and the fifth quiet window, at 2048, closes the segment. The region ends
        // where the silence began, not here. After a cut in this same call the silence restarts at
        // 0, so a second region can only follow when min_silence is 0.
        if (silence < s->min_silence) return n;
        // Strictly longer: with min_speech at 4000, seven windows (3584) are dropped and eight
        // (4096) are kept. The segment is cleared either way.
        if (s->temp_end - s->start > s->min_speech) out[n++] = {s->start, s->temp_end};
        clear(s);
    }
    return n;
}

extern "C" int vs_segmenter_finish(vs_segmenter* s, int64_t n, vs_region* out) {
    int k = 0;
    // The last region runs to n even if a silence is pending, since that silence was too short to
    // close it.
    if (s->open && n - s->start > s->min_speech) out[k++] = {s->start, n};
    clear(s);
    return k;
}

extern "C" int64_t vs_segmenter_position(const vs_segmenter* s) {
    return s->open ? s->start : s->i * s->window;
}

extern "C" void vs_padder_init(vs_padder* p, uint32_t rate, double pad_ms) {
    memset(p, 0, sizeof(*p));
    p->pad = ms_samples(rate, pad_ms);
}

// Settles the held region's end now that its neighbour is known and returns it, keeping the new
// one with only its start padded. The first call returns nothing.
extern "C" int vs_padder_add(vs_padder* p, vs_region r, vs_region* out) {
    if (!p->seen) {
        p->seen = 1;
        p->pending = 1;
        p->held = {r.start - p->pad > 0 ? r.start - p->pad : 0, r.end};
        return 0;
    }
    vs_region next = r;
    const int64_t gap = r.start - p->held.end;
    // When the gap cannot hold both pads, the regions share it: with a pad of 480 and a gap of
    // 700, each takes 350 and they meet. An odd gap leaves one sample between them.
    if (2 * p->pad > gap) {
        const int64_t half = gap / 2;
        p->held.end += half;
        next.start = r.start - half;
        if (next.start < 1) next.start = 0;
    } else {
        p->held.end += p->pad;
        next.start = r.start - p->pad > 0 ? r.start - p->pad : 0;
    }
    int n = 0;
    if (p->pending) out[n++] = p->held;
    p->held = next;
    p->pending = 1;
    return n;
}

// Releases the held region, its end padded but not beyond n. Returns 0 if no region was added, and
// also on a second call.
extern "C" int vs_padder_finish(vs_padder* p, int64_t n, vs_region* out) {
    if (!p->pending) return 0;
    p->pending = 0;
    out[0] = p->held;
    if (out[0].end + p->pad < n) out[0].end += p->pad;
    else out[0].end = n;
    return 1;
}
