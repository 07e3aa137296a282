// Slot 3 of the 256-bit back ends: f32 rows times 16-column float panels.
// Register tiles of 4 rows x 16 columns (8 accumulators), panels outermost;
// a single row with N a multiple of 64 takes 64 columns at once. Every
// output is one FMA chain in increasing k from +0, as the reference.
#include "kernels/avx2/backend256.h"
#include "kernels/avx2/vec256_math.h"

namespace vs_avx2 {

namespace {

// Multiplies float rows by a matrix stored as 16-column panels, adds an optional second matrix and
// clamps at zero on request. matmul_f32 gathers its arguments into one struct, then picks wide_row
// for a suitable single row or walks each panel with tile, up to four rows at a time. Both keep
// their sums in registers over the whole of K and pass them to finish8, so the old contents of Y
// are never read.
struct F32Args {
    float* Y;
    uint64_t ldy;
    uint32_t P, K;
    const float* X;
    uint64_t ldx;
    const float* D;
    uint64_t ldd;
    int relu;
};

// Adds the addend (or +0, which turns -0 into +0), applies the ReLU, stores.
inline void finish8(const F32Args& a, __m256 v, uint64_t row, uint64_t col) {
    __m256 d = a.D ? _mm256_loadu_ps(a.D + row * a.ldd + col) : _mm256_setzero_ps();
    v = _mm256_add_ps(v, d);
    // The zero has to stay the second operand: the instruction returns that one when a lane is
    // NaN, so a NaN sum becomes 0 here, while without relu it is stored as NaN.
    if (a.relu) v = _mm256_max_ps(v, _mm256_setzero_ps());
    _mm256_storeu_ps(a.Y + row * a.ldy + col, v);
}

template <int T>
void tile(const F32Args& a, const float* panel, uint64_t i0, uint64_t col) {
    __m256 lo[T], hi[T];
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) lo[t] = hi[t] = _mm256_setzero_ps();
    const float* x = a.X + i0 * a.ldx;
    for (uint32_t k = 0; k < a.K; ++k) {
        __m256 r0 = _mm256_loadu_ps(panel + 16 * (uint64_t)k);
        __m256 r1 = _mm256_loadu_ps(panel + 16 * (uint64_t)k + 8);
#pragma GCC unroll 8
        for (int t = 0; t < T; ++t) {
            __m256 xb = _mm256_broadcast_ss(x + t * a.ldx + k);
            lo[t] = _mm256_fmadd_ps(r0, xb, lo[t]);
            hi[t] = _mm256_fmadd_ps(r1, xb, hi[t]);
        }
    }
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
        finish8(a, lo[t], i0 + t, col);
        finish8(a, hi[t], i0 + t, col + 8);
    }
}

void wide_row(const F32Args& a, const float* R, uint32_t N) {
    const uint64_t pstride = 16 * (uint64_t)a.P;
    for (uint32_t c0 = 0; c0 < N; c0 += 64) {
        // Four neighbouring panels supply the 64 columns. At c0 = 64, c0 / 16 is 4, so p0 skips
        // four panels of 16 * P floats; the spacing follows P, not the K steps actually summed.
        const float* p0 = R + (c0 / 16) * pstride;
        __m256 acc[8];
#pragma GCC unroll 8
        for (int q = 0; q < 8; ++q) acc[q] = _mm256_setzero_ps();
        for (uint32_t k = 0; k < a.K; ++k) {
            __m256 xb = _mm256_broadcast_ss(a.X + k);
#pragma GCC unroll 8
            for (int q = 0; q < 4; ++q) {
                const float* row = p0 + q * pstride + 16 * (uint64_t)k;
                acc[2 * q] = _mm256_fmadd_ps(_mm256_loadu_ps(row), xb, acc[2 * q]);
                acc[2 * q + 1] = _mm256_fmadd_ps(_mm256_loadu_ps(row + 8), xb, acc[2 * q + 1]);
            }
        }
#pragma GCC unroll 8
        for (int q = 0; q < 8; ++q) finish8(a, acc[q], 0, c0 + 8 * (uint64_t)q);
    }
}

}  // namespace

void matmul_f32(float* Y, uint64_t ldy, const float* R, uint32_t P, uint32_t N, uint32_t K,
                const float* X, uint64_t ldx, uint32_t M, const float* D, uint64_t ldd,
                int relu) {
    // Only whole panels are computed: with N = 40, columns 0 to 31 are written and the last 8 stay
    // untouched.
    if (M == 0 || N < 16) return;
    const F32Args a{Y, ldy, P, K, X, ldx, D, ldd, relu};
    if (M == 1 && N % 64 == 0) {
        wide_row(a, R, N);
        return;
    }
    const uint32_t panels = N / 16;
    for (uint32_t p = 0; p < panels; ++p) {
        const float* panel = R + (uint64_t)p * 16 * P;
        const uint64_t col = 16 * (uint64_t)p;
        uint32_t i = 0;
        for (; i + 4 <= M; i += 4) tile<4>(a, panel, i, col);
        // With M = 7, tile<4> covers rows 0 to 3 and tile<3> starts at i = 4.
        switch (M - i) {
            case 3: tile<3>(a, panel, i, col); break;
            case 2: tile<2>(a, panel, i, col); break;
            case 1: tile<1>(a, panel, i, col); break;
            default: break;
        }
    }
}

}  // namespace vs_avx2
