// Voice activity: the model's small recurrent network gives one speech
// probability per block of 512 samples; a streaming segmenter turns the
// probabilities into speech regions by hysteresis and minimum durations, and
// a padder widens each region. Internal to the engine.
#pragma once

#include <stdint.h>

#include "model/model.h"
#include "platform/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VS_VAD_BLOCK 512u
#define VS_VAD_CONTEXT 64u
#define VS_VAD_GROUP 32u   // blocks per batch of the feed-forward part
#define VS_VAD_ROUND 256u  // blocks per thread in one parallel round

typedef struct vs_vad vs_vad;

// Null when the model has no voice-activity network or memory runs out.
vs_vad* vs_vad_new(const vs_model* model);
// Clears the recurrent state and the context (before each source).
void vs_vad_reset(vs_vad* vad);
void vs_vad_free(vs_vad* vad);
// Frees the per-thread work of vs_vad_blocks until its next call, which makes it again.
void vs_vad_release_copies(vs_vad* vad);

// Called with every stage of the sequential path (rows of cols floats) when
// set: the spectra "mag", "conv1" to "conv4", the LSTM input "gates", then per
// block "h", "c" and "prob". For numerical checks.
typedef void (*vs_vad_stage_fn)(void* ctx, const char* name, const float* x, uint32_t rows,
                                uint32_t cols);
void vs_vad_set_stage(vs_vad* vad, vs_vad_stage_fn fn, void* ctx);

// One probability per full block of n blocks, in order. Uses the pool when
// more than one of its threads is active and n > 32.
void vs_vad_blocks(vs_vad* vad, vs_pool* pool, const float* samples, uint64_t n, float* out);
// The probability of one partial block (512 samples, zeros after the real ones).
float vs_vad_partial(vs_vad* vad, const float* block);

typedef struct vs_vad_params {
    float threshold;           // 0.5
    float neg_threshold;       // < 0: threshold - 0.15, at least 0.01
    double min_speech_ms;      // 250
    double max_speech_s;       // infinity
    double min_silence_ms;     // 100
    double speech_pad_ms;      // 30
    double min_silence_at_max_speech_ms;  // 98
    int use_max_possible_silence;         // 1
} vs_vad_params;
vs_vad_params vs_vad_defaults(void);

typedef struct vs_region {
    int64_t start, end;  // samples
} vs_region;

typedef struct vs_segmenter {
    float threshold, neg_threshold;
    int64_t window, min_speech, max_speech, min_silence, min_silence_at_max;
    int use_max_possible;
    int64_t i;
    int triggered, open;
    int64_t start, temp_end, prev_end, next_start;
    int has_best;
    int64_t best_end, best_silence;
} vs_segmenter;

void vs_segmenter_init(vs_segmenter* s, uint32_t rate, const vs_vad_params* p);
// Feeds the probability of the next window; writes 0, 1 or 2 completed regions.
int vs_segmenter_step(vs_segmenter* s, float x, vs_region* out);
// At the end of n samples: 0 or 1 region.
int vs_segmenter_finish(vs_segmenter* s, int64_t n, vs_region* out);
// Start of the open segment, or where the next window begins when none is open.
int64_t vs_segmenter_position(const vs_segmenter* s);

typedef struct vs_padder {
    int64_t pad;
    int seen, pending;
    vs_region held;
} vs_padder;

void vs_padder_init(vs_padder* p, uint32_t rate, double pad_ms);
int vs_padder_add(vs_padder* p, vs_region r, vs_region* out);
int vs_padder_finish(vs_padder* p, int64_t n, vs_region* out);

#ifdef __cplusplus
}
#endif
