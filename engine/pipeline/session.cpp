// Transcription sessions and the chunk pipeline: the voice-activity pass, the
// cutting into chunks at pauses, the transcription of the chunks (the next
// one encoded while the current one decodes, or in parallel groups) and their
// delivery in order on the calling thread.
#include <math.h>

#include <atomic>
#include <new>

#include "pipeline/run.h"

namespace {

vs_session* session_make(const vs_model* model, int32_t threads, int32_t performance,
                         int32_t trial) {
    vs_session* s = static_cast<vs_session*>(calloc(1, sizeof(vs_session)));
    if (!s) return nullptr;
    s->model = model;
    s->pool = vs_pool_new(threads);
    if (!s->pool) {
        free(s);
        return nullptr;
    }
    s->threads_all = vs_pool_size(s->pool);
    s->threads_performance = performance;
    s->trial = trial;
    s->active = s->threads_all;
    return s;
}

// Sizes the numeric state and the sample buffer for chunks of n samples.
bool session_size(vs_session* s, uint64_t n) {
    if (n > s->sample_capacity) {
        float* p = static_cast<float*>(aligned_alloc(64, (n * 4 + 63) / 64 * 64));
        if (!p) return false;
        free(s->samples);
        s->samples = p;
        s->sample_capacity = n;
    }
    if (!s->asr || s->asr->max_samples < n) {
        if (n / s->model->features.hop_length > (1u << 30) - 1) return false;
        int32_t trial = s->asr ? s->asr->trial : s->trial;
        vs_asr* a = vs_asr_new(s->model, s->pool, (uint32_t)n, s->threads_all,
                               s->threads_performance, trial);
        if (!a) return false;
        a->active = s->asr ? s->asr->active : s->active;
        vs_asr_free(s->asr);
        s->asr = a;
        vs_pool_set_active(s->pool, a->active);
    }
    return true;
}

int run_stop(void* run) { return vs_run_stopping(static_cast<vs_run*>(run)) ? 1 : 0; }

// Lets the numerics of the session and its sub-sessions ask the run whether to stop; null
// takes the question away again.
void hook_stop(vs_session* s, vs_run* run) {
    for (int i = 0; i < 16; ++i) {
        vs_session* t = i == 0 ? s : s->subs[i];
        if (!t || !t->asr) continue;
        t->asr->stop = run && run->stop ? run_stop : nullptr;
        t->asr->stop_ctx = run;
    }
}

}  // namespace

extern "C" vs_session* vs_session_new(const vs_model* model, int32_t threads) {
    if (!model || model->kind != VS_KIND_TRANSCRIBER) return nullptr;
    const int32_t n = threads > 0 ? threads : vs_core_count();
    vs_session* s = session_make(model, n, 0, 0);
    if (!s) return nullptr;
    s->threads_performance = threads > 0 ? s->threads_all : vs_performance_core_count();
    if (s->threads_performance > s->threads_all) s->threads_performance = s->threads_all;
    s->trial = s->threads_performance > 0 && s->threads_performance < s->threads_all ? 2 : 0;
    const int32_t capped = s->threads_all < 64 ? s->threads_all : 64;
    s->n_sub = s->threads_all >= 8 ? capped / 4 : 0;
    return s;
}

extern "C" void vs_session_free(vs_session* s) {
    if (!s) return;
    vs_pool_free(s->group_pool);
    for (int i = 1; i < 16; ++i) vs_session_free(s->subs[i]);
    vs_vad_free(s->vad);
    vs_asr_free(s->asr);
    vs_pool_free(s->pool);
    free(s->samples);
    free(s);
}

extern "C" void vs_session_trim(vs_session* s) {
    if (!s) return;
    for (int i = 1; i < 16; ++i) vs_session_trim(s->subs[i]);
    // The thread trial's state and choice outlive the numeric state that carried them.
    if (s->asr) {
        s->trial = s->asr->trial;
        s->active = s->asr->active;
    }
    vs_asr_free(s->asr);
    s->asr = nullptr;
    vs_vad_free(s->vad);
    s->vad = nullptr;
    free(s->samples);
    s->samples = nullptr;
    s->sample_capacity = 0;
}

extern "C" int32_t vs_session_threads(const vs_session* s) {
    return s->asr ? s->asr->active : s->active;
}

extern "C" const char* vs_engine_backend(void) { return vs_backend_description(); }

namespace {

struct Memory {
    const float* samples;
};

int memory_read(void* data, int64_t position, float* dst, uint64_t n) {
    memcpy(dst, static_cast<const float*>(data) + position, n * sizeof(float));
    return 0;
}

}  // namespace

extern "C" void vs_source_from_memory(vs_source* source, const float* samples, int64_t count) {
    source->count = count;
    source->read = memory_read;
    source->data = const_cast<float*>(samples);
    source->available = nullptr;
}

bool vs_run_stopping(vs_run* run) {
    if (run->stopped.load(std::memory_order_relaxed)) return true;
    if (!run->stop || run->stop(run->user) == 0) return false;
    run->stopped = true;
    return true;
}

bool vs_run_read(vs_run* run, int64_t position, float* dst, uint64_t n) {
    if (n == 0) return true;
    if (position < 0 || (uint64_t)(run->count - position) < n) {
        run->failed = true;
        return false;
    }
    vs_mutex_lock(run->lock);
    const int r = run->source->read(run->source->data, position, dst, n);
    vs_mutex_unlock(run->lock);
    if (r != 0) run->failed = true;
    return r == 0;
}

namespace {

// ---- transcription of one span ----------------------------------------------

// Features, encoder and joint projection of [start, end) into enc[which].
// Returns the encoder frames, or -1.
int64_t encode_span(vs_run* run, vs_session* s, int64_t start, int64_t end, int which) {
    const uint64_t n = (uint64_t)(end - start);
    if (!vs_run_read(run, start, s->samples, n)) return -1;
    if (vs_mel_frame_count(s->model, n) == 0) return 0;
    const double t0 = vs_seconds();
    const uint32_t T0 = vs_mel_features(s->asr, s->samples, n);
    const double t1 = vs_seconds();
    s->times.features += t1 - t0;
    if (T0 == 0) return 0;
    const uint32_t T = vs_encode(s->asr, T0);
    // A stop met between layers leaves rows that are not whole.
    if (vs_run_stopping(run)) return -1;
    vs_joint_project(s->asr, T, s->asr->enc[which]);
    s->times.encoder += vs_seconds() - t1;
    return T;
}

}  // namespace

int64_t vs_run_span(vs_run* run, int64_t start, int64_t end, int which) {
    vs_session* s = run->session;
    const int64_t T = encode_span(run, s, start, end, which);
    if (T < 0) return -1;
    const double t0 = vs_seconds();
    const int64_t n = vs_tdt_decode(s->asr, (uint32_t)T, s->asr->enc[which], 1);
    s->times.decoder += vs_seconds() - t0;
    return n;
}

namespace {

// ---- the voice-activity pass ---------------------------------------------------

bool feed(vs_run* run, float p) {
    vs_analysis& a = run->analysis;
    vs_region tmp[4];
    for (int k = 0; k < 2; ++k) {
        vs_list<vs_region>& list = k == 0 ? run->coarse : run->fine;
        const int n = vs_segmenter_step(&a.seg[k], p, tmp);
        for (int j = 0; j < n; ++j) {
            vs_region out;
            if (vs_padder_add(&a.pad[k], tmp[j], &out) && !list.push(out)) return false;
        }
    }
    return true;
}

bool finish(vs_run* run, int64_t n) {
    vs_analysis& a = run->analysis;
    for (int k = 0; k < 2; ++k) {
        vs_list<vs_region>& list = k == 0 ? run->coarse : run->fine;
        vs_region r, out;
        if (vs_segmenter_finish(&a.seg[k], n, &r) && vs_padder_add(&a.pad[k], r, &out) &&
            !list.push(out))
            return false;
        if (vs_padder_finish(&a.pad[k], n, &out) && !list.push(out)) return false;
    }
    return true;
}

bool analysis_init(vs_run* run) {
    vs_analysis& a = run->analysis;
    vs_vad_params p = vs_vad_defaults();
    p.max_speech_s = (double)run->L / run->rate - (double)run->O / run->rate - 0.06 - 0.1;
    for (int k = 0; k < 2; ++k) {
        p.min_silence_ms = k == 0 ? 100 : 32;
        vs_segmenter_init(&a.seg[k], run->rate, &p);
        vs_padder_init(&a.pad[k], run->rate, 30);
    }
    int32_t active = vs_pool_active(run->session->pool);
    if (active < 1) active = 1;
    a.round = (uint64_t)VS_VAD_ROUND * (uint64_t)active;
    // A source that is still being made is asked for at most a chunk at a time.
    const uint64_t most = (uint64_t)run->L / VS_VAD_BLOCK;
    if (run->unknown && a.round > most) a.round = most;
    a.buf = static_cast<float*>(malloc(a.round * VS_VAD_BLOCK * sizeof(float)));
    a.probs = static_cast<float*>(malloc(a.round * sizeof(float)));
    return a.buf && a.probs;
}

// Analyses the next round of blocks (the last partial block too once the
// source ends there) on pool. False on failure.
bool analysis_round(vs_run* run, vs_pool* pool) {
    vs_session* s = run->session;
    vs_analysis& a = run->analysis;
    if (vs_run_stopping(run)) {
        run->failed = true;
        return false;
    }
    const double t0 = vs_seconds();
    const int64_t want = run->position + (int64_t)(a.round * VS_VAD_BLOCK);
    int64_t got = run->count;
    if (run->unknown) got = run->source->available(run->source->data, want);
    if (got < run->position) {
        run->failed = true;
        return false;
    }
    if (got < want) {
        run->ended = true;
        run->end = got;
    } else {
        got = want;
    }
    const uint64_t n = (uint64_t)(got - run->position) / VS_VAD_BLOCK;
    bool ok = vs_run_read(run, run->position, a.buf, n * VS_VAD_BLOCK);
    if (ok) vs_vad_blocks(s->vad, pool, a.buf, n, a.probs);
    for (uint64_t i = 0; ok && i < n; ++i) ok = feed(run, a.probs[i]);
    run->position += (int64_t)(n * VS_VAD_BLOCK);
    if (ok && run->ended) {
        const int64_t rest = run->end - run->position;
        if (rest > 0) {
            memset(a.buf, 0, VS_VAD_BLOCK * sizeof(float));
            ok = vs_run_read(run, run->position, a.buf, (uint64_t)rest);
            if (ok) ok = feed(run, vs_vad_partial(s->vad, a.buf));
            run->position = run->end;
        }
        if (ok) ok = finish(run, run->end);
    }
    s->times.vad += vs_seconds() - t0;
    if (!ok) run->failed = true;
    return ok;
}

// ---- cutting into chunks ------------------------------------------------------------

// A stretch between chunks that holds no speech by the VAD but is loud
// (music, say) becomes chunks of its own.
bool loud_stretch(vs_run* run, int64_t from, int64_t to) {
    if (to <= from) return true;
    const int64_t length = to - from;
    const int64_t pieces = (length + run->L - 1) / run->L;
    float* buf = static_cast<float*>(malloc(32768 * sizeof(float)));
    if (!buf) return false;
    bool ok = true;
    for (int64_t c = 0; ok && c < pieces; ++c) {
        const int64_t a = from + length * c / pieces, b = from + length * (c + 1) / pieces;
        if (b - a < 48000) continue;
        bool loud = false;
        for (int64_t at = a; ok && !loud && at < b; at += 32768) {
            const int64_t n = b - at < 32768 ? b - at : 32768;
            ok = vs_run_read(run, at, buf, (uint64_t)n);
            for (int64_t w = 0; ok && !loud && w + 512 <= n; w += 512) {
                double sum = 0;
                for (int k = 0; k < 512; ++k) {
                    const float x = buf[w + k];
                    if (isfinite(x)) sum += (double)x * x;
                }
                loud = sum / 512 > 1e-5;
            }
        }
        if (ok && loud) ok = run->chunks.push({a, b, b});
    }
    free(buf);
    return ok;
}

// Cuts every chunk whose end no longer depends on audio not yet analysed.
// The chunks come out the same whatever the rounds were.
bool cut(vs_run* run) {
    if (run->complete) return true;
    const vs_list<vs_region>& F = run->fine;
    const vs_padder& held = run->analysis.pad[1];
    const int64_t known = run->ended ? run->end : run->position;
    if (run->ended && run->chunks.n == 0 && F.n > 0 && run->end <= run->L) {
        if (!run->chunks.push({0, run->end, run->end})) return false;
        run->next_region = F.n;
        run->last_end = run->end;
        run->complete = true;
        return true;
    }
    while (run->next_region < F.n) {
        const uint64_t i0 = run->next_region;
        const int64_t gap_before = i0 == 0 ? F[i0].start : F[i0].start - F[i0 - 1].end;
        int64_t start = gap_before >= 32000 ? F[i0].start - 16000 : F[i0].start - gap_before / 2;
        if (start < run->last_end) start = run->last_end;
        int64_t end = 0, end2 = 0;
        uint64_t last = i0;
        bool decided = false;
        for (uint64_t i = i0;; ++i) {
            if (i >= F.n) {  // the regions ran out before the chunk was full
                decided = run->ended;
                break;
            }
            bool has_next = true;
            int64_t next;
            if (i + 1 < F.n) next = F[i + 1].start;
            else if (!run->ended && held.pending) next = held.held.start;
            else if (run->ended) next = run->end, has_next = false;
            else break;  // the next region is not known yet
            const int64_t gap = next - F[i].end;
            const int64_t cand = gap >= 32000 ? F[i].end + 16000 : F[i].end + gap / 2;
            if (i > i0 && cand - start > run->L) {
                decided = true;
                break;
            }
            int64_t ov = 0;
            if (has_next && gap < run->rate) {
                if (!run->ended && run->O > 0 && known - cand < run->O) break;
                ov = run->O < known - cand ? run->O : known - cand;
                if (ov < 0) ov = 0;
            }
            if (i > i0 && cand + ov - start > run->L) continue;
            last = i;
            end = cand;
            end2 = cand + ov - start <= run->L ? cand + ov : cand;
        }
        if (!decided) return true;  // wait for the next round
        if (end - start > run->L) {
            start = F[i0].end - run->L > start ? F[i0].end - run->L : start;
            end = end2 = start + run->L;
        }
        if (!loud_stretch(run, run->last_end, start) || !run->chunks.push({start, end, end2}))
            return false;
        run->last_end = end;
        run->next_region = last + 1;
    }
    if (run->ended) {
        if (!loud_stretch(run, run->last_end, run->end)) return false;
        run->complete = true;
    }
    return true;
}

// Chunk k into *out, analysing and cutting further on pool while it does
// not exist yet: 1, 0 when there is no such chunk, -1 on failure.
int chunk_at(vs_run* run, uint64_t k, vs_pool* pool, vs_chunk_span* out) {
    if (run->cutting) vs_mutex_lock(run->cutting);
    int r;
    for (;;) {
        if (k < run->chunks.n) {
            *out = run->chunks[k];
            r = 1;
            break;
        }
        if (run->complete) {
            r = 0;
            break;
        }
        if (run->failed || !analysis_round(run, pool) || !cut(run)) {
            run->failed = true;
            r = -1;
            break;
        }
    }
    if (run->cutting) vs_mutex_unlock(run->cutting);
    return r;
}

// ---- delivery ------------------------------------------------------------------------

struct Delivery {
    vs_chunk_fn callback;
    void* user;
    int stopped;
};

int call_back(vs_run* run, Delivery* d, uint64_t k, const vs_chunk_span& c, int retries,
              bool provisional, int64_t count) {
    vs_chunk out;
    memset(&out, 0, sizeof(out));
    out.index = (int64_t)k;
    out.count = count;
    out.start = c.start;
    out.end = c.end;
    out.tokens = run->tokens.p;
    out.token_count = (int32_t)run->tokens.n;
    out.retries = retries;
    out.done = run->done;
    out.total = run->total;
    out.first_frame = (int32_t)((c.start + run->spf / 2) / run->spf);
    out.provisional = provisional ? 1 : 0;
    if (vs_run_stopping(run) || d->callback(d->user, &out) != 0) {
        d->stopped = 1;
        return 1;
    }
    return 0;
}

// Stitches, retries and delivers chunk k (span c) whose tokens are in
// run->tokens. 0 to go on, 1 when the callback stopped the run, -1 on failure.
int deliver(vs_run* run, Delivery* d, uint64_t k, const vs_chunk_span& c, int which) {
    const double t0 = vs_seconds();
    bool provisional;
    const int retries = vs_run_finish_chunk(run, c, k, which, &provisional);
    run->session->times.stitch += vs_seconds() - t0;
    if (retries < 0) return -1;
    run->done += c.end - c.start;
    return call_back(run, d, k, c, retries, provisional,
                     run->unknown ? 0 : (int64_t)run->chunks.n);
}

// The final pass of an unknown-length source: the put-off chunks again, in
// order, with their retries and the run's totals.
int deliver_put_off(vs_run* run, Delivery* d) {
    if (run->put_off.n == 0) return 0;
    const double t0 = vs_seconds();
    if (vs_run_statistics(run) != 0) return -1;
    run->session->times.stitch += vs_seconds() - t0;
    run->final_pass = true;
    run->done = run->total;
    for (uint64_t i = 0; i < run->put_off.n; ++i) {
        const double t1 = vs_seconds();
        const vs_put_off p = run->put_off[i];
        const int retries = vs_run_redo_chunk(run, p, 0);
        run->session->times.stitch += vs_seconds() - t1;
        if (retries < 0) return -1;
        const int r = call_back(run, d, p.index, run->chunks[p.index], retries, false,
                                (int64_t)run->chunks.n);
        if (r != 0) return r;
    }
    return 0;
}

struct Background {
    vs_asr* asr;
    uint32_t T;
    int which;
    int64_t result;
    double seconds;
};

void decode_job(void* ctx) {
    Background* b = static_cast<Background*>(ctx);
    const double t0 = vs_seconds();
    b->result = vs_tdt_decode(b->asr, b->T, b->asr->enc[b->which], 0);
    b->seconds = vs_seconds() - t0;
}

// One group: chunks in order on the session, the next chunk encoded (and,
// for a source still being made, found) while the current one decodes.
int run_in_order(vs_run* run, Delivery* d) {
    vs_session* s = run->session;
    hook_stop(s, run);
    vs_chunk_span c, next;
    int more = chunk_at(run, 0, s->pool, &c);
    if (more <= 0) return more;
    int64_t T = encode_span(run, s, c.start, c.end2, 0);
    if (T < 0) return -1;
    for (uint64_t k = 0;; ++k) {
        const int which = (int)(k % 2);
        int64_t tokens;
        if (run->complete && k + 1 >= run->chunks.n) {
            more = 0;
            const double t0 = vs_seconds();
            tokens = vs_tdt_decode(s->asr, (uint32_t)T, s->asr->enc[which], 1);
            s->times.decoder += vs_seconds() - t0;
        } else {
            Background b{s->asr, (uint32_t)T, which, 0, 0};
            vs_pool_background(s->pool, decode_job, &b);
            more = chunk_at(run, k + 1, s->pool, &next);
            int64_t T2 = 0;
            if (more == 1) T2 = encode_span(run, s, next.start, next.end2, 1 - which);
            vs_pool_wait_background(s->pool);
            tokens = b.result;
            s->times.decoder += b.seconds;
            if (more < 0 || T2 < 0) return -1;
            T = T2;
        }
        if (tokens < 0 || !run->tokens.assign(s->asr->tokens, (uint64_t)tokens)) return -1;
        const int r = deliver(run, d, k, c, which);
        if (r != 0 || more == 0) return r;
        c = next;
    }
}


// ---- parallel groups ------------------------------------------------------------------

// Speed of i groups against one, measured on many-core machines.
double group_speed(int i) {
    static const double x[] = {1, 2, 3, 4, 8, 16}, y[] = {1.0, 1.11, 1.22, 1.32, 1.35, 1.46};
    for (int k = 0; k < 5; ++k)
        if (i <= x[k + 1]) return y[k] + (y[k + 1] - y[k]) * (i - x[k]) / (x[k + 1] - x[k]);
    return y[5];
}

// The group count with the smallest greedy makespan; more groups win only
// when strictly better.
int group_count(const vs_run* run, int available) {
    const uint64_t n = run->chunks.n;
    int best = 1;
    double best_span = 0;
    for (int i = 1; i <= available && (uint64_t)i <= n; ++i) {
        double load[16] = {0};
        for (uint64_t k = 0; k < n; ++k) {
            int g = 0;
            for (int j = 1; j < i; ++j)
                if (load[j] < load[g]) g = j;
            const double len = (double)(run->chunks[k].end2 - run->chunks[k].start);
            load[g] += len * i / group_speed(i);
        }
        double span = 0;
        for (int j = 0; j < i; ++j) span = load[j] > span ? load[j] : span;
        if (i == 1 || span < best_span) {
            best = i;
            best_span = span;
        }
    }
    return best;
}

struct Slot {
    vs_token* tokens;
    int64_t count;  // -1 while not ready
    vs_chunk_span span;
};

struct Groups {
    vs_run* run;
    Delivery* d;
    int n;
    vs_session* sessions[16];
    std::atomic<uint64_t> next_chunk{0};
    std::atomic<bool> stop{false};
    vs_mutex* lock;
    vs_list<Slot> slots;
    uint64_t delivered = 0;
    int result = 0;
};

// Delivers every ready result in order; calling thread only. Retries use the
// session's decoder-input buffer `spare`.
void deliver_ready(Groups* g, int spare) {
    while (g->result == 0) {
        vs_mutex_lock(g->lock);
        const bool ready = g->delivered < g->slots.n && g->slots[g->delivered].count >= 0;
        Slot slot = ready ? g->slots[g->delivered] : Slot{nullptr, -1, {}};
        vs_mutex_unlock(g->lock);
        if (!ready) return;
        if (!g->run->tokens.assign(slot.tokens, (uint64_t)slot.count)) g->result = -1;
        else g->result = deliver(g->run, g->d, g->delivered, slot.span, spare);
        g->delivered++;
        if (g->result != 0) g->stop = true;
    }
}

// Puts a copy of chunk k's n tokens (-1: its transcription failed) in its
// result slot; false stops every group.
bool store_result(Groups* g, uint64_t k, const vs_chunk_span& c, const vs_token* tokens,
                  int64_t n) {
    vs_run* run = g->run;
    vs_token* copy = nullptr;
    if (n > 0) {
        copy = static_cast<vs_token*>(malloc((size_t)n * sizeof(vs_token)));
        if (copy) memcpy(copy, tokens, (size_t)n * sizeof(vs_token));
    }
    bool ok = n >= 0 && (n == 0 || copy);
    if (ok) {
        vs_mutex_lock(g->lock);
        ok = g->slots.n > k || g->slots.reserve(k + 1);
        if (ok) {
            while (g->slots.n <= k) g->slots.push({nullptr, -1, {}});
            g->slots[k] = {copy, n, c};
        }
        vs_mutex_unlock(g->lock);
    }
    if (!ok) {
        free(copy);
        run->failed = true;
        g->stop = true;
    }
    return ok;
}

void group_job(void* ctx, int32_t, int32_t slot) {
    Groups* g = static_cast<Groups*>(ctx);
    // Group j runs on the pool's thread j, so the calling thread (0) runs the
    // session itself and delivers as it goes. A thread that comes back for
    // another index finds no chunk left.
    const int id = slot;
    if (id >= g->n) return;
    vs_session* s = g->sessions[id];
    vs_run* run = g->run;
    const bool delivers = id == 0;
    // A chunk decodes in the background, in the place of one of the group's
    // threads, while the group encodes its next chunk into the other buffer.
    bool held = false;
    uint64_t held_k = 0;
    vs_chunk_span held_c{};
    Background b{};
    int which = 0;  // the held chunk's buffer
    for (;;) {
        uint64_t k = 0;
        vs_chunk_span c;
        int exists = 0;
        if (!g->stop) {
            k = g->next_chunk.fetch_add(1);
            exists = chunk_at(run, k, s->pool, &c);
            if (exists < 0) g->stop = true;
        }
        const int next = held ? 1 - which : which;
        const int64_t T = exists > 0 ? encode_span(run, s, c.start, c.end2, next) : 0;
        if (held) {
            vs_pool_wait_background(s->pool);
            s->times.decoder += b.seconds;
            held = false;
            if (!store_result(g, held_k, held_c, s->asr->tokens, b.result)) break;
            if (delivers) deliver_ready(g, which);
        }
        if (exists <= 0) break;
        if (T < 0) {
            run->failed = true;
            g->stop = true;
        }
        if (g->stop) break;
        which = next;
        b = Background{s->asr, (uint32_t)T, which, 0, 0};
        vs_pool_background_shared(s->pool, decode_job, &b);
        held = true;
        held_k = k;
        held_c = c;
    }
}

// i >= 2 groups of whole chunks, each on its own session; false when the
// sub-sessions cannot be prepared (the caller then runs the chunks in order).
bool prepare_groups(vs_session* s, int i, uint64_t longest) {
    const int32_t threads = s->threads_all;
    const int32_t widest = (threads + 1) / 2;
    if (!s->group_pool) {
        s->group_pool = vs_pool_new(s->n_sub);
        if (!s->group_pool) return false;
    }
    for (int j = 1; j < i; ++j) {
        if (!s->subs[j]) s->subs[j] = session_make(s->model, widest, widest, 0);
        if (!s->subs[j] || !session_size(s->subs[j], longest)) return false;
    }
    return true;
}

int run_groups(vs_run* run, Delivery* d, int i) {
    vs_session* s = run->session;
    hook_stop(s, run);
    Groups* g = new (std::nothrow) Groups();
    if (!g) return -1;
    g->lock = vs_mutex_new();
    if (!g->lock) {
        delete g;
        return -1;
    }
    g->run = run;
    g->d = d;
    g->n = i;
    const int32_t threads = s->threads_all;
    const int32_t restore = s->asr->active;
    s->asr->trial = 0;
    s->trial = 0;
    for (int j = 0; j < i; ++j) {
        vs_session* t = j == 0 ? s : s->subs[j];
        const int32_t share = threads / i + (j < threads % i ? 1 : 0);
        t->asr->active = share;
        vs_pool_set_active(t->pool, share);
        g->sessions[j] = t;
    }
    vs_pool_set_active(s->group_pool, i);
    vs_pool_for(s->group_pool, group_job, g, i);
    deliver_ready(g, 0);
    s->asr->active = restore;
    vs_pool_set_active(s->pool, restore);
    for (int j = 1; j < i; ++j) {
        s->times.features += s->subs[j]->times.features;
        s->times.encoder += s->subs[j]->times.encoder;
        s->times.decoder += s->subs[j]->times.decoder;
        s->subs[j]->times = vs_stage_times{};
    }
    int result = g->result;
    if (result == 0 && run->failed) result = -1;
    for (uint64_t k = 0; k < g->slots.n; ++k) free(g->slots[k].tokens);
    vs_mutex_free(g->lock);
    delete g;
    return result;
}

}  // namespace

extern "C" int vs_transcribe(vs_session* s, const vs_source* source,
                             const vs_transcribe_options* options, vs_chunk_fn callback,
                             void* user) {
    if (!s || !source || !callback || !source->read) return -1;
    if (source->count == 0) return 0;
    if (source->count < 0 && !source->available) return -1;
    double seconds = 30.72;
    int retry = 1, overlap = 1;
    int (*stop)(void*) = nullptr;
    if (options) {
        seconds = options->chunk_seconds;
        retry = options->retry != 0;
        overlap = options->overlap != 0;
        stop = options->stop;
    }
    const uint32_t rate = s->model->features.sample_rate;
    const double Ld = seconds * rate;
    if (!(Ld >= rate) || !(Ld < 2147483647.0)) return -1;

    vs_qos saved = vs_qos_begin();
    vs_run* run = new (std::nothrow) vs_run();
    int result = -1;
    if (!run) {
        vs_qos_end(saved);
        return -1;
    }
    run->session = s;
    run->stop = stop;
    run->user = user;
    run->source = source;
    run->unknown = source->count < 0;
    run->count = run->unknown ? INT64_MAX : source->count;
    run->rate = rate;
    run->L = (int64_t)Ld;
    run->O = overlap ? 2 * (int64_t)rate : 0;
    if (4 * run->O > run->L) run->O = 0;
    run->retry = retry;
    run->spf = (uint32_t)lround(vs_model_frame_seconds(s->model) * rate);
    if (run->spf == 0) run->spf = 1;
    run->lock = vs_mutex_new();
    if (run->unknown) run->cutting = vs_mutex_new();
    if (!s->vad) s->vad = vs_vad_new(s->model);
    Delivery d{callback, user, 0};
    if (run->lock && s->vad && (!run->unknown || run->cutting) && analysis_init(run)) {
        vs_vad_reset(s->vad);
        if (run->unknown) {
            // Chunks are cut as the analysis advances; every chunk fits L.
            // Nothing is sized before the first chunk exists.
            vs_chunk_span first;
            const int any = chunk_at(run, 0, s->pool, &first);
            if (any == 0) result = 0;
            if (any == 1 && session_size(s, (uint64_t)run->L)) {
                if (s->n_sub >= 2 && prepare_groups(s, s->n_sub, (uint64_t)run->L))
                    result = run_groups(run, &d, s->n_sub);
                else
                    result = run_in_order(run, &d);
                if (result == 0 && !run->failed) result = deliver_put_off(run, &d);
            }
        } else {
            bool ok = true;
            while (ok && !run->ended) ok = analysis_round(run, s->pool);
            // The whole source is analysed: its buffers go before the chunks' work begins.
            free(run->analysis.buf);
            free(run->analysis.probs);
            run->analysis.buf = nullptr;
            run->analysis.probs = nullptr;
            vs_vad_release_copies(s->vad);
            if (ok && cut(run) && vs_run_statistics(run) == 0) {
                int64_t longest = 0;
                for (uint64_t k = 0; k < run->chunks.n; ++k) {
                    const int64_t len = run->chunks[k].end2 - run->chunks[k].start;
                    if (len > longest) longest = len;
                }
                if (run->chunks.n == 0) result = 0;
                else if (session_size(s, (uint64_t)longest)) {
                    const int i = s->n_sub > 0 ? group_count(run, s->n_sub) : 1;
                    if (i >= 2 && prepare_groups(s, i, (uint64_t)longest))
                        result = run_groups(run, &d, i);
                    else
                        result = run_in_order(run, &d);
                }
            }
        }
    }
    if (result == 0 && run->failed) result = -1;
    // Whatever gave way when the stop was met (a chunk cut short, a round not read) is the stop.
    if (result != 0 && run->stopped) result = 1;
    hook_stop(s, nullptr);
    free(run->analysis.buf);
    free(run->analysis.probs);
    vs_mutex_free(run->cutting);
    vs_mutex_free(run->lock);
    delete run;
    vs_qos_end(saved);
    return result;
}
