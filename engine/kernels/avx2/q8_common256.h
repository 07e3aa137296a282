// Pieces shared by the two 256-bit int8 products (VPMADDUBSW and AVX-VNNI):
// the unpacked arguments, the 4-byte broadcast and the epilogue. Internal
// linkage: each product's translation unit has its own instruction set.
#pragma once

#include <immintrin.h>
#include <string.h>

#include "kernels/kernels.h"

namespace {

struct Q8Args {
    float* out;
    uint64_t ldo;
    const int8_t* w;
    const float* w_scale;
    const float* bias;
    uint32_t N;
    const int8_t* data;
    const float* scales;
    uint32_t K, B, nb;
    int accumulate;
};

inline Q8Args q8_args(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
                      const float* bias, uint32_t N, const vs_q8* q, int accumulate) {
    return Q8Args{out, ldo, w, w_scale, bias, N, q->data, q->scales,
                  q->cols, q->block, q->block ? q->cols / q->block : 0, accumulate};
}

// The 4 bytes of one k-group in all eight 32-bit lanes.
inline __m256i bcast4(const void* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
}

// v = F * w_scale (+ bias) (+ old output), in this order, 8 columns. Without
// a bias nothing is added; without accumulate the old output is never read.
inline void epilogue8(const Q8Args& a, __m256 f, uint64_t row, uint32_t col) {
    __m256 v = _mm256_mul_ps(f, _mm256_loadu_ps(a.w_scale + col));
    if (a.bias) v = _mm256_add_ps(v, _mm256_loadu_ps(a.bias + col));
    float* o = a.out + row * a.ldo + col;
    if (a.accumulate) v = _mm256_add_ps(v, _mm256_loadu_ps(o));
    _mm256_storeu_ps(o, v);
}

// One block folded into the float accumulator: scale x float(I) + F, one rounding.
inline __m256 block_step(__m256 F, const float* scale, __m256i I) {
    return _mm256_fmadd_ps(_mm256_broadcast_ss(scale), _mm256_cvtepi32_ps(I), F);
}

}  // namespace
