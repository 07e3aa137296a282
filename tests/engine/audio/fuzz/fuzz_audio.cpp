// Fuzz target: any bytes as a WAV, RF64 or AIFF stream. Opening either fails
// with a phrase or yields a layout within its documented ranges; reading what
// is there, in blocks whose size the input chooses, must never crash, read
// outside the buffers or allocate from a header field.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "audio/audio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!f) return 0;
    vs_audio_info info;
    char err[256];
    vs_audio* a = vs_audio_open_stream(f, 1, "fuzz", &info, err, sizeof err);
    if (!a) {
        if (strncmp(err, "fuzz: ", 6) != 0 || strlen(err) < 7) abort();
        return 0;
    }
    if (info.channels < 1 || info.channels > 256 || info.sample_rate == 0) abort();
    const uint64_t block = 1 + data[size - 1] % 97;
    float* out = static_cast<float*>(malloc(sizeof(float) * block * info.channels));
    uint64_t total = 0, n;
    while ((n = vs_audio_read(a, out, block)) > 0) {
        if (n > block) abort();
        // Integer and G.711 samples lie in [-1, 1]: the 32-bit PCM maximum,
        // 0x7FFFFFFF / 2^31, rounds to exactly 1.0f.
        for (uint64_t i = 0; i < n * info.channels; ++i)
            if (info.format != 3 && !(out[i] >= -1.0f && out[i] <= 1.0f)) abort();
        total += n;
    }
    if (info.frames != UINT64_MAX && total > info.frames) abort();
    vs_audio_check_end(a, err, sizeof err);
    free(out);
    vs_audio_close(a);
    return 0;
}
