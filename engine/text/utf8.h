// UTF-8 stepping shared by the text shaping code. Internal to the engine.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Decodes the character at s[*pos] (pos < len) and advances *pos past it. A
// byte that does not begin a valid, shortest-form sequence is one character
// whose value is the byte itself.
static inline uint32_t vs_utf8_next(const unsigned char* s, size_t len, size_t* pos) {
    size_t i = *pos;
    uint32_t b = s[i];
    size_t need;
    uint32_t cp;
    uint32_t min;
    if (b < 0x80) {
        *pos = i + 1;
        return b;
    } else if (b >= 0xC2 && b <= 0xDF) {
        need = 1, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3, cp = b & 0x07, min = 0x10000;
    } else {
        *pos = i + 1;
        return b;
    }
    if (len - i - 1 < need) {
        *pos = i + 1;
        return b;
    }
    for (size_t k = 1; k <= need; ++k) {
        uint32_t c = s[i + k];
        if ((c & 0xC0) != 0x80) {
            *pos = i + 1;
            return b;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        *pos = i + 1;
        return b;
    }
    *pos = i + 1 + need;
    return cp;
}

// Writes cp (at most 0x10FFFF) as UTF-8 into out (room for 4 bytes); returns
// the byte count.
static inline size_t vs_utf8_put(uint32_t cp, unsigned char* out) {
    if (cp < 0x80) {
        out[0] = (unsigned char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (unsigned char)(0xC0 | (cp >> 6));
        out[1] = (unsigned char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (unsigned char)(0xE0 | (cp >> 12));
        out[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (unsigned char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (unsigned char)(0xF0 | (cp >> 18));
    out[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (unsigned char)(0x80 | (cp & 0x3F));
    return 4;
}
