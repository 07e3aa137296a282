// The reference back end: plain scalar kernels that define every result.
// Vector back ends match them bit for bit within their stated sizes.
#pragma once

#include "kernels/kernels.h"

#ifdef __cplusplus
extern "C" {
#endif

// fma(x, y, z) rounded once, without an FMA instruction.
float vs_ref_fma(float x, float y, float z);

// Reads q's rows, cols and block, and fills the data and scales buffers that q already points to.
void vs_ref_quantize(vs_q8* q, const float* src, uint64_t ld);
// The input's block scales come from a, the column scales from w_scale; bias may be null, and a
// nonzero accumulate adds to what out holds.
void vs_ref_matmul_q8(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
                      const float* bias, uint32_t N, const vs_q8* a, int accumulate);
void vs_ref_matmul_f32(float* Y, uint64_t ldy, const float* R, uint32_t P, uint32_t N,
                       uint32_t K, const float* X, uint64_t ldx, uint32_t M, const float* D,
                       uint64_t ldd, int relu);
void vs_ref_layer_norm(float* out, uint64_t ldo, const float* in, uint64_t ldi, uint32_t rows,
                       uint32_t n, const float* gamma, const float* beta, float eps);
// Works in place and multiplies by scale before the exponential.
void vs_ref_softmax(float* x, uint32_t n, float scale);
void vs_ref_silu(float* x, uint64_t n);
void vs_ref_gelu(float* x, uint64_t n);
// An input row holds 2 * n values, n to pass on and then n gates, so ldi must be at least 2 * n
// when there are several rows.
void vs_ref_glu(float* out, uint64_t ldo, const float* in, uint64_t ldi, uint32_t rows,
                uint32_t n);
void vs_ref_dwconv_silu(float* out, uint64_t ldo, const float* in, uint64_t ldi, uint32_t T,
                        uint32_t channels, const float* w, const float* bias, uint32_t K);
void vs_ref_conv2d_s2(float* out, const float* in, uint32_t y0, uint32_t H, uint32_t W,
                      uint32_t channels, int depthwise, const float* w, const float* bias,
                      int relu, uint32_t first, uint32_t end);
// gates holds 4 * H values; hidden is output only, while cell is read and updated.
void vs_ref_lstm_cell(float* hidden, float* cell, const float* gates, uint32_t H);
// frames is a list of pointers, so frames may overlap in memory.
void vs_ref_fft(float* out, uint64_t ldo, const float* const* frames, uint32_t count,
                const vs_fft_plan* plan, float* scratch);
// coef_offset counts floats into the shared coef array.
void vs_ref_fir(float* out, const float* in, uint32_t rows, uint32_t ldi, uint32_t n_out,
                const float* coef, const uint64_t* coef_offset, const uint32_t* start,
                const uint32_t* taps);

#ifdef __cplusplus
}
#endif
