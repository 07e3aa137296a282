// Reference quantization and matrix products (slots 1 to 3).
#include <math.h>

#include "kernels/ref/ref.h"

namespace {

// Whole blocks in a row; a block of 0 has none (no caller passes it).
inline uint32_t whole_blocks(const vs_q8* q) {
    // The division drops a partial block: 100 columns in blocks of 32 give 3, and the last 4
    // columns take no part.
    return q->block ? q->cols / q->block : 0;
}

// Weight for output column m and input k in the 16-row panel layout.
inline int32_t weight_at(const int8_t* w, uint64_t K, uint32_t m, uint64_t k) {
    // Each 64-byte group holds four consecutive inputs for 16 rows, so K must be a multiple of 4.
    // For K = 32, m = 17, k = 6 the index is (1 * 8 + 1) * 64 + 1 * 4 + 2 = 582.
    return w[((m / 16) * (K / 4) + k / 4) * 64 + (m % 16) * 4 + k % 4];
}

}  // namespace

// Gives each block of B columns its own scale, its largest magnitude over 127. A block size of 0
// or above K leaves data and scales untouched.
extern "C" void vs_ref_quantize(vs_q8* q, const float* src, uint64_t ld) {
    const uint32_t K = q->cols, B = q->block;
    if (q->rows == 0 || B == 0 || B > K) return;
    const uint32_t nb = K / B;
    // At this bound 127 / m is still a finite float; half of it would overflow to infinity.
    const float kTiny = 0x1p-121f;
    for (uint32_t r = 0; r < q->rows; ++r) {
        for (uint32_t j = 0; j < nb; ++j) {
            const float* s = src + r * ld + (uint64_t)j * B;
            int8_t* d = q->data + (uint64_t)r * K + (uint64_t)j * B;
            float* scale = q->scales + (uint64_t)r * nb + j;
            float m = 0.0f;
            bool zero = false;
            for (uint32_t t = 0; t < B; ++t) {
                // fmaxf passes over a NaN, so it has to be looked for separately.
                if (isnan(s[t])) {
                    zero = true;
                    break;
                }
                m = fmaxf(m, fabsf(s[t]));
            }
            // A zero scale with zero data makes the block add nothing to a product, and keeps
            // infinities and NaN out of the integer conversion below.
            if (zero || isinf(m) || m < kTiny) {
                *scale = 0.0f;
                for (uint32_t t = 0; t < B; ++t) d[t] = 0;
                continue;
            }
            *scale = m / 127.0f;
            const float inv = 127.0f / m;
            // With m = 2, inv is 63.5: 2 becomes 127, and -1 gives -63.5, which rounds to the even
            // -64 in the default rounding mode.
            for (uint32_t t = 0; t < B; ++t) d[t] = (int8_t)(int32_t)nearbyintf(s[t] * inv);
        }
    }
}

// Blocks are summed in integers and then scaled one by one, since each has its own xs[j]; the
// weight scale is common to the output column and is applied once at the end. A product is at most
// 16384 in size, so S holds blocks of up to 131071 columns.
extern "C" void vs_ref_matmul_q8(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
                                 const float* bias, uint32_t N, const vs_q8* a, int accumulate) {
    const uint32_t M = a->rows, K = a->cols, B = a->block;
    if (M == 0 || N == 0) return;
    const uint32_t nb = whole_blocks(a);
    for (uint32_t i = 0; i < M; ++i) {
        const int8_t* x = a->data + (uint64_t)i * K;
        const float* xs = a->scales + (uint64_t)i * nb;
        for (uint32_t m = 0; m < N; ++m) {
            float f = 0.0f;
            for (uint32_t j = 0; j < nb; ++j) {
                int32_t S = 0;
                for (uint64_t k = (uint64_t)j * B; k < (uint64_t)j * B + B; ++k)
                    S += weight_at(w, K, m, k) * (int32_t)x[k];
                f = vs_ref_fma(xs[j], (float)S, f);
            }
            f = f * w_scale[m];
            if (bias) f = f + bias[m];
            float* o = out + i * ldo + m;
            if (accumulate) f = f + *o;
            *o = f;
        }
    }
}

// Computes whole panels of 16 columns; with N = 40, columns 32 to 39 of Y are not written. P is
// the panel's stored depth and K the part used, so K must not exceed P. A null D adds 0.
extern "C" void vs_ref_matmul_f32(float* Y, uint64_t ldy, const float* R, uint32_t P, uint32_t N,
                                  uint32_t K, const float* X, uint64_t ldx, uint32_t M,
                                  const float* D, uint64_t ldd, int relu) {
    if (M == 0 || N < 16) return;
    const uint32_t panels = N / 16;
    for (uint32_t i = 0; i < M; ++i) {
        const float* x = X + i * ldx;
        for (uint32_t p = 0; p < panels; ++p) {
            const float* panel = R + (uint64_t)p * 16 * P;
            float acc[16];
            for (int q = 0; q < 16; ++q) acc[q] = 0.0f;
            for (uint32_t k = 0; k < K; ++k)
                for (int q = 0; q < 16; ++q)
                    acc[q] = vs_ref_fma(panel[(uint64_t)16 * k + q], x[k], acc[q]);
            for (int q = 0; q < 16; ++q) {
                const uint64_t col = (uint64_t)16 * p + q;
                float v = acc[q] + (D ? D[i * ldd + col] : 0.0f);
                if (relu) v = v > 0.0f ? v : 0.0f;
                Y[i * ldy + col] = v;
            }
        }
    }
}
