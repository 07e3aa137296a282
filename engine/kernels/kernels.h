// Kernel back ends: descriptors, the 13 kernel operations and their dispatch.
// Internal to the engine (its tests and benchmarks include it too).
#pragma once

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

// The five descriptors and the preference list amx-int8, avx512-vnni,
// avx2-vnni, avx2, ref, null-ended.
// The list is filled in one place, engine/kernels/backends.cpp.
extern const vs_backend vs_backend_amx_int8;
extern const vs_backend vs_backend_avx512_vnni;
extern const vs_backend vs_backend_avx2_vnni;
extern const vs_backend vs_backend_avx2;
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

// Slot 2 with one step moved out of it, for a back end whose product reads
// the activations as unsigned bytes (VPDPBUSD): a product split into many
// calls makes its activations unsigned once, and every call reads them. The
// values are slot 2's, bit for bit.
typedef struct vs_q8_flipped {
    // dst[i] = src[i] XOR 0x80: the activations read as unsigned, plus 128.
    void (*flip)(uint8_t* dst, const int8_t* src, uint64_t bytes);
    // Slot 2 with a's rows also given flipped (stride a->cols).
    void (*matmul)(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
                   const float* bias, uint32_t N, const vs_q8* a, const uint8_t* flipped,
                   int accumulate);
} vs_q8_flipped;
// That product for activations like a on the back end in use, or null when
// the back end has none or does not take them.
const vs_q8_flipped* vs_q8_flipped_ops(const vs_q8* a);
extern const vs_q8_flipped vs_q8_flipped_avx512;

// The reference exponential and hyperbolic tangent every back end repeats, and
// the one sigmoid built on them: 1 / (vs_expf(-v) + 1).
float vs_expf(float x);
float vs_tanhf(float x);
float vs_sigmoid(float v);

// ---- back-end sizes, feature test internals ----------------------------

// The sizes a back end's kernels take beyond the contracts' own rules. Every
// field is a divisor the size must be a multiple of, or a bound; ref takes all.
// A dispatch call outside them goes to ref (same bits, slower); a call that no
// back end can take safely (int8 weights whose layout the sizes do not
// describe, an FFT length that is no power of two) is refused: nothing written.
typedef struct vs_backend_sizes {
    uint32_t quantize_block;     // slot 1: block a multiple of this
    uint32_t matmul_q8_block;    // slot 2: B a multiple of this; also K a multiple
    uint32_t matmul_q8_cols;     //   of this (and 32..max_cols) ...
    uint32_t matmul_q8_max_cols; //   ... at most this
    uint32_t matmul_f32_cols;    // slot 3: N a multiple of this
    uint32_t layer_norm_width;   // slot 4: n a multiple of this
    uint32_t glu_width;          // slot 8: half width a multiple of this
    uint32_t conv_channels;      // slots 9, 10: channels a multiple of this
    uint32_t dwconv_max_taps;    // slot 9: K at most this
    uint32_t lstm_cells;         // slot 11: H a multiple of this
    uint32_t fft_min_length;     // slot 12: N at least this (and scratch 32-byte aligned
                                 //   when above 2)
} vs_backend_sizes;

// Sizes of a descriptor in the preference list (ref's for any other pointer).
const vs_backend_sizes* vs_backend_sizes_of(const vs_backend* b);

// Whether back end b takes a call of these sizes (the dispatch functions route
// other calls to ref). Slots 5, 6, 7 and 13 take every size.
int vs_takes_quantize(const vs_backend* b, const vs_q8* q);
int vs_takes_matmul_q8(const vs_backend* b, uint32_t N, const vs_q8* a);
int vs_takes_matmul_f32(const vs_backend* b, uint32_t N);
int vs_takes_layer_norm(const vs_backend* b, uint32_t n);
int vs_takes_glu(const vs_backend* b, uint32_t n);
int vs_takes_dwconv_silu(const vs_backend* b, uint32_t channels, uint32_t K);
int vs_takes_conv2d_s2(const vs_backend* b, uint32_t channels);
int vs_takes_lstm_cell(const vs_backend* b, uint32_t H);
int vs_takes_fft(const vs_backend* b, const vs_fft_plan* plan, const float* scratch);
// Calls refused by every back end (their buffers cannot be bounded).
int vs_refuses_matmul_q8(uint32_t N, const vs_q8* a);
int vs_refuses_fft(const vs_fft_plan* plan);

// What the feature test reads from the processor, after the rules of which
// leaves and XCR0 are read at all; `amx_permitted` is the OS's answer to the
// tile-data permission request (without it the first tile instruction kills
// the process).
typedef struct vs_cpu_regs {
    uint32_t max_leaf;        // CPUID leaf 0, EAX
    uint32_t leaf1_ecx;       // CPUID leaf 1, ECX
    uint64_t xcr0;            // XGETBV(0), or 0 without OSXSAVE
    uint32_t leaf7_ebx;       // CPUID leaf 7.0
    uint32_t leaf7_ecx;
    uint32_t leaf7_edx;
    uint32_t leaf7_1_eax;     // CPUID leaf 7.1, or 0
    uint32_t amx_permitted;
} vs_cpu_regs;

// Reads this processor's registers (and asks for AMX tile data when present).
void vs_cpu_read(vs_cpu_regs* regs);
// vs_cpu_missing on given registers.
const char* vs_cpu_missing_in(const vs_cpu_regs* regs, const char* const* features);

#ifdef __cplusplus
}
#endif
