// The streaming speaker diarizer: its record, the network over one sequence
// of cache, FIFO and window rows, and the cache compression. Internal to the
// engine; callers outside it see vs_diarizer as an opaque handle.
#pragma once

#include <stdint.h>

#include "kernels/kernels.h"
#include "model/model.h"
#include "platform/platform.h"
#include "vesmer_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

// What one pool thread may use as scratch (32 bytes).
typedef struct vs_dia_scratch {
    float* scores;   // 16 x T16 attention scores
    float* row;      // max(D, 256): one normalised row
    float* mel;      // log-mel scratch of 64 frames
    float* unused;
} vs_dia_scratch;

// Called in tests after each network stage with its rows (row stride cols).
typedef void (*vs_dia_stage_fn)(void* ctx, const char* stage, const float* rows, uint32_t n,
                                uint32_t cols);

struct vs_diarizer {
    const vs_model* model;
    const vs_dia_net* net;
    vs_pool* pool;
    int32_t threads;
    uint32_t n_spk, n_spk16;
    uint32_t d_model, ff_dim, n_heads, head;
    uint32_t proj_dim, upsample, stack;
    uint32_t t_max, window_rows;

    int64_t fed;         // samples fed in total
    int64_t done;        // feature frames done
    float* samples;      // sample buffer
    int64_t base;        // absolute index of samples[0]
    uint64_t fill, capacity;

    // network work buffers, each for T_max rows
    float* signal;       // the window's pre-emphasised samples
    float* feat;         // window rows x (n_mels * stack)
    vs_q8 featq;
    float* e;            // T x D raw embeddings: cache, FIFO, window
    float* x;            // T16 x D running layer input
    vs_q8 xq;            // T16 x D (block 32)
    float* q;            // T x D
    float* k;            // T x D
    float* kpack;        // heads x T16 x h
    float* vpan;         // D/16 panels of T16 x 16
    float* att;          // T x D
    float* hidden;       // T x F
    vs_q8 hq;            // T x F
    float* y;            // T x P
    vs_q8 yq;            // T x P
    vs_q8 upq;           // T x 3P
    float* z;            // T*U x P
    vs_q8 zq;            // T*U x P
    float* w;            // T*U x P
    float* o;            // T*U x S
    float* probs;        // T*U x n
    float* row_probs;    // T x n
    float* rope_cos;     // T_max x h/2
    float* rope_sin;

    // speaker cache and FIFO
    uint32_t cache_cap;  // the most cache rows before a compression
    float* cache_emb;    // cache_cap x D
    float* cache_p;      // cache_cap x n
    uint32_t cache_rows;
    int32_t cache_kept;  // whether the cache's probabilities are kept
    float* fifo;         // fifo_len x D
    uint32_t fifo_rows;

    // scoring
    float* scores;       // cache_cap x n, row-major
    float* spk_scores;   // n x (cache_cap + sil)
    uint32_t* order;     // n x (cache_cap + sil)
    uint32_t* merge;     // the same, sorting scratch
    float* new_emb;      // cache_len x D
    float* new_p;        // cache_len x n

    vs_dia_scratch* scratch;  // one per pool thread
    void* block;

    vs_dia_stage_fn stage;    // null outside tests
    void* stage_ctx;

    // The caller's stop, during a stoppable feed or flush: asked before each
    // step and between its layers; `stopped` keeps a non-zero answer.
    int (*stop)(void* user);
    void* stop_user;
    int stopped;
};

// Asks the caller's stop, if any: whether the step in hand ends here.
inline bool vs_dia_stopping(vs_diarizer* d) {
    if (d->stop && d->stopped == 0) d->stopped = d->stop(d->stop_user);
    return d->stopped != 0;
}

// Runs the network over T rows of d->e (the first `window_from` of them
// given; the window's rows are computed from d->feat's `rows` stacked rows).
// Leaves the output frames' probabilities in d->probs and the per-row ones
// in d->row_probs.
void vs_dia_network(vs_diarizer* d, uint32_t window_from, uint32_t rows);
// Compresses the cache to exactly cache_len rows.
void vs_dia_compress(vs_diarizer* d);

#ifdef __cplusplus
}
#endif
