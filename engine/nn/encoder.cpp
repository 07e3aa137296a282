// Conformer encoder: the convolutional front end that reduces time and
// frequency eightfold, relative-position embeddings, and the layers
// (feed-forward, self-attention, convolution module, feed-forward, norm).
#include <math.h>
#include <pthread.h>
#include <stdlib.h>

#include "nn/asr.h"

namespace {

constexpr uint32_t kFrontFrames = 8;  // encoder frames per front-end job
constexpr uint32_t kRowJob = 16;      // rows per normalisation or embedding job
constexpr uint32_t kChannelJob = 64;  // channels per depthwise-convolution job

inline uint32_t round16(uint32_t n) { return (n + 15) / 16 * 16; }
inline uint32_t min32(uint32_t a, uint32_t b) { return a < b ? a : b; }

struct Shapes {
    uint32_t T0, T1, T2, T;
};

inline void step_done(vs_asr* s, const char* name) {
    if (s->step) s->step(s->step_ctx, name);
}

// ---- front end -----------------------------------------------------------

struct FrontJob {
    vs_asr* s;
    Shapes sh;
};

// Pointwise convolution of n positions in place, then ReLU.
void pointwise_relu(float* rows, uint32_t n, const vs_weight* w, const float* bias, vs_q8* q) {
    q->rows = n;
    q->cols = w->cols;
    q->block = 32;
    vs_quantize(q, rows, w->cols);
    vs_matmul_q8(rows, w->rows, w->data, w->scale, bias, w->rows, q, 0);
    const uint64_t total = (uint64_t)n * w->rows;
    for (uint64_t i = 0; i < total; ++i) rows[i] = rows[i] > 0.0f ? rows[i] : 0.0f;
}

void front_job(void* ctx, int32_t index, int32_t slot) {
    const FrontJob* j = static_cast<const FrontJob*>(ctx);
    vs_asr* s = j->s;
    const vs_encoder& en = s->model->encoder;
    vs_asr_scratch* sc = &s->scratch[slot];
    const uint32_t M = s->model->features.n_mels, B = en.sub_channels;
    const uint32_t W1 = M / 2, W2 = M / 4, W3 = M / 8;
    const uint32_t e0 = (uint32_t)index * kFrontFrames, e1 = min32(j->sh.T, e0 + kFrontFrames);
    const uint32_t a2 = e0 ? 2 * e0 - 1 : 0, b2 = min32(j->sh.T2, 2 * e1);
    const uint32_t a1 = a2 ? 2 * a2 - 1 : 0, b1 = min32(j->sh.T1, 2 * b2);
    vs_conv2d_s2(sc->sub1, s->features, 0, j->sh.T0, M, B, 0, en.sub_conv0_w, en.sub_conv0_b, 1,
                 a1, b1);
    vs_conv2d_s2(sc->sub2, sc->sub1, a1, j->sh.T1, W1, B, 1, en.sub_dw1_w, en.sub_dw1_b, 0, a2,
                 b2);
    pointwise_relu(sc->sub2, (b2 - a2) * W2, &en.sub_pw1, en.sub_pw1_b, &sc->subq);
    vs_conv2d_s2(sc->sub3, sc->sub2, a2, j->sh.T2, W2, B, 1, en.sub_dw2_w, en.sub_dw2_b, 0, e0,
                 e1);
    pointwise_relu(sc->sub3, (e1 - e0) * W3, &en.sub_pw2, en.sub_pw2_b, &sc->subq);
    for (uint32_t t = e0; t < e1; ++t)
        vs_quantize_row_part(&s->subq, t, 0, W3 * B, sc->sub3 + (uint64_t)(t - e0) * W3 * B);
}

void front_end(vs_asr* s, const Shapes& sh) {
    const vs_encoder& en = s->model->encoder;
    s->subq.rows = sh.T;
    s->subq.cols = s->model->features.n_mels / 8 * en.sub_channels;
    s->subq.block = 32;
    FrontJob j{s, sh};
    vs_pool_for(s->pool, front_job, &j, (int32_t)((sh.T + kFrontFrames - 1) / kFrontFrames));
    step_done(s, "front convolutions");
    vs_linear(s->pool, s->x, en.d_model, &en.sub_out, en.sub_out_b, &s->subq, 0, nullptr, nullptr);
    step_done(s, "front projection");
}

// ---- position embeddings -------------------------------------------------
//
// The position rows depend only on the chunk's length, and the rows of a
// shorter chunk are a run of the longest chunk's rows (the same offsets from
// the same centre). So each layer's packed projections of the longest chunk
// are made once per model, by the first encode, and every chunk reads its run
// of them; a chunk longer than that (or a model whose table could not be
// had) projects its own rows.

struct PosJob {
    const vs_encoder* en;
    float* rows;  // 2T - 1 rows of d_model
    uint32_t T;
};

void positions_job(void* ctx, int32_t index, int32_t) {
    const PosJob* j = static_cast<const PosJob*>(ctx);
    const uint32_t D = j->en->d_model, P = 2 * j->T - 1;
    for (uint32_t i = (uint32_t)index * kRowJob; i < P && i < (uint32_t)index * kRowJob + kRowJob; ++i) {
        const double p = (double)j->T - 1.0 - i;
        float* row = j->rows + (uint64_t)i * D;
        for (uint32_t k = 0; k < D / 2; ++k) {
            const double a = p * (double)j->en->pos_freq[k];
            row[2 * k] = (float)sin(a);
            row[2 * k + 1] = (float)cos(a);
        }
    }
}

// Position rows of a chunk of T encoder frames, quantized into q.
void position_rows(vs_pool* pool, const vs_encoder& en, uint32_t T, float* rows, vs_q8* q) {
    const uint32_t P = 2 * T - 1, D = en.d_model;
    PosJob j{&en, rows, T};
    vs_pool_for(pool, positions_job, &j, (int32_t)((P + kRowJob - 1) / kRowJob));
    vs_quantize_rows(pool, q, rows, D, P, D, 32);
}

// Encoder frames of the longest chunk.
uint32_t longest_t(const vs_model* m) {
    const uint32_t T0 = vs_mel_frame_count(m, VS_LONGEST_CHUNK);
    const uint32_t T1 = (T0 + 1) / 2, T2 = (T1 + 1) / 2;
    return (T2 + 1) / 2;
}

pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;

// The model's table of packed position projections, made here on the first
// call (the pool does the products); null when there is no memory for it.
const float* position_table(vs_asr* s) {
    vs_model* m = const_cast<vs_model*>(s->model);  // the table is the model's shared cache
    const float* table = __atomic_load_n(&m->positions, __ATOMIC_ACQUIRE);
    if (s->own_positions) return nullptr;
    if (table) return table;
    pthread_mutex_lock(&g_table_lock);
    table = __atomic_load_n(&m->positions, __ATOMIC_ACQUIRE);
    if (!table) {
        const vs_encoder& en = m->encoder;
        const uint64_t D = en.d_model, dh = D / en.n_heads, Tc = longest_t(m);
        const uint64_t P = 2 * Tc - 1, P16 = round16((uint32_t)P), layer = P16 * D;
        float* made = static_cast<float*>(aligned_alloc(64, en.n_layers * layer * 4));
        float* rows = static_cast<float*>(aligned_alloc(64, 2 * P * D * 4));
        int8_t* bytes = static_cast<int8_t*>(aligned_alloc(64, (P * D + 63) / 64 * 64));
        float* scales = static_cast<float*>(aligned_alloc(64, (P * D / 32 * 4 + 63) / 64 * 64));
        if (made && rows && bytes && scales) {
            vs_q8 q{bytes, scales, 0, 0, 0};
            position_rows(s->pool, en, (uint32_t)Tc, rows, &q);
            float* projected = rows + P * D;
            for (uint32_t l = 0; l < en.n_layers; ++l) {
                vs_pack pack{made + l * layer, projected, D, (uint32_t)P, (uint32_t)P16,
                             (uint32_t)dh};
                vs_linear(s->pool, projected, D, &en.layers[l].att_pos, nullptr, &q, 0,
                          vs_pack_heads, &pack);
            }
            __atomic_store_n(&m->positions, made, __ATOMIC_RELEASE);
            table = made;
        } else {
            free(made);
        }
        free(rows);
        free(bytes);
        free(scales);
    }
    pthread_mutex_unlock(&g_table_lock);
    return table;
}

// What a chunk's attention reads its position projections from.
struct Positions {
    const float* table;  // the model's table, or null: the session's own pepack
    uint32_t first;      // the chunk's first row in the table, rounded down to 16
    uint32_t lead;       // its offset from there
    uint32_t cols;       // table rows read per head, whole panels
    uint32_t P16;        // head stride of the table in rows
};

Positions positions(vs_asr* s, uint32_t T) {
    Positions p{nullptr, 0, 0, round16(2 * T - 1), round16(2 * T - 1)};
    const uint32_t Tc = longest_t(s->model);
    if (T <= Tc) p.table = position_table(s);
    if (p.table) {
        const uint32_t o = Tc - T;
        p.first = o / 16 * 16;
        p.lead = o % 16;
        p.cols = round16(p.lead + 2 * T - 1);
        p.P16 = round16(2 * Tc - 1);
    } else {
        position_rows(s->pool, s->model->encoder, T, s->pos, &s->posq);
    }
    step_done(s, "positions");
    return p;
}

// ---- row steps -----------------------------------------------------------

struct NormJob {
    vs_asr* s;
    uint32_t T;
    const float* w;
    const float* b;
};

void norm_in_place_job(void* ctx, int32_t index, int32_t) {
    const NormJob* j = static_cast<const NormJob*>(ctx);
    const uint32_t D = j->s->model->encoder.d_model, r0 = (uint32_t)index * kRowJob;
    float* x = j->s->x + (uint64_t)r0 * D;
    vs_layer_norm(x, D, x, D, min32(j->T - r0, kRowJob), D, j->w, j->b, j->s->model->encoder.ln_eps);
}

// The normalised rows a block's products read, made in the products' own run.
struct NormRows {
    vs_asr* s;
    const float* w;
    const float* b;
    const float* out_w;  // the previous layer's output norm, still to apply to x, or null
    const float* out_b;
};

// LN(x) into ln, each row quantized (block 32) into xq; first, when the
// previous layer left it, that layer's output norm of x in place.
void norm_rows(void* ctx, uint32_t r0, uint32_t n, int32_t) {
    const NormRows* j = static_cast<const NormRows*>(ctx);
    vs_asr* s = j->s;
    const uint32_t D = s->model->encoder.d_model;
    const float eps = s->model->encoder.ln_eps;
    float* x = s->x + (uint64_t)r0 * D;
    if (j->out_w) vs_layer_norm(x, D, x, D, n, D, j->out_w, j->out_b, eps);
    vs_layer_norm(s->ln + (uint64_t)r0 * D, D, x, D, n, D, j->w, j->b, eps);
    vs_q8 part = vs_q8_rows(&s->xq, r0, n);
    vs_quantize(&part, s->ln + (uint64_t)r0 * D, D);
}

// Products of LN(x): the rows are normalised and quantized into xq in the
// products' own pool run.
void norm_products(vs_asr* s, uint32_t T, NormRows rows, const vs_product* products,
                   uint32_t count) {
    s->xq.cols = s->model->encoder.d_model;
    s->xq.block = 32;
    s->xq.rows = T;
    vs_linear_many(s->pool, &s->xq, norm_rows, &rows, products, count);
}

// ---- feed-forward ----------------------------------------------------------

void feed_forward(vs_asr* s, uint32_t T, NormRows norm, const vs_weight* up,
                  const vs_weight* down) {
    const uint32_t D = s->model->encoder.d_model, F = s->model->encoder.ff_dim;
    s->hq.cols = F;
    s->hq.block = 32;
    s->hq.rows = T;
    vs_act_quant post{s->hidden, F, &s->hq, vs_silu};
    const vs_product p{s->hidden, F, up, nullptr, 0, vs_activate_quantize, &post, 0};
    norm_products(s, T, norm, &p, 1);
    step_done(s, "norm + ff up + silu");
    vs_linear(s->pool, s->x, D, down, nullptr, &s->hq, 1, nullptr, nullptr);
    step_done(s, "ff down");
}

// ---- self-attention ---------------------------------------------------------

struct AttJob {
    vs_asr* s;
    const vs_enc_layer* L;
    uint32_t T;
    const float* pe;  // head 0's position panels from the chunk's first row
    Positions pos;
    bool quantize;    // the jobs quantize their outputs into xq
};

void attention_job(void* ctx, int32_t index, int32_t slot) {
    const AttJob* j = static_cast<const AttJob*>(ctx);
    vs_asr* s = j->s;
    const vs_encoder& en = s->model->encoder;
    vs_asr_scratch* sc = &s->scratch[slot];
    const uint32_t D = en.d_model, H = en.n_heads, dh = D / H, T = j->T;
    const uint32_t T16 = round16(T), N = j->pos.cols, P16 = j->pos.P16;
    // Head by head: a head's keys, values and position panels stay in cache
    // while its row blocks go by.
    const uint32_t blocks = (T + 15) / 16;
    const uint32_t head = (uint32_t)index / blocks, t0 = (uint32_t)index % blocks * 16;
    const uint32_t m = min32(T - t0, 16);
    const float* bu = j->L->att_bias_u + head * dh;
    const float* bv = j->L->att_bias_v + head * dh;
    for (uint32_t i = 0; i < m; ++i) {
        const float* q = s->q + (uint64_t)(t0 + i) * D + head * dh;
        for (uint32_t d = 0; d < dh; ++d) {
            sc->qu[i * dh + d] = q[d] + bu[d];
            sc->qv[i * dh + d] = q[d] + bv[d];
        }
    }
    float* content = sc->scores;
    float* position = sc->scores + 16 * (uint64_t)T16;
    vs_matmul_f32(content, T16, s->kpack + (uint64_t)T16 * head * dh, dh, T16, dh, sc->qu, dh, m,
                  nullptr, 0, 0);
    // Row i reads the T position columns from lead + T - 1 - (t0 + i): only the
    // panels of those m windows are made (each value is the same fma chain
    // whichever panels are made alongside it).
    const uint32_t lo = (j->pos.lead + T - t0 - m) / 16, hi = (j->pos.lead + 2 * T - 2 - t0) / 16;
    const uint32_t width = min32(16 * (hi - lo + 1), N - 16 * lo);
    vs_matmul_f32(position, width, j->pe + (uint64_t)P16 * head * dh + (uint64_t)16 * lo * dh, dh,
                  width, dh, sc->qv, dh, m, nullptr, 0, 0);
    const float scale = (float)(1.0 / sqrt((double)dh));
    for (uint32_t i = 0; i < m; ++i) {
        float* row = content + (uint64_t)i * T16;
        const float* pos =
            position + (uint64_t)i * width + j->pos.lead + (T - 1 - (t0 + i)) - 16 * lo;
        for (uint32_t k = 0; k < T; ++k) row[k] = row[k] + pos[k];
        vs_softmax(row, T, scale);
    }
    float* out = s->att + (uint64_t)t0 * D + head * dh;
    vs_matmul_f32(out, D, s->vpan + (uint64_t)head * dh * T16, T16, dh, T, content, T16, m,
                  nullptr, 0, 0);
    // Whole blocks of 32 inside the head: its part of each row is quantized here.
    if (j->quantize)
        for (uint32_t i = 0; i < m; ++i)
            vs_quantize_row_part(&s->xq, t0 + i, head * dh, dh, out + (uint64_t)i * D);
}

void attention(vs_asr* s, const vs_enc_layer* L, uint32_t l, uint32_t T, const Positions& pos) {
    const vs_encoder& en = s->model->encoder;
    const uint32_t D = en.d_model, dh = D / en.n_heads, T16 = round16(T);
    const uint32_t P = 2 * T - 1, P16 = round16(P);
    vs_pack keys{s->kpack, s->kf, D, T, T16, dh};
    const vs_product qkv[3] = {
        {s->q, D, &L->att_q, nullptr, 0, nullptr, nullptr, 0},
        {s->kf, D, &L->att_k, nullptr, 0, vs_pack_heads, &keys, 0},
        {s->vpan, 16, &L->att_v, nullptr, 0, nullptr, nullptr, (uint64_t)16 * T16},
    };
    norm_products(s, T, NormRows{s, L->att_norm_w, L->att_norm_b, nullptr, nullptr}, qkv, 3);
    step_done(s, "norm + att q k v");
    const float* pe = s->pepack;
    if (pos.table) {
        pe = pos.table + (uint64_t)l * pos.P16 * D + (uint64_t)pos.first * dh;
    } else {
        vs_pack pack{s->pepack, s->kf, D, P, P16, dh};
        vs_linear(s->pool, s->kf, D, &L->att_pos, nullptr, &s->posq, 0, vs_pack_heads, &pack);
        step_done(s, "att position");
    }
    // The products above were the last to read xq.
    AttJob j{s, L, T, pe, pos, dh % 32 == 0};
    vs_pool_for(s->pool, attention_job, &j, (int32_t)(((T + 15) / 16) * en.n_heads));
    step_done(s, "attention f32");
    if (j.quantize) {
        s->xq.rows = T;  // cols and block are D and 32 already, from the norm
    } else {
        vs_quantize_rows(s->pool, &s->xq, s->att, D, T, D, 32);
        step_done(s, "quantize");
    }
    vs_linear(s->pool, s->x, D, &L->att_o, nullptr, &s->xq, 1, nullptr, nullptr);
    step_done(s, "att out");
}

// ---- convolution module -----------------------------------------------------

struct ConvJob {
    vs_asr* s;
    const vs_enc_layer* L;
    uint32_t T;
    int32_t glu_jobs;
    vs_latch glu_done;
};

// GLU in jobs of rows first; then the depthwise convolution in jobs of
// channels, which read every row and so wait for the GLU jobs.
void glu_depthwise_job(void* ctx, int32_t index, int32_t) {
    ConvJob* j = static_cast<ConvJob*>(ctx);
    vs_asr* s = j->s;
    const uint32_t D = s->model->encoder.d_model, K = s->model->encoder.conv_kernel;
    if (index < j->glu_jobs) {
        const uint32_t r0 = (uint32_t)index * kRowJob;
        vs_glu(s->glu + (uint64_t)r0 * D, D, s->hidden + (uint64_t)r0 * 2 * D, 2 * D,
               min32(j->T - r0, kRowJob), D);
        vs_latch_add(&j->glu_done);
        return;
    }
    vs_latch_wait(s->pool, &j->glu_done, (uint32_t)j->glu_jobs);
    const uint32_t c0 = (uint32_t)(index - j->glu_jobs) * kChannelJob, n = min32(D - c0, kChannelJob);
    vs_dwconv_silu(s->att + c0, D, s->glu + c0, D, j->T, n, j->L->conv_dw + (uint64_t)c0 * K,
                   j->L->conv_dw_b + c0, K);
    for (uint32_t t = 0; t < j->T; ++t)
        vs_quantize_row_part(&s->xq, t, c0, n, s->att + (uint64_t)t * D + c0);
}

void convolution(vs_asr* s, const vs_enc_layer* L, uint32_t T) {
    const uint32_t D = s->model->encoder.d_model;
    const vs_product p{s->hidden, 2 * D, &L->conv_pw1, nullptr, 0, nullptr, nullptr, 0};
    norm_products(s, T, NormRows{s, L->conv_norm_w, L->conv_norm_b, nullptr, nullptr}, &p, 1);
    step_done(s, "norm + conv pointwise 1");
    ConvJob j{s, L, T, (int32_t)((T + kRowJob - 1) / kRowJob), {}};
    vs_pool_for(s->pool, glu_depthwise_job, &j,
                j.glu_jobs + (int32_t)((D + kChannelJob - 1) / kChannelJob));
    step_done(s, "glu + depthwise + silu + quantize");
    vs_linear(s->pool, s->x, D, &L->conv_pw2, nullptr, &s->xq, 1, nullptr, nullptr);
    step_done(s, "conv pointwise 2");
}

// A layer's output norm is left to the next layer's first norm job, which
// applies it to x in place before its own, unless it is the last layer or a
// test reads each layer's output.
bool output_norm_left(const vs_asr* s, uint32_t l) {
    return !s->stage && l + 1 < s->model->encoder.n_layers;
}

void layer(vs_asr* s, uint32_t l, uint32_t T, const Positions& pos) {
    const vs_enc_layer* L = &s->model->encoder.layers[l];
    const vs_enc_layer* prev = l > 0 && output_norm_left(s, l - 1) ? L - 1 : nullptr;
    feed_forward(s, T,
                 NormRows{s, L->ff1_norm_w, L->ff1_norm_b, prev ? prev->out_norm_w : nullptr,
                          prev ? prev->out_norm_b : nullptr},
                 &L->ff1_up, &L->ff1_down);
    attention(s, L, l, T, pos);
    convolution(s, L, T);
    feed_forward(s, T, NormRows{s, L->ff2_norm_w, L->ff2_norm_b, nullptr, nullptr}, &L->ff2_up,
                 &L->ff2_down);
    if (output_norm_left(s, l)) return;
    NormJob j{s, T, L->out_norm_w, L->out_norm_b};
    vs_pool_for(s->pool, norm_in_place_job, &j, (int32_t)((T + kRowJob - 1) / kRowJob));
    step_done(s, "out norm");
    if (s->stage) s->stage(s->stage_ctx, (int32_t)l, s->x, T);
}

int compare_doubles(const void* a, const void* b) {
    const double x = *static_cast<const double*>(a), y = *static_cast<const double*>(b);
    return x < y ? -1 : x > y;
}

double median(double* v, uint32_t n) {
    qsort(v, n, sizeof(double), compare_doubles);
    return (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Times layers in pairs on all threads and on the performance cores and keeps
// the faster count; returns the number of layers it ran.
uint32_t thread_trial(vs_asr* s, uint32_t T, const Positions& pos) {
    vs_pool_wait_background(s->pool);
    const uint32_t n = s->model->encoder.n_layers;
    const uint32_t L = (n < 64 ? n : 64) / 4 * 4;
    double all[32], perf[32];
    uint32_t na = 0, np = 0;
    for (uint32_t l = 0; l < L; ++l) {
        if (s->stop && s->stop(s->stop_ctx)) {
            // Stopped half-way: the next chunk long enough runs the whole trial.
            s->trial = 1;
            vs_pool_set_active(s->pool, s->active);
            return n;
        }
        const bool on_all = (l / 2) % 2 == 0;
        if (l % 2 == 0)
            vs_pool_set_active(s->pool, on_all ? s->threads_all : s->threads_performance);
        const double t0 = vs_seconds();
        layer(s, l, T, pos);
        const double dt = vs_seconds() - t0;
        if (on_all) all[na++] = dt; else perf[np++] = dt;
    }
    const bool performance = median(perf, np) < median(all, na);
    s->active = performance ? s->threads_performance : s->threads_all;
    vs_pool_set_active(s->pool, s->active);
    return L;
}

}  // namespace

extern "C" uint32_t vs_encode(vs_asr* s, uint32_t T0) {
    if (T0 == 0) return 0;
    if (T0 > s->max_t0) T0 = s->max_t0;
    Shapes sh;
    sh.T0 = T0;
    sh.T1 = (T0 + 1) / 2;
    sh.T2 = (sh.T1 + 1) / 2;
    sh.T = (sh.T2 + 1) / 2;
    const vs_encoder& en = s->model->encoder;
    vs_pool_set_active(s->pool, s->active);
    front_end(s, sh);
    if (s->stage) s->stage(s->stage_ctx, -1, s->x, sh.T);
    const Positions pos = positions(s, sh.T);
    uint32_t first = 0;
    if (en.n_layers >= 8 && T0 >= 793 && s->trial != 0 && --s->trial == 0)
        first = thread_trial(s, sh.T, pos);
    for (uint32_t l = first; l < en.n_layers; ++l) {
        if (s->stop && s->stop(s->stop_ctx)) break;
        layer(s, l, sh.T, pos);
    }
    return sh.T;
}

extern "C" void vs_joint_project(vs_asr* s, uint32_t T, float* enc) {
    const uint32_t D = s->model->encoder.d_model, J = s->model->decoder.joint_hidden;
    if (T == 0) return;
    vs_quantize_rows(s->pool, &s->encq, s->x, D, T, D, D);
    vs_linear(s->pool, enc, J, &s->model->decoder.joint_enc, s->model->decoder.joint_enc_b,
              &s->encq, 0, nullptr, nullptr);
}
