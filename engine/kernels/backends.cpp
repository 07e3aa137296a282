// The back-end descriptors in order of preference, and the sizes each one's
// kernels take. Adding a back end is one line in VS_BACKENDS.
#include <stdint.h>

#include "kernels/kernels.h"
#include "kernels/ref/ref.h"

namespace {

// ref takes every size its contracts define.
constexpr vs_backend_sizes kSizesRef = {
    .quantize_block = 1,
    .matmul_q8_block = 1,
    .matmul_q8_cols = 1,
    .matmul_q8_max_cols = UINT32_MAX,
    .matmul_f32_cols = 1,
    .layer_norm_width = 1,
    .glu_width = 1,
    .conv_channels = 1,
    .dwconv_max_taps = UINT32_MAX,
    .lstm_cells = 1,
    .fft_min_length = 2,
};

// 256-bit float kernels, with the VPMADDUBSW product (generic blocks of 4k).
constexpr vs_backend_sizes kSizesAvx2 = {
    .quantize_block = 32,
    .matmul_q8_block = 4,
    .matmul_q8_cols = 32,
    .matmul_q8_max_cols = 16384,
    .matmul_f32_cols = 16,
    .layer_norm_width = 16,
    .glu_width = 8,
    .conv_channels = 8,
    .dwconv_max_taps = 63,
    .lstm_cells = 8,
    .fft_min_length = 16,
};

// 256-bit float kernels, with the AVX-VNNI product.
constexpr vs_backend_sizes kSizesAvx2Vnni = {
    .quantize_block = 32,
    .matmul_q8_block = 32,
    .matmul_q8_cols = 32,
    .matmul_q8_max_cols = 16384,
    .matmul_f32_cols = 16,
    .layer_norm_width = 16,
    .glu_width = 8,
    .conv_channels = 8,
    .dwconv_max_taps = 63,
    .lstm_cells = 8,
    .fft_min_length = 16,
};

// 512-bit float kernels, with the AVX-512 VNNI or AMX product.
constexpr vs_backend_sizes kSizes512 = {
    .quantize_block = 16,
    .matmul_q8_block = 32,
    .matmul_q8_cols = 32,
    .matmul_q8_max_cols = 16384,
    .matmul_f32_cols = 16,
    .layer_norm_width = 16,
    .glu_width = 8,
    .conv_channels = 8,
    .dwconv_max_taps = 63,
    .lstm_cells = 8,
    .fft_min_length = 16,
};

const char* const kNoFeatures[] = {nullptr};

}  // namespace

extern "C" const vs_backend vs_backend_ref = {
    .name = "ref",
    .description = "ref (scalar C)",
    .features = kNoFeatures,
    .contest = 0,
    .quantize = vs_ref_quantize,
    .matmul_q8 = vs_ref_matmul_q8,
    .matmul_f32 = vs_ref_matmul_f32,
    .layer_norm = vs_ref_layer_norm,
    .softmax = vs_ref_softmax,
    .silu = vs_ref_silu,
    .gelu = vs_ref_gelu,
    .glu = vs_ref_glu,
    .dwconv_silu = vs_ref_dwconv_silu,
    .conv2d_s2 = vs_ref_conv2d_s2,
    .lstm_cell = vs_ref_lstm_cell,
    .fft = vs_ref_fft,
    .fir = vs_ref_fir,
};

// Preference order: amx-int8, avx512-vnni, avx2-vnni, avx2, ref (last: it needs
// no feature, so a walk of the list always ends at a supported back end).
#define VS_BACKENDS(X)                          \
    X(vs_backend_amx_int8, kSizes512)           \
    X(vs_backend_avx512_vnni, kSizes512)        \
    X(vs_backend_avx2_vnni, kSizesAvx2Vnni)     \
    X(vs_backend_avx2, kSizesAvx2)              \
    X(vs_backend_ref, kSizesRef)

#define VS_DESCRIPTOR(backend, sizes) &backend,
extern "C" const vs_backend* const vs_backend_preference[] = {VS_BACKENDS(VS_DESCRIPTOR) nullptr};

namespace {
struct Entry {
    const vs_backend* backend;
    const vs_backend_sizes* sizes;
};
#define VS_ENTRY(backend, sizes) {&backend, &sizes},
const Entry kEntries[] = {VS_BACKENDS(VS_ENTRY)};
}  // namespace

extern "C" const vs_backend_sizes* vs_backend_sizes_of(const vs_backend* b) {
    for (const Entry& e : kEntries)
        if (e.backend == b) return e.sizes;
    return &kSizesRef;
}
