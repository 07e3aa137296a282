// Slot 3 of the 512-bit back ends: Y = X·R (+ D), R in float panels of 16
// columns. Every output is one fma chain in increasing k from +0, so the
// blocking never changes a value.
#include "kernels/avx512/avx512.h"
#include "kernels/avx512/vec512.h"

using namespace vs512;

namespace {

struct F32Args {
    float* Y;
    uint64_t ldy;
    const float* R;
    uint64_t pstride;  // floats between panels: 16·P
    uint32_t K;
    const float* X;
    uint64_t ldx;
    const float* D;
    uint64_t ldd;
    int relu;
};

// The addend (or +0), then the ReLU (zero as second operand: NaN, -0 -> +0).
static inline __m512 finish16(__m512 v, const float* d, int relu) {
    v = _mm512_add_ps(v, d ? _mm512_loadu_ps(d) : _mm512_setzero_ps());
    return relu ? _mm512_max_ps(v, _mm512_setzero_ps()) : v;
}
static inline __m256 finish8(__m256 v, const float* d, int relu) {
    v = _mm256_add_ps(v, d ? _mm256_loadu_ps(d) : _mm256_setzero_ps());
    return relu ? _mm256_max_ps(v, _mm256_setzero_ps()) : v;
}

// A register tile of NR rows (from row i) by NP panels (from column c).
template <int NR, int NP>
static void tile_f32(const F32Args& a, uint32_t i, uint32_t c) {
    const float* r0 = a.R + (uint64_t)(c / 16) * a.pstride;
    const float* x = a.X + (uint64_t)i * a.ldx;
    __m512 acc[NR][NP];
    #pragma GCC unroll 16
    for (int r = 0; r < NR; ++r)
        #pragma GCC unroll 16
        for (int p = 0; p < NP; ++p) acc[r][p] = _mm512_setzero_ps();
    for (uint32_t k = 0; k < a.K; ++k) {
        __m512 w[NP];
        #pragma GCC unroll 16
        for (int p = 0; p < NP; ++p) w[p] = _mm512_loadu_ps(r0 + p * a.pstride + 16 * (uint64_t)k);
        #pragma GCC unroll 16
        for (int r = 0; r < NR; ++r) {
            __m512 xv = _mm512_set1_ps(x[r * a.ldx + k]);
            #pragma GCC unroll 16
            for (int p = 0; p < NP; ++p) acc[r][p] = _mm512_fmadd_ps(xv, w[p], acc[r][p]);
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < NR; ++r) {
        float* y = a.Y + (uint64_t)(i + r) * a.ldy + c;
        const float* d = a.D ? a.D + (uint64_t)(i + r) * a.ldd + c : nullptr;
        #pragma GCC unroll 16
        for (int p = 0; p < NP; ++p)
            _mm512_storeu_ps(y + 16 * p, finish16(acc[r][p], d ? d + 16 * p : nullptr, a.relu));
    }
}

template <int NP>
static void row_blocks(const F32Args& a, uint32_t M, uint32_t c) {
    uint32_t i = 0;
    for (; i + 8 <= M; i += 8) tile_f32<8, NP>(a, i, c);
    switch (M - i) {
        case 1: tile_f32<1, NP>(a, i, c); break;
        case 2: tile_f32<2, NP>(a, i, c); break;
        case 3: tile_f32<3, NP>(a, i, c); break;
        case 4: tile_f32<4, NP>(a, i, c); break;
        case 5: tile_f32<5, NP>(a, i, c); break;
        case 6: tile_f32<6, NP>(a, i, c); break;
        case 7: tile_f32<7, NP>(a, i, c); break;
        default: break;
    }
}

// M = 1 and N a multiple of 64: four panels at once in 8 half-panel chains.
static void wide_row(const F32Args& a, uint32_t N) {
    for (uint32_t c = 0; c < N; c += 64) {
        const float* r0 = a.R + (uint64_t)(c / 16) * a.pstride;
        __m256 acc[8];
        #pragma GCC unroll 16
        for (int j = 0; j < 8; ++j) acc[j] = _mm256_setzero_ps();
        for (uint32_t k = 0; k < a.K; ++k) {
            __m256 xv = _mm256_set1_ps(a.X[k]);
            #pragma GCC unroll 16
            for (int j = 0; j < 8; ++j)
                acc[j] = _mm256_fmadd_ps(
                    xv, _mm256_loadu_ps(r0 + (j / 2) * a.pstride + 16 * (uint64_t)k + 8 * (j % 2)),
                    acc[j]);
        }
        #pragma GCC unroll 16
        for (int j = 0; j < 8; ++j)
            _mm256_storeu_ps(a.Y + c + 8 * j,
                             finish8(acc[j], a.D ? a.D + c + 8 * j : nullptr, a.relu));
    }
}

}  // namespace

extern "C" void vs_avx512_matmul_f32(float* Y, uint64_t ldy, const float* R, uint32_t P,
                                     uint32_t N, uint32_t K, const float* X, uint64_t ldx,
                                     uint32_t M, const float* D, uint64_t ldd, int relu) {
    if (M == 0 || N < 16) return;
    if (N % 16 != 0) {  // outside this kernel's sizes
        vs_backend_ref.matmul_f32(Y, ldy, R, P, N, K, X, ldx, M, D, ldd, relu);
        return;
    }
    const F32Args a = {Y, ldy, R, 16 * (uint64_t)P, K, X, ldx, D, ldd, relu};
    if (M == 1 && N % 64 == 0) {
        wide_row(a, N);
        return;
    }
    uint32_t c = 0;
    for (; c + 32 <= N; c += 32) row_blocks<2>(a, M, c);
    if (c < N) row_blocks<1>(a, M, c);
}
