// The numeric core of a transcription session: log-mel features, the
// Conformer encoder and the token-and-duration decoder, on work buffers sized
// once for the longest chunk. Internal to the engine.
#pragma once

#include <stdint.h>

#include "kernels/kernels.h"
#include "model/model.h"
#include "nn/layers.h"
#include "platform/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

// Called after the front end (layer -1) and after each Conformer layer with
// the running T x D rows (row stride D). Tests read the stages through it.
typedef void (*vs_stage_fn)(void* ctx, int32_t layer, const float* x, uint32_t T);
// Called after each step of the encoder (a product, a normalisation, attention)
// with the step's name; benchmarks time the steps through it.
typedef void (*vs_step_fn)(void* ctx, const char* step);
// Called with the joint network's outputs at each frame the decoder visits.
typedef void (*vs_logits_fn)(void* ctx, uint32_t frame, const float* logits, uint32_t n);

// What one pool thread may use as scratch.
typedef struct vs_asr_scratch {
    float* fft;          // log-mel scratch of 64 frames (FFT work, then spectra)
    float* sub1;         // front end: conv0 rows of one job
    float* sub2;         // front end: dw1 / pw1 rows of one job
    float* sub3;         // front end: dw2 / pw2 rows of one job
    vs_q8 subq;          // front end: pointwise activations of one job
    float* scores;       // attention: 16 content rows then 16 position rows
    float* qu;           // attention: 16 x dh, query + bias_u
    float* qv;           // attention: 16 x dh, query + bias_v
} vs_asr_scratch;

typedef struct vs_asr {
    const vs_model* model;
    vs_pool* pool;                 // borrowed; its size bounds the scratch slots
    int32_t threads_all;           // all cores
    int32_t threads_performance;   // performance cores
    int32_t active;                // the count parallel jobs use
    int32_t trial;                 // qualifying calls left before the thread trial, or 0
    uint32_t max_samples;          // longest chunk
    uint32_t max_t0, max_t;        // its feature frames and encoder frames

    // log-mel
    float* framing;                // max_t0 * hop + n_fft
    float* features;               // max_t0 x n_mels
    // encoder (T16 = encoder frames rounded up to 16, P = 2T - 1 position rows)
    vs_q8 subq;                    // front end rows, T x (n_mels/8 * B)
    float* x;                      // T16 x D, the running layer input and the result
    float* ln;                     // T16 x D, a normalised copy of x
    vs_q8 xq;                      // T16 x D activations (block 32)
    float* q;                      // T x D
    float* kf;                     // T x D, keys and later position projections before packing
    float* kpack;                  // heads x T16 x dh, packed keys
    float* vpan;                   // D/16 panels of T16 x 16
    float* pos;                    // P x D position embeddings
    vs_q8 posq;
    float* pepack;                 // heads x P16 x dh, packed position projections
    float* att;                    // T x D attention output
    float* hidden;                 // T x max(F, 2D)
    vs_q8 hq;                      // T x F
    float* glu;                    // T x D
    float* enc[2];                 // T x J, the decoder's inputs (double buffer)
    vs_q8 encq;                    // T x D, block D
    vs_asr_scratch* scratch;       // one per pool thread

    // decoder state
    float* h;                      // pred_layers x H
    float* c;                      // pred_layers x H
    float* gates;                  // 4H
    float* pred;                   // J
    float* joint;                  // J
    float* logits;                 // joint rows
    vs_q8 vq;                      // one vector, block = its length
    vs_token* tokens;              // grown by doubling from 256
    uint64_t token_capacity;
    uint64_t token_count;

    vs_stage_fn stage;             // null outside tests
    vs_logits_fn logits_seen;      // null outside tests
    void* stage_ctx;
    vs_step_fn step;               // null outside benchmarks
    void* step_ctx;
    int32_t own_positions;         // tests: 1 projects every chunk's position rows itself
    // Null, or asked between encoder layers and every few decoder steps: a
    // non-zero result ends the encoding (its rows are then not whole) or the
    // search (which returns -1) early.
    int (*stop)(void* ctx);
    void* stop_ctx;

    void* block;                   // the buffers' block: block_memory aligned to 64 bytes
    void* block_memory;            // the one allocation behind the buffers
} vs_asr;

// Creates the state for chunks of up to max_samples samples on pool (whose
// size is the number of scratch slots). threads_all and threads_performance
// are the two candidate thread counts; trial 2 lets the second long chunk
// time them, 0 keeps threads_all. Null when memory runs out or the sizes
// overflow.
vs_asr* vs_asr_new(const vs_model* model, vs_pool* pool, uint32_t max_samples,
                   int32_t threads_all, int32_t threads_performance, int32_t trial);
void vs_asr_free(vs_asr* asr);

// Frames of a sample count: S div hop_length.
uint32_t vs_mel_frame_count(const vs_model* model, uint64_t samples);
// Floats of scratch vs_log_mel_frames needs for `count` frames (the first
// 8 n_fft of them must be 32-byte aligned).
uint64_t vs_log_mel_scratch_floats(const vs_model* model, uint32_t count);
// Log mel energies (before normalisation) of up to 64 frames of n_fft samples
// each, one row of n_mels per frame at out + f * n_mels.
void vs_log_mel_frames(const vs_model* model, const float* const* frames, uint32_t count,
                       float* out, float* scratch);
// Normalised log-mel features of one chunk into asr->features; returns the
// frame count (samples beyond max_samples are not read).
uint32_t vs_mel_features(vs_asr* asr, const float* samples, uint64_t S);

// Encodes asr->features' T0 frames; returns T, the encoder rows in asr->x
// (not whole when the stop hook answered non-zero).
uint32_t vs_encode(vs_asr* asr, uint32_t T0);
// enc = joint.enc.w x (asr->x, quantized one block per row) + joint.enc.b, T x J.
void vs_joint_project(vs_asr* asr, uint32_t T, float* enc);

// Greedy token-and-duration search over T rows of enc (T x J); the tokens go
// to asr->tokens. Returns their count, or -1 when the list cannot grow. With
// inline_ set the pool helps with the largest products. -1 too when the stop
// hook answered non-zero.
int64_t vs_tdt_decode(vs_asr* asr, uint32_t T, const float* enc, int inline_);

#ifdef __cplusplus
}
#endif
