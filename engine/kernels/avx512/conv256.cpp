// Slots 9, 10, 12 and 13 of the 512-bit back ends: the 8-lane convolution,
// FFT and FIR kernels, compiled again with this back end's flags.
#define VS_CONV256_NS vs_avx512_conv
#include "kernels/avx2/conv256_impl.h"
#include "kernels/avx512/avx512.h"

// The qualified calls compile because VS_CONV256_NS is defined before conv256_impl.h is included;
// the two spellings must stay equal. A namespace per back end also keeps the linker from merging
// same-named inline kernels built with different instruction flags.
extern "C" void vs_avx512_dwconv_silu(float* out, uint64_t ldo, const float* in, uint64_t ldi,
                                      uint32_t T, uint32_t channels, const float* w,
                                      const float* bias, uint32_t K) {
    vs_avx512_conv::dwconv_silu(out, ldo, in, ldi, T, channels, w, bias, K);
}

extern "C" void vs_avx512_conv2d_s2(float* out, const float* in, uint32_t y0, uint32_t H,
                                    uint32_t W, uint32_t channels, int depthwise, const float* w,
                                    const float* bias, int relu, uint32_t first, uint32_t end) {
    // Arguments match by position, and the integer ones convert to one another silently, so a
    // swapped pair such as H and W still compiles.
    vs_avx512_conv::conv2d_s2(out, in, y0, H, W, channels, depthwise, w, bias, relu, first, end);
}

extern "C" void vs_avx512_fft(float* out, uint64_t ldo, const float* const* frames, uint32_t count,
                              const vs_fft_plan* plan, float* scratch) {
    // Nothing is allocated here: scratch is the caller's buffer, unlike the int8 product's
    // per-thread one.
    vs_avx512_conv::fft(out, ldo, frames, count, plan, scratch);
}

// ldi is 32 bits here, against 64 in the depthwise and FFT entries, so a larger stride is narrowed
// at the call.
extern "C" void vs_avx512_fir(float* out, const float* in, uint32_t rows, uint32_t ldi,
                              uint32_t n_out, const float* coef, const uint64_t* coef_offset,
                              const uint32_t* start, const uint32_t* taps) {
    vs_avx512_conv::fir(out, in, rows, ldi, n_out, coef, coef_offset, start, taps);
}
