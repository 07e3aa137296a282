// The two 512-bit back ends. They share every slot but the int8 product.
#include "kernels/avx512/avx512.h"

namespace {
// Each string must match a name in the feature table of cpu.cpp exactly. An unlisted name counts
// as missing, and the back end would then not be selected on any machine.
const char* const kAvx512Features[] = {"avx2", "fma", "avx512f", "avx512vnni", "avx512vl", nullptr};
// Extends the list above with the tile features, since the slots other than matmul_q8 are AVX-512
// kernels and need all of it too.
const char* const kAmxFeatures[] = {"avx2",     "fma",      "avx512f", "avx512vnni",
                                    "avx512vl", "amx_tile", "amx_int8", nullptr};
}  // namespace

// vs_q8_flipped_ops compares the back end in use with this object's address, so the flipped
// product belongs to this descriptor alone.
extern "C" const vs_backend vs_backend_avx512_vnni = {
    .name = "avx512-vnni",
    .description = "avx512-vnni (x86-64 AVX2 + FMA: AVX512-VNNI's VPDPBUSD at 512 bits int8, fp32)",
    .features = kAvx512Features,
    .contest = 0,
    .quantize = vs_avx512_quantize,
    .matmul_q8 = vs_avx512_matmul_q8,
    .matmul_f32 = vs_avx512_matmul_f32,
    .layer_norm = vs_avx512_layer_norm,
    .softmax = vs_avx512_softmax,
    .silu = vs_avx512_silu,
    .gelu = vs_avx512_gelu,
    .glu = vs_avx512_glu,
    .dwconv_silu = vs_avx512_dwconv_silu,
    .conv2d_s2 = vs_avx512_conv2d_s2,
    .lstm_cell = vs_avx512_lstm_cell,
    .fft = vs_avx512_fft,
    .fir = vs_avx512_fir,
};

extern "C" const vs_backend vs_backend_amx_int8 = {
    .name = "amx-int8",
    .description = "amx-int8 (x86-64 AVX-512 + FMA: AMX's TDPBSSD int8, fp32)",
    .features = kAmxFeatures,
    .contest = 0,
    .quantize = vs_avx512_quantize,
    .matmul_q8 = vs_amx_matmul_q8,
    .matmul_f32 = vs_avx512_matmul_f32,
    .layer_norm = vs_avx512_layer_norm,
    .softmax = vs_avx512_softmax,
    .silu = vs_avx512_silu,
    .gelu = vs_avx512_gelu,
    .glu = vs_avx512_glu,
    .dwconv_silu = vs_avx512_dwconv_silu,
    .conv2d_s2 = vs_avx512_conv2d_s2,
    .lstm_cell = vs_avx512_lstm_cell,
    .fft = vs_avx512_fft,
    .fir = vs_avx512_fir,
};

// Reached through vs_q8_flipped_ops, not through a vs_backend slot. A caller fills one buffer with
// flip, then passes it to each matmul call on the same activations.
extern "C" const vs_q8_flipped vs_q8_flipped_avx512 = {
    .flip = vs_avx512_flip,
    .matmul = vs_avx512_matmul_q8_flipped,
};
