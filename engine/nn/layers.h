// Layer steps every network shares: activation quantization, q8 weight
// products tiled on the pool with a post step per tile, and the 16-column
// panel layouts the f32 product reads as its right operand. Internal.
#pragma once

#include <stdint.h>

#include "kernels/kernels.h"
#include "model/model.h"
#include "platform/platform.h"

#ifdef __cplusplus
extern "C" {
#endif

// Runs on the computing thread after each tile of a product: output columns
// [col, col + cols) of rows [row, row + rows); slot indexes per-thread scratch.
typedef void (*vs_post_fn)(void* ctx, uint32_t col, uint32_t cols, uint32_t row, uint32_t rows,
                           int32_t slot);

// Rows [first, first + count) of q as a record of their own.
static inline vs_q8 vs_q8_rows(const vs_q8* q, uint32_t first, uint32_t count) {
    vs_q8 part = *q;
    part.data += (uint64_t)first * q->cols;
    part.scales += (uint64_t)first * (q->cols / q->block);
    part.rows = count;
    return part;
}

// Sets q's cols, block and rows and quantizes the rows in jobs of 16 rows.
void vs_quantize_rows(vs_pool* pool, vs_q8* q, const float* src, uint64_t ld, uint32_t rows,
                      uint32_t cols, uint32_t block);
// Quantizes `count` values of one row from column `first` (a multiple of the
// record's block) with the record's block.
void vs_quantize_row_part(vs_q8* q, uint32_t row, uint32_t first, uint32_t count,
                          const float* src);

// out[t][o] = scale[o] * sum over blocks (activation scale * integer dot)
// (+ bias[o]) (+ out[t][o] when accumulating), tiled over the pool; post (may
// be null) runs after every tile.
void vs_linear(vs_pool* pool, float* out, uint64_t ldo, const vs_weight* w, const float* bias,
               const vs_q8* a, int accumulate, vs_post_fn post, void* post_ctx);
// The same product without bias, output columns 16c .. 16c + 15 stored as the
// a->rows x 16 block at out + c * panel_stride.
void vs_linear_panels(vs_pool* pool, float* out, uint64_t panel_stride, const vs_weight* w,
                      const vs_q8* a);

// Makes rows [row, row + rows) of a product's activations (quantizes them)
// in the product's own pool run, before its tiles; slot indexes per-thread scratch.
typedef void (*vs_rows_fn)(void* ctx, uint32_t row, uint32_t rows, int32_t slot);

// One product of shared activations: vs_linear's operands, or with
// panel_stride set, vs_linear_panels' layout (bias, accumulate and post unused).
typedef struct vs_product {
    float* out;
    uint64_t ldo;
    const vs_weight* w;
    const float* bias;
    int accumulate;
    vs_post_fn post;
    void* post_ctx;
    uint64_t panel_stride;
} vs_product;

// Up to 4 products of the same activations a in one pool run, each tiled as
// vs_linear tiles it. With `rows` set, a's rows are made by it first, 16 at a
// time (a's cols, block and rows set already), and every tile waits for them.
void vs_linear_many(vs_pool* pool, const vs_q8* a, vs_rows_fn rows, void* rows_ctx,
                    const vs_product* products, uint32_t count);

// A post step that applies `act` to the finished tile of rows (row stride
// cols) and quantizes the tile's part of each row into q.
typedef struct vs_act_quant {
    float* rows;
    uint32_t cols;
    vs_q8* q;
    void (*act)(float* values, uint64_t n);
} vs_act_quant;
void vs_activate_quantize(void* act_quant, uint32_t col, uint32_t cols, uint32_t row,
                          uint32_t rows, int32_t slot);
// max(x, 0) in place.
void vs_relu(float* values, uint64_t n);

// How vs_linear divides R outputs and T rows among `active` threads.
typedef struct vs_tiling {
    uint32_t tile;    // output columns per tile (64 or 256)
    uint32_t tiles;   // column tiles
    uint32_t block;   // activation rows per row block
    uint32_t blocks;  // row blocks
} vs_tiling;
vs_tiling vs_linear_tiling(uint32_t R, uint32_t T, int32_t active);

// Keys (or position projections) laid out per head for the attention
// products: head a's values transposed (h rows by rows16 columns) in
// 16-column panels, at dst + rows16 * a * h.
typedef struct vs_pack {
    float* dst;
    const float* src;   // rows x (heads * h), row stride ld
    uint64_t ld;
    uint32_t rows;      // R
    uint32_t rows16;    // R rounded up to 16
    uint32_t head;      // h, the head width
} vs_pack;
// Packs columns [col, col + cols) of rows [row, row + rows); a vs_post_fn.
void vs_pack_heads(void* pack, uint32_t col, uint32_t cols, uint32_t row, uint32_t rows,
                   int32_t slot);

#ifdef __cplusplus
}
#endif
