// Convolution, FFT and FIR kernels on 8-lane (256-bit) vectors: slots 9, 10,
// 12 and 13 (dwconv_silu, conv2d_s2, fft, fir).
//
// Layout for reuse: this header is the whole implementation and is compiled
// once per back end that uses these kernels. A back end's folder holds a .cpp
// that defines VS_CONV256_NS to its own namespace and includes this file:
//
//     #define VS_CONV256_NS vs_avx512       // e.g. engine/kernels/avx512/conv256.cpp
//     #include "kernels/avx2/conv256_impl.h"
//
// which defines VS_CONV256_NS::dwconv_silu, ::conv2d_s2, ::fft and ::fir with
// the slot signatures of kernels.h, compiled with that folder's flags. The
// helpers (vec256_math.h) have internal linkage, so copies built for
// different instruction sets never meet at link time. Sizes outside what
// these kernels take (channels not a multiple of 8, K above 63, an FFT
// shorter than 16 or not a power of two) go to the reference back end.
//
// Every output is the reference's chain of operations in the reference's
// order; vectors only put different outputs (8 channels, 8 frames or 8 input
// rows) side by side, so the bits are the reference's.
#include <stdint.h>

#include "kernels/avx2/vec256_math.h"
#include "kernels/kernels.h"

#ifndef VS_CONV256_NS
#error "define VS_CONV256_NS to the including back end's namespace"
#endif

namespace VS_CONV256_NS {

namespace {

// In-place transpose of an 8x8 float tile held in 8 registers.
inline void transpose8(__m256 r[8]) {
    // Unpack and shuffle work inside each 128-bit half, so after these two stages s0 holds column
    // 0 of rows 0..3 in its low half and column 4 of the same rows in its high half; s4 holds the
    // same columns for rows 4..7.
    __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    // Joining low halves (0x20) gives columns 0..3 and joining high halves (0x31) gives columns
    // 4..7. For example r[0] becomes element 0 of all eight input rows, in row order.
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// x * sigmoid(x), lane by lane.
inline __m256 silu8(__m256 v) { return _mm256_mul_ps(v8_sigmoid(v), v); }

// ---- depthwise convolution over time -----------------------------------

struct DwArgs {
    float* out;
    // Distance in floats from one time step to the next in out; ldi is the same for in. Channels
    // lie side by side within a step.
    uint64_t ldo;
    const float* in;
    uint64_t ldi;
    // half is K / 2, the number of taps that reach back before the current step.
    uint32_t T, K, half;
};

// One time step of 8 channels, each tap tested against the sequence ends.
inline void dw_step(const DwArgs& a, const float* wg, __m256 b, uint32_t h, uint32_t t) {
    __m256 acc = _mm256_setzero_ps();
    for (uint32_t j = 0; j < a.K; ++j) {
        // Widened to signed 64 bits so that steps before the start come out negative instead of
        // wrapping. With K = 31 and t = 3, tap 0 asks for step -12 and is skipped, which equals
        // padding with zeros.
        int64_t s = (int64_t)t - a.half + j;
        if (s < 0 || s >= (int64_t)a.T) continue;
        // wg is the repacked weight block: eight floats per tap, one for each channel of the
        // group.
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(a.in + (uint64_t)s * a.ldi + h),
                              _mm256_loadu_ps(wg + 8 * j), acc);
    }
    // The bias joins after the taps rather than seeding the sum. Starting from the bias would
    // change the rounding.
    _mm256_storeu_ps(a.out + (uint64_t)t * a.ldo + h, silu8(_mm256_add_ps(acc, b)));
}

// Eight interior steps tb..tb+7 of 8 channels: every tap is in range.
inline void dw_block(const DwArgs& a, const float* wg, __m256 b, uint32_t h, uint32_t tb) {
    __m256 acc[8];
#pragma GCC unroll 8
    for (int u = 0; u < 8; ++u) acc[u] = _mm256_setzero_ps();
    // The subtraction is unsigned, so tb must be at least half. The last step's last tap must also
    // stay below T; the caller's lo and hi bounds ensure both.
    const float* x = a.in + (uint64_t)(tb - a.half) * a.ldi + h;
    // Taps are the outer loop, so one loaded weight vector serves all eight steps. Each
    // accumulator still adds its taps in ascending j, just as dw_step does, so a step gets the
    // same bits from either routine.
    for (uint32_t j = 0; j < a.K; ++j) {
        __m256 wv = _mm256_loadu_ps(wg + 8 * j);
        const float* xj = x + (uint64_t)j * a.ldi;
#pragma GCC unroll 8
        for (int u = 0; u < 8; ++u)
            acc[u] = _mm256_fmadd_ps(_mm256_loadu_ps(xj + (uint64_t)u * a.ldi), wv, acc[u]);
    }
#pragma GCC unroll 8
    for (int u = 0; u < 8; ++u)
        _mm256_storeu_ps(a.out + (uint64_t)(tb + u) * a.ldo + h, silu8(_mm256_add_ps(acc[u], b)));
}

// ---- 3x3 convolution, stride 2 -----------------------------------------

struct ConvArgs {
    // Input band whose first row is image row y0, not necessarily row 0 of the image.
    const float* in;
    uint32_t W, channels;
    // Nonzero depthwise means the input has as many channels as the output; zero means a
    // single-channel input that feeds all output channels.
    int depthwise, relu;
    // How many entries of kr and row are in use for the current output row: fewer than three at
    // the top or bottom edge.
    uint32_t nrows;
    uint32_t kr[3];      // kernel rows whose input row lies in the image
    uint64_t row[3];     // their index in the input band
};

inline __m256 conv_in(const ConvArgs& a, uint64_t row, uint32_t x, uint32_t h) {
    // 64-bit arithmetic, since row * W may exceed 32 bits.
    uint64_t pix = row * a.W + x;
    // Depthwise reads the group's own eight channels of the pixel; otherwise the one input value
    // is copied to all eight lanes and only the weights differ between them.
    if (a.depthwise) return _mm256_loadu_ps(a.in + pix * a.channels + h);
    return _mm256_broadcast_ss(a.in + pix);
}

inline __m256 conv_finish(const ConvArgs& a, __m256 acc, __m256 b) {
    __m256 v = _mm256_add_ps(acc, b);
    // Operand order matters: max_ps returns its second operand when either one is NaN or when both
    // are zeros, so relu turns NaN and -0 into +0. Swapping the operands would let them through.
    return a.relu ? _mm256_max_ps(v, _mm256_setzero_ps()) : v;
}

// One output column of 8 channels, each tap tested against the image edges.
inline void conv_col(const ConvArgs& a, const float* wg, __m256 b, uint32_t h, uint32_t j, float* o) {
    __m256 acc = _mm256_setzero_ps();
    for (uint32_t r = 0; r < a.nrows; ++r)
        for (uint32_t kc = 0; kc < 3; ++kc) {
            // Output column j is centred on input column 2j, so column 0 starts at -1 and that tap
            // is skipped as zero padding.
            int64_t x = 2 * (int64_t)j - 1 + kc;
            if (x < 0 || x >= (int64_t)a.W) continue;
            // Nine taps are stored row by row, eight lanes each, so kernel row kr and column kc
            // sit at 8 * (3 * kr + kc).
            acc = _mm256_fmadd_ps(conv_in(a, a.row[r], (uint32_t)x, h),
                                  _mm256_loadu_ps(wg + 8 * (3 * a.kr[r] + kc)), acc);
        }
    _mm256_storeu_ps(o + (uint64_t)j * a.channels + h, conv_finish(a, acc, b));
}

// Output columns jb..jb+7, whose three input columns all lie in the image.
inline void conv_block(const ConvArgs& a, const float* wg, __m256 b, uint32_t h, uint32_t jb, float* o) {
    __m256 acc[8];
#pragma GCC unroll 8
    for (int u = 0; u < 8; ++u) acc[u] = _mm256_setzero_ps();
    for (uint32_t r = 0; r < a.nrows; ++r) {
        // 24 floats per kernel row: three taps of eight lanes. a.kr skips the weights of rows that
        // fall outside the image.
        const float* wk = wg + 24 * a.kr[r];
        __m256 w0 = _mm256_loadu_ps(wk), w1 = _mm256_loadu_ps(wk + 8), w2 = _mm256_loadu_ps(wk + 16);
#pragma GCC unroll 8
        for (int u = 0; u < 8; ++u) {
            // Unsigned, so jb must be at least 1: column 0 would wrap here instead of giving -1.
            uint32_t x = 2 * (jb + u) - 1;
            // The three taps of a row are added left to right, one after another, matching the
            // order in conv_col. Summing them separately first would change the rounding.
            acc[u] = _mm256_fmadd_ps(conv_in(a, a.row[r], x, h), w0, acc[u]);
            acc[u] = _mm256_fmadd_ps(conv_in(a, a.row[r], x + 1, h), w1, acc[u]);
            acc[u] = _mm256_fmadd_ps(conv_in(a, a.row[r], x + 2, h), w2, acc[u]);
        }
    }
#pragma GCC unroll 8
    for (int u = 0; u < 8; ++u)
        _mm256_storeu_ps(o + (uint64_t)(jb + u) * a.channels + h, conv_finish(a, acc[u], b));
}

// ---- FIR ----------------------------------------------------------------

inline void fir_store8(float* out, uint32_t n_out, uint32_t i0, uint32_t j, __m256 v) {
    // AVX2 has no scatter store, so the lanes go through memory. Lane l belongs to row i0 + l, and
    // all eight land in column j, n_out floats apart.
    alignas(32) float t[8];
    _mm256_store_ps(t, v);
#pragma GCC unroll 8
    for (int l = 0; l < 8; ++l) out[(uint64_t)(i0 + l) * n_out + j] = t[l];
}

}  // namespace

// Each output is silu(bias + sum over j of w[c][j] * in[t - K/2 + j]), with steps outside 0..T-1
// counted as zero. When K > 1, later steps still read input rows whose output is already written,
// so out must not overlap in.
void dwconv_silu(float* out, uint64_t ldo, const float* in, uint64_t ldi, uint32_t T,
                 uint32_t channels, const float* w, const float* bias, uint32_t K) {
    if (T == 0 || channels == 0) return;
    if (channels % 8 != 0 || K > 63) {
        vs_backend_ref.dwconv_silu(out, ldo, in, ldi, T, channels, w, bias, K);
        return;
    }
    // Room for one slice of 64 channels at the largest accepted K, which is why K above 63 cannot
    // be handled here.
    alignas(32) float wr[64 * 63];
    const DwArgs a{out, ldo, in, ldi, T, K, K / 2};
    for (uint32_t c0 = 0; c0 < channels; c0 += 64) {
        const uint32_t groups = (channels - c0 < 64 ? channels - c0 : 64) / 8;
        for (uint32_t g = 0; g < groups; ++g)
            for (uint32_t j = 0; j < K; ++j)
                for (uint32_t l = 0; l < 8; ++l)
                    wr[(g * K + j) * 8 + l] = w[(uint64_t)(c0 + 8 * g + l) * K + j];
        for (uint32_t t0 = 0; t0 < T; t0 += 64) {
            const uint32_t e = T - t0 < 64 ? T : t0 + 64;
            // Steps lo..hi-1 of this time tile have all taps inside the sequence. With T = 100 and
            // K = 31, half is 15: the first tile has lo = 15 and hi = 64, the second lo = 64 and
            // hi = 85.
            const uint32_t lo = a.half > t0 ? a.half : t0;
            // Guarded because T - half would wrap for a sequence shorter than half the kernel.
            const uint32_t tail = T > a.half ? T - a.half : 0;
            const uint32_t hi = e < tail ? e : tail;
            for (uint32_t g = 0; g < groups; ++g) {
                const uint32_t h = c0 + 8 * g;
                const float* wg = wr + g * K * 8;
                const __m256 b = _mm256_loadu_ps(bias + h);
                // At least eight interior steps are needed so that a block moved back to hi - 8
                // still starts at lo or later. The first comparison keeps hi - lo from wrapping.
                if (hi > lo && hi - lo >= 8) {
                    for (uint32_t t = t0; t < lo; ++t) dw_step(a, wg, b, h, t);
                    // For lo = 15 and hi = 64 the blocks start at 15, 23, 31, 39, 47, 55 and then
                    // 56 instead of 63, so steps 56..62 are computed twice.
                    for (uint32_t tb = lo;; tb += 8) {
                        if (tb + 8 > hi) tb = hi - 8;  // moved back: recomputes equal values
                        dw_block(a, wg, b, h, tb);
                        if (tb + 8 >= hi) break;
                    }
                    for (uint32_t t = hi; t < e; ++t) dw_step(a, wg, b, h, t);
                } else {
                    for (uint32_t t = t0; t < e; ++t) dw_step(a, wg, b, h, t);
                }
            }
        }
    }
}

// Computes output rows first..end-1 and stores them from the start of out. The band in must begin
// at image row y0 and hold the image rows these outputs touch, from 2 * first - 1 (or 0) to 2 *
// end - 1 (or H - 1). Because blocks may be recomputed and input is reread, out must not overlap
// in.
void conv2d_s2(float* out, const float* in, uint32_t y0, uint32_t H, uint32_t W,
               uint32_t channels, int depthwise, const float* w, const float* bias, int relu,
               uint32_t first, uint32_t end) {
    if (channels == 0 || first >= end || W == 0) return;
    if (channels % 8 != 0) {
        vs_backend_ref.conv2d_s2(out, in, y0, H, W, channels, depthwise, w, bias, relu, first, end);
        return;
    }
    // One slice of 256 channels with nine taps each; wider outputs are done slice by slice.
    alignas(32) float wr[256 * 9];
    const uint32_t Wo = (W + 1) / 2;
    // With W = 40 there are 20 output columns and the last reads inputs 37..39, all inside, so f =
    // 20. With W = 41 there are 21, and column 20 would read input 41, so f stays 20 and that
    // column takes conv_col.
    const uint32_t f = Wo - (W % 2);  // columns 1..f-1 need no edge tests
    ConvArgs a{in, W, channels, depthwise, relu, 0, {0, 0, 0}, {0, 0, 0}};
    for (uint32_t c0 = 0; c0 < channels; c0 += 256) {
        const uint32_t groups = (channels - c0 < 256 ? channels - c0 : 256) / 8;
        for (uint32_t g = 0; g < groups; ++g)
            for (uint32_t tap = 0; tap < 9; ++tap)
                for (uint32_t l = 0; l < 8; ++l)
                    wr[(g * 9 + tap) * 8 + l] = w[9 * (uint64_t)(c0 + 8 * g + l) + tap];
        for (uint32_t i = first; i < end; ++i) {
            a.nrows = 0;
            for (uint32_t kr = 0; kr < 3; ++kr) {
                // For H = 5 and i = 2 the kernel covers rows 3, 4 and 5. Row 5 is outside, so
                // nrows is 2 and kr holds 0 and 1; with y0 = 3, row holds 0 and 1 too.
                int64_t y = 2 * (int64_t)i - 1 + kr;
                if (y < 0 || y >= (int64_t)H) continue;
                a.kr[a.nrows] = kr;
                a.row[a.nrows] = (uint64_t)(y - y0);
                ++a.nrows;
            }
            float* o = out + (uint64_t)(i - first) * Wo * channels;
            for (uint32_t g = 0; g < groups; ++g) {
                const uint32_t h = c0 + 8 * g;
                const float* wg = wr + g * 72;
                const __m256 b = _mm256_loadu_ps(bias + h);
                // Column 0 plus at least one full block 1..8, so the moved-back start f - 8 is at
                // least 1, as conv_block requires. With f = 20 the blocks start at 1, 9 and 12.
                if (f >= 9) {
                    conv_col(a, wg, b, h, 0, o);
                    for (uint32_t jb = 1;; jb += 8) {
                        if (jb + 8 > f) jb = f - 8;  // moved back: recomputes equal values
                        conv_block(a, wg, b, h, jb, o);
                        if (jb + 8 >= f) break;
                    }
                    for (uint32_t j = f; j < Wo; ++j) conv_col(a, wg, b, h, j, o);
                } else {
                    for (uint32_t j = 0; j < Wo; ++j) conv_col(a, wg, b, h, j, o);
                }
            }
        }
    }
}

// Writes the power |X[k]|^2 of bins 0..N/2 for each windowed real frame, N/2 + 1 floats per frame.
// The N real samples are treated as N/2 complex ones, transformed in place, then separated into
// the real signal's spectrum. Eight frames run side by side, one per lane.
void fft(float* out, uint64_t ldo, const float* const* frames, uint32_t count,
         const vs_fft_plan* plan, float* scratch) {
    if (count == 0) return;
    const uint32_t N = plan->length;
    // Below 16, N/2 would be less than 8 and the output loop, which writes eight bins at a time,
    // would run past the last bin.
    if (N < 16 || (N & (N - 1)) != 0) {
        vs_backend_ref.fft(out, ldo, frames, count, plan, scratch);
        return;
    }
    const uint32_t M = N / 2;
    // Real and imaginary parts take 8 * M floats each, so scratch needs 8 * N floats. It must be
    // 32-byte aligned, since aligned loads and stores are used on it.
    float* re = scratch;            // M vectors, lane l = frame f0 + l
    float* im = scratch + 8 * (uint64_t)M;
    const float* window = plan->window;
    const float* ct = plan->cos_table;
    const float* st = plan->sin_table;
    const uint16_t* br = plan->bit_reverse;
    alignas(32) float tile[64];
    for (uint32_t f0 = 0; f0 < count; f0 += 8) {
        const float* fp[8];
        // A short last group repeats the final frame, so all lanes read valid memory. With count =
        // 10, the second group holds frame 8 in lane 0 and frame 9 in lanes 1..7; only the first
        // two are stored.
        for (uint32_t l = 0; l < 8; ++l) fp[l] = frames[f0 + l < count ? f0 + l : count - 1];
        // Pack: sample i+k of all 8 frames into one vector, windowed, then
        // even samples to the real parts and odd ones to the imaginary parts.
        for (uint32_t i = 0; i < N; i += 8) {
            __m256 v[8];
#pragma GCC unroll 8
            for (int l = 0; l < 8; ++l) v[l] = _mm256_loadu_ps(fp[l] + i);
            transpose8(v);
            for (uint32_t k = 0; k < 8; k += 2) {
                // Complex element j is built from samples 2j and 2j + 1. For i = 8 and k = 2, j is
                // 5, made of samples 10 and 11. Storing at br[j] puts the input in the order the
                // in-place butterflies need.
                uint32_t j = (i + k) / 2;
                _mm256_store_ps(re + 8 * (uint64_t)br[j], _mm256_mul_ps(v[k], _mm256_broadcast_ss(window + i + k)));
                _mm256_store_ps(im + 8 * (uint64_t)br[j], _mm256_mul_ps(v[k + 1], _mm256_broadcast_ss(window + i + k + 1)));
            }
        }
        for (uint32_t L = 2; L <= M; L *= 2) {
            // The tables are indexed in steps of a full N-point circle, so a stage of size L
            // strides by N / L. For N = 16 and L = 8 the entries used are 0, 2, 4 and 6.
            const uint32_t half = L / 2, stride = N / L;
            for (uint32_t g = 0; g < M; g += L)
                for (uint32_t j = 0; j < half; ++j) {
                    const __m256 wr = _mm256_broadcast_ss(ct + (uint64_t)stride * j);
                    const __m256 wi = _mm256_broadcast_ss(st + (uint64_t)stride * j);
                    float* rp = re + 8 * (uint64_t)(g + j);
                    float* ip = im + 8 * (uint64_t)(g + j);
                    float* rq = rp + 8 * (uint64_t)half;
                    float* iq = ip + 8 * (uint64_t)half;
                    __m256 xr = _mm256_load_ps(rq), xi = _mm256_load_ps(iq);
                    __m256 pr = _mm256_load_ps(rp), pi = _mm256_load_ps(ip);
                    // Multiplies by wr - i * wi, the forward direction. The products are rounded
                    // before they are added; a fused multiply-add here would change the result
                    // bits.
                    __m256 tr = _mm256_add_ps(_mm256_mul_ps(wr, xr), _mm256_mul_ps(wi, xi));
                    __m256 ti = _mm256_sub_ps(_mm256_mul_ps(wr, xi), _mm256_mul_ps(xr, wi));
                    // All four inputs are in registers by now, so overwriting both ends of the
                    // butterfly in place is harmless.
                    _mm256_store_ps(rq, _mm256_sub_ps(pr, tr));
                    _mm256_store_ps(iq, _mm256_sub_ps(pi, ti));
                    _mm256_store_ps(rp, _mm256_add_ps(tr, pr));
                    _mm256_store_ps(ip, _mm256_add_ps(ti, pi));
                }
        }
        // Number of lanes that hold real frames rather than repeats.
        const uint32_t live = count - f0 < 8 ? count - f0 : 8;
        // Element 0 yields both bin 0 (re + im) and bin M (re - im), which are purely real. Its
        // mirror M - 0 would lie past the array, so it is kept out of the general formula.
        const __m256 r0 = _mm256_load_ps(re), i0 = _mm256_load_ps(im);
        const __m256 neg_half = _mm256_set1_ps(-0.5f), pos_half = _mm256_set1_ps(0.5f);
        for (uint32_t kb = 0; kb < M; kb += 8) {
            __m256 p[8];
            for (uint32_t u = 0; u < 8; ++u) {
                const uint32_t k = kb + u;
                if (k == 0) {
                    __m256 s = _mm256_add_ps(r0, i0);
                    p[u] = _mm256_mul_ps(s, s);
                    continue;
                }
                // Element k and its mirror M - k together separate the spectra of the even and odd
                // samples: Er and Ei are the even part, B and A the real and imaginary parts of
                // the odd one.
                __m256 e = _mm256_load_ps(re + 8 * (uint64_t)k), d = _mm256_load_ps(im + 8 * (uint64_t)k);
                __m256 g = _mm256_load_ps(re + 8 * (uint64_t)(M - k)), h = _mm256_load_ps(im + 8 * (uint64_t)(M - k));
                __m256 wr = _mm256_broadcast_ss(ct + k), wi = _mm256_broadcast_ss(st + k);
                __m256 A = _mm256_mul_ps(_mm256_sub_ps(e, g), neg_half);
                __m256 B = _mm256_mul_ps(_mm256_add_ps(d, h), pos_half);
                __m256 Er = _mm256_mul_ps(_mm256_add_ps(e, g), pos_half);
                __m256 Ei = _mm256_mul_ps(_mm256_sub_ps(d, h), pos_half);
                // X = E + (wr - i * wi) * (B + i * A), written out in real and imaginary parts.
                __m256 Xr = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(B, wr), _mm256_mul_ps(A, wi)), Er);
                __m256 Xi = _mm256_add_ps(Ei, _mm256_sub_ps(_mm256_mul_ps(A, wr), _mm256_mul_ps(B, wi)));
                p[u] = _mm256_add_ps(_mm256_mul_ps(Xr, Xr), _mm256_mul_ps(Xi, Xi));
            }
            // Before this p[u] holds bin kb + u of eight frames; afterwards p[l] holds eight
            // consecutive bins of frame f0 + l, ready for one store.
            transpose8(p);
            for (uint32_t l = 0; l < live; ++l) _mm256_storeu_ps(out + (uint64_t)(f0 + l) * ldo + kb, p[l]);
        }
        // Bin M, the one past the blocks of eight, so ldo must leave room for M + 1 floats per
        // frame.
        __m256 s = _mm256_sub_ps(r0, i0);
        _mm256_store_ps(tile, _mm256_mul_ps(s, s));
        for (uint32_t l = 0; l < live; ++l) out[(uint64_t)(f0 + l) * ldo + M] = tile[l];
    }
}

// Each output j of a row is the dot product of taps[j] coefficients, found at coef_offset[j], with
// the input from start[j] on. Output rows are packed n_out floats apart; an output with zero taps
// is 0.
void fir(float* out, const float* in, uint32_t rows, uint32_t ldi, uint32_t n_out,
         const float* coef, const uint64_t* coef_offset, const uint32_t* start,
         const uint32_t* taps) {
    if (rows == 0 || n_out == 0) return;
    // Gather offsets, in floats, from one row to the seven below it. They are signed 32-bit
    // values, so 7 * ldi must stay below 2^31.
    const __m256i index = _mm256_mullo_epi32(_mm256_set1_epi32((int)ldi),
                                             _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    uint32_t i0 = 0;
    for (; i0 + 8 <= rows; i0 += 8) {
        const float* base = in + (uint64_t)i0 * ldi;
        uint32_t j = 0;
        for (; j + 2 <= n_out; j += 2) {
            // Two outputs advance together over the taps they share. With 5 and 8 taps, common is
            // 5 and the paired loop stops at k = 4; the first then finishes tap 4 and the second
            // taps 4..7.
            const uint32_t ta = taps[j], tb = taps[j + 1], common = ta < tb ? ta : tb;
            const float* ca = coef + coef_offset[j];
            const float* cb = coef + coef_offset[j + 1];
            const float* xa = base + start[j];
            const float* xb = base + start[j + 1];
            __m256 acc_a = _mm256_setzero_ps(), acc_b = _mm256_setzero_ps();
            uint32_t k = 0;
            for (; k + 2 <= common; k += 2) {
                acc_a = _mm256_fmadd_ps(_mm256_broadcast_ss(ca + k), _mm256_i32gather_ps(xa + k, index, 4), acc_a);
                acc_b = _mm256_fmadd_ps(_mm256_broadcast_ss(cb + k), _mm256_i32gather_ps(xb + k, index, 4), acc_b);
                // Feeds the same accumulator as the tap before it. The unrolling keeps one ordered
                // chain per output, since split sums would round differently.
                acc_a = _mm256_fmadd_ps(_mm256_broadcast_ss(ca + k + 1), _mm256_i32gather_ps(xa + k + 1, index, 4), acc_a);
                acc_b = _mm256_fmadd_ps(_mm256_broadcast_ss(cb + k + 1), _mm256_i32gather_ps(xb + k + 1, index, 4), acc_b);
            }
            for (uint32_t ka = k; ka < ta; ++ka)
                acc_a = _mm256_fmadd_ps(_mm256_broadcast_ss(ca + ka), _mm256_i32gather_ps(xa + ka, index, 4), acc_a);
            for (uint32_t kb = k; kb < tb; ++kb)
                acc_b = _mm256_fmadd_ps(_mm256_broadcast_ss(cb + kb), _mm256_i32gather_ps(xb + kb, index, 4), acc_b);
            fir_store8(out, n_out, i0, j, acc_a);
            fir_store8(out, n_out, i0, j + 1, acc_b);
        }
        // The last output when n_out is odd.
        if (j < n_out) {
            const float* c = coef + coef_offset[j];
            const float* x = base + start[j];
            __m256 acc = _mm256_setzero_ps();
            for (uint32_t k = 0; k < taps[j]; ++k)
                acc = _mm256_fmadd_ps(_mm256_broadcast_ss(c + k), _mm256_i32gather_ps(x + k, index, 4), acc);
            fir_store8(out, n_out, i0, j, acc);
        }
    }
    // The fewer than eight rows left over. Scalar fused operations in the same tap order give a
    // row the same bits as it would get in a vector lane.
    for (; i0 < rows; ++i0) {
        const float* row = in + (uint64_t)i0 * ldi;
        for (uint32_t j = 0; j < n_out; ++j) {
            const float* c = coef + coef_offset[j];
            const float* x = row + start[j];
            const uint32_t t = taps[j];
            __m128 acc = _mm_setzero_ps();
            uint32_t k = 0;
            // Unrolled by four but still one accumulator, for the same reason as above.
            for (; k + 4 <= t; k += 4) {
                acc = _mm_fmadd_ss(_mm_load_ss(c + k), _mm_load_ss(x + k), acc);
                acc = _mm_fmadd_ss(_mm_load_ss(c + k + 1), _mm_load_ss(x + k + 1), acc);
                acc = _mm_fmadd_ss(_mm_load_ss(c + k + 2), _mm_load_ss(x + k + 2), acc);
                acc = _mm_fmadd_ss(_mm_load_ss(c + k + 3), _mm_load_ss(x + k + 3), acc);
            }
            for (; k < t; ++k) acc = _mm_fmadd_ss(_mm_load_ss(c + k), _mm_load_ss(x + k), acc);
            out[(uint64_t)i0 * n_out + j] = _mm_cvtss_f32(acc);
        }
    }
}

}  // namespace VS_CONV256_NS
