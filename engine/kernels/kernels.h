// Kernel back ends: descriptors, the 13 kernel operations and their dispatch.
// Internal to the engine (its tests and benchmarks include it too).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Quantized activation rows: written by slot 1, read by slot 2. Caller-owned.
typedef struct vs_q8 {
    int8_t* data;    // row r starts at byte r*cols
    float* scales;   // block j of row r at r*nb + j, nb = cols / block
    uint32_t cols;   // K
    uint32_t block;  // B
    uint32_t rows;   // M
} vs_q8;

// What slot 12 reads of an FFT set-up; the engine owns the tables.
typedef struct vs_fft_plan {
    uint32_t length;        // N, a power of two, >= 2
    const float* window;    // N weights
    const float* cos_table; // N/2 entries, cos(2*pi*k/N)
    const float* sin_table; // N/2 entries, sin(2*pi*k/N)
    const uint16_t* bit_reverse;  // N/2 entries
} vs_fft_plan;

// Slot signatures, in slot order 1..13.
typedef void (*vs_quantize_fn)(vs_q8* q, const float* src, uint64_t ld);
typedef void (*vs_matmul_q8_fn)(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
                                const float* bias, uint32_t N, const vs_q8* a, int accumulate);
typedef void (*vs_matmul_f32_fn)(float* Y, uint64_t ldy, const float* R, uint32_t P, uint32_t N,
                                 uint32_t K, const float* X, uint64_t ldx, uint32_t M,
                                 const float* D, uint64_t ldd, int relu);
typedef void (*vs_layer_norm_fn)(float* out, uint64_t ldo, const float* in, uint64_t ldi,
                                 uint32_t rows, uint32_t n, const float* gamma, const float* beta,
                                 float eps);
typedef void (*vs_softmax_fn)(float* x, uint32_t n, float scale);
typedef void (*vs_silu_fn)(float* x, uint64_t n);
typedef void (*vs_gelu_fn)(float* x, uint64_t n);
typedef void (*vs_glu_fn)(float* out, uint64_t ldo, const float* in, uint64_t ldi, uint32_t rows,
                          uint32_t n);
typedef void (*vs_dwconv_silu_fn)(float* out, uint64_t ldo, const float* in, uint64_t ldi,
                                  uint32_t T, uint32_t channels, const float* w, const float* bias,
                                  uint32_t K);
typedef void (*vs_conv2d_s2_fn)(float* out, const float* in, uint32_t y0, uint32_t H, uint32_t W,
                                uint32_t channels, int depthwise, const float* w,
                                const float* bias, int relu, uint32_t first, uint32_t end);
typedef void (*vs_lstm_cell_fn)(float* hidden, float* cell, const float* gates, uint32_t H);
typedef void (*vs_fft_fn)(float* out, uint64_t ldo, const float* const* frames, uint32_t count,
                          const vs_fft_plan* plan, float* scratch);
typedef void (*vs_fir_fn)(float* out, const float* in, uint32_t rows, uint32_t ldi,
                          uint32_t n_out, const float* coef, const uint64_t* coef_offset,
                          const uint32_t* start, const uint32_t* taps);

// A kernel back end. Constant data, one static instance per back end.
typedef struct vs_backend {
    const char* name;
    const char* description;
    const char* const* features;  // null-ended, in test order
    uint32_t contest;             // non-zero: must win the timing contest
    vs_quantize_fn quantize;        // 1
    vs_matmul_q8_fn matmul_q8;      // 2
    vs_matmul_f32_fn matmul_f32;    // 3
    vs_layer_norm_fn layer_norm;    // 4
    vs_softmax_fn softmax;          // 5
    vs_silu_fn silu;                // 6
    vs_gelu_fn gelu;                // 7
    vs_glu_fn glu;                  // 8
    vs_dwconv_silu_fn dwconv_silu;  // 9
    vs_conv2d_s2_fn conv2d_s2;      // 10
    vs_lstm_cell_fn lstm_cell;      // 11
    vs_fft_fn fft;                  // 12
    vs_fir_fn fir;                  // 13
} vs_backend;

// The five descriptors (only those built so far are defined) and the
// preference list amx-int8, avx512-vnni, avx2-vnni, avx2, ref, null-ended.
extern const vs_backend vs_backend_ref;
extern const vs_backend* const vs_backend_preference[];

// First feature of a null-ended list that the processor or OS lacks, else null.
const char* vs_cpu_missing(const char* const* features);
// Chooses the back end once per process (VESMER_KERNELS or automatic).
// On failure writes one sentence into err (when err && size) and returns null.
const vs_backend* vs_backend_select(char* err, size_t size);
// Description of the back end in use; chooses one first when needed.
const char* vs_backend_description(void);

// Dispatch: forward to the chosen back end's slot.
void vs_quantize(vs_q8* q, const float* src, uint64_t ld);
void vs_matmul_q8(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
                  const float* bias, uint32_t N, const vs_q8* a, int accumulate);
void vs_matmul_f32(float* Y, uint64_t ldy, const float* R, uint32_t P, uint32_t N, uint32_t K,
                   const float* X, uint64_t ldx, uint32_t M, const float* D, uint64_t ldd,
                   int relu);
void vs_layer_norm(float* out, uint64_t ldo, const float* in, uint64_t ldi, uint32_t rows,
                   uint32_t n, const float* gamma, const float* beta, float eps);
void vs_softmax(float* x, uint32_t n, float scale);
void vs_silu(float* x, uint64_t n);
void vs_gelu(float* x, uint64_t n);
void vs_glu(float* out, uint64_t ldo, const float* in, uint64_t ldi, uint32_t rows, uint32_t n);
void vs_dwconv_silu(float* out, uint64_t ldo, const float* in, uint64_t ldi, uint32_t T,
                    uint32_t channels, const float* w, const float* bias, uint32_t K);
void vs_conv2d_s2(float* out, const float* in, uint32_t y0, uint32_t H, uint32_t W,
                  uint32_t channels, int depthwise, const float* w, const float* bias, int relu,
                  uint32_t first, uint32_t end);
void vs_lstm_cell(float* hidden, float* cell, const float* gates, uint32_t H);
void vs_fft(float* out, uint64_t ldo, const float* const* frames, uint32_t count,
            const vs_fft_plan* plan, float* scratch);
void vs_fir(float* out, const float* in, uint32_t rows, uint32_t ldi, uint32_t n_out,
            const float* coef, const uint64_t* coef_offset, const uint32_t* start,
            const uint32_t* taps);

// The reference exponential and hyperbolic tangent every back end repeats.
float vs_expf(float x);
float vs_tanhf(float x);

// Bounded formatting: at most size-1 chars and a NUL; returns the full length.
int vs_format(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int vs_vformat(char* buf, size_t size, const char* fmt, va_list ap);

#ifdef __cplusplus
}
#endif
