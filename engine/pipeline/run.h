// The state of one transcription run, shared by the chunk pipeline and the
// stitching of its chunks. Internal to the engine.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "nn/asr.h"
#include "pipeline/vad.h"
#include "vesmer_engine.h"

// A growable array of plain records; push and reserve report failure.
template <class T>
struct vs_list {
    T* p = nullptr;
    uint64_t n = 0, cap = 0;
    ~vs_list() { free(p); }
    bool reserve(uint64_t want) {
        if (want <= cap) return true;
        uint64_t c = cap ? cap : 16;
        while (c < want) c *= 2;
        T* q = static_cast<T*>(realloc(p, c * sizeof(T)));
        if (!q) return false;
        p = q;
        cap = c;
        return true;
    }
    bool push(const T& v) {
        if (!reserve(n + 1)) return false;
        p[n++] = v;
        return true;
    }
    bool assign(const T* v, uint64_t count) {
        if (!reserve(count)) return false;
        if (count) memcpy(p, v, count * sizeof(T));
        n = count;
        return true;
    }
    T& operator[](uint64_t i) { return p[i]; }
    const T& operator[](uint64_t i) const { return p[i]; }
};

// Seconds spent in each stage, summed over the session's runs and groups.
struct vs_stage_times {
    double vad, features, encoder, decoder, stitch;
};

struct vs_session {
    const vs_model* model;
    vs_pool* pool;
    int32_t threads_all, threads_performance, trial, active;
    vs_asr* asr;           // sized for the longest chunk seen
    vs_vad* vad;           // made on the first run
    float* samples;        // one chunk
    uint64_t sample_capacity;
    int32_t n_sub;         // sub-sessions for parallel groups (slot 0 = this one)
    vs_session* subs[16];
    vs_pool* group_pool;
    vs_stage_times times;
};

struct vs_chunk_span {
    int64_t start, end, end2;  // span and the end of its overlapped span
};

// The voice-activity pass: both segmenters and padders (coarse, fine).
struct vs_analysis {
    vs_segmenter seg[2];
    vs_padder pad[2];
    float* buf;          // one round of samples
    float* probs;
    uint64_t round;      // blocks per round
};

// A chunk of an unknown-length source whose gap retries were put off.
struct vs_put_off {
    uint64_t index;
    uint64_t first, count;  // its stitched tokens in vs_run::saved
    int64_t F;              // where its gap search starts
};

struct vs_run {
    vs_session* session;
    const vs_source* source;
    vs_mutex* lock;
    std::atomic<bool> failed{false};
    int (*stop)(void*);  // the options' stop, with the caller's user
    void* user;
    std::atomic<bool> stopped{false};
    int64_t count;       // samples of a source of known length; INT64_MAX when unknown
    bool unknown;        // the length is not known in advance
    int64_t L, O;        // longest chunk and overlap, samples
    int retry;
    uint32_t rate, spf;
    vs_list<vs_region> coarse, fine;
    vs_list<vs_chunk_span> chunks;

    // Analysis and cutting as they advance. While the chunks of an
    // unknown-length source are transcribed, these and the lists above change
    // under `cutting`.
    vs_mutex* cutting;
    vs_analysis analysis;
    int64_t position;    // samples analysed
    bool ended;          // the source's end is known: `end`
    int64_t end;
    bool complete;       // every chunk is cut
    uint64_t next_region;  // first fine region not yet in a chunk
    int64_t last_end;      // end of the last chunk cut

    // Put-off chunks (unknown-length sources) and the final pass.
    vs_list<vs_put_off> put_off;
    vs_list<vs_token> saved;
    bool final_pass;

    // statistics
    int64_t total;
    double power;        // P
    int64_t budget;

    // stitching: the previous chunk's held-back words and carried word
    vs_list<vs_token> held;       // frames are absolute sample positions here
    vs_list<int64_t> held_pos;
    vs_list<uint32_t> held_first;  // first token of each held word (and an end mark)
    vs_list<vs_token> carried;
    int64_t carried_end;
    bool has_carried;

    // the chunk in hand
    vs_list<vs_token> tokens;
    vs_list<vs_token> scratch;
    vs_list<vs_word> words;
    vs_list<int32_t> gaps;        // pairs of frames
    vs_list<float> span;          // samples of the chunk span
    int64_t done;
};

// Whether the caller asked the run to stop; once it has, always true. Any thread.
bool vs_run_stopping(vs_run* run);
// Reads n samples at position under the run's lock; false marks the run failed.
bool vs_run_read(vs_run* run, int64_t position, float* dst, uint64_t n);
// Transcribes samples [start, end) on the session alone; tokens go to
// session->asr->tokens. Returns the token count or -1.
int64_t vs_run_span(vs_run* run, int64_t start, int64_t end, int which);

// Run statistics, once the chunk list is complete: 0 or -1.
int vs_run_statistics(vs_run* run);
// The first sample whose speech status the analysis has not settled
// (INT64_MAX once the source has ended). Under `cutting`.
int64_t vs_run_unsettled(const vs_run* run);
// Stitches run->tokens (decoded over chunk c's overlapped span, index k) with
// the previous chunk, finds the gaps and retries them, orders the tokens.
// For an unknown-length source before its final pass a chunk with gaps is
// saved instead and *provisional set. Returns the retry count or -1.
int vs_run_finish_chunk(vs_run* run, const vs_chunk_span& c, uint64_t k, int which,
                        bool* provisional);
// Final pass of put-off chunk p: its saved tokens, gap search with the run's
// statistics, retries and ordering. Returns the retry count or -1.
int vs_run_redo_chunk(vs_run* run, const vs_put_off& p, int which);
// The sample offset of the quietest 0.3 s window in the middle third.
int64_t vs_quietest_point(const float* x, int64_t n, uint32_t rate);
