// Shared layer steps: quantizing activations, tiled q8 products with post
// steps, and the panel layouts of attention.
#include <stdlib.h>

#include <atomic>

#include "nn/layers.h"

namespace {

constexpr uint32_t kQuantRows = 16;  // rows per quantization job
constexpr uint32_t kFlipRows = 32;   // rows per job that makes activations unsigned

// The calling thread's buffer for a product's unsigned activations, grown
// as needed and freed with the thread.
struct FlipBuffer {
    uint8_t* p = nullptr;
    uint64_t size = 0;
    ~FlipBuffer() { free(p); }
    uint8_t* get(uint64_t bytes) {
        if (bytes <= size) return p;
        const uint64_t want = (bytes + 65535) / 65536 * 65536;
        uint8_t* grown = static_cast<uint8_t*>(aligned_alloc(64, want));
        if (!grown) return nullptr;
        free(p);
        p = grown;
        size = want;
        return p;
    }
};
thread_local FlipBuffer tls_flip;

// A product's activations made unsigned once, by the first jobs of its pool
// run; the product jobs after them wait until every row is done. Indices are
// handed out in order, so each flip job has started before any product job
// waits on it.
struct Flip {
    const vs_q8_flipped* ops = nullptr;
    const vs_q8* a = nullptr;
    uint8_t* rows = nullptr;
    int32_t jobs = 0;
    std::atomic<int32_t> done{0};

    // Sets up for w and a when the back end takes them and they are many rows.
    void prepare(const vs_weight* w, const vs_q8* act) {
        ops = vs_q8_flipped_ops(act);
        if (!ops || act->rows < 16 || act->cols != w->cols) {
            ops = nullptr;
            return;
        }
        rows = tls_flip.get((uint64_t)act->rows * act->cols);
        if (!rows) {
            ops = nullptr;
            return;
        }
        a = act;
        jobs = (int32_t)((act->rows + kFlipRows - 1) / kFlipRows);
    }
    // Runs flip job `index`, or returns false when the index is a product's.
    bool run(int32_t& index) {
        if (!ops) return false;
        if (index < jobs) {
            const uint64_t r0 = (uint64_t)index * kFlipRows;
            const uint64_t n = a->rows - r0 < kFlipRows ? a->rows - r0 : kFlipRows;
            ops->flip(rows + r0 * a->cols, a->data + r0 * a->cols, n * a->cols);
            done.fetch_add(1, std::memory_order_release);
            return true;
        }
        index -= jobs;
        while (done.load(std::memory_order_acquire) < jobs) __builtin_ia32_pause();
        return false;
    }
    // Slot 2 on rows [r0, r0 + part->rows) of the activations.
    void product(float* out, uint64_t ldo, const vs_weight* w, uint32_t o0, uint32_t cols,
                 const float* bias, const vs_q8* part, uint32_t r0, int accumulate) const {
        const uint64_t K = w->cols;
        if (ops)
            ops->matmul(out, ldo, w->data + o0 * K, w->scale + o0, bias, cols, part,
                        rows + r0 * K, accumulate);
        else
            vs_matmul_q8(out, ldo, w->data + o0 * K, w->scale + o0, bias, cols, part, accumulate);
    }
};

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
    Flip flip;
};

void linear_job(void* ctx, int32_t index, int32_t slot) {
    LinearJob* j = static_cast<LinearJob*>(ctx);
    if (j->flip.run(index)) return;
    const vs_tiling& t = j->tiling;
    const uint32_t block = (uint32_t)index / t.tiles, tile = (uint32_t)index % t.tiles;
    const uint32_t o0 = tile * t.tile, r0 = block * t.block;
    const uint32_t R = j->w->rows, T = j->a->rows;
    const uint32_t cols = R - o0 < t.tile ? R - o0 : t.tile;
    const uint32_t rows = T - r0 < t.block ? T - r0 : t.block;
    const vs_q8 part = vs_q8_rows(j->a, r0, rows);
    j->flip.product(j->out + (uint64_t)r0 * j->ldo + o0, j->ldo, j->w, o0, cols,
                    j->bias ? j->bias + o0 : nullptr, &part, r0, j->accumulate);
    if (j->post) j->post(j->post_ctx, o0, cols, r0, rows, slot);
}

struct PanelJob {
    float* out;
    uint64_t stride;
    const vs_weight* w;
    const vs_q8* a;
    Flip flip;
};

void panel_job(void* ctx, int32_t index, int32_t) {
    PanelJob* j = static_cast<PanelJob*>(ctx);
    if (j->flip.run(index)) return;
    const uint32_t panels = j->w->rows / 16;
    for (uint32_t c = (uint32_t)index * 4; c < panels && c < (uint32_t)index * 4 + 4; ++c)
        j->flip.product(j->out + c * j->stride, 16, j->w, c * 16, 16, nullptr, j->a, 0, 0);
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
                vs_linear_tiling(w->rows, a->rows, vs_pool_active(pool)), {}};
    j.flip.prepare(w, a);
    vs_pool_for(pool, linear_job, &j, j.flip.jobs + (int32_t)(j.tiling.tiles * j.tiling.blocks));
}

extern "C" void vs_linear_panels(vs_pool* pool, float* out, uint64_t panel_stride,
                                 const vs_weight* w, const vs_q8* a) {
    if (a->rows == 0 || w->rows == 0) return;
    PanelJob j{out, panel_stride, w, a, {}};
    j.flip.prepare(w, a);
    vs_pool_for(pool, panel_job, &j, j.flip.jobs + (int32_t)((w->rows + 63) / 64));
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
        const bool real = r < p->rows;
        // Head a, place t of column j, stepped along without a division per value.
        uint64_t a = col / h, t = col % h;
        float* d = p->dst + (R16 * a + base) * h + lane;
        for (uint32_t j = col; j < col + cols; ++j) {
            d[16 * t] = real ? s[j] : 0.0f;
            if (++t == h) {
                t = 0;
                d = p->dst + (R16 * ++a + base) * h + lane;
            }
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
