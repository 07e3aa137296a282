// Slot 1 of the 256-bit back ends: f32 rows into int8 blocks with one scale
// per block, 32 codes per step (two packs and one permutation).
#include <math.h>
#include <string.h>

#include "kernels/avx2/backend256.h"
#include "kernels/avx2/vec256_math.h"

namespace vs_avx2 {

namespace {

// Scalar form of one code for the few values after the last whole vector:
// the same product and the same ties-to-even rounding as the vector lanes.
inline int8_t code1(float s, float inv) {
    __m128 p = _mm_set_ss(s * inv);
    p = _mm_round_ss(p, p, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    return (int8_t)_mm_cvttss_si32(p);
}

void quantize_block(const float* s, int8_t* d, float* scale, uint32_t B) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 nan = _mm256_setzero_ps();
    __m256 maxv = _mm256_setzero_ps();
    uint32_t t = 0;
    for (; t + 8 <= B; t += 8) {
        __m256 v = _mm256_loadu_ps(s + t);
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        maxv = _mm256_max_ps(maxv, _mm256_and_ps(v, magnitude));
    }
    int has_nan = _mm256_movemask_ps(nan) != 0;
    float m = v8_hmax(maxv);
    for (; t < B; ++t) {
        float v = s[t];
        if (v != v) has_nan = 1;
        float a = fabsf(v);
        if (a > m) m = a;
    }
    // Below 2^-121, 127/m would overflow; NaN and infinity carry no codes.
    if (has_nan || m == INFINITY || m < 3.76158192e-37f) {
        *scale = 0.0f;
        memset(d, 0, B);
        return;
    }
    *scale = m / 127.0f;
    const float inv = 127.0f / m;
    const __m256 vinv = _mm256_set1_ps(inv);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const int mode = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    t = 0;
    for (; t + 32 <= B; t += 32) {
        __m256i q0 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(s + t), vinv), mode));
        __m256i q1 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(s + t + 8), vinv), mode));
        __m256i q2 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(s + t + 16), vinv), mode));
        __m256i q3 = _mm256_cvtps_epi32(_mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(s + t + 24), vinv), mode));
        __m256i w01 = _mm256_packs_epi32(q0, q1);
        __m256i w23 = _mm256_packs_epi32(q2, q3);
        __m256i b = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(w01, w23), order);
        _mm256_storeu_si256((__m256i*)(d + t), b);
    }
    for (; t < B; ++t) d[t] = code1(s[t], inv);
}

}  // namespace

void quantize(vs_q8* q, const float* src, uint64_t ld) {
    const uint32_t K = q->cols, B = q->block, M = q->rows;
    if (M == 0 || B == 0 || B > K) return;
    const uint32_t nb = K / B;
    for (uint32_t r = 0; r < M; ++r)
        for (uint32_t j = 0; j < nb; ++j)
            quantize_block(src + r * ld + (uint64_t)j * B, q->data + (uint64_t)r * K + (uint64_t)j * B,
                           q->scales + (uint64_t)r * nb + j, B);
}

}  // namespace vs_avx2
