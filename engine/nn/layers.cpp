// Shared layer steps: quantizing activations, tiled q8 products with post
// steps, and the panel layouts of attention.
#include <stdlib.h>

#include "nn/layers.h"

namespace {

// Runs quantized matrix products on the thread pool and hands their results to the next step.
// vs_linear and vs_linear_panels each wrap one product for vs_linear_many, which puts the making
// of the activations and the output tiles of up to four products into one pool run, with a latch
// between the two kinds of job. A tile's post step runs in the tile's own job, on that tile's
// columns and rows alone, so vs_pack_heads and vs_activate_quantize work on partial rows.
constexpr uint32_t kQuantRows = 16;  // rows per quantization job
constexpr uint32_t kReadyRows = 16;  // rows per job that makes a product's activations
constexpr uint32_t kMaxProducts = 4;

// The calling thread's buffer for a product's unsigned activations, grown
// as needed and freed with the thread.
struct FlipBuffer {
    uint8_t* p = nullptr;
    uint64_t size = 0;
    ~FlipBuffer() { free(p); }
    uint8_t* get(uint64_t bytes) {
        if (bytes <= size) return p;
        // Rounding up to 64 KiB also gives aligned_alloc a multiple of its alignment: 70000 bytes
        // become 131072. Old contents are not carried over, and if the allocation fails the old
        // buffer stays in place.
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

struct QuantJob {
    vs_q8* q;
    const float* src;
    uint64_t ld;
};

void quantize_job(void* ctx, int32_t index, int32_t) {
    const QuantJob* j = static_cast<const QuantJob*>(ctx);
    const uint32_t r0 = (uint32_t)index * kQuantRows;
    // The last job takes what is left: 40 rows go as 16, 16 and 8.
    const uint32_t n = j->q->rows - r0 < kQuantRows ? j->q->rows - r0 : kQuantRows;
    vs_q8 part = vs_q8_rows(j->q, r0, n);
    vs_quantize(&part, j->src + (uint64_t)r0 * j->ld, j->ld);
}

// Products of shared activations in one pool run. The first jobs make the
// activations' rows ready (made by `rows`, and made unsigned once for a back
// end whose product reads them so); the tile jobs after them wait until every
// row is done.
struct ManyJob {
    vs_pool* pool;
    const vs_q8* a;
    vs_rows_fn rows;
    void* rows_ctx;
    const vs_product* products;
    uint32_t count;
    vs_tiling tiling[kMaxProducts];
    // Running sums: products of 4, 4 and 2 jobs give 0, 4, 8, 10.
    int32_t first[kMaxProducts + 1];  // each product's first tile job; then the end
    const vs_q8_flipped* ops;         // null: slot 2 reads a as it is
    uint8_t* flipped;
    int32_t ready_jobs;
    vs_latch ready;
};

// Sets up the run; false when there is nothing to do.
bool many_prepare(ManyJob* j) {
    const vs_q8* a = j->a;
    if (a->rows == 0) return false;
    j->ops = vs_q8_flipped_ops(a);
    if (a->rows < 16) j->ops = nullptr;
    const int32_t active = vs_pool_active(j->pool);
    int32_t next = 0;
    for (uint32_t p = 0; p < j->count; ++p) {
        const vs_weight* w = j->products[p].w;
        // The flipped copy is laid out by a->cols but product() steps through it by w->cols, so
        // one product of another width turns the copy off for the whole run.
        if (w->cols != a->cols) j->ops = nullptr;
        j->first[p] = next;
        if (j->products[p].panel_stride) {
            next += (int32_t)((w->rows + 63) / 64);
        } else {
            j->tiling[p] = vs_linear_tiling(w->rows, a->rows, active);
            next += (int32_t)(j->tiling[p].tiles * j->tiling[p].blocks);
        }
    }
    j->first[j->count] = next;
    if (next == 0) return false;
    if (j->ops) {
        j->flipped = tls_flip.get((uint64_t)a->rows * a->cols);
        // Without the buffer the run still goes ahead, with vs_matmul_q8 reading the signed data.
        if (!j->flipped) j->ops = nullptr;
    }
    j->ready_jobs = j->rows || j->ops ? (int32_t)((a->rows + kReadyRows - 1) / kReadyRows) : 0;
    return true;
}

// Slot 2 on rows [r0, r0 + part->rows) of the activations.
void product(const ManyJob* j, float* out, uint64_t ldo, const vs_weight* w, uint32_t o0,
             uint32_t cols, const float* bias, const vs_q8* part, uint32_t r0, int accumulate) {
    const uint64_t K = w->cols;
    if (j->ops)
        j->ops->matmul(out, ldo, w->data + o0 * K, w->scale + o0, bias, cols, part,
                       j->flipped + r0 * K, accumulate);
    else
        vs_matmul_q8(out, ldo, w->data + o0 * K, w->scale + o0, bias, cols, part, accumulate);
}

void many_job(void* ctx, int32_t index, int32_t slot) {
    ManyJob* j = static_cast<ManyJob*>(ctx);
    const vs_q8* a = j->a;
    if (index < j->ready_jobs) {
        const uint32_t r0 = (uint32_t)index * kReadyRows;
        const uint32_t n = a->rows - r0 < kReadyRows ? a->rows - r0 : kReadyRows;
        // This must come before the flip, which reads the bytes it has just written to a->data.
        if (j->rows) j->rows(j->rows_ctx, r0, n, slot);
        if (j->ops)
            j->ops->flip(j->flipped + (uint64_t)r0 * a->cols, a->data + (uint64_t)r0 * a->cols,
                         (uint64_t)n * a->cols);
        // Counted only after both steps, since a tile may read rows made by several of these jobs.
        vs_latch_add(&j->ready);
        return;
    }
    index -= j->ready_jobs;
    if (j->ready_jobs) vs_latch_wait(j->pool, &j->ready, (uint32_t)j->ready_jobs);
    // With first at 0, 4, 8, 10, index 5 belongs to product 1 as its local job 1.
    uint32_t p = 0;
    while (index >= j->first[p + 1]) ++p;
    const vs_product& pr = j->products[p];
    const vs_weight* w = pr.w;
    const uint32_t local = (uint32_t)(index - j->first[p]);
    if (pr.panel_stride) {
        // A panel is 16 weight rows against all activation rows, written 16 floats per row, and a
        // job makes up to four. Bias, accumulate and post are not used on this path.
        const uint32_t panels = w->rows / 16;
        for (uint32_t c = local * 4; c < panels && c < local * 4 + 4; ++c)
            product(j, pr.out + c * pr.panel_stride, 16, w, c * 16, 16, nullptr, a, 0, 0);
        return;
    }
    const vs_tiling& t = j->tiling[p];
    // Tiles run fastest: with 16 tiles per block, local job 18 is tile 2 of block 1.
    const uint32_t block = local / t.tiles, tile = local % t.tiles;
    const uint32_t o0 = tile * t.tile, r0 = block * t.block;
    const uint32_t R = w->rows, T = a->rows;
    const uint32_t cols = R - o0 < t.tile ? R - o0 : t.tile;
    const uint32_t rows = T - r0 < t.block ? T - r0 : t.block;
    const vs_q8 part = vs_q8_rows(a, r0, rows);
    product(j, pr.out + (uint64_t)r0 * pr.ldo + o0, pr.ldo, w, o0, cols,
            pr.bias ? pr.bias + o0 : nullptr, &part, r0, pr.accumulate);
    if (pr.post) pr.post(pr.post_ctx, o0, cols, r0, rows, slot);
}

}  // namespace

extern "C" void vs_quantize_rows(vs_pool* pool, vs_q8* q, const float* src, uint64_t ld,
                                 uint32_t rows, uint32_t cols, uint32_t block) {
    // The shape is set before the pool run because the jobs find their rows and scales from it.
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
    // There is one scale per block, so first must be a multiple of q->block. With cols 512 and
    // block 32, row 3 from column 64 starts at byte 1600 and scale 50. Jobs can then fill separate
    // parts of one row.
    part.scales = q->scales + (uint64_t)row * (q->cols / q->block) + first / q->block;
    part.cols = count;
    part.block = q->block;
    part.rows = 1;
    vs_quantize(&part, src, count);
}

extern "C" vs_tiling vs_linear_tiling(uint32_t R, uint32_t T, int32_t active) {
    const uint64_t a = active < 1 ? 1 : (uint64_t)active;
    vs_tiling t;
    // Narrow tiles are used when 256-wide ones would give fewer than two per thread: R = 1024 gets
    // 64 with 4 threads but 256 with 2.
    t.tile = R / 256 < 2 * a ? 64 : 256;
    t.tiles = (R + t.tile - 1) / t.tile;
    t.block = T;
    t.blocks = T ? 1 : 0;
    if (T < 96) return t;
    const uint32_t most = 2 + (T - 96) / 48 < 8 ? 2 + (T - 96) / 48 : 8;
    uint64_t best_idle = 0, best_slots = 1;
    uint32_t best = 0;
    // Tries each block count and keeps the one leaving the smallest share of thread turns idle; a
    // tie keeps fewer blocks. With R = 1024, T = 200 and 6 threads there are 16 tiles: one block
    // leaves 2 of 18 turns idle, three blocks fill all 48.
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
        // Block sizes round up to a multiple of 12: 200 rows in three blocks become 72, 72 and 56.
        const uint32_t size = ((T + best - 1) / best + 11) / 12 * 12;
        t.block = size;
        t.blocks = (T + size - 1) / size;
    }
    return t;
}

extern "C" void vs_linear_many(vs_pool* pool, const vs_q8* a, vs_rows_fn rows, void* rows_ctx,
                               const vs_product* products, uint32_t count) {
    // The tiling and first arrays are fixed in size, so a larger count returns with no output
    // written.
    if (count > kMaxProducts) return;
    ManyJob j{};
    j.pool = pool;
    j.a = a;
    j.rows = rows;
    j.rows_ctx = rows_ctx;
    j.products = products;
    j.count = count;
    if (!many_prepare(&j)) return;
    vs_pool_for(pool, many_job, &j, j.ready_jobs + j.first[count]);
}

extern "C" void vs_linear(vs_pool* pool, float* out, uint64_t ldo, const vs_weight* w,
                          const float* bias, const vs_q8* a, int accumulate, vs_post_fn post,
                          void* post_ctx) {
    // The zero panel_stride at the end selects the tiled path in many_job.
    const vs_product p{out, ldo, w, bias, accumulate, post, post_ctx, 0};
    vs_linear_many(pool, a, nullptr, nullptr, &p, 1);
}

extern "C" void vs_linear_panels(vs_pool* pool, float* out, uint64_t panel_stride,
                                 const vs_weight* w, const vs_q8* a) {
    const vs_product p{out, 16, w, nullptr, 0, nullptr, nullptr, panel_stride};
    vs_linear_many(pool, a, nullptr, nullptr, &p, 1);
}

extern "C" void vs_pack_heads(void* pack, uint32_t col, uint32_t cols, uint32_t row,
                              uint32_t rows, int32_t) {
    const vs_pack* p = static_cast<const vs_pack*>(pack);
    const uint64_t h = p->head, R16 = p->rows16;
    const uint32_t end = row + rows;
    // Only the tile holding the last real row fills the padding, with zeros: 20 rows padded to 32
    // get zeros in lanes 4 to 15 of the second panel.
    const uint32_t pad_end = end == p->rows ? p->rows16 : end;
    for (uint32_t r = row; r < pad_end; ++r) {
        const float* s = p->src + (uint64_t)r * p->ld;
        const uint64_t base = r - r % 16, lane = r % 16;
        const bool real = r < p->rows;
        // Head a, place t of column j, stepped along without a division per value.
        uint64_t a = col / h, t = col % h;
        // Each head holds panels of 16 rows, with the 16 lanes of one column side by side. For h =
        // 64 and R16 = 32, row 18, column 70 is head 1, place 6, lane 2, at index 3170. Row blocks
        // may split a panel, but their jobs write different lanes.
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
        // Tiles start at multiples of 64 columns, so with blocks of 32 no two jobs share a scale.
        // The caller must have set q's cols and block before the run.
        vs_quantize_row_part(p->q, r, col, cols, v);
    }
}

extern "C" void vs_relu(float* values, uint64_t n) {
    // A NaN fails the comparison and becomes 0.
    for (uint64_t i = 0; i < n; ++i) values[i] = values[i] > 0.0f ? values[i] : 0.0f;
}
