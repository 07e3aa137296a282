// Shared layer steps: quantizing activations, tiled q8 products with post
// steps, and the panel layouts of attention.
#include "nn/layers.h"

namespace {

constexpr uint32_t kQuantRows = 16;  // rows per quantization job

struct QuantJob {
    vs_q8* q;
    const float* src;
    uint64_t ld;
};

void quantize_job(void* ctx, int32_t index, int32_t) {
    const QuantJob* j = static_cast<const QuantJob*>(ctx);
    const uint32_t r0 = (uint32_t)index * kQuantRows;
    const uint32_t n = j->q->rows - r0 < kQuantRows ? j->q->rows - r0 : kQuantRows;
    vs_q8 part = vs_q8_rows(j->q, r0, n);
    vs_quantize(&part, j->src + (uint64_t)r0 * j->ld, j->ld);
}

struct LinearJob {
    float* out;
    uint64_t ldo;
    const vs_weight* w;
    const float* bias;
    const vs_q8* a;
    int accumulate;
    vs_post_fn post;
    void* post_ctx;
    vs_tiling tiling;
};

void linear_job(void* ctx, int32_t index, int32_t slot) {
    const LinearJob* j = static_cast<const LinearJob*>(ctx);
    const vs_tiling& t = j->tiling;
    const uint32_t block = (uint32_t)index / t.tiles, tile = (uint32_t)index % t.tiles;
    const uint32_t o0 = tile * t.tile, r0 = block * t.block;
    const uint32_t R = j->w->rows, T = j->a->rows, K = j->w->cols;
    const uint32_t cols = R - o0 < t.tile ? R - o0 : t.tile;
    const uint32_t rows = T - r0 < t.block ? T - r0 : t.block;
    const vs_q8 part = vs_q8_rows(j->a, r0, rows);
    vs_matmul_q8(j->out + (uint64_t)r0 * j->ldo + o0, j->ldo, j->w->data + (uint64_t)o0 * K,
                 j->w->scale + o0, j->bias ? j->bias + o0 : nullptr, cols, &part, j->accumulate);
    if (j->post) j->post(j->post_ctx, o0, cols, r0, rows, slot);
}

struct PanelJob {
    float* out;
    uint64_t stride;
    const vs_weight* w;
    const vs_q8* a;
};

void panel_job(void* ctx, int32_t index, int32_t) {
    const PanelJob* j = static_cast<const PanelJob*>(ctx);
    const uint32_t panels = j->w->rows / 16, K = j->w->cols;
    for (uint32_t c = (uint32_t)index * 4; c < panels && c < (uint32_t)index * 4 + 4; ++c)
        vs_matmul_q8(j->out + c * j->stride, 16, j->w->data + (uint64_t)c * 16 * K,
                     j->w->scale + c * 16, nullptr, 16, j->a, 0);
}

}  // namespace

extern "C" void vs_quantize_rows(vs_pool* pool, vs_q8* q, const float* src, uint64_t ld,
                                 uint32_t rows, uint32_t cols, uint32_t block) {
    q->cols = cols;
    q->block = block;
    q->rows = rows;
    if (rows == 0) return;
    QuantJob j{q, src, ld};
    vs_pool_for(pool, quantize_job, &j, (int32_t)((rows + kQuantRows - 1) / kQuantRows));
}

extern "C" void vs_quantize_row_part(vs_q8* q, uint32_t row, uint32_t first, uint32_t count,
                                     const float* src) {
    vs_q8 part;
    part.data = q->data + (uint64_t)row * q->cols + first;
    part.scales = q->scales + (uint64_t)row * (q->cols / q->block) + first / q->block;
    part.cols = count;
    part.block = q->block;
    part.rows = 1;
    vs_quantize(&part, src, count);
}

extern "C" vs_tiling vs_linear_tiling(uint32_t R, uint32_t T, int32_t active) {
    const uint64_t a = active < 1 ? 1 : (uint64_t)active;
    vs_tiling t;
    t.tile = R / 256 < 2 * a ? 64 : 256;
    t.tiles = (R + t.tile - 1) / t.tile;
    t.block = T;
    t.blocks = T ? 1 : 0;
    if (T < 96) return t;
    const uint32_t most = 2 + (T - 96) / 48 < 8 ? 2 + (T - 96) / 48 : 8;
    uint64_t best_idle = 0, best_slots = 1;
    uint32_t best = 0;
    for (uint32_t h = 1; h <= most; ++h) {
        const uint64_t jobs = (uint64_t)h * t.tiles;
        const uint64_t slots = (jobs + a - 1) / a * a;
        const uint64_t idle = slots - jobs;
        // idle / slots < best_idle / best_slots, as exact fractions
        if (best == 0 || idle * best_slots < best_idle * slots) {
            best = h;
            best_idle = idle;
            best_slots = slots;
        }
    }
    if (best >= 2) {
        const uint32_t size = ((T + best - 1) / best + 11) / 12 * 12;
        t.block = size;
        t.blocks = (T + size - 1) / size;
    }
    return t;
}

extern "C" void vs_linear(vs_pool* pool, float* out, uint64_t ldo, const vs_weight* w,
                          const float* bias, const vs_q8* a, int accumulate, vs_post_fn post,
                          void* post_ctx) {
    if (a->rows == 0 || w->rows == 0) return;
    LinearJob j{out, ldo, w, bias, a, accumulate, post, post_ctx,
                vs_linear_tiling(w->rows, a->rows, vs_pool_active(pool))};
    vs_pool_for(pool, linear_job, &j, (int32_t)(j.tiling.tiles * j.tiling.blocks));
}

extern "C" void vs_linear_panels(vs_pool* pool, float* out, uint64_t panel_stride,
                                 const vs_weight* w, const vs_q8* a) {
    if (a->rows == 0 || w->rows == 0) return;
    PanelJob j{out, panel_stride, w, a};
    vs_pool_for(pool, panel_job, &j, (int32_t)((w->rows + 63) / 64));
}

extern "C" void vs_pack_heads(void* pack, uint32_t col, uint32_t cols, uint32_t row,
                              uint32_t rows, int32_t) {
    const vs_pack* p = static_cast<const vs_pack*>(pack);
    const uint64_t h = p->head, R16 = p->rows16;
    const uint32_t end = row + rows;
    const uint32_t pad_end = end == p->rows ? p->rows16 : end;
    for (uint32_t r = row; r < pad_end; ++r) {
        const float* s = p->src + (uint64_t)r * p->ld;
        const uint64_t base = r - r % 16, lane = r % 16;
        for (uint32_t j = col; j < col + cols; ++j) {
            const uint64_t a = j / h, t = j % h;
            p->dst[(R16 * a + base) * h + 16 * t + lane] = r < p->rows ? s[j] : 0.0f;
        }
    }
}

extern "C" void vs_activate_quantize(void* act_quant, uint32_t col, uint32_t cols, uint32_t row,
                                     uint32_t rows, int32_t) {
    const vs_act_quant* p = static_cast<const vs_act_quant*>(act_quant);
    for (uint32_t r = row; r < row + rows; ++r) {
        float* v = p->rows + (uint64_t)r * p->cols + col;
        p->act(v, cols);
        vs_quantize_row_part(p->q, r, col, cols, v);
    }
}

extern "C" void vs_relu(float* values, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) values[i] = values[i] > 0.0f ? values[i] : 0.0f;
}
