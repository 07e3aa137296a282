// Row kernels of the 256-bit back ends: layer normalisation, softmax, SiLU,
// GELU, the gated linear unit and the LSTM cell, 8 lanes at a time. Row sums
// keep the reference's sixteen partial sums (two 8-lane accumulators) and its
// fixed tree, so every value equals the reference's.
#include <math.h>

#include "kernels/avx2/backend256.h"
#include "kernels/avx2/vec256_math.h"

namespace vs_avx2 {

namespace {

// Lanes 0..n-1 set, for the last partial vector of a row (n < 8).
inline __m256i tail_mask(uint64_t n) {
    // A lane is all ones where n exceeds its index, so n = 3 selects lanes 0 to 2. n = 8 selects
    // the full vector, which lstm_cell relies on.
    return _mm256_cmpgt_epi32(_mm256_set1_epi32((int)n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Sixteen-lane sum of f(x[k]) over k < n, element k into partial k mod 16.
template <class F>
float row_sum(const float* x, uint32_t n, F f) {
    __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
    uint32_t k = 0;
#pragma GCC unroll 4
    for (; k + 16 <= n; k += 16) {
        lo = _mm256_add_ps(lo, f(_mm256_loadu_ps(x + k)));
        hi = _mm256_add_ps(hi, f(_mm256_loadu_ps(x + k + 8)));
    }
    // k is a multiple of 16 here, so element k + i belongs to partial i: with n = 20, elements 16
    // to 19 join s[0] to s[3]. Partials without a further element keep their value, and f still
    // runs as a vector operation on a broadcast copy.
    if (k < n) {
        alignas(32) float s[16];
        _mm256_store_ps(s, lo);
        _mm256_store_ps(s + 8, hi);
        for (uint32_t i = 0; k + i < n; ++i)
            s[i] = s[i] + _mm256_cvtss_f32(f(_mm256_set1_ps(x[k + i])));
        lo = _mm256_load_ps(s);
        hi = _mm256_load_ps(s + 8);
    }
    return v16_tree(lo, hi);
}

// Applies f to n values in place, 8 at a time; the last few through a masked
// vector, which gives each lane what a whole vector gives it.
template <class F>
void map_inplace(float* x, uint64_t n, F f) {
    uint64_t k = 0;
    for (; k + 8 <= n; k += 8) _mm256_storeu_ps(x + k, f(_mm256_loadu_ps(x + k)));
    if (k < n) {
        // The masked load reads no memory past the row and gives zeros in the unused lanes; the
        // masked store leaves whatever follows the row unchanged.
        __m256i m = tail_mask(n - k);
        _mm256_maskstore_ps(x + k, m, f(_mm256_maskload_ps(x + k, m)));
    }
}

}  // namespace

// Each row takes three passes: mean, variance around that mean (divided by n, not n - 1), then the
// scaled and shifted output. Both statistics are complete before the row's first store. gamma and
// beta are read unconditionally and need n values each.
void layer_norm(float* out, uint64_t ldo, const float* in, uint64_t ldi, uint32_t rows,
                uint32_t n, const float* gamma, const float* beta, float eps) {
    if (n == 0) return;
    const float fn = (float)n;
    for (uint32_t r = 0; r < rows; ++r) {
        const float* x = in + r * ldi;
        float* o = out + r * ldo;
        const float mean = row_sum(x, n, [](__m256 v) { return v; }) / fn;
        const __m256 vmean = _mm256_set1_ps(mean);
        const float var = row_sum(x, n, [vmean](__m256 v) {
                              __m256 d = _mm256_sub_ps(v, vmean);
                              return _mm256_mul_ps(d, d);
                          }) / fn;
        // A constant row has zero variance, so eps alone keeps this divisor above zero.
        const float inv = 1.0f / sqrtf(var + eps);
        const __m256 vinv = _mm256_set1_ps(inv);
        uint32_t k = 0;
        for (; k + 8 <= n; k += 8) {
            __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + k), vmean), vinv);
            v = _mm256_add_ps(_mm256_mul_ps(v, _mm256_loadu_ps(gamma + k)), _mm256_loadu_ps(beta + k));
            _mm256_storeu_ps(o + k, v);
        }
        for (; k < n; ++k) o[k] = ((x[k] - mean) * inv) * gamma[k] + beta[k];
    }
}

// Works in place in three passes: scale and find the maximum, exponentiate the distance to it,
// divide by the sum. Subtracting the maximum keeps the exponentials from overflowing: scaled
// values 1000 and 999 become exp(0) and exp(-1), giving about 0.731 and 0.269.
void softmax(float* x, uint32_t n, float scale) {
    if (n == 0) return;
    const uint32_t whole = n & ~7u;
    const __m256 vs = _mm256_set1_ps(scale);
    // Starting from minus infinity lets a row of negative values find its true maximum, and leaves
    // the scalar loop a valid start when n < 8.
    __m256 vm = _mm256_set1_ps(-INFINITY);
    for (uint32_t k = 0; k < whole; k += 8) {
        __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + k), vs);
        _mm256_storeu_ps(x + k, v);
        vm = _mm256_max_ps(v, vm);  // a NaN never enters
    }
    float m = v8_hmax(vm);
    for (uint32_t k = whole; k < n; ++k) {
        x[k] = x[k] * scale;
        if (m != m || x[k] > m) m = x[k];
    }
    const __m256 vmax = _mm256_set1_ps(m);
    alignas(32) float part[16] = {};
    __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
    for (uint32_t k = 0; k < whole; k += 8) {
        // If every scaled value is minus infinity, the difference is NaN, which v8_exp treats as
        // -87. All entries then get the same tiny positive value, and the row ends up uniform
        // instead of NaN.
        __m256 e = v8_exp(_mm256_sub_ps(_mm256_loadu_ps(x + k), vmax));
        _mm256_storeu_ps(x + k, e);
        // k advances by 8, so the vectors alternate between the two accumulators and element k
        // lands in partial k mod 16.
        if (k % 16 == 0)
            lo = _mm256_add_ps(lo, e);
        else
            hi = _mm256_add_ps(hi, e);
    }
    _mm256_store_ps(part, lo);
    _mm256_store_ps(part + 8, hi);
    // The tail may begin in either half: n = 20 continues at part[0], n = 28 at part[8]. The
    // accumulators must therefore be stored to part before this loop.
    for (uint32_t k = whole; k < n; ++k) {
        x[k] = v1_exp(x[k] - m);
        part[k % 16] = part[k % 16] + x[k];
    }
    const float inv = 1.0f / v16_tree(_mm256_load_ps(part), _mm256_load_ps(part + 8));
    const __m256 vinv = _mm256_set1_ps(inv);
    for (uint32_t k = 0; k < whole; k += 8)
        _mm256_storeu_ps(x + k, _mm256_mul_ps(_mm256_loadu_ps(x + k), vinv));
    for (uint32_t k = whole; k < n; ++k) x[k] = x[k] * inv;
}

void silu(float* x, uint64_t n) {
    // The factor v carries a NaN through to the result, since v8_sigmoid alone would turn it into
    // about 1.
    map_inplace(x, n, [](__m256 v) { return _mm256_mul_ps(v8_sigmoid(v), v); });
}

void gelu(float* x, uint64_t n) {
    map_inplace(x, n, [](__m256 v) { return v8_gelu(v); });
}

// Each input row holds 2 * n floats, the values first and their gates after them, and yields n
// outputs. A NaN gate acts as fully open, because v8_sigmoid gives about 1 for it.
void glu(float* out, uint64_t ldo, const float* in, uint64_t ldi, uint32_t rows, uint32_t n) {
    if (n == 0) return;
    for (uint32_t r = 0; r < rows; ++r) {
        const float* a = in + r * ldi;
        const float* g = a + n;
        float* o = out + r * ldo;
        uint32_t k = 0;
        for (; k + 8 <= n; k += 8)
            _mm256_storeu_ps(o + k, _mm256_mul_ps(v8_sigmoid(_mm256_loadu_ps(g + k)), _mm256_loadu_ps(a + k)));
        if (k < n) {
            __m256i m = tail_mask(n - k);
            __m256 v = _mm256_mul_ps(v8_sigmoid(_mm256_maskload_ps(g + k, m)), _mm256_maskload_ps(a + k, m));
            _mm256_maskstore_ps(o + k, m, v);
        }
    }
}

// gates holds four consecutive runs of H floats, loaded as i, f, g and o. The cell is updated in
// place, while hidden is only written, so its previous contents play no part here.
void lstm_cell(float* hidden, float* cell, const float* gates, uint32_t H) {
    for (uint32_t k = 0; k < H; k += 8) {
        // One loop serves whole and partial vectors: H = 20 uses masks of 8, 8 and 4 lanes.
        __m256i m = tail_mask(H - k < 8 ? H - k : 8);
        __m256 i = _mm256_maskload_ps(gates + k, m);
        __m256 f = _mm256_maskload_ps(gates + H + k, m);
        __m256 g = _mm256_maskload_ps(gates + 2 * (uint64_t)H + k, m);
        __m256 o = _mm256_maskload_ps(gates + 3 * (uint64_t)H + k, m);
        __m256 c = _mm256_maskload_ps(cell + k, m);
        __m256 si = v8_sigmoid(i), sf = v8_sigmoid(f), so = v8_sigmoid(o), tg = v8_tanh(g);
        c = _mm256_add_ps(_mm256_mul_ps(c, sf), _mm256_mul_ps(tg, si));
        _mm256_maskstore_ps(cell + k, m, c);
        // The output uses the cell value just computed, not the one loaded from memory.
        _mm256_maskstore_ps(hidden + k, m, _mm256_mul_ps(v8_tanh(c), so));
    }
}

}  // namespace vs_avx2
