// Entry points of the 256-bit back ends (avx2 and avx2-vnni). They share
// every slot but the int8 product. Each function is compiled only for its
// own instruction set; call them through a descriptor, never directly on a
// processor that lacks the set.
#pragma once

#include "kernels/kernels.h"

namespace vs_avx2 {
void quantize(vs_q8* q, const float* src, uint64_t ld);
void matmul_q8(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
               const float* bias, uint32_t N, const vs_q8* a, int accumulate);
void matmul_f32(float* Y, uint64_t ldy, const float* R, uint32_t P, uint32_t N, uint32_t K,
                const float* X, uint64_t ldx, uint32_t M, const float* D, uint64_t ldd,
                int relu);
void layer_norm(float* out, uint64_t ldo, const float* in, uint64_t ldi, uint32_t rows,
                uint32_t n, const float* gamma, const float* beta, float eps);
void softmax(float* x, uint32_t n, float scale);
void silu(float* x, uint64_t n);
void gelu(float* x, uint64_t n);
void glu(float* out, uint64_t ldo, const float* in, uint64_t ldi, uint32_t rows, uint32_t n);
void lstm_cell(float* hidden, float* cell, const float* gates, uint32_t H);
void dwconv_silu(float* out, uint64_t ldo, const float* in, uint64_t ldi, uint32_t T,
                 uint32_t channels, const float* w, const float* bias, uint32_t K);
void conv2d_s2(float* out, const float* in, uint32_t y0, uint32_t H, uint32_t W,
               uint32_t channels, int depthwise, const float* w, const float* bias, int relu,
               uint32_t first, uint32_t end);
void fft(float* out, uint64_t ldo, const float* const* frames, uint32_t count,
         const vs_fft_plan* plan, float* scratch);
void fir(float* out, const float* in, uint32_t rows, uint32_t ldi, uint32_t n_out,
         const float* coef, const uint64_t* coef_offset, const uint32_t* start,
         const uint32_t* taps);
}  // namespace vs_avx2

namespace vs_avx2vnni {
void matmul_q8(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
               const float* bias, uint32_t N, const vs_q8* a, int accumulate);
// The calling thread's 240 KiB activation scratch (64-byte aligned), made on
// first use; null when it cannot be had (the product then takes a path
// without it, with the same results).
uint8_t* scratch();
// For tests: while set, the calling thread's scratch() answers null, as when
// the block cannot be allocated.
void scratch_refuse(int refuse);
}  // namespace vs_avx2vnni
