// Row kernels of the 512-bit back ends: layer norm, softmax, SiLU, GELU, GLU
// and the LSTM cell. Row sums go through 16 partials and the fixed fold, so
// they equal the reference's lane for lane.
#include <string.h>

#include "kernels/avx512/avx512.h"
#include "kernels/avx512/vec512.h"

using namespace vs512;

// Normalises, activates and gates rows of floats, keeping no state between calls. Layer norm reads
// a row three times, for mean, variance and output, while softmax rewrites its row in place three
// times: scaled, exponentiated, then divided by the sum. Layer norm, GLU and the LSTM cell hand
// widths that do not fill their vectors to the reference; softmax, SiLU and GELU take any length
// and finish the tail with scalar code that mirrors the vector steps.
extern "C" void vs_avx512_layer_norm(float* out, uint64_t ldo, const float* in, uint64_t ldi,
                                     uint32_t rows, uint32_t n, const float* gamma,
                                     const float* beta, float eps) {
    if (n == 0) return;
    if (n % 16 != 0) {
        vs_backend_ref.layer_norm(out, ldo, in, ldi, rows, n, gamma, beta, eps);
        return;
    }
    const float fn = (float)n;
    for (uint32_t r = 0; r < rows; ++r) {
        const float* x = in + r * ldi;
        float* y = out + r * ldo;
        __m512 acc = _mm512_setzero_ps();
        uint32_t k = 0;
        // The eight loads feed the same accumulator in ascending order, so this loop and the next
        // give one result: element i always lands in partial i % 16.
        for (; k + 128 <= n; k += 128)
            for (int j = 0; j < 8; ++j) acc = _mm512_add_ps(acc, _mm512_loadu_ps(x + k + 16 * j));
        for (; k < n; k += 16) acc = _mm512_add_ps(acc, _mm512_loadu_ps(x + k));
        const float mean = fold_sum16(acc) / fn;
        const __m512 vm = f16(mean);
        acc = _mm512_setzero_ps();
        for (k = 0; k < n; k += 16) {
            __m512 d = _mm512_sub_ps(_mm512_loadu_ps(x + k), vm);
            acc = _mm512_add_ps(acc, _mm512_mul_ps(d, d));
        }
        const float var = fold_sum16(acc) / fn;
        // A constant row has variance 0, so a positive eps is what keeps this division finite;
        // such a row then comes out as beta.
        const __m512 rstd = f16(1.0f / __builtin_sqrtf(eps + var));
        for (k = 0; k < n; k += 16) {
            __m512 v = _mm512_mul_ps(_mm512_sub_ps(_mm512_loadu_ps(x + k), vm), rstd);
            v = _mm512_add_ps(_mm512_mul_ps(v, _mm512_loadu_ps(gamma + k)), _mm512_loadu_ps(beta + k));
            _mm512_storeu_ps(y + k, v);
        }
    }
}

extern "C" void vs_avx512_softmax(float* x, uint32_t n, float scale) {
    if (n == 0) return;
    // For n = 21 the vector loops cover 16 elements and the scalar loops the last 5.
    const uint32_t whole = n & ~7u;
    const __m256 vs = f8(scale);
    __m256 run = f8(-__builtin_inff());
    for (uint32_t k = 0; k < whole; k += 8) {
        __m256 v = _mm256_mul_ps(_mm256_loadu_ps(x + k), vs);
        _mm256_storeu_ps(x + k, v);
        run = _mm256_max_ps(v, run);  // a NaN never enters
    }
    // For n below 8 the vector loop did not run, so m is minus infinity here and the tail supplies
    // the maximum.
    float m = fold_max8(run);
    for (uint32_t k = whole; k < n; ++k) {
        x[k] = x[k] * scale;
        if (m != m || x[k] > m) m = x[k];
    }
    alignas(64) float part[16];
    memset(part, 0, sizeof part);
    __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
    const __m256 vmax = f8(m);
    for (uint32_t k = 0; k < whole; k += 8) {
        // Subtracting the maximum first keeps the exponents at or below 0, so large inputs cannot
        // overflow: scaled values 1000 and 999 become 1 and about 0.368.
        __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + k), vmax));
        _mm256_storeu_ps(x + k, e);
        // Groups of eight alternate between the halves so that element k goes to partial k % 16.
        // With n = 27, groups 0 and 16 go to lo, group 8 to hi, and tail elements 24 to 26 to
        // partials 8 to 10.
        if (k % 16 == 0)
            lo = _mm256_add_ps(lo, e);
        else
            hi = _mm256_add_ps(hi, e);
    }
    // The halves must be stored before the tail loop, which adds on top of them.
    _mm256_store_ps(part, lo);
    _mm256_store_ps(part + 8, hi);
    for (uint32_t k = whole; k < n; ++k) {
        x[k] = exp1(x[k] - m);
        part[k % 16] += x[k];
    }
    const float inv = 1.0f / fold_sum8x2(_mm256_load_ps(part), _mm256_load_ps(part + 8));
    const __m256 vi = f8(inv);
    for (uint32_t k = 0; k < whole; k += 8) _mm256_storeu_ps(x + k, _mm256_mul_ps(_mm256_loadu_ps(x + k), vi));
    for (uint32_t k = whole; k < n; ++k) x[k] = x[k] * inv;
}

extern "C" void vs_avx512_silu(float* x, uint64_t n) {
    uint64_t k = 0;
    for (; k + 16 <= n; k += 16) {
        __m512 v = _mm512_loadu_ps(x + k);
        _mm512_storeu_ps(x + k, _mm512_mul_ps(sigmoid16(v), v));
    }
    // Fewer than 16 elements remain, so one 8-lane step is enough: 27 splits into 16, 8 and 3
    // scalars.
    if (k + 8 <= n) {
        __m256 v = _mm256_loadu_ps(x + k);
        _mm256_storeu_ps(x + k, _mm256_mul_ps(sigmoid8(v), v));
        k += 8;
    }
    for (; k < n; ++k) x[k] = sigmoid1(x[k]) * x[k];
}

extern "C" void vs_avx512_gelu(float* x, uint64_t n) {
    uint64_t k = 0;
    for (; k + 16 <= n; k += 16) _mm512_storeu_ps(x + k, gelu16(_mm512_loadu_ps(x + k)));
    if (k + 8 <= n) {
        _mm256_storeu_ps(x + k, gelu8(_mm256_loadu_ps(x + k)));
        k += 8;
    }
    for (; k < n; ++k) x[k] = gelu1(x[k]);
}

// An input row holds 2n floats: the first n are values, and the next n pass through the sigmoid
// and multiply them. An output row holds n.
extern "C" void vs_avx512_glu(float* out, uint64_t ldo, const float* in, uint64_t ldi,
                              uint32_t rows, uint32_t n) {
    if (rows == 0 || n == 0) return;
    if (n % 8 != 0) {
        vs_backend_ref.glu(out, ldo, in, ldi, rows, n);
        return;
    }
    for (uint32_t r = 0; r < rows; ++r) {
        const float* x = in + r * ldi;
        float* y = out + r * ldo;
        for (uint32_t j = 0; j < n; j += 8)
            _mm256_storeu_ps(y + j, _mm256_mul_ps(sigmoid8(_mm256_loadu_ps(x + n + j)),
                                                  _mm256_loadu_ps(x + j)));
    }
}

extern "C" void vs_avx512_lstm_cell(float* hidden, float* cell, const float* gates, uint32_t H) {
    if (H == 0) return;
    if (H % 8 != 0) {
        vs_backend_ref.lstm_cell(hidden, cell, gates, H);
        return;
    }
    for (uint32_t k = 0; k < H; k += 8) {
        // The gates array is four runs of H floats. The first scales the tanh of the third, the
        // second scales the old cell, and the fourth scales the output.
        __m256 si = sigmoid8(_mm256_loadu_ps(gates + k));
        __m256 sf = sigmoid8(_mm256_loadu_ps(gates + H + k));
        __m256 tg = tanh8(_mm256_loadu_ps(gates + 2 * (uint64_t)H + k));
        __m256 so = sigmoid8(_mm256_loadu_ps(gates + 3 * (uint64_t)H + k));
        __m256 c = _mm256_add_ps(_mm256_mul_ps(sf, _mm256_loadu_ps(cell + k)), _mm256_mul_ps(si, tg));
        // The old cell value was read above, so it can be overwritten now; hidden is built from
        // the new c, not the old one.
        _mm256_storeu_ps(cell + k, c);
        _mm256_storeu_ps(hidden + k, _mm256_mul_ps(tanh8(c), so));
    }
}
