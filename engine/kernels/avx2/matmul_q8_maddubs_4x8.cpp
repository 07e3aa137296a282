// Slot 2 of the avx2 back end: int8 weight panels times vs_q8 activations
// with VPMADDUBSW. The weight's sign moves onto the activation (VPSIGNB) and
// its magnitude (VPABSB) is the unsigned operand, so no offset and no
// compensation are needed; pair sums stay below 32767 (|w| <= 128,
// |a| <= 127). Register tiles of 4 rows x 8 columns; one lane per column.
#include <immintrin.h>
#include <string.h>

#include "kernels/avx2/backend256.h"
#include "kernels/avx2/q8_common256.h"

namespace vs_avx2 {

namespace {

// One k-group of T rows into the integer accumulators: the 32 weight bytes of
// the half-panel at w, row t's 4 activation bytes at p + t*K.
template <int T>
__attribute__((always_inline)) inline void kgroup(__m256i* I, const int8_t* w, const int8_t* p,
                                                 uint64_t K, __m256i ones) {
    const __m256i W = _mm256_loadu_si256((const __m256i*)w);
    const __m256i Wa = _mm256_abs_epi8(W);
#pragma GCC unroll 4
    for (int t = 0; t < T; ++t) {
        const __m256i S = _mm256_sign_epi8(bcast4(p + t * K), W);
        const __m256i Q = _mm256_madd_epi16(_mm256_maddubs_epi16(Wa, S), ones);
        I[t] = _mm256_add_epi32(I[t], Q);
        // Keeps one running sum per row. Left alone, GCC reassociates the
        // unrolled additions into trees whose extra live values spill, which
        // costs a fifth of the speed of the whole product.
        __asm__("" : "+x"(I[t]));
    }
}

// T rows (r0..r0+T-1) times the 8 columns of one half-panel over the whole of
// K. G is the number of k-groups per block, written out; 0 means a loop. Kept
// out of line so that the loop nest's state does not crowd its registers: row
// t is addressed as p + t*K from one pointer.
template <int G, int T>
__attribute__((noinline)) void tile(const Q8Args& a, const int8_t* half, uint32_t r0,
                                    uint32_t col) {
    const __m256i ones = _mm256_set1_epi16(1);
    const uint32_t groups = G ? G : a.B / 4;
    const uint64_t K = a.K, nb = a.nb;
    const int8_t* p = a.data + (uint64_t)r0 * K;
    const float* sc = a.scales + (uint64_t)r0 * nb;
    const int8_t* wb = half;
    __m256 F[T];
#pragma GCC unroll 4
    for (int t = 0; t < T; ++t) F[t] = _mm256_setzero_ps();
    for (uint64_t b = 0; b < nb; ++b) {
        __m256i I[T];
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) I[t] = _mm256_setzero_si256();
        if (G) {
#pragma GCC unroll 16
            for (int g = 0; g < G; ++g) kgroup<T>(I, wb + 64 * g, p + 4 * g, K, ones);
        } else {
#pragma GCC unroll 4
            for (uint32_t g = 0; g < groups; ++g) kgroup<T>(I, wb + 64 * g, p + 4 * g, K, ones);
        }
        wb += 64 * groups;
        p += 4 * groups;
#pragma GCC unroll 4
        for (int t = 0; t < T; ++t) F[t] = block_step(F[t], sc + t * nb + b, I[t]);
    }
#pragma GCC unroll 4
    for (int t = 0; t < T; ++t) epilogue8(a, F[t], r0 + t, col);
}

template <int G>
void product(const Q8Args& a, uint32_t M) {
    // Rows in chunks of ~192 KiB of activations; the weights stream past each.
    uint32_t R = a.K <= 49152 ? (196608 / a.K) & ~3u : 4;
    if (R == 0) R = 4;
    for (uint32_t r0 = 0; r0 < M; r0 += R) {
        const uint32_t e = M - r0 < R ? M : r0 + R;
        for (uint32_t c0 = 0; c0 < a.N; c0 += 16) {
            for (uint32_t h = 0; h < 2; ++h) {
                const int8_t* half = a.w + (uint64_t)c0 * a.K + 32 * h;
                const uint32_t col = c0 + 8 * h;
                uint32_t r = r0;
                for (; r + 4 <= e; r += 4) tile<G, 4>(a, half, r, col);
                switch (e - r) {
                    case 3: tile<G, 3>(a, half, r, col); break;
                    case 2: tile<G, 2>(a, half, r, col); break;
                    case 1: tile<G, 1>(a, half, r, col); break;
                    default: break;
                }
            }
        }
    }
}

}  // namespace

void matmul_q8(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
               const float* bias, uint32_t N, const vs_q8* q, int accumulate) {
    const uint32_t M = q->rows, B = q->block;
    if (M == 0 || N == 0 || B == 0) return;
    const Q8Args a = q8_args(out, ldo, w, w_scale, bias, N, q, accumulate);
    if (B == 64)
        product<16>(a, M);
    else if (B == 32)
        product<8>(a, M);
    else
        product<0>(a, M);
}

}  // namespace vs_avx2
