// The two 256-bit back ends. They share every slot but the int8 product.
#include "kernels/avx2/backend256.h"

namespace {
// The null entry ends the walk in vs_cpu_missing_in, which returns the first name that fails, so
// the order here decides which feature an error sentence names.
const char* const kFeaturesAvx2[] = {"avx2", "fma", nullptr};
// Keeps avx2 and fma because every slot but matmul_q8 runs the plain AVX2 kernels.
const char* const kFeaturesAvx2Vnni[] = {"avx2", "fma", "avxvnni", nullptr};
}  // namespace

// The extern is needed: a const object at namespace scope otherwise has internal linkage in C++,
// and the preference list could not refer to it. With contest 0, the automatic choice stops
// collecting candidates here once the features are present.
extern "C" const vs_backend vs_backend_avx2_vnni = {
    .name = "avx2-vnni",
    .description = "avx2-vnni (x86-64 AVX2 + FMA: AVX-VNNI's VPDPBUSD int8, fp32)",
    .features = kFeaturesAvx2Vnni,
    .contest = 0,
    .quantize = vs_avx2::quantize,
    .matmul_q8 = vs_avx2vnni::matmul_q8,
    .matmul_f32 = vs_avx2::matmul_f32,
    .layer_norm = vs_avx2::layer_norm,
    .softmax = vs_avx2::softmax,
    .silu = vs_avx2::silu,
    .gelu = vs_avx2::gelu,
    .glu = vs_avx2::glu,
    .dwconv_silu = vs_avx2::dwconv_silu,
    .conv2d_s2 = vs_avx2::conv2d_s2,
    .lstm_cell = vs_avx2::lstm_cell,
    .fft = vs_avx2::fft,
    .fir = vs_avx2::fir,
};

extern "C" const vs_backend vs_backend_avx2 = {
    .name = "avx2",
    .description = "avx2 (x86-64 AVX2 + FMA: VPMADDUBSW int8, fp32)",
    .features = kFeaturesAvx2,
    .contest = 0,
    .quantize = vs_avx2::quantize,
    .matmul_q8 = vs_avx2::matmul_q8,
    .matmul_f32 = vs_avx2::matmul_f32,
    .layer_norm = vs_avx2::layer_norm,
    .softmax = vs_avx2::softmax,
    .silu = vs_avx2::silu,
    .gelu = vs_avx2::gelu,
    .glu = vs_avx2::glu,
    .dwconv_silu = vs_avx2::dwconv_silu,
    .conv2d_s2 = vs_avx2::conv2d_s2,
    .lstm_cell = vs_avx2::lstm_cell,
    .fft = vs_avx2::fft,
    .fir = vs_avx2::fir,
};
