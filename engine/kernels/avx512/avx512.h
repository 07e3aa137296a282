// Entry points of the 512-bit back ends (avx512-vnni and amx-int8). Each may
// run only where the descriptor's features are present.
#pragma once

#include "kernels/kernels.h"

#ifdef __cplusplus
extern "C" {
#endif

void vs_avx512_quantize(vs_q8* q, const float* src, uint64_t ld);
void vs_avx512_matmul_f32(float* Y, uint64_t ldy, const float* R, uint32_t P, uint32_t N,
                          uint32_t K, const float* X, uint64_t ldx, uint32_t M, const float* D,
                          uint64_t ldd, int relu);
void vs_avx512_layer_norm(float* out, uint64_t ldo, const float* in, uint64_t ldi, uint32_t rows,
                          uint32_t n, const float* gamma, const float* beta, float eps);
void vs_avx512_softmax(float* x, uint32_t n, float scale);
void vs_avx512_silu(float* x, uint64_t n);
void vs_avx512_gelu(float* x, uint64_t n);
void vs_avx512_glu(float* out, uint64_t ldo, const float* in, uint64_t ldi, uint32_t rows,
                   uint32_t n);
void vs_avx512_lstm_cell(float* hidden, float* cell, const float* gates, uint32_t H);
void vs_avx512_dwconv_silu(float* out, uint64_t ldo, const float* in, uint64_t ldi, uint32_t T,
                           uint32_t channels, const float* w, const float* bias, uint32_t K);
void vs_avx512_conv2d_s2(float* out, const float* in, uint32_t y0, uint32_t H, uint32_t W,
                         uint32_t channels, int depthwise, const float* w, const float* bias,
                         int relu, uint32_t first, uint32_t end);
void vs_avx512_fft(float* out, uint64_t ldo, const float* const* frames, uint32_t count,
                   const vs_fft_plan* plan, float* scratch);
void vs_avx512_fir(float* out, const float* in, uint32_t rows, uint32_t ldi, uint32_t n_out,
                   const float* coef, const uint64_t* coef_offset, const uint32_t* start,
                   const uint32_t* taps);

// The AVX-512 VNNI int8 product (slot 2 of avx512-vnni).
void vs_avx512_matmul_q8(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
                         const float* bias, uint32_t N, const vs_q8* a, int accumulate);

// Size of the per-thread scratch of the VNNI product.
enum { VS_VNNI512_SCRATCH = 256 * 1024 };
// Returns the calling thread's scratch (64-byte aligned), or null when it
// cannot be had; the product then takes the path that needs none.
typedef uint8_t* (*vs_scratch_fn)(void);
uint8_t* vs_avx512_scratch(void);
// The VNNI product on the scratch that `scratch` hands out: the amx-int8
// back end runs its own instance of it.
void vs_avx512_matmul_q8_with(vs_scratch_fn scratch, float* out, uint64_t ldo, const int8_t* w,
                              const float* w_scale, const float* bias, uint32_t N, const vs_q8* a,
                              int accumulate);
// The few-row kernel on its own (any M; no scratch): what the driver takes
// for M = 0 and 2 to 15, and for every M when no scratch is to be had.
void vs_avx512_matmul_q8_few(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
                             const float* bias, uint32_t N, const vs_q8* a, int accumulate);

// The int8 product on activations made unsigned beforehand (vs_q8_flipped
// in kernels/kernels.h).
void vs_avx512_flip(uint8_t* dst, const int8_t* src, uint64_t bytes);
void vs_avx512_matmul_q8_flipped(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
                                 const float* bias, uint32_t N, const vs_q8* a,
                                 const uint8_t* flipped, int accumulate);

// The AMX tile product (slot 2 of amx-int8) on the hardware tiles, and the
// same sequence of tile operations run on the software model of the tiles.
void vs_amx_matmul_q8(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
                      const float* bias, uint32_t N, const vs_q8* a, int accumulate);
void vs_amx_model_matmul_q8(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
                            const float* bias, uint32_t N, const vs_q8* a, int accumulate);
// What the model saw on this thread (for tests): configurations loaded, and
// tile operations the processor would have refused.
uint64_t vs_amx_model_config_loads(void);
uint64_t vs_amx_model_faults(void);

#ifdef __cplusplus
}
#endif
