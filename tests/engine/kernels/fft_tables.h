// FFT set-up tables as the engine builds them: exact cosines and sines
// rounded to float, the bit-reversal table, and a Hann or rectangular window.
#pragma once

#include <math.h>

#include <cstdint>
#include <vector>

namespace vs_test {

struct FftTables {
    std::vector<float> cos_table, sin_table, window;
    std::vector<uint16_t> bit_reverse;

    FftTables(uint32_t N, bool hann)
        : cos_table(N / 2), sin_table(N / 2), window(N), bit_reverse(N / 2) {
        const uint32_t M = N / 2;
        uint32_t bits = 0;
        while ((1u << bits) < M) ++bits;
        for (uint32_t k = 0; k < M; ++k) {
            cos_table[k] = (float)cos(2 * M_PI * k / N);
            sin_table[k] = (float)sin(2 * M_PI * k / N);
            uint32_t r = 0;
            for (uint32_t b = 0; b < bits; ++b) r |= ((k >> b) & 1) << (bits - 1 - b);
            bit_reverse[k] = (uint16_t)r;
        }
        for (uint32_t n = 0; n < N; ++n)
            window[n] = hann ? (float)(0.5 - 0.5 * cos(2 * M_PI * n / N)) : 1.0f;
    }
};

}  // namespace vs_test
