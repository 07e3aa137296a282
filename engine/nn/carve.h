// Carving many work buffers out of one allocation: the same list of buffers
// is walked twice, first to sum their sizes with checked arithmetic, then to
// hand out 64-byte-aligned addresses inside the block. Internal.
#pragma once

#include <stdint.h>

#include "kernels/kernels.h"

namespace vs_nn {

constexpr uint64_t kAlign = 64;

struct Carver {
    uint8_t* base = nullptr;
    uint64_t used = 0;
    bool overflow = false;

    uint64_t bytes(uint64_t a, uint64_t b, uint64_t c = 1) {
        uint64_t r;
        if (__builtin_mul_overflow(a, b, &r) || __builtin_mul_overflow(r, c, &r)) {
            overflow = true;
            return 0;
        }
        return r;
    }
    template <class T>
    void take(T** p, uint64_t count) {
        const uint64_t n = bytes(count, sizeof(T));
        uint64_t at = (used + kAlign - 1) / kAlign * kAlign;
        if (at < used || __builtin_add_overflow(at, n, &used)) overflow = true;
        *p = base && !overflow ? reinterpret_cast<T*>(base + at) : nullptr;
    }
    void q8(vs_q8* q, uint64_t rows, uint64_t cols, uint64_t block) {
        take(&q->data, bytes(rows, cols));
        take(&q->scales, bytes(rows, cols / block));
        q->cols = (uint32_t)cols;
        q->block = (uint32_t)block;
        q->rows = 0;
    }
};

}  // namespace vs_nn
