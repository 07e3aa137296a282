// Slot 2 of avx512-vnni: int8 weight panels times vs_q8 activations with
// VPDPBUSD at 512 bits. VPDPBUSD multiplies unsigned by signed bytes, so one
// operand is shifted by 128 (XOR 0x80) and the shift is taken out again
// exactly in integers; the block sums equal the reference's, and the float
// steps follow its order (one fma per block, then scale, bias, old value).
//
// Three paths by row count: many rows (16+) convert the activations once per
// row chunk into per-thread scratch and start each block at the weights'
// compensation; one row and few rows (0, 2-15) shift the weights on the fly
// and subtract the activations' compensation after each block.
#include <stdlib.h>
#include <string.h>

#include "kernels/avx512/avx512.h"
#include "kernels/avx512/vec512.h"

namespace {

constexpr uint32_t kCompBytes = 64 * 1024;                   // compensation vectors
constexpr uint32_t kChunkBytes = VS_VNNI512_SCRATCH - kCompBytes;  // converted rows
constexpr int kCompTable = 8192;                              // few/single-row table entries

static inline __m512i bcast4(const int8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return _mm512_set1_epi32(v);
}

// One row, 16 columns: acc × weight scale, + bias, + old output, store.
static inline void epilogue(float* out, __m512 acc, const float* w_scale, const float* bias,
                            int accumulate) {
    __m512 v = _mm512_mul_ps(acc, _mm512_loadu_ps(w_scale));
    if (bias) v = _mm512_add_ps(v, _mm512_loadu_ps(bias));
    if (accumulate) v = _mm512_add_ps(v, _mm512_loadu_ps(out));
    _mm512_storeu_ps(out, v);
}

// No whole block: +0 × weight scale (+ bias, + old value).
static void zero_product(float* out, uint64_t ldo, const float* w_scale, const float* bias,
                         uint32_t N, uint32_t M, int accumulate) {
    for (uint32_t i = 0; i < M; ++i)
        for (uint32_t c = 0; c < N; c += 16)
            epilogue(out + i * ldo + c, _mm512_setzero_ps(), w_scale + c, bias ? bias + c : nullptr,
                     accumulate);
}

// 128 × the activation sum of each block of rows 0..M-1 (M ≤ 15).
static void activation_comp(int32_t* comp, const vs_q8* a, uint32_t M, uint32_t nb) {
    const uint32_t K = a->cols, B = a->block;
    const __m256i ones = _mm256_set1_epi8(1);
    for (uint32_t r = 0; r < M; ++r)
        for (uint32_t b = 0; b < nb; ++b) {
            const int8_t* p = a->data + (uint64_t)r * K + (uint64_t)b * B;
            __m256i s = _mm256_setzero_si256();
            for (uint32_t t = 0; t < B; t += 32)
                s = _mm256_dpbusd_epi32(s, ones, _mm256_loadu_si256((const __m256i*)(p + t)));
            __m128i h = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
            h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4E));
            h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xB1));
            comp[r * nb + b] = (int32_t)((uint32_t)_mm_cvtsi128_si32(h) << 7);
        }
}

// ---- few-row path ------------------------------------------------------

// A tile of T rows × 16 columns; KG k-groups per block when known (8 or 16),
// else 0 and the block length B decides.
template <int T, int KG>
static void few_tile(float* out, uint64_t ldo, const int8_t* panel, const float* w_scale,
                     const float* bias, const vs_q8* a, uint32_t r0, uint32_t nb,
                     const int32_t* comp, int accumulate) {
    const uint64_t K = a->cols, K2 = 2 * K, K3 = 3 * K;
    const uint32_t B = a->block;
    const uint32_t kg_per_block = KG ? KG : B / 4;
    const __m512i flip = _mm512_set1_epi32((int)0x80808080u);
    const int8_t* const rows = a->data + r0 * K;
    const float* const scales = a->scales + (uint64_t)r0 * nb;
    const int32_t* const comps = comp + (uint64_t)r0 * nb;
    __m512 facc[T];
    #pragma GCC unroll 16
    for (int r = 0; r < T; ++r) facc[r] = _mm512_setzero_ps();
    for (uint32_t b = 0; b < nb; ++b) {
        __m512i iacc[T];
        #pragma GCC unroll 16
        for (int r = 0; r < T; ++r) iacc[r] = _mm512_setzero_si512();
        // Rows by groups of four (a base, then +K, +2K, +3K), as in the many-row tiles.
        const int8_t* wb = panel + (uint64_t)b * B * 16;
        const int8_t* a0 = rows + (uint64_t)b * B;
        const int8_t* a4 = a0 + 4 * K;
        #pragma GCC unroll 16
        for (uint32_t g = 0; g < kg_per_block; ++g) {
            __m512i wv = _mm512_xor_si512(_mm512_loadu_si512(wb + 64 * g), flip);
            #pragma GCC unroll 16
            for (int r = 0; r < T; ++r) {
                const int8_t* base = r < 4 ? a0 : a4;
                const uint64_t off = (r % 4 == 0) ? 0 : (r % 4 == 1) ? K : (r % 4 == 2) ? K2 : K3;
                iacc[r] = _mm512_dpbusd_epi32(iacc[r], wv, bcast4(base + off + 4 * g));
            }
        }
        #pragma GCC unroll 16
        for (int r = 0; r < T; ++r) {
            __m512i s = _mm512_sub_epi32(iacc[r], _mm512_set1_epi32(comps[r * nb + b]));
            facc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(s), _mm512_set1_ps(scales[r * nb + b]),
                                      facc[r]);
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < T; ++r)
        epilogue(out + (r0 + r) * ldo, facc[r], w_scale, bias, accumulate);
}

template <int KG>
static void few_panel(float* out, uint64_t ldo, const int8_t* panel, const float* ws,
                      const float* bias, const vs_q8* a, uint32_t M, uint32_t nb,
                      const int32_t* comp, int acc) {
    uint32_t r = 0;
    for (; r + 8 <= M; r += 8) few_tile<8, KG>(out, ldo, panel, ws, bias, a, r, nb, comp, acc);
    switch (M - r) {
        case 1: few_tile<1, KG>(out, ldo, panel, ws, bias, a, r, nb, comp, acc); break;
        case 2: few_tile<2, KG>(out, ldo, panel, ws, bias, a, r, nb, comp, acc); break;
        case 3: few_tile<3, KG>(out, ldo, panel, ws, bias, a, r, nb, comp, acc); break;
        case 4: few_tile<4, KG>(out, ldo, panel, ws, bias, a, r, nb, comp, acc); break;
        case 5: few_tile<5, KG>(out, ldo, panel, ws, bias, a, r, nb, comp, acc); break;
        case 6: few_tile<6, KG>(out, ldo, panel, ws, bias, a, r, nb, comp, acc); break;
        case 7: few_tile<7, KG>(out, ldo, panel, ws, bias, a, r, nb, comp, acc); break;
        default: break;
    }
}

// Few rows (at most 15, so the compensation table fits).
static void few_rows(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
                     const float* bias, uint32_t N, const vs_q8* a, int accumulate) {
    const uint32_t M = a->rows, K = a->cols, B = a->block;
    const uint32_t nb = (B && B <= K) ? K / B : 0;
    int32_t comp[kCompTable];
    if (M > 0 && nb > 0) activation_comp(comp, a, M, nb);
    for (uint32_t c = 0; c < N; c += 16) {
        const int8_t* panel = w + (uint64_t)c * K;
        const float* bs = bias ? bias + c : nullptr;
        if (B == 32)
            few_panel<8>(out + c, ldo, panel, w_scale + c, bs, a, M, nb, comp, accumulate);
        else if (B == 64)
            few_panel<16>(out + c, ldo, panel, w_scale + c, bs, a, M, nb, comp, accumulate);
        else
            few_panel<0>(out + c, ldo, panel, w_scale + c, bs, a, M, nb, comp, accumulate);
    }
}

// ---- single-row path ---------------------------------------------------

static void single_row(float* out, const int8_t* w, const float* w_scale, const float* bias,
                       uint32_t N, const vs_q8* a, int accumulate) {
    const uint32_t K = a->cols, B = a->block;
    if (K < B) {
        zero_product(out, 0, w_scale, bias, N, 1, accumulate);
        return;
    }
    const uint32_t nb = K / B;
    int32_t comp[kCompTable];
    activation_comp(comp, a, 1, nb);
    const __m512i flip = _mm512_set1_epi32((int)0x80808080u);
    for (uint32_t c = 0; c < N; c += 16) {
        const int8_t* panel = w + (uint64_t)c * K;
        __m512 facc = _mm512_setzero_ps();
        for (uint32_t b = 0; b < nb; ++b) {
            __m512i acc[8];
            #pragma GCC unroll 16
            for (int j = 0; j < 8; ++j) acc[j] = _mm512_setzero_si512();
            const int8_t* wb = panel + (uint64_t)b * B * 16;
            const int8_t* ab = a->data + (uint64_t)b * B;
            for (uint32_t s = 0; s < B; s += 32)
                #pragma GCC unroll 16
                for (int j = 0; j < 8; ++j) {
                    // The weights stream once through this path: fetch 4 KiB ahead.
                    _mm_prefetch((const char*)(wb + 16 * s + 64 * j + 4096), _MM_HINT_T0);
                    __m512i wv = _mm512_xor_si512(_mm512_loadu_si512(wb + 16 * s + 64 * j), flip);
                    acc[j] = _mm512_dpbusd_epi32(acc[j], wv, bcast4(ab + s + 4 * j));
                }
            __m512i sum = _mm512_add_epi32(_mm512_add_epi32(_mm512_add_epi32(acc[0], acc[1]),
                                                            _mm512_add_epi32(acc[2], acc[3])),
                                           _mm512_add_epi32(_mm512_add_epi32(acc[4], acc[5]),
                                                            _mm512_add_epi32(acc[6], acc[7])));
            sum = _mm512_sub_epi32(sum, _mm512_set1_epi32(comp[b]));
            facc = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum), _mm512_set1_ps(a->scales[b]), facc);
        }
        epilogue(out + c, facc, w_scale + c, bias ? bias + c : nullptr, accumulate);
    }
}

// ---- many-row path -----------------------------------------------------

// -128 × the column sums of the weights, per block, of NP panels from `panel`;
// vectors of block b at comp + 16·(NP·b + p). One sum vector per block, but
// blocks go eight at a time: the eight dependent chains of VPDPBUSD overlap
// instead of waiting on one another's latency.
template <int NB>
static inline void weight_comp_blocks(int32_t* comp, int stride, const int8_t* wb, uint32_t B) {
    const __m512i ones = _mm512_set1_epi32(0x01010101);
    const uint64_t step = (uint64_t)B * 16;  // bytes of one block of a panel
    __m512i s[NB];
    #pragma GCC unroll 16
    for (int j = 0; j < NB; ++j) s[j] = _mm512_setzero_si512();
    for (uint32_t g = 0; g < B / 4; ++g)
        #pragma GCC unroll 16
        for (int j = 0; j < NB; ++j)
            s[j] = _mm512_dpbusd_epi32(s[j], ones, _mm512_loadu_si512(wb + j * step + 64 * g));
    #pragma GCC unroll 16
    for (int j = 0; j < NB; ++j)
        _mm512_store_si512(comp + 16 * stride * j,
                           _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_slli_epi32(s[j], 7)));
}

template <int NP>
static void weight_comp(int32_t* comp, const int8_t* panel, uint32_t K, uint32_t B, uint32_t nb) {
    #pragma GCC unroll 16
    for (int p = 0; p < NP; ++p) {
        const int8_t* wp = panel + (uint64_t)p * 16 * K;
        uint32_t b = 0;
        for (; b + 8 <= nb; b += 8)
            weight_comp_blocks<8>(comp + 16 * (NP * b + p), NP, wp + (uint64_t)b * B * 16, B);
        for (; b < nb; ++b)
            weight_comp_blocks<1>(comp + 16 * (NP * b + p), NP, wp + (uint64_t)b * B * 16, B);
    }
}

struct ManyArgs {
    float* out;
    uint64_t ldo;
    const float* w_scale;
    const float* bias;
    const float* scales;  // activation scales
    uint32_t K, B, nb;
    int accumulate;
};

// H rows × NP panels (H·NP = 12): rows t0..t0+H-1, whose converted bytes start
// at `rows` (stride K); only rows from `due` on are written. BK is the block
// length when known (32, the activations' usual block): with no loop within
// a block, all 24 accumulators stay in registers.
template <int H, int NP, int BK>
static void many_tile(const ManyArgs& m, const uint8_t* rows, const int8_t* panel,
                      const int32_t* comp, uint32_t c0, uint32_t t0, uint32_t due) {
    const uint64_t K = m.K, K2 = 2 * K, K3 = 3 * K, w2 = 16 * K;
    const uint32_t B = BK ? BK : m.B;
    __m512 facc[H][NP];
    #pragma GCC unroll 16
    for (int r = 0; r < H; ++r)
        #pragma GCC unroll 16
        for (int p = 0; p < NP; ++p) facc[r][p] = _mm512_setzero_ps();
    for (uint32_t b = 0; b < m.nb; ++b) {
        __m512i iacc[H][NP];
        #pragma GCC unroll 16
        for (int p = 0; p < NP; ++p) {
            __m512i cv = _mm512_load_si512(comp + 16 * (NP * b + p));
            #pragma GCC unroll 16
            for (int r = 0; r < H; ++r) iacc[r][p] = cv;
        }
        // Rows by groups of four: a base per group, then +K, +2K, +3K, so the
        // addresses stay in base + index form with few registers.
        const int8_t* wp = panel + (uint64_t)b * B * 16;
        const uint8_t* a0 = rows + (uint64_t)b * B;
        for (uint32_t s = 0; s < B; s += 32, wp += 512, a0 += 32) {
            const uint8_t* a4 = a0 + 4 * K;
            const uint8_t* a8 = a0 + 8 * K;
            #pragma GCC unroll 16
            for (int g = 0; g < 8; ++g) {
                __m512i wv[NP];
                #pragma GCC unroll 16
                for (int p = 0; p < NP; ++p) wv[p] = _mm512_loadu_si512(wp + p * w2 + 64 * g);
                #pragma GCC unroll 16
                for (int r = 0; r < H; ++r) {
                    const uint8_t* base = r < 4 ? a0 : r < 8 ? a4 : a8;
                    const uint64_t off = (r % 4 == 0) ? 0 : (r % 4 == 1) ? K : (r % 4 == 2) ? K2 : K3;
                    __m512i av = bcast4((const int8_t*)base + off + 4 * g);
                    #pragma GCC unroll 16
                    for (int p = 0; p < NP; ++p) iacc[r][p] = _mm512_dpbusd_epi32(iacc[r][p], av, wv[p]);
                }
            }
        }
        // Scales of block b: rows by groups of four, as the activations.
        const float* s0 = m.scales + (uint64_t)t0 * m.nb + b;
        const float* s4 = s0 + 4 * (uint64_t)m.nb;
        const float* s8 = s0 + 8 * (uint64_t)m.nb;
        const uint64_t n1 = m.nb, n2 = 2 * n1, n3 = 3 * n1;
        #pragma GCC unroll 16
        for (int r = 0; r < H; ++r) {
            const float* sb = r < 4 ? s0 : r < 8 ? s4 : s8;
            const uint64_t so = (r % 4 == 0) ? 0 : (r % 4 == 1) ? n1 : (r % 4 == 2) ? n2 : n3;
            __m512 sc = _mm512_set1_ps(sb[so]);
            #pragma GCC unroll 16
            for (int p = 0; p < NP; ++p)
                facc[r][p] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(iacc[r][p]), sc, facc[r][p]);
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < H; ++r) {
        if (t0 + r < due) continue;
        float* o = m.out + (uint64_t)(t0 + r) * m.ldo + c0;
        #pragma GCC unroll 16
        for (int p = 0; p < NP; ++p)
            epilogue(o + 16 * p, facc[r][p], m.w_scale + c0 + 16 * p,
                     m.bias ? m.bias + c0 + 16 * p : nullptr, m.accumulate);
    }
}

// The panels' rows r0..e-1 of the chunk; `next` (null at the last) is the
// weights the caller reads after these panels, `next_bytes` long. They come
// from memory, not cache, and the first pass over them (the compensation) is
// too short for the hardware to fetch ahead: a share of them is fetched into
// L2 after each tile.
template <int H, int NP>
static void many_chunk_panels(const ManyArgs& m, const uint8_t* chunk, uint32_t f,
                              const int8_t* panel, const int32_t* comp, uint32_t c0,
                              uint32_t r0, uint32_t e, const int8_t* next, uint64_t next_bytes) {
    const uint64_t lines = next ? (next_bytes + 63) / 64 : 0;
    const uint64_t per_tile = (lines * H + (e - r0) - 1) / (e - r0);
    uint64_t fetched = 0;
    for (uint32_t g = r0; g < e; g += H) {
        const uint32_t t0 = g + H > e ? e - H : g;
        const uint8_t* rows = chunk + (uint64_t)(t0 - f) * m.K;
        if (m.B == 32)
            many_tile<H, NP, 32>(m, rows, panel, comp, c0, t0, g);
        else
            many_tile<H, NP, 0>(m, rows, panel, comp, c0, t0, g);
        for (uint64_t end = fetched + per_tile < lines ? fetched + per_tile : lines; fetched < end;
             ++fetched)
            _mm_prefetch((const char*)(next + 64 * fetched), _MM_HINT_T1);
    }
}

// The weights after the panel pair at c0 (of N columns): the next pair, the
// last lone panel, or none.
static inline uint64_t next_panels(uint32_t c0, uint32_t N, uint32_t K) {
    const uint32_t c = c0 + 32;
    return c >= N ? 0 : (uint64_t)(N - c < 32 ? 16 : 32) * K;
}

// Row chunk size: the most rows, a multiple of 12, whose bytes fit the chunk part.
static inline uint32_t chunk_rows(uint32_t K) { return 12 * ((kChunkBytes / K) / 12); }

static void many_rows(uint8_t* scratch, float* out, uint64_t ldo, const int8_t* w,
                      const float* w_scale, const float* bias, uint32_t N, const vs_q8* a,
                      int accumulate) {
    const uint32_t M = a->rows, K = a->cols, B = a->block;
    if (K < B) {
        zero_product(out, ldo, w_scale, bias, N, M, accumulate);
        return;
    }
    const uint32_t nb = K / B;
    const ManyArgs m = {out, ldo, w_scale, bias, a->scales, K, B, nb, accumulate};
    int32_t* comp = (int32_t*)scratch;
    uint8_t* chunk = scratch + kCompBytes;
    const uint32_t R = chunk_rows(K);
    const __m256i flip = _mm256_set1_epi8((char)0x80);
    for (uint32_t r0 = 0; r0 < M; r0 += R) {
        const uint32_t e = r0 + R < M ? r0 + R : M;
        const uint32_t f = e - r0 < 12 ? e - 12 : r0;
        const uint8_t* src = (const uint8_t*)a->data + (uint64_t)f * K;
        const uint64_t bytes = (uint64_t)(e - f) * K;
        for (uint64_t t = 0; t < bytes; t += 32)
            _mm256_store_si256((__m256i*)(chunk + t),
                               _mm256_xor_si256(_mm256_loadu_si256((const __m256i*)(src + t)), flip));
        uint32_t c0 = 0;
        for (; c0 + 32 <= N; c0 += 32) {
            const int8_t* panel = w + (uint64_t)c0 * K;
            weight_comp<2>(comp, panel, K, B, nb);
            many_chunk_panels<6, 2>(m, chunk, f, panel, comp, c0, r0, e, panel + 32 * K,
                                    next_panels(c0, N, K));
        }
        if (c0 < N) {
            const int8_t* panel = w + (uint64_t)c0 * K;
            weight_comp<1>(comp, panel, K, B, nb);
            many_chunk_panels<12, 1>(m, chunk, f, panel, comp, c0, r0, e, nullptr, 0);
        }
    }
}

// The many-row path on rows made unsigned beforehand (`flipped`, stride K),
// shared by the calls that split one product. Nothing is copied, so the panel
// pairs go outside: each pair's compensation vectors are made once per call
// and its weights stay in cache while every row streams past. The tiles are
// those of one chunk of all M rows; each output is the same either way.
static void many_rows_flipped(uint8_t* scratch, float* out, uint64_t ldo, const int8_t* w,
                              const float* w_scale, const float* bias, uint32_t N,
                              const vs_q8* a, const uint8_t* flipped, int accumulate) {
    const uint32_t M = a->rows, K = a->cols, B = a->block;
    if (K < B) {
        zero_product(out, ldo, w_scale, bias, N, M, accumulate);
        return;
    }
    const uint32_t nb = K / B;
    const ManyArgs m = {out, ldo, w_scale, bias, a->scales, K, B, nb, accumulate};
    int32_t* comp = (int32_t*)scratch;
    uint32_t c0 = 0;
    for (; c0 + 32 <= N; c0 += 32) {
        const int8_t* panel = w + (uint64_t)c0 * K;
        weight_comp<2>(comp, panel, K, B, nb);
        many_chunk_panels<6, 2>(m, flipped, 0, panel, comp, c0, 0, M, panel + 32 * K,
                                next_panels(c0, N, K));
    }
    if (c0 < N) {
        const int8_t* panel = w + (uint64_t)c0 * K;
        weight_comp<1>(comp, panel, K, B, nb);
        many_chunk_panels<12, 1>(m, flipped, 0, panel, comp, c0, 0, M, nullptr, 0);
    }
}

// ---- per-thread scratch ------------------------------------------------

struct ThreadScratch {
    uint8_t* p = nullptr;
    bool failed = false;
    ~ThreadScratch() { free(p); }
};

thread_local ThreadScratch tls_scratch;

}  // namespace

extern "C" uint8_t* vs_avx512_scratch(void) {
    ThreadScratch& s = tls_scratch;
    if (!s.p && !s.failed) {
        s.p = (uint8_t*)aligned_alloc(64, VS_VNNI512_SCRATCH);
        s.failed = s.p == nullptr;
    }
    return s.p;
}

extern "C" void vs_avx512_matmul_q8_few(float* out, uint64_t ldo, const int8_t* w,
                                        const float* w_scale, const float* bias, uint32_t N,
                                        const vs_q8* a, int accumulate) {
    // The compensation table holds 15 rows; longer calls go 8 rows at a time.
    if (a->rows <= 15) {
        few_rows(out, ldo, w, w_scale, bias, N, a, accumulate);
        return;
    }
    const uint32_t nb = (a->block && a->block <= a->cols) ? a->cols / a->block : 0;
    for (uint32_t i = 0; i < a->rows; i += 8) {
        vs_q8 part = *a;
        part.data = a->data + (uint64_t)i * a->cols;
        part.scales = a->scales + (uint64_t)i * nb;
        part.rows = a->rows - i < 8 ? a->rows - i : 8;
        few_rows(out + i * ldo, ldo, w, w_scale, bias, N, &part, accumulate);
    }
}

extern "C" void vs_avx512_matmul_q8_with(vs_scratch_fn scratch, float* out, uint64_t ldo,
                                         const int8_t* w, const float* w_scale, const float* bias,
                                         uint32_t N, const vs_q8* a, int accumulate) {
    const uint32_t M = a->rows;
    if (M == 1) {
        single_row(out, w, w_scale, bias, N, a, accumulate);
        return;
    }
    if (M >= 16) {
        uint8_t* s = scratch();
        if (s) {
            many_rows(s, out, ldo, w, w_scale, bias, N, a, accumulate);
            return;
        }
    }
    vs_avx512_matmul_q8_few(out, ldo, w, w_scale, bias, N, a, accumulate);
}

extern "C" void vs_avx512_matmul_q8(float* out, uint64_t ldo, const int8_t* w,
                                    const float* w_scale, const float* bias, uint32_t N,
                                    const vs_q8* a, int accumulate) {
    vs_avx512_matmul_q8_with(vs_avx512_scratch, out, ldo, w, w_scale, bias, N, a, accumulate);
}

extern "C" void vs_avx512_flip(uint8_t* dst, const int8_t* src, uint64_t bytes) {
    const __m512i flip = _mm512_set1_epi8((char)0x80);
    uint64_t t = 0;
    for (; t + 64 <= bytes; t += 64)
        _mm512_storeu_si512(dst + t, _mm512_xor_si512(_mm512_loadu_si512(src + t), flip));
    for (; t < bytes; ++t) dst[t] = (uint8_t)(src[t] ^ 0x80);
}

extern "C" void vs_avx512_matmul_q8_flipped(float* out, uint64_t ldo, const int8_t* w,
                                            const float* w_scale, const float* bias, uint32_t N,
                                            const vs_q8* a, const uint8_t* flipped,
                                            int accumulate) {
    if (a->rows >= 16) {
        uint8_t* s = vs_avx512_scratch();
        if (s) {
            many_rows_flipped(s, out, ldo, w, w_scale, bias, N, a, flipped, accumulate);
            return;
        }
    }
    vs_avx512_matmul_q8(out, ldo, w, w_scale, bias, N, a, accumulate);
}
