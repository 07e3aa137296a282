// Vector building blocks of the 512-bit back ends: the exponential, sigmoid,
// hyperbolic tangent and error function with the reference's coefficients and
// operation order, the fixed 16-partial fold, and the scalar exponential that
// finishes the tails. Only AVX-512F/VL and FMA forms (no AVX-512BW).
#pragma once

// GCC 12's AVX-512 intrinsic headers trip -Wmaybe-uninitialized on their own
// _mm512_undefined_* placeholders once inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <immintrin.h>
#include <stdint.h>

namespace vs512 {

// Nearly all the maths here rests on one exponential, which sigmoid, tanh and GELU call after
// preparing their argument. The 16-lane, 8-lane and scalar forms follow the same steps, so a
// numerical change to one has to be made in its siblings, or a result would depend on which width
// handled the element. Vector tanh and GELU evaluate their approximations for all lanes and pick
// by mask, while scalar GELU branches. The folds then reduce partials to one float in a fixed
// order. Nothing keeps state.
static inline __m512 f16(float v) { return _mm512_set1_ps(v); }
static inline __m256 f8(float v) { return _mm256_set1_ps(v); }
static inline __m512 bits16(uint32_t b) { return _mm512_castsi512_ps(_mm512_set1_epi32((int)b)); }
static inline __m256 bits8(uint32_t b) { return _mm256_castsi256_ps(_mm256_set1_epi32((int)b)); }

static inline float as_float(uint32_t b) {
    float f;
    __builtin_memcpy(&f, &b, 4);
    return f;
}

// The coefficients, as exact float bit patterns.
constexpr uint32_t kLog2e = 0x3FB8AA3B, kLn2Hi = 0xBF317218, kLn2Lo = 0x3102E308;
// Highest power first, for Horner evaluation. The constant term is not in the table; the
// exponentials add it as a last step with 1.0.
constexpr uint32_t kExpC[6] = {0x3AB55CC0, 0x3C093686, 0x3D2AAC4D, 0x3E2AAA05, 0x3EFFFFFD, 0x3F800000};
// Coefficients in powers of x squared, highest first.
constexpr uint32_t kTanhC[5] = {0xBBBAF0E7, 0x3CA9134E, 0xBD5C1E2D, 0x3E088393, 0xBEAAAA99};
// Used for |a| < 1, in powers of a squared, highest first.
constexpr uint32_t kErfIn[7] = {0x38A4B519, 0xBA51FB80, 0x3BAA02D9, 0xBCDBFC87,
                                0x3DE7167C, 0xBEC0939F, 0x3E0375D4};
// Used for 1 <= |a| < 4, in powers of |a| - 1, highest first. The polynomial gives m in erf = 1 -
// exp(-m).
constexpr uint32_t kErfMid[10] = {0x323179B1, 0xB5EED22E, 0x380DA06A, 0xB9A92A1C, 0x3B06E648,
                                  0xBC252DB9, 0x3D2A4D4C, 0x3F57D5B0, 0x4028E4D9, 0x3FECBFE0};
constexpr uint32_t kRsqrt2 = 0x3F3504F3;

// ---- exponential -------------------------------------------------------

static inline __m512 exp16(__m512 x) {
    // The clamp keeps the power of two a normal float: -87 leads to n = -126 and 88 to n = 127,
    // which are biased exponents 1 and 254.
    __m512 t = _mm512_max_ps(x, f16(-87.0f));  // NaN -> -87 (second operand)
    t = _mm512_min_ps(t, f16(88.0f));
    // Control 8 rounds to the nearest integer, ties to even, whatever the current rounding mode,
    // and raises no inexact exception.
    __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(t, bits16(kLog2e)), 8);
    // Subtracts n times ln 2 in two parts, the high constant being negative, so that r keeps its
    // low bits. For x = 1, n is 1 and r about 0.307; the polynomial gives about 1.359, and
    // doubling it gives 2.718.
    __m512 r = _mm512_fmadd_ps(n, bits16(kLn2Hi), t);
    r = _mm512_fmadd_ps(n, bits16(kLn2Lo), r);
    __m512 p = bits16(kExpC[0]);
    for (int i = 1; i < 6; ++i) p = _mm512_fmadd_ps(p, r, bits16(kExpC[i]));
    p = _mm512_fmadd_ps(p, r, f16(1.0f));
    // Builds 2^n by adding n to the exponent field of 1.0: n = 1 gives 0x40000000, which is 2.0.
    __m512i e = _mm512_add_epi32(_mm512_slli_epi32(_mm512_cvtps_epi32(n), 23),
                                 _mm512_set1_epi32(0x3F800000));
    return _mm512_mul_ps(p, _mm512_castsi512_ps(e));
}

static inline __m256 exp8(__m256 x) {
    __m256 t = _mm256_max_ps(x, f8(-87.0f));
    t = _mm256_min_ps(t, f8(88.0f));
    __m256 n = _mm256_roundscale_ps(_mm256_mul_ps(t, bits8(kLog2e)), 8);
    __m256 r = _mm256_fmadd_ps(n, bits8(kLn2Hi), t);
    r = _mm256_fmadd_ps(n, bits8(kLn2Lo), r);
    __m256 p = bits8(kExpC[0]);
    for (int i = 1; i < 6; ++i) p = _mm256_fmadd_ps(p, r, bits8(kExpC[i]));
    p = _mm256_fmadd_ps(p, r, f8(1.0f));
    __m256i e = _mm256_add_epi32(_mm256_slli_epi32(_mm256_cvtps_epi32(n), 23),
                                 _mm256_set1_epi32(0x3F800000));
    return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

// One lane of exp16, with scalar instructions.
static inline float exp1(float x) {
    __m128 v = _mm_set_ss(x);
    // The constant must stay the second operand here too, so that NaN becomes -87 as in the vector
    // forms.
    v = _mm_max_ss(v, _mm_set_ss(-87.0f));
    v = _mm_min_ss(v, _mm_set_ss(88.0f));
    float t = _mm_cvtss_f32(v);
    __m128 prod = _mm_set_ss(t * as_float(kLog2e));
    // This follows the current rounding mode, so it matches the vector forms while that mode is
    // the default, nearest with ties to even.
    float n = _mm_cvtss_f32(_mm_round_ss(prod, prod, _MM_FROUND_CUR_DIRECTION));
    float r = __builtin_fmaf(n, as_float(kLn2Hi), t);
    r = __builtin_fmaf(n, as_float(kLn2Lo), r);
    float p = as_float(kExpC[0]);
    for (int i = 1; i < 6; ++i) p = __builtin_fmaf(p, r, as_float(kExpC[i]));
    p = __builtin_fmaf(p, r, 1.0f);
    // The shift is done unsigned so that negative n wraps as intended: n = -1 gives 0xFF800000,
    // and the sum wraps to 0x3F000000, which is 0.5.
    uint32_t e = ((uint32_t)(int32_t)n << 23) + 0x3F800000u;
    return p * as_float(e);
}

// ---- sigmoid, tanh, erf ------------------------------------------------

static inline __m512 neg16(__m512 v) {
    // The sign flip goes through integer xor because the 512-bit float xor needs AVX-512DQ, beyond
    // the F/VL subset used here.
    return _mm512_castsi512_ps(_mm512_xor_si512(_mm512_castps_si512(v), _mm512_set1_epi32(INT32_MIN)));
}
static inline __m256 neg8(__m256 v) { return _mm256_xor_ps(v, bits8(0x80000000u)); }
static inline __m512 abs16(__m512 v) {
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7FFFFFFF)));
}
static inline __m256 abs8(__m256 v) { return _mm256_and_ps(v, bits8(0x7FFFFFFFu)); }
static inline __m512 sign16(__m512 v) {
    return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(INT32_MIN)));
}
static inline __m512 or16(__m512 a, __m512 b) {
    return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(a), _mm512_castps_si512(b)));
}

// The clamp in exp16 keeps the denominator finite. A NaN comes out as 1, since its exponential is
// taken at -87; SiLU still returns NaN because it multiplies by the input afterwards.
static inline __m512 sigmoid16(__m512 v) {
    return _mm512_div_ps(f16(1.0f), _mm512_add_ps(exp16(neg16(v)), f16(1.0f)));
}
static inline __m256 sigmoid8(__m256 v) {
    return _mm256_div_ps(f8(1.0f), _mm256_add_ps(exp8(neg8(v)), f8(1.0f)));
}
static inline float sigmoid1(float v) { return 1.0f / (exp1(-v) + 1.0f); }

static inline __m256 tanh8(__m256 x) {
    __m256 x2 = _mm256_mul_ps(x, x);
    __m256 q = bits8(kTanhC[0]);
    for (int i = 1; i < 5; ++i) q = _mm256_fmadd_ps(q, x2, bits8(kTanhC[i]));
    __m256 x3 = _mm256_mul_ps(x, x2);
    // Near zero the exponential form would lose digits by subtracting nearly equal numbers, so
    // small inputs use x + x^3 * q(x^2).
    __m256 small = _mm256_fmadd_ps(x3, q, x);
    __m256 a = abs8(x);
    __m256 e = exp8(_mm256_add_ps(a, a));
    // Equals tanh of |x|: for x = 1, e is about 7.389 and the result 1 - 2 / 8.389, about 0.762.
    // It is not negative for ordinary input, so the sign of x can simply be ORed in.
    __m256 large = _mm256_sub_ps(f8(1.0f), _mm256_div_ps(f8(2.0f), _mm256_add_ps(e, f8(1.0f))));
    large = _mm256_or_ps(large, _mm256_and_ps(x, bits8(0x80000000u)));
    __mmask8 is_small = _mm256_cmp_ps_mask(a, f8(0.625f), _CMP_LT_OQ);
    return _mm256_mask_blend_ps(is_small, large, small);
}

// Computes x / 2 * (1 + erf(x / sqrt 2)), with erf taken from one of three ranges of |a|. For x =
// 2, a is about 1.414, the middle range gives about 0.9545, and the result is about 1.9545.
static inline __m512 gelu16(__m512 x) {
    __m512 a = _mm512_mul_ps(x, bits16(kRsqrt2));
    __m512 aa = abs16(a);
    __m512 sa = sign16(a);
    __m512 s = _mm512_mul_ps(a, a);
    __m512 q = bits16(kErfIn[0]);
    for (int i = 1; i < 7; ++i) q = _mm512_fmadd_ps(q, s, bits16(kErfIn[i]));
    __m512 inner = _mm512_fmadd_ps(q, a, a);
    __m512 z = _mm512_add_ps(aa, f16(-1.0f));
    __m512 m = bits16(kErfMid[0]);
    for (int i = 1; i < 10; ++i) m = _mm512_fmadd_ps(m, z, bits16(kErfMid[i]));
    __m512 middle = or16(_mm512_sub_ps(f16(1.0f), exp16(neg16(m))), sa);
    // Starts from plus or minus 1, the value for |a| >= 4. NaN fails both comparisons below and
    // keeps it, but the final product with x still returns NaN.
    __m512 erf = or16(f16(1.0f), sa);
    erf = _mm512_mask_mov_ps(erf, _mm512_cmp_ps_mask(aa, f16(4.0f), _CMP_LT_OQ), middle);
    // This blend must come last: lanes with |a| < 1 also pass the < 4 test, so the reverse order
    // would overwrite them with the middle form.
    erf = _mm512_mask_mov_ps(erf, _mm512_cmp_ps_mask(aa, f16(1.0f), _CMP_LT_OQ), inner);
    return _mm512_mul_ps(_mm512_mul_ps(x, f16(0.5f)), _mm512_add_ps(erf, f16(1.0f)));
}

static inline __m256 gelu8(__m256 x) {
    __m256 a = _mm256_mul_ps(x, bits8(kRsqrt2));
    __m256 aa = abs8(a);
    __m256 sa = _mm256_and_ps(a, bits8(0x80000000u));
    __m256 s = _mm256_mul_ps(a, a);
    __m256 q = bits8(kErfIn[0]);
    for (int i = 1; i < 7; ++i) q = _mm256_fmadd_ps(q, s, bits8(kErfIn[i]));
    __m256 inner = _mm256_fmadd_ps(q, a, a);
    __m256 z = _mm256_add_ps(aa, f8(-1.0f));
    __m256 m = bits8(kErfMid[0]);
    for (int i = 1; i < 10; ++i) m = _mm256_fmadd_ps(m, z, bits8(kErfMid[i]));
    __m256 middle = _mm256_or_ps(_mm256_sub_ps(f8(1.0f), exp8(neg8(m))), sa);
    __m256 erf = _mm256_or_ps(f8(1.0f), sa);
    // Same order as gelu16: the wider range first, then the narrower one over it.
    erf = _mm256_mask_mov_ps(erf, _mm256_cmp_ps_mask(aa, f8(4.0f), _CMP_LT_OQ), middle);
    erf = _mm256_mask_mov_ps(erf, _mm256_cmp_ps_mask(aa, f8(1.0f), _CMP_LT_OQ), inner);
    return _mm256_mul_ps(_mm256_mul_ps(x, f8(0.5f)), _mm256_add_ps(erf, f8(1.0f)));
}

// The tests run from the narrow range outward, which selects the same form per element as the
// masks in the vector versions.
static inline float gelu1(float x) {
    float a = x * as_float(kRsqrt2);
    float aa = __builtin_fabsf(a);
    float erf;
    if (aa < 1.0f) {
        float s = a * a;
        float q = as_float(kErfIn[0]);
        for (int i = 1; i < 7; ++i) q = __builtin_fmaf(q, s, as_float(kErfIn[i]));
        erf = __builtin_fmaf(q, a, a);
    } else if (aa < 4.0f) {
        float z = aa + -1.0f;
        float m = as_float(kErfMid[0]);
        for (int i = 1; i < 10; ++i) m = __builtin_fmaf(m, z, as_float(kErfMid[i]));
        erf = __builtin_copysignf(__builtin_fabsf(1.0f - exp1(-m)), a);
    } else {
        erf = __builtin_copysignf(1.0f, a);
    }
    return (x * 0.5f) * (erf + 1.0f);
}

// ---- folds -------------------------------------------------------------

static inline __m256 upper8(__m512 v) {
    // The detour through doubles is needed because extracting eight floats at once is an AVX-512DQ
    // instruction, while the four-double form is in AVX-512F.
    return _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
}

// total of 16 partials: (s_i + s_i+8), then (+4), then (+2), then the pair.
static inline float fold_sum16(__m512 s) {
    // Float addition is not associative, so regrouping these steps can change the last bits of the
    // sum.
    __m256 t = _mm256_add_ps(_mm512_castps512_ps256(s), upper8(s));
    __m128 u = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    __m128 w = _mm_add_ps(u, _mm_movehl_ps(u, u));
    return _mm_cvtss_f32(w) + _mm_cvtss_f32(_mm_shuffle_ps(w, w, 1));
}

// The same fold for 16 partials held as two 8-lane halves (lo = 0..7).
static inline float fold_sum8x2(__m256 lo, __m256 hi) {
    // Adding the halves pairs partial i with i + 8, just as the first step of fold_sum16 does.
    __m256 t = _mm256_add_ps(lo, hi);
    __m128 u = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    __m128 w = _mm_add_ps(u, _mm_movehl_ps(u, u));
    return _mm_cvtss_f32(w) + _mm_cvtss_f32(_mm_shuffle_ps(w, w, 1));
}

// Max would treat NaN by operand position, so callers must keep NaN out of the lanes, as quantize
// does with its mask and operand order.
static inline float fold_max16(__m512 s) {
    __m256 t = _mm256_max_ps(_mm512_castps512_ps256(s), upper8(s));
    __m128 u = _mm_max_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    __m128 w = _mm_max_ps(u, _mm_movehl_ps(u, u));
    return _mm_cvtss_f32(_mm_max_ss(w, _mm_shuffle_ps(w, w, 1)));
}

// Returns minus infinity when all lanes still hold that starting value, which softmax relies on
// for short rows.
static inline float fold_max8(__m256 t) {
    __m128 u = _mm_max_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
    __m128 w = _mm_max_ps(u, _mm_movehl_ps(u, u));
    return _mm_cvtss_f32(_mm_max_ss(w, _mm_shuffle_ps(w, w, 1)));
}

}  // namespace vs512
