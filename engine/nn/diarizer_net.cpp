// The diarizer network over one sequence: stacked log-mel rows to
// embeddings, a pre-norm transformer with rotary attention over cache, FIFO
// and window rows, and the head that maps each row to `upsample` frames of
// speaker probabilities.
#include <math.h>
#include <string.h>

#include "nn/diarizer.h"
#include "nn/layers.h"

namespace {

// Works through d->feat and the rows already in d->e to d->probs and d->row_probs, one stage at a
// time. Each stage is split into pool jobs that write separate rows or columns, and the next
// begins once the pool call is over. The running state is d->x, to which each layer adds its
// attention and feed-forward results. d->xq and d->hq are reused by several stages, so their
// contents must be consumed before the next quantization, and the order of calls in layer()
// matters.
constexpr uint32_t kRows = 16;
constexpr uint32_t kPackRows = 64;
constexpr uint64_t kReluValues = 4096;

inline uint32_t round16(uint32_t n) { return (n + 15) / 16 * 16; }
inline uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }
// Rounds up so that a short last job is counted: 100 rows at 16 each make 7 jobs, the last with 4
// rows.
inline int32_t jobs(uint64_t n, uint64_t per) { return (int32_t)((n + per - 1) / per); }

struct Ctx {
    vs_diarizer* d;
    uint32_t T;
    const float* w;
    const float* b;
};

void stage(vs_diarizer* d, const char* name, const float* rows, uint32_t n, uint32_t cols) {
    if (d->stage) d->stage(d->stage_ctx, name, rows, n, cols);
}

// LayerNorm of x row by row into the thread's row buffer, quantized (block 32) into xq.
void norm_quant_job(void* ctx, int32_t index, int32_t slot) {
    const Ctx* c = static_cast<const Ctx*>(ctx);
    vs_diarizer* d = c->d;
    const uint32_t D = d->d_model, r0 = (uint32_t)index * kRows, r1 = min32(c->T, r0 + kRows);
    // The normalised row goes to the thread's own scratch rather than back to d->x, which must
    // stay as it is for the residual addition that follows.
    float* row = d->scratch[slot].row;
    for (uint32_t r = r0; r < r1; ++r) {
        vs_layer_norm(row, D, d->x + (uint64_t)r * D, D, 1, D, c->w, c->b, d->net->ln_eps);
        vs_quantize_row_part(&d->xq, r, 0, D, row);
    }
}

void norm_quantize(vs_diarizer* d, uint32_t T, const float* w, const float* b) {
    // The shape is set before the jobs start, since they all write into this one record. Whatever
    // xq held before is lost.
    d->xq.cols = d->d_model;
    d->xq.block = 32;
    d->xq.rows = T;
    Ctx c{d, T, w, b};
    vs_pool_for(d->pool, norm_quant_job, &c, jobs(T, kRows));
}

void embed_norm_job(void* ctx, int32_t index, int32_t) {
    const Ctx* c = static_cast<const Ctx*>(ctx);
    const uint32_t D = c->d->d_model, r0 = (uint32_t)index * kRows;
    // Writes to d->x and leaves d->e raw, because the cache and FIFO later take their rows from
    // d->e.
    vs_layer_norm(c->d->x + (uint64_t)r0 * D, D, c->d->e + (uint64_t)r0 * D, D,
                  min32(c->T - r0, kRows), D, c->w, c->b, c->d->net->ln_eps);
}

void rotary_job(void* ctx, int32_t index, int32_t) {
    const Ctx* c = static_cast<const Ctx*>(ctx);
    vs_diarizer* d = c->d;
    const uint32_t D = d->d_model, h = d->head, half = h / 2, H = d->n_heads;
    const uint32_t r0 = (uint32_t)index * kRows, r1 = min32(c->T, r0 + kRows);
    // Rotates queries and keys in place, so it must run once per layer, after both products.
    // Within a head, value j pairs with value j + half. At a quarter turn the pair (1, 0) becomes
    // (0, 1).
    for (uint32_t t = r0; t < r1; ++t) {
        const float* cs = d->rope_cos + (uint64_t)t * half;
        const float* sn = d->rope_sin + (uint64_t)t * half;
        float* rows[2] = {d->q + (uint64_t)t * D, d->k + (uint64_t)t * D};
        for (float* v : rows)
            for (uint32_t a = 0; a < H; ++a) {
                float* hv = v + a * h;
                for (uint32_t j = 0; j < half; ++j) {
                    const float x0 = hv[j], x1 = hv[j + half];
                    hv[j] = x0 * cs[j] - x1 * sn[j];
                    hv[j + half] = x0 * sn[j] + x1 * cs[j];
                }
            }
    }
}

struct PackCtx {
    vs_pack pack;
    uint32_t D;
};

void pack_job(void* ctx, int32_t index, int32_t slot) {
    PackCtx* c = static_cast<PackCtx*>(ctx);
    const uint32_t r0 = (uint32_t)index * kPackRows;
    vs_pack_heads(&c->pack, 0, c->D, r0, min32(c->pack.rows - r0, kPackRows), slot);
}

void attention_job(void* ctx, int32_t index, int32_t slot) {
    const Ctx* c = static_cast<const Ctx*>(ctx);
    vs_diarizer* d = c->d;
    const uint32_t D = d->d_model, H = d->n_heads, h = d->head, T = c->T, T16 = round16(T);
    // Jobs go through all heads for one block of 16 rows, then the next block. With T = 40 and 8
    // heads there are 24 jobs; index 19 is head 3, rows 32 to 39, so m = 8.
    const uint32_t a = (uint32_t)index % H, t0 = (uint32_t)index / H * 16, m = min32(T - t0, 16);
    float* scores = d->scratch[slot].scores;
    vs_matmul_f32(scores, T16, d->kpack + (uint64_t)T16 * a * h, h, T16, h,
                  d->q + (uint64_t)t0 * D + a * h, D, m, nullptr, 0, 0);
    const float scale = (float)(1.0 / sqrt((double)h));
    // Softmax covers T columns, not T16, so the padding in the packed keys gets no weight. The
    // scale is 1 / sqrt(h), 0.125 for h = 64.
    for (uint32_t i = 0; i < m; ++i) vs_softmax(scores + (uint64_t)i * T16, T, scale);
    // Each job fills its head's h columns of its own rows in d->att, so jobs don't collide. The
    // panel offset a * h * T16 needs h to be a multiple of 16.
    vs_matmul_f32(d->att + (uint64_t)t0 * D + a * h, D, d->vpan + (uint64_t)a * h * T16, T16, h,
                  T, scores, T16, m, nullptr, 0, 0);
}

void layer(vs_diarizer* d, const vs_dia_layer* L, uint32_t T) {
    const uint32_t D = d->d_model, F = d->ff_dim, h = d->head, T16 = round16(T);
    // Queries, keys and values are all made from this one quantized input, and must be finished
    // before xq is reused for the attention output below.
    norm_quantize(d, T, L->att_norm_w, L->att_norm_b);
    vs_linear(d->pool, d->q, D, &L->att_q, nullptr, &d->xq, 0, nullptr, nullptr);
    vs_linear(d->pool, d->k, D, &L->att_k, nullptr, &d->xq, 0, nullptr, nullptr);
    vs_linear_panels(d->pool, d->vpan, (uint64_t)16 * T16, &L->att_v, &d->xq);
    Ctx c{d, T, nullptr, nullptr};
    // Keys must be rotated before they are packed, and packed before attention reads them.
    vs_pool_for(d->pool, rotary_job, &c, jobs(T, kRows));
    PackCtx pc{{d->kpack, d->k, D, T, T16, h}, D};
    vs_pool_for(d->pool, pack_job, &pc, jobs(T, kPackRows));
    vs_pool_for(d->pool, attention_job, &c, jobs(T, 16) * (int32_t)d->n_heads);
    vs_quantize_rows(d->pool, &d->xq, d->att, D, T, D, 32);
    // Accumulating adds the result to d->x, which is the residual connection; the second norm
    // below then sees the updated rows.
    vs_linear(d->pool, d->x, D, &L->att_o, L->att_o_b, &d->xq, 1, nullptr, nullptr);

    norm_quantize(d, T, L->ff_norm_w, L->ff_norm_b);
    d->hq.cols = F;
    d->hq.block = 32;
    d->hq.rows = T;
    // The activation and quantization run as a follow-up inside the product, so d->hq is ready for
    // ff_down when vs_linear returns.
    vs_act_quant post{d->hidden, F, &d->hq, vs_gelu};
    vs_linear(d->pool, d->hidden, F, &L->ff_up, L->ff_up_b, &d->xq, 0, vs_activate_quantize,
              &post);
    vs_linear(d->pool, d->x, D, &L->ff_down, L->ff_down_b, &d->hq, 1, nullptr, nullptr);
}

// Row t of the up-sampling input: quantized rows t-1, t, t+1 of y side by side.
void upsample_input_job(void* ctx, int32_t index, int32_t) {
    const Ctx* c = static_cast<const Ctx*>(ctx);
    vs_diarizer* d = c->d;
    const uint32_t P = d->proj_dim, nb = P / 32, T = c->T;
    const uint32_t r0 = (uint32_t)index * kRows, r1 = min32(T, r0 + kRows);
    for (uint32_t t = r0; t < r1; ++t)
        for (uint32_t part = 0; part < 3; ++part) {
            int8_t* dst = d->upq.data + (uint64_t)t * 3 * P + part * P;
            float* scales = d->upq.scales + (uint64_t)t * 3 * nb + part * nb;
            // Row 0 has no row before it, so part 0 is zeros and parts 1 and 2 are rows 0 and 1;
            // the last row is padded likewise at the other end. Copying quantized data works
            // because P is a whole number of 32-value blocks, each bringing its own scale.
            const int64_t src = (int64_t)t + part - 1;
            if (src < 0 || src >= (int64_t)T) {
                memset(dst, 0, P);
                memset(scales, 0, nb * sizeof(float));
            } else {
                memcpy(dst, d->yq.data + (uint64_t)src * P, P);
                memcpy(scales, d->yq.scales + (uint64_t)src * nb, nb * sizeof(float));
            }
        }
}

struct ReluCtx {
    float* v;
    uint64_t n;
};

void relu_job(void* ctx, int32_t index, int32_t) {
    const ReluCtx* c = static_cast<const ReluCtx*>(ctx);
    // Treats the buffer as one flat array. For 10000 values there are three jobs, and the last
    // handles 10000 - 8192 = 1808.
    const uint64_t i0 = (uint64_t)index * kReluValues;
    vs_relu(c->v + i0, c->n - i0 < kReluValues ? c->n - i0 : kReluValues);
}

void probability_job(void* ctx, int32_t index, int32_t) {
    const Ctx* c = static_cast<const Ctx*>(ctx);
    vs_diarizer* d = c->d;
    const uint32_t n = d->n_spk, S = d->n_spk16, U = d->upsample;
    const uint32_t r0 = (uint32_t)index * kRows, r1 = min32(c->T, r0 + kRows);
    for (uint32_t t = r0; t < r1; ++t) {
        // Logit rows are S wide, but just the first n columns are speakers. The row value is the
        // mean over its U frames, 0.8 and 0.4 giving 0.6, and this is what the cache scoring uses.
        for (uint32_t f = t * U; f < (t + 1) * U; ++f)
            for (uint32_t s = 0; s < n; ++s)
                d->probs[(uint64_t)f * n + s] = vs_sigmoid(d->o[(uint64_t)f * S + s]);
        for (uint32_t s = 0; s < n; ++s) {
            float sum = 0.0f;
            for (uint32_t f = t * U; f < (t + 1) * U; ++f) sum += d->probs[(uint64_t)f * n + s];
            d->row_probs[(uint64_t)t * n + s] = sum / (float)U;
        }
    }
}

}  // namespace

extern "C" void vs_dia_network(vs_diarizer* d, uint32_t window_from, uint32_t rows) {
    const vs_dia_net* net = d->net;
    const uint32_t D = d->d_model, P = d->proj_dim, U = d->upsample, S = d->n_spk16;
    const uint32_t M = d->model->features.n_mels * d->stack, T = window_from + rows;
    if (T == 0) return;

    // 1. embeddings of the window's stacked rows, after the cache and FIFO rows
    vs_quantize_rows(d->pool, &d->featq, d->feat, M, rows, M, 32);
    // The window's embeddings go behind the window_from rows the caller has placed, which are left
    // untouched.
    vs_linear(d->pool, d->e + (uint64_t)window_from * D, D, &net->stack_w, nullptr, &d->featq, 0,
              nullptr, nullptr);
    stage(d, "embed", d->e, T, D);

    // 2. x = LayerNorm(e)
    Ctx c{d, T, net->embed_norm_w, net->embed_norm_b};
    vs_pool_for(d->pool, embed_norm_job, &c, jobs(T, kRows));

    // 3. layers, the caller's stop asked before each: a full-size one takes tens of
    // milliseconds, a step's whole network seconds on a busy machine
    for (uint32_t l = 0; l < net->n_layers; ++l) {
        // Returning here leaves probs and row_probs from an earlier step, so the caller must check
        // d->stopped before using them.
        if (vs_dia_stopping(d)) return;
        layer(d, &net->layers[l], T);
        char name[16];
        vs_format(name, sizeof name, "layer%u", l);
        stage(d, name, d->x, T, D);
    }

    if (vs_dia_stopping(d)) return;

    // 4-5. final norm, projection, quantized
    norm_quantize(d, T, net->final_norm_w, net->final_norm_b);
    vs_linear(d->pool, d->y, P, &net->proj, net->proj_b, &d->xq, 0, nullptr, nullptr);
    stage(d, "proj", d->y, T, P);
    vs_quantize_rows(d->pool, &d->yq, d->y, P, T, P, 32);

    // 6-7. up-sampling
    d->upq.rows = T;
    d->upq.cols = 3 * P;
    d->upq.block = 32;
    vs_pool_for(d->pool, upsample_input_job, &c, jobs(T, kRows));
    // Each row gives U * P values, which lie in memory as U frames of P. From here on the same
    // buffer is read as T * U rows.
    vs_linear(d->pool, d->z, (uint64_t)U * P, &net->up, net->up_b, &d->upq, 0, nullptr, nullptr);
    ReluCtx rc{d->z, (uint64_t)T * U * P};
    vs_pool_for(d->pool, relu_job, &rc, jobs(rc.n, kReluValues));
    stage(d, "up", d->z, T * U, P);

    // 8. head
    vs_quantize_rows(d->pool, &d->zq, d->z, P, T * U, P, 32);
    // The layers are done with d->hq, so it takes a new shape for the head. It was carved for the
    // larger of F and U * P values per row, which covers both uses.
    d->hq.cols = P;
    d->hq.block = 32;
    d->hq.rows = T * U;
    vs_act_quant rq{d->w, P, &d->hq, vs_relu};
    vs_linear(d->pool, d->w, P, &net->head_hidden, net->head_hidden_b, &d->zq, 0,
              vs_activate_quantize, &rq);
    vs_linear(d->pool, d->o, S, &net->head_out, net->head_out_b, &d->hq, 0, nullptr, nullptr);
    stage(d, "logits", d->o, T * U, S);

    // 9-10. probabilities per output frame and per row
    vs_pool_for(d->pool, probability_job, &c, jobs(T, kRows));
    stage(d, "probs", d->probs, T * U, d->n_spk);
}
