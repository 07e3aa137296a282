// 8-lane single-precision helpers shared by the 256-bit kernels: the
// exponential, sigmoid, hyperbolic tangent and the fixed sixteen-lane sum
// tree. Every formula repeats the reference's coefficients and operation
// order exactly, so lane values equal vs_expf / vs_tanhf bit for bit.
//
// Internal linkage on purpose: this header is compiled into several
// translation units with different instruction-set flags (the 512-bit back
// end includes it again through conv256_impl.h), and a shared inline symbol
// could let the linker pick a copy built for the wrong processor.
#pragma once

#include <immintrin.h>
#include <stdint.h>

namespace {

inline __m256 v8_exp(__m256 x) {
    // max with the constant second: a NaN lane takes -87.
    __m256 t = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
    t = _mm256_min_ps(t, _mm256_set1_ps(88.0f));
    __m256 n = _mm256_round_ps(_mm256_mul_ps(t, _mm256_set1_ps(1.44269502f)),
                               _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fmadd_ps(n, _mm256_set1_ps(-0.693147182f), t);
    r = _mm256_fmadd_ps(n, _mm256_set1_ps(1.90465421e-09f), r);
    __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(0.00138368458f), r,
                               _mm256_set1_ps(0.00837481581f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.0416682251f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.166664198f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(0.499999911f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.0f));
    __m256i e = _mm256_add_epi32(_mm256_slli_epi32(_mm256_cvtps_epi32(n), 23),
                                 _mm256_set1_epi32(0x3F800000));
    return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

// What one lane of v8_exp computes, for the elements after the last group of 8.
inline float v1_exp(float x) {
    return _mm256_cvtss_f32(v8_exp(_mm256_set1_ps(x)));
}

inline __m256 v8_sign_bit() { return _mm256_castsi256_ps(_mm256_set1_epi32(INT32_MIN)); }
inline __m256 v8_abs(__m256 x) { return _mm256_andnot_ps(v8_sign_bit(), x); }

// 1 / (exp(-v) + 1): a true division, the consumer multiplies afterwards.
inline __m256 v8_sigmoid(__m256 v) {
    __m256 e = v8_exp(_mm256_xor_ps(v, v8_sign_bit()));
    return _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_add_ps(e, _mm256_set1_ps(1.0f)));
}

// Both forms for every lane, selected by |x| < 0.625. A NaN lane gives -1.
inline __m256 v8_tanh(__m256 x) {
    __m256 z = _mm256_mul_ps(x, x);
    __m256 p = _mm256_fmadd_ps(z, _mm256_set1_ps(-0.00570498733f), _mm256_set1_ps(0.020639088f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-0.0537397154f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(0.133314416f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-0.333332807f));
    __m256 x3 = _mm256_mul_ps(x, z);
    __m256 small = _mm256_fmadd_ps(x3, p, x);
    __m256 a = v8_abs(x);
    __m256 e = v8_exp(_mm256_add_ps(a, a));
    __m256 q = _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, _mm256_set1_ps(1.0f)));
    __m256 large = _mm256_sub_ps(_mm256_set1_ps(1.0f), q);
    large = _mm256_or_ps(large, _mm256_and_ps(x, v8_sign_bit()));
    __m256 is_small = _mm256_cmp_ps(a, _mm256_set1_ps(0.625f), _CMP_LT_OQ);
    return _mm256_blendv_ps(large, small, is_small);
}

// GELU in its erf form: three forms for every lane, selected by |a|.
inline __m256 v8_gelu(__m256 x) {
    const __m256 sign = v8_sign_bit();
    __m256 a = _mm256_mul_ps(x, _mm256_set1_ps(0.707106769f));
    __m256 aa = v8_abs(a);
    __m256 asign = _mm256_and_ps(a, sign);
    // |a| < 1
    __m256 z = _mm256_mul_ps(a, a);
    __m256 p = _mm256_fmadd_ps(z, _mm256_set1_ps(7.85386146e-05f), _mm256_set1_ps(-0.000801019371f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(0.00518832775f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-0.0268538129f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(0.112835854f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-0.37612626f));
    p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(0.128379166f));
    __m256 inner = _mm256_fmadd_ps(p, a, a);
    // 1 <= |a| < 4
    __m256 d = _mm256_add_ps(aa, _mm256_set1_ps(-1.0f));
    __m256 q = _mm256_fmadd_ps(d, _mm256_set1_ps(1.03304254e-08f), _mm256_set1_ps(-1.77935522e-06f));
    q = _mm256_fmadd_ps(q, d, _mm256_set1_ps(3.37664169e-05f));
    q = _mm256_fmadd_ps(q, d, _mm256_set1_ps(-0.000322655658f));
    q = _mm256_fmadd_ps(q, d, _mm256_set1_ps(0.00205840357f));
    q = _mm256_fmadd_ps(q, d, _mm256_set1_ps(-0.0100817019f));
    q = _mm256_fmadd_ps(q, d, _mm256_set1_ps(0.0415776223f));
    q = _mm256_fmadd_ps(q, d, _mm256_set1_ps(0.843104362f));
    q = _mm256_fmadd_ps(q, d, _mm256_set1_ps(2.63896775f));
    q = _mm256_fmadd_ps(q, d, _mm256_set1_ps(1.84960556f));
    __m256 middle = _mm256_sub_ps(_mm256_set1_ps(1.0f), v8_exp(_mm256_xor_ps(q, sign)));
    middle = _mm256_or_ps(middle, asign);
    // |a| >= 4 or NaN
    __m256 outer = _mm256_or_ps(_mm256_set1_ps(1.0f), asign);
    __m256 E = _mm256_blendv_ps(outer, middle, _mm256_cmp_ps(aa, _mm256_set1_ps(4.0f), _CMP_LT_OQ));
    E = _mm256_blendv_ps(E, inner, _mm256_cmp_ps(aa, _mm256_set1_ps(1.0f), _CMP_LT_OQ));
    return _mm256_mul_ps(_mm256_add_ps(E, _mm256_set1_ps(1.0f)),
                         _mm256_mul_ps(x, _mm256_set1_ps(0.5f)));
}

// The fixed tree over sixteen partial sums held as lo = 0..7, hi = 8..15.
inline float v16_tree(__m256 lo, __m256 hi) {
    __m256 t = _mm256_add_ps(lo, hi);
    __m128 u = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    __m128 v = _mm_add_ps(u, _mm_movehl_ps(u, u));
    return _mm_cvtss_f32(_mm_add_ss(v, _mm_movehdup_ps(v)));
}

// Largest of 8 lanes that hold no NaN.
inline float v8_hmax(__m256 m) {
    __m128 a = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    a = _mm_max_ps(a, _mm_movehl_ps(a, a));
    return _mm_cvtss_f32(_mm_max_ss(a, _mm_movehdup_ps(a)));
}

}  // namespace
