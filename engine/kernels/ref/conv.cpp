// Reference convolutions, power spectrum and FIR filter (slots 9, 10, 12, 13).
#include "kernels/ref/ref.h"

// Each channel is filtered along time with its own row of K weights, centred on row t, and the
// biased sum goes through v * sigmoid(v). Input rows before and after t are read while earlier
// output rows are already written, so out must not overlap in.
extern "C" void vs_ref_dwconv_silu(float* out, uint64_t ldo, const float* in, uint64_t ldi,
                                   uint32_t T, uint32_t channels, const float* w,
                                   const float* bias, uint32_t K) {
    const int64_t half = K / 2;
    for (uint32_t t = 0; t < T; ++t) {
        for (uint32_t h = 0; h < channels; ++h) {
            float acc = 0.0f;
            for (uint32_t j = 0; j < K; ++j) {
                const int64_t s = (int64_t)t - half + j;
                // Skipping a row outside the input acts as zero padding. With K = 5, half is 2, so
                // at t = 0 the taps j = 0 and 1 fall on rows -2 and -1 and drop out.
                if (s < 0 || s >= (int64_t)T) continue;
                acc = vs_ref_fma(in[(uint64_t)s * ldi + h], w[(uint64_t)h * K + j], acc);
            }
            const float v = acc + bias[h];
            out[t * ldo + h] = vs_sigmoid(v) * v;
        }
    }
}

// A 3x3 convolution with stride 2 and one cell of zero padding, for output rows first to end - 1.
// The input buffer starts at image row y0, so it must hold the rows from max(0, 2 * first - 1) to
// min(H, 2 * end) - 1; for first = 3 that begins at row 5.
extern "C" void vs_ref_conv2d_s2(float* out, const float* in, uint32_t y0, uint32_t H,
                                 uint32_t W, uint32_t channels, int depthwise, const float* w,
                                 const float* bias, int relu, uint32_t first, uint32_t end) {
    if (first >= end || W == 0 || channels == 0) return;
    // Half the width, rounded up: W = 5 gives 3 columns. The 64-bit 1 keeps W + 1 from wrapping.
    const uint64_t Wo = (W + 1ull) / 2;
    // Values per input pixel: depthwise input interleaves the channels, otherwise one plane feeds
    // every output channel.
    const uint64_t g = depthwise ? channels : 1;
    for (uint32_t i = first; i < end; ++i) {
        for (uint64_t j = 0; j < Wo; ++j) {
            for (uint32_t h = 0; h < channels; ++h) {
                float acc = 0.0f;
                for (int kr = 0; kr < 3; ++kr) {
                    const int64_t y = 2 * (int64_t)i - 1 + kr;
                    if (y < 0 || y >= (int64_t)H) continue;
                    for (int kc = 0; kc < 3; ++kc) {
                        const int64_t x = 2 * (int64_t)j - 1 + kc;
                        if (x < 0 || x >= (int64_t)W) continue;
                        const uint64_t at =
                            ((uint64_t)(y - y0) * W + (uint64_t)x) * g + (depthwise ? h : 0);
                        acc = vs_ref_fma(in[at], w[(uint64_t)9 * h + 3 * kr + kc], acc);
                    }
                }
                float v = acc + bias[h];
                // A NaN fails the comparison and becomes 0.
                if (relu) v = v > 0.0f ? v : 0.0f;
                out[((uint64_t)(i - first) * Wo + j) * channels + h] = v;
            }
        }
    }
}

// Writes the N / 2 + 1 power values of each windowed real frame. The N real samples are packed as
// M = N / 2 complex ones, so a transform of half the length does the work and a last pass
// separates the bins. Scratch holds N floats, and ldo must leave room for M + 1.
extern "C" void vs_ref_fft(float* out, uint64_t ldo, const float* const* frames, uint32_t count,
                           const vs_fft_plan* plan, float* scratch) {
    const uint32_t N = plan->length, M = N / 2;
    const float* win = plan->window;
    const float* cs = plan->cos_table;
    const float* sn = plan->sin_table;
    float* re = scratch;
    float* im = scratch + M;
    for (uint32_t f = 0; f < count; ++f) {
        const float* x = frames[f];
        for (uint32_t j = 0; j < M; ++j) {
            re[plan->bit_reverse[j]] = win[2 * j] * x[2 * j];
            im[plan->bit_reverse[j]] = win[2 * j + 1] * x[2 * j + 1];
        }
        if (N >= 4) {
            for (uint32_t L = 2; L <= M; L *= 2) {
                // The tables are spaced for length N, so a stage of length L steps through them by
                // N / L: with N = 16 and L = 4, j = 1 reads entry 4, a quarter turn.
                const uint32_t a = N / L;
                for (uint32_t g = 0; g < M; g += L) {
                    for (uint32_t j = 0; j < L / 2; ++j) {
                        const float wr = cs[a * j], wi = sn[a * j];
                        const uint32_t p = g + j, q = p + L / 2;
                        // The sine table is positive, so these signs multiply by the conjugate,
                        // which gives the forward transform.
                        const float tr = wr * re[q] + wi * im[q];
                        const float ti = wr * im[q] - wi * re[q];
                        re[q] = re[p] - tr;
                        im[q] = im[p] - ti;
                        re[p] = re[p] + tr;
                        im[p] = im[p] + ti;
                    }
                }
            }
        }
        float* o = out + f * ldo;
        // Bins 0 and M are purely real and both come from element 0.
        const float sum = re[0] + im[0], diff = re[0] - im[0];
        o[0] = sum * sum;
        o[M] = diff * diff;
        if (N >= 4) {
            for (uint32_t k = 1; k < M; ++k) {
                const float e = re[k], d = im[k], g = re[M - k], h = im[M - k];
                const float wr = cs[k], wi = sn[k];
                // Er and Ei are the spectrum of the even samples, B and A that of the odd ones,
                // recovered from bins k and M - k. The odd part is turned by the twiddle and added
                // to the even part.
                const float A = (e - g) * -0.5f;
                const float B = (d + h) * 0.5f;
                const float Er = (e + g) * 0.5f;
                const float Ei = (d - h) * 0.5f;
                const float Xr = (A * wi + wr * B) + Er;
                const float Xi = (wr * A - B * wi) + Ei;
                o[k] = Xi * Xi + Xr * Xr;
            }
        }
    }
}

// Output j is the dot product of taps[j] coefficients with the row from start[j] on; zero taps
// give 0. Output rows are packed n_out apart, input rows ldi apart.
extern "C" void vs_ref_fir(float* out, const float* in, uint32_t rows, uint32_t ldi,
                           uint32_t n_out, const float* coef, const uint64_t* coef_offset,
                           const uint32_t* start, const uint32_t* taps) {
    for (uint32_t i = 0; i < rows; ++i) {
        const float* x = in + (uint64_t)i * ldi;
        for (uint32_t j = 0; j < n_out; ++j) {
            const float* c = coef + coef_offset[j];
            const float* s = x + start[j];
            float acc = 0.0f;
            for (uint32_t k = 0; k < taps[j]; ++k) acc = vs_ref_fma(c[k], s[k], acc);
            out[(uint64_t)i * n_out + j] = acc;
        }
    }
}
