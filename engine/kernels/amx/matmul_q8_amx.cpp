// Slot 2 of amx-int8: int8 products on the AMX tiles. TDPBSSD forms the exact
// signed block sums (no offset, no compensation); the float work (one fma
// per block in block order, then scale, bias, old value) runs on AVX-512, so
// every value equals the reference's. Shapes that do not suit the tiles, and
// the rows left over past K = 4096, go to the AVX-512 VNNI product.
//
// The product is written over a tile-operation layer (TileOps): the same
// sequence of tile operations runs on the processor (HwTiles) or on the
// software model of tile_model.h (ModelTiles).
#include <stdlib.h>
#include <string.h>

#include "kernels/amx/tile_model.h"
#include "kernels/avx512/avx512.h"
#include "kernels/avx512/vec512.h"

namespace {

using vs_amx::TileConfig;

// The tile intrinsics take literal register numbers, hence the spelled-out
// cases: only the registers the product uses.
struct HwTiles {
    static uint32_t& key() {
        static thread_local uint32_t k;
        return k;
    }
    static void config(const TileConfig* c) { _tile_loadconfig(c); }
    template <int T> static void zero() {
        static_assert(T == 2 || T == 3);
        if constexpr (T == 2) _tile_zero(2);
        else _tile_zero(3);
    }
    template <int T> static void load(const void* p, uint64_t stride) {
        static_assert(T == 0 || T == 1 || T == 4 || T == 5);
        if constexpr (T == 0) _tile_loadd(0, p, stride);
        else if constexpr (T == 1) _tile_loadd(1, p, stride);
        else if constexpr (T == 4) _tile_loadd(4, p, stride);
        else _tile_loadd(5, p, stride);
    }
    template <int T> static void store(void* p, uint64_t stride) {
        static_assert(T == 2 || T == 3);
        if constexpr (T == 2) _tile_stored(2, p, stride);
        else _tile_stored(3, p, stride);
    }
    template <int C, int A, int B> static void dpbssd() {
        static_assert((C == 2 && A == 0 && B == 1) || (C == 3 && A == 4 && B == 5));
        if constexpr (C == 2) _tile_dpbssd(2, 0, 1);
        else _tile_dpbssd(3, 4, 5);
    }
};

struct ModelTiles {
    static uint32_t& key() {
        static thread_local uint32_t k;
        return k;
    }
    static void config(const TileConfig* c) { vs_amx::model_ldtilecfg(c); }
    template <int T> static void zero() { vs_amx::model_tilezero(T); }
    template <int T> static void load(const void* p, uint64_t stride) { vs_amx::model_tileloadd(T, p, stride); }
    template <int T> static void store(void* p, uint64_t stride) { vs_amx::model_tilestored(T, p, stride); }
    template <int C, int A, int B> static void dpbssd() { vs_amx::model_tdpbssd(C, A, B); }
};

// ---- per-thread memory -------------------------------------------------

constexpr uint32_t kStageActBytes = 16 * 4096;  // 16 rows of up to 4096 bytes
constexpr uint32_t kStageScales = 16 * 128;     // 16 rows of up to 128 scales

struct AmxThread {
    uint8_t* vnni = nullptr;   // this back end's own VNNI scratch
    uint8_t* stage = nullptr;  // activation staging, then scale staging
    bool vnni_failed = false, stage_failed = false;
    ~AmxThread() {
        free(vnni);
        free(stage);
    }
};
thread_local AmxThread tls_amx;

uint8_t* amx_vnni_scratch() {
    AmxThread& t = tls_amx;
    if (!t.vnni && !t.vnni_failed) {
        t.vnni = (uint8_t*)aligned_alloc(64, VS_VNNI512_SCRATCH);
        t.vnni_failed = t.vnni == nullptr;
    }
    return t.vnni;
}

uint8_t* amx_stage() {
    AmxThread& t = tls_amx;
    if (!t.stage && !t.stage_failed) {
        t.stage = (uint8_t*)aligned_alloc(64, kStageActBytes + kStageScales * sizeof(float));
        t.stage_failed = t.stage == nullptr;
    }
    return t.stage;
}

void fallback(float* out, uint64_t ldo, const int8_t* w, const float* w_scale, const float* bias,
              uint32_t N, const vs_q8* a, int accumulate) {
    vs_avx512_matmul_q8_with(amx_vnni_scratch, out, ldo, w, w_scale, bias, N, a, accumulate);
}

// ---- the tile product --------------------------------------------------

void make_config(TileConfig* c, uint32_t B) {
    memset(c, 0, sizeof *c);
    c->palette = 1;
    const uint16_t colsb[6] = {(uint16_t)B, 64, 64, 64, (uint16_t)B, 64};
    const uint8_t rows[6] = {16, (uint8_t)(B / 4), 16, 16, 16, (uint8_t)(B / 4)};
    for (int t = 0; t < 6; ++t) {
        c->colsb[t] = colsb[t];
        c->rows[t] = rows[t];
    }
}

// Integer sums of block b into result buffer `res` (16 rows × 16 dwords):
// even blocks on tmm0, tmm1, tmm2, odd blocks on tmm4, tmm5, tmm3.
template <class Ops, int Odd>
inline void block_sums(const int8_t* act, uint64_t act_stride, const int8_t* panel, uint32_t B,
                       uint32_t b, int32_t* res) {
    if constexpr (!Odd) {
        Ops::template load<0>(act + (uint64_t)B * b, act_stride);
        Ops::template load<1>(panel + (uint64_t)16 * B * b, 64);
        Ops::template zero<2>();
        Ops::template dpbssd<2, 0, 1>();
        Ops::template store<2>(res, 64);
    } else {
        Ops::template load<4>(act + (uint64_t)B * b, act_stride);
        Ops::template load<5>(panel + (uint64_t)16 * B * b, 64);
        Ops::template zero<3>();
        Ops::template dpbssd<3, 4, 5>();
        Ops::template store<3>(res, 64);
    }
}

// F[r] = fma(float(sums of row r), scale of row r and block b, F[r]).
inline void fold_block(__m512* F, const int32_t* res, const float* scales, uint64_t sstride,
                       uint32_t b) {
#pragma GCC unroll 16
    for (int r = 0; r < 16; ++r)
        F[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_load_si512(res + 16 * r)),
                               _mm512_set1_ps(scales[r * sstride + b]), F[r]);
}

// 16 rows × one panel of 16 columns, finished into `target` (row stride ldt).
// kNb and kB, when not 0, fix the block count and length at compile time.
template <class Ops, uint32_t kNb, uint32_t kB>
void panel_product(float* target, uint64_t ldt, const int8_t* act, uint64_t K, const float* scales,
                   uint32_t nb_, uint32_t B_, const int8_t* panel, const float* w_scale,
                   const float* bias, int accumulate) {
    const uint32_t nb = kNb ? kNb : nb_, B = kB ? kB : B_;
    alignas(64) int32_t res[4][16 * 16];
    __m512 F[16];
#pragma GCC unroll 16
    for (int r = 0; r < 16; ++r) F[r] = _mm512_setzero_ps();
    // Four blocks a round on a ring of four result buffers; the float work on
    // a block trails its tile work by three blocks.
    block_sums<Ops, 0>(act, K, panel, B, 0, res[0]);
    block_sums<Ops, 1>(act, K, panel, B, 1, res[1]);
    block_sums<Ops, 0>(act, K, panel, B, 2, res[2]);
    block_sums<Ops, 1>(act, K, panel, B, 3, res[3]);
    fold_block(F, res[0], scales, nb, 0);
    for (uint32_t b = 4; b < nb; b += 4) {
        block_sums<Ops, 0>(act, K, panel, B, b, res[0]);
        fold_block(F, res[1], scales, nb, b - 3);
        block_sums<Ops, 1>(act, K, panel, B, b + 1, res[1]);
        fold_block(F, res[2], scales, nb, b - 2);
        block_sums<Ops, 0>(act, K, panel, B, b + 2, res[2]);
        fold_block(F, res[3], scales, nb, b - 1);
        block_sums<Ops, 1>(act, K, panel, B, b + 3, res[3]);
        fold_block(F, res[0], scales, nb, b);
    }
    fold_block(F, res[1], scales, nb, nb - 3);
    fold_block(F, res[2], scales, nb, nb - 2);
    fold_block(F, res[3], scales, nb, nb - 1);
    const __m512 ws = _mm512_loadu_ps(w_scale);
    const __m512 bs = bias ? _mm512_loadu_ps(bias) : _mm512_setzero_ps();
#pragma GCC unroll 16
    for (int r = 0; r < 16; ++r) {
        float* t = target + r * ldt;
        __m512 v = _mm512_mul_ps(F[r], ws);
        if (bias) v = _mm512_add_ps(v, bs);
        if (accumulate) v = _mm512_add_ps(v, _mm512_loadu_ps(t));
        _mm512_storeu_ps(t, v);
    }
}

using PanelFn = void (*)(float*, uint64_t, const int8_t*, uint64_t, const float*, uint32_t,
                         uint32_t, const int8_t*, const float*, const float*, int);

// K = 1024 and K = 4096 get their own copies of the block loop.
template <class Ops>
PanelFn panel_for(uint32_t nb, uint32_t B) {
    if (B == 32 && nb == 32) return panel_product<Ops, 32, 32>;
    if (B == 32 && nb == 128) return panel_product<Ops, 128, 32>;
    if (B == 64 && nb == 16) return panel_product<Ops, 16, 64>;
    if (B == 64 && nb == 64) return panel_product<Ops, 64, 64>;
    return panel_product<Ops, 0, 0>;
}

template <class Ops>
void amx_product(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
                 const float* bias, uint32_t N, const vs_q8* a, int accumulate) {
    const uint32_t M = a->rows, K = a->cols, B = a->block;
    const uint32_t nb = (B && B <= K) ? K / B : 0;
    const uint32_t g = K <= 4096 ? M : M & ~15u;
    if (!((B == 32 || B == 64) && nb > 0 && nb % 4 == 0 && g != 0)) {
        fallback(out, ldo, w, w_scale, bias, N, a, accumulate);
        return;
    }
    uint32_t& key = Ops::key();
    if (key != B) {
        TileConfig cfg;
        make_config(&cfg, B);
        Ops::config(&cfg);
        key = B;
    }
    const PanelFn panel_product = panel_for<Ops>(nb, B);
    for (uint32_t i0 = 0; i0 < g; i0 += 16) {
        const uint32_t rows = M - i0;
        if (rows >= 16) {
            const int8_t* act = a->data + (uint64_t)i0 * K;
            const float* scales = a->scales + (uint64_t)i0 * nb;
            for (uint32_t c0 = 0; c0 < N; c0 += 16)
                panel_product(out + i0 * ldo + c0, ldo, act, K, scales, nb, B,
                                   w + (uint64_t)c0 * K, w_scale + c0, bias ? bias + c0 : nullptr,
                                   accumulate);
            continue;
        }
        // A partial last group (K <= 4096): through the staging areas.
        vs_q8 rest = *a;
        rest.data = a->data + (uint64_t)i0 * K;
        rest.scales = a->scales + (uint64_t)i0 * nb;
        rest.rows = rows;
        uint8_t* stage = amx_stage();
        if (!stage) {  // no staging memory: the same values from the VNNI product
            fallback(out + i0 * ldo, ldo, w, w_scale, bias, N, &rest, accumulate);
            continue;
        }
        int8_t* sact = (int8_t*)stage;
        float* sscale = (float*)(stage + kStageActBytes);
        memcpy(sact, rest.data, (uint64_t)rows * K);
        memcpy(sscale, rest.scales, (uint64_t)rows * nb * sizeof(float));
        memset(sscale + rows * nb, 0, (uint64_t)(16 - rows) * nb * sizeof(float));
        alignas(64) float tile[16 * 16];
        memset(tile, 0, sizeof tile);
        for (uint32_t c0 = 0; c0 < N; c0 += 16) {
            float* o = out + i0 * ldo + c0;
            if (accumulate)
                for (uint32_t r = 0; r < rows; ++r) memcpy(tile + 16 * r, o + r * ldo, 64);
            panel_product(tile, 16, sact, K, sscale, nb, B, w + (uint64_t)c0 * K,
                               w_scale + c0, bias ? bias + c0 : nullptr, accumulate);
            for (uint32_t r = 0; r < rows; ++r) memcpy(o + r * ldo, tile + 16 * r, 64);
        }
    }
    if (g < M) {
        vs_q8 rest = *a;
        rest.data = a->data + (uint64_t)g * K;
        rest.scales = a->scales + (uint64_t)g * nb;
        rest.rows = M - g;
        fallback(out + g * ldo, ldo, w, w_scale, bias, N, &rest, accumulate);
    }
}

}  // namespace

extern "C" void vs_amx_matmul_q8(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
                                 const float* bias, uint32_t N, const vs_q8* a, int accumulate) {
    amx_product<HwTiles>(out, ldo, w, w_scale, bias, N, a, accumulate);
}

extern "C" void vs_amx_model_matmul_q8(float* out, uint64_t ldo, const int8_t* w,
                                       const float* w_scale, const float* bias, uint32_t N,
                                       const vs_q8* a, int accumulate) {
    amx_product<ModelTiles>(out, ldo, w, w_scale, bias, N, a, accumulate);
}

extern "C" uint64_t vs_amx_model_config_loads(void) { return vs_amx::model_state().config_loads; }

extern "C" uint64_t vs_amx_model_faults(void) { return vs_amx::model_state().faults; }
