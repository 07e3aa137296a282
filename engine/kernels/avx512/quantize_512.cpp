// Slot 1 of the 512-bit back ends: float rows into int8 blocks, 16 lanes.
#include <string.h>

#include "kernels/avx512/avx512.h"
#include "kernels/avx512/vec512.h"

using namespace vs512;

// Turns float rows into int8 blocks, each with its own scale: one pass over a block finds its
// largest magnitude, a second multiplies by 127 over that peak and rounds. A block with a NaN, an
// infinity or a tiny peak gets scale 0 and zero bytes. Nonzero block sizes that do not divide by
// 16 go to the reference.
extern "C" void vs_avx512_quantize(vs_q8* q, const float* src, uint64_t ld) {
    const uint32_t K = q->cols, B = q->block, M = q->rows;
    if (M == 0 || B > K) return;
    if (B == 0 || B % 16 != 0) {  // outside this kernel's sizes
        vs_backend_ref.quantize(q, src, ld);
        return;
    }
    const uint32_t nb = K / B;
    for (uint32_t r = 0; r < M; ++r) {
        for (uint32_t j = 0; j < nb; ++j) {
            const float* s = src + r * ld + (uint64_t)j * B;
            int8_t* d = q->data + (uint64_t)r * K + (uint64_t)j * B;
            float* scale = q->scales + (uint64_t)r * nb + j;
            __mmask16 nan = 0;
            __m512 run = _mm512_setzero_ps();
            uint32_t t = 0;
            for (; t + 32 <= B; t += 32) {
                __m512 a = _mm512_loadu_ps(s + t), b = _mm512_loadu_ps(s + t + 16);
                // The max below returns its second operand on NaN, so run drops the NaN and this
                // mask is what remembers it.
                nan |= _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q);
                nan |= _mm512_cmp_ps_mask(b, b, _CMP_UNORD_Q);
                run = _mm512_max_ps(abs16(a), run);
                run = _mm512_max_ps(abs16(b), run);
            }
            if (t < B) {
                __m512 a = _mm512_loadu_ps(s + t);
                nan |= _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q);
                run = _mm512_max_ps(abs16(a), run);
            }
            float h = fold_max16(run);
            uint32_t hb;
            memcpy(&hb, &h, 4);
            // At 2^-121 the quotient 127 / h is about 2^127.99 and still finite; one power of two
            // lower it would overflow.
            if (nan || hb > 0x7F7FFFFFu || h < as_float(0x03000000u)  /* 2^-121 */) {
                *scale = 0.0f;
                memset(d, 0, B);
                continue;
            }
            *scale = h / 127.0f;
            const __m512 inv = f16(127.0f / h);
            for (t = 0; t < B; t += 16) {
                __m512 p = _mm512_mul_ps(_mm512_loadu_ps(s + t), inv);
                // With a peak of 2.0, inv is 63.5: -2.0 gives -127, and 1.0 gives 63.5, a tie that
                // goes to the even 64.
                __m512i c = _mm512_cvt_roundps_epi32(p, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
                _mm_storeu_si128((__m128i*)(d + t), _mm512_cvtsepi32_epi8(c));
            }
        }
    }
}
