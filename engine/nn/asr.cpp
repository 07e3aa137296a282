// Creating and freeing the numeric state of a transcription session: every
// buffer is carved out of one allocation whose size is computed with checked
// arithmetic before anything is allocated.
#include <stdlib.h>
#include <string.h>

#include "nn/asr.h"
#include "nn/carve.h"

namespace {

using vs_nn::Carver;
using vs_nn::kAlign;

// Builds a session by running one carving routine twice: first with a Carver that has no base and
// only adds up sizes, then with one based at the allocated block, which sets the pointers. Both
// runs must therefore make the same requests in the same order. vs_asr_new fixes the frame limits
// before the first run, and vs_asr_free also cleans up a session that was only partly built.
uint32_t round16(uint64_t n) { return (uint32_t)((n + 15) / 16 * 16); }

void carve(vs_asr* s, Carver& c, int32_t slots) {
    const vs_model* m = s->model;
    const vs_features& fe = m->features;
    const vs_encoder& en = m->encoder;
    const vs_decoder& de = m->decoder;
    const uint64_t N = fe.n_fft, M = fe.n_mels, Bc = en.sub_channels, D = en.d_model;
    const uint64_t F = en.ff_dim, dh = D / en.n_heads, J = de.joint_hidden, Hp = de.pred_hidden;
    // T must be at least 1 or P would wrap. For T = 10, T16 is 16, P is 19 and P16 is 32.
    const uint64_t T = s->max_t, T16 = round16(T), P = 2 * T - 1, P16 = round16(P);

    c.take(&s->framing, (uint64_t)s->max_t0 * fe.hop_length + N);
    c.take(&s->features, c.bytes(s->max_t0, M));
    c.q8(&s->subq, T, M / 8 * Bc, 32);
    c.take(&s->x, c.bytes(T16, D));
    c.take(&s->ln, c.bytes(T16, D));
    // Sized for the larger row count: T = 4 gives P = 7 and keeps 16 rows, T = 10 needs 19.
    c.q8(&s->xq, P > T16 ? P : T16, D, 32);
    c.take(&s->q, c.bytes(T, D));
    c.take(&s->kf, c.bytes(P, D));
    c.take(&s->kpack, c.bytes(T16, D));
    c.take(&s->vpan, c.bytes(T16, D));
    c.take(&s->pos, c.bytes(P, D));
    c.q8(&s->posq, P, D, 32);
    c.take(&s->pepack, c.bytes(P16, D));
    c.take(&s->att, c.bytes(T, D));
    c.take(&s->hidden, c.bytes(T, F > 2 * D ? F : 2 * D));
    c.q8(&s->hq, T, F, 32);
    c.take(&s->glu, c.bytes(T, D));
    c.take(&s->enc[0], c.bytes(T, J));
    c.take(&s->enc[1], c.bytes(T, J));
    c.q8(&s->encq, T, D, D);

    c.take(&s->scratch, (uint64_t)slots);
    const uint64_t W1 = M / 2, W2 = M / 4, W3 = M / 8;
    for (int32_t i = 0; i < slots; ++i) {
        vs_asr_scratch tmp;
        // While sizing, the slot array has no memory behind it, so the pointers go to a throwaway
        // struct and only the sizes count.
        vs_asr_scratch* x = s->scratch && c.base ? &s->scratch[i] : &tmp;
        c.take(&x->fft, vs_log_mel_scratch_floats(m, 64));
        c.take(&x->sub1, c.bytes(35 * W1, Bc));
        c.take(&x->sub2, c.bytes(17 * W2, Bc));
        c.take(&x->sub3, c.bytes(8 * W3, Bc));
        c.q8(&x->subq, 17 * W2, Bc, 32);
        c.take(&x->scores, c.bytes(16, T16 + P16 + 16));  // position rows may lead by 1..15
        c.take(&x->qu, c.bytes(16, dh));
        c.take(&x->qv, c.bytes(16, dh));
    }

    // One vector buffer serves both widths, so it takes the larger.
    const uint64_t L = de.pred_layers, vec = Hp > J ? Hp : J;
    c.take(&s->h, c.bytes(L, Hp));
    c.take(&s->c, c.bytes(L, Hp));
    c.take(&s->gates, 4 * Hp);
    c.take(&s->pred, J);
    c.take(&s->joint, J);
    c.take(&s->logits, de.joint_rows);
    c.q8(&s->vq, 1, vec, vec);
}

}  // namespace

extern "C" vs_asr* vs_asr_new(const vs_model* model, vs_pool* pool, uint32_t max_samples,
                              int32_t threads_all, int32_t threads_performance, int32_t trial) {
    if (!model || !pool || model->kind != VS_KIND_TRANSCRIBER) return nullptr;
    vs_asr* s = static_cast<vs_asr*>(calloc(1, sizeof(vs_asr)));
    if (!s) return nullptr;
    const uint32_t size = (uint32_t)vs_pool_size(pool);
    s->model = model;
    s->pool = pool;
    s->threads_all = threads_all < 1 ? 1 : threads_all;
    s->threads_performance = threads_performance < 1 ? 1 : threads_performance;
    if ((uint32_t)s->threads_all > size) s->threads_all = (int32_t)size;
    if ((uint32_t)s->threads_performance > size) s->threads_performance = (int32_t)size;
    s->active = s->threads_all;
    s->trial = trial;
    s->max_samples = max_samples;
    s->max_t0 = max_samples / model->features.hop_length;
    // Three halvings, each rounded up: 100 feature frames become 50, 25, then 13 encoder frames.
    const uint32_t t1 = (s->max_t0 + 1) / 2, t2 = (t1 + 1) / 2;
    s->max_t = (t2 + 1) / 2;
    if (s->max_t == 0) s->max_t = 1;

    Carver sizing;
    carve(s, sizing, (int32_t)size);
    // Nothing but the struct exists yet, so a plain free is enough.
    if (sizing.overflow || sizing.used > VS_MAX_WORK_BYTES * 4) {
        free(s);
        return nullptr;
    }
    // Zeroed by calloc: a block this large comes straight from the system as
    // untouched zero pages, so its first touches (costly page faults) fall to
    // the threads that use it instead of all to this one.
    s->block_memory = sizing.used + kAlign > sizing.used ? calloc(1, sizing.used + kAlign) : nullptr;
    // Rounds the address up to the alignment; the extra kAlign bytes requested leave room for the
    // shift. With 64, address 1000 becomes 1024.
    s->block = s->block_memory ? reinterpret_cast<void*>(
                                     ((uintptr_t)s->block_memory + kAlign - 1) / kAlign * kAlign)
                               : nullptr;
    s->token_capacity = 256;
    s->tokens = static_cast<vs_token*>(malloc(256 * sizeof(vs_token)));
    // The struct came from calloc, so whichever pointer was not obtained is null and vs_asr_free
    // can take it.
    if (!s->block || !s->tokens) {
        vs_asr_free(s);
        return nullptr;
    }
    Carver place;
    place.base = static_cast<uint8_t*>(s->block);
    carve(s, place, (int32_t)size);
    return s;
}

// Frees block_memory, not the shifted block pointer. The tokens have their own allocation because
// the list can grow; the model and pool are borrowed and stay.
extern "C" void vs_asr_free(vs_asr* asr) {
    if (!asr) return;
    free(asr->block_memory);
    free(asr->tokens);
    free(asr);
}
