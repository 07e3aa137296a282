// Tokens to text and words. The vocabulary was checked when the model opened
// (strict UTF-8, no NUL, offsets inside the block), so pieces are read as they are.
#include <stdlib.h>
#include <string.h>

#include "model/model.h"

namespace {

// Turns token ids into text and groups tokens into words, with a three-byte mark inside the pieces
// standing for a space. vs_detokenize feeds characters one at a time to a Text, which counts the
// full length, stores what fits and takes back a space that lands before punctuation.
// vs_vocab_index builds the bit set for that punctuation test, and Text scans the punctuation list
// when the set is absent. vs_words looks only at the marks and timings and builds no text.
const char kWordMark[3] = {'\xE2', '\x96', '\x81'};  // U+2581

bool starts_with_mark(const char* s, uint32_t n) { return n >= 3 && memcmp(s, kWordMark, 3) == 0; }

// Bytes of the character whose lead byte is c.
uint32_t char_bytes(uint8_t c) {
    if (c < 0x80) return 1;
    if (c >= 0xC0 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    return 4;
}

// length is what the whole text needs and may pass size; whitespace tells whether the last append
// was a single space character.
struct Text {
    const vs_vocab* vocab;
    char* buf;
    size_t size;
    uint64_t length = 0;
    bool whitespace = false;

    bool is_punctuation(const char* c, uint32_t n) const {
        if (vocab->punct_set) {
            // One bit per code point: a comma, 44, is bit 12 of word 1.
            uint32_t cp = vs_code_point(c, n);
            return cp < VS_CODE_POINTS && (vocab->punct_set[cp >> 5] >> (cp & 31)) & 1;
        }
        // A view made by hand, without the set binding builds: scan the text.
        const char* p = vocab->punct;
        uint32_t left = vocab->punct_len;
        while (left) {
            uint32_t k = char_bytes((uint8_t)*p);
            if (k > left) k = left;
            if (k == n && memcmp(p, c, n) == 0) return true;
            p += k;
            left -= k;
        }
        return false;
    }

    // After "hi" and a space, a comma moves length from 3 back to 2 and overwrites the space,
    // giving "hi,". Bytes past size are counted but not stored.
    void append(const char* c, uint32_t n) {
        if (whitespace && length && is_punctuation(c, n)) --length;
        for (uint32_t i = 0; i < n; ++i)
            if (length + i < size) buf[length + i] = c[i];
        length += n;
        whitespace = n == 1 && (c[0] == ' ' || (c[0] >= '\t' && c[0] <= '\r'));
    }
};

}  // namespace

// Decodes without validating and needs n of at least 1. E2 96 81 gives 2, then 0x96, then 0x2581.
extern "C" uint32_t vs_code_point(const char* c, uint32_t n) {
    static const uint8_t lead_mask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t cp = (uint8_t)c[0] & lead_mask[n > 4 ? 4 : n];
    for (uint32_t i = 1; i < n; ++i) cp = (cp << 6) | ((uint8_t)c[i] & 0x3F);
    return cp;
}

// Returns -1 when memory runs out. Repeated characters just set the same bit again.
extern "C" int vs_vocab_index(vs_vocab* v) {
    v->punct_set = static_cast<uint32_t*>(calloc(VS_CODE_POINTS / 32, sizeof(uint32_t)));
    if (!v->punct_set) return -1;
    const char* p = v->punct;
    uint32_t left = v->punct_len;
    while (left) {
        uint32_t k = char_bytes((uint8_t)*p);
        if (k > left) k = left;
        uint32_t cp = vs_code_point(p, k);
        if (cp < VS_CODE_POINTS) v->punct_set[cp >> 5] |= 1u << (cp & 31);
        p += k;
        left -= k;
    }
    return 0;
}

// The text is not NUL-terminated, so callers must use the length; an id outside the vocabulary
// yields an empty piece.
extern "C" const char* vs_piece_text(const vs_model* model, int32_t id, uint32_t* length) {
    const vs_vocab& v = model->vocab;
    if (id < 0 || (uint32_t)id >= v.count) {
        *length = 0;
        return "";
    }
    *length = v.offsets[id + 1] - v.offsets[id];
    return v.text + v.offsets[id];
}

// Returns the full length without the NUL, even when the text was cut, so a call with size 0
// measures without touching buf.
extern "C" uint64_t vs_detokenize(const vs_model* model, const vs_token* tokens, uint64_t n_tokens,
                                  char* buf, size_t size) {
    const vs_vocab& v = model->vocab;
    Text out{&v, buf, size};
    bool dropped_mark = false;
    for (uint64_t t = 0; t < n_tokens; ++t) {
        int32_t id = tokens[t].id;
        if (id < 0 || (uint32_t)id >= v.count) continue;
        uint8_t type = v.types[id];
        if (type == VS_PIECE_CONTROL) {
            dropped_mark = false;
            continue;
        }
        if (type == VS_PIECE_UNKNOWN) {
            out.append(" ", 1);
            out.append("\xE2\x81\x87", 3);  // U+2047
            out.append(" ", 1);
            dropped_mark = false;
            continue;
        }
        uint32_t n;
        const char* p = vs_piece_text(model, id, &n);
        // Only the mark that opens the text is dropped. If the first piece is a lone mark, length
        // is still 0 at the next piece, and dropped_mark makes a second mark there count as a
        // space.
        if (out.length == 0 && !dropped_mark && starts_with_mark(p, n)) {
            p += 3;
            n -= 3;
            dropped_mark = true;
        } else {
            dropped_mark = false;
        }
        while (n) {
            if (starts_with_mark(p, n)) {
                out.append(" ", 1);
                p += 3;
                n -= 3;
                continue;
            }
            uint32_t k = char_bytes((uint8_t)*p);
            if (k > n) k = n;
            out.append(p, k);
            p += k;
            n -= k;
        }
    }
    if (size) {
        // A cut text backs up to a character boundary. "ab" plus a three-byte character in a
        // 4-byte buffer starts at cut 3, a continuation byte, and moves to 2, leaving "ab".
        uint64_t cut = out.length < size - 1 ? out.length : size - 1;
        if (cut < out.length)
            while (cut > 0 && ((uint8_t)buf[cut] & 0xC0) == 0x80) --cut;
        buf[cut] = 0;
    }
    return out.length;
}

// words needs room for n_tokens entries, since each token may start one. The first token opens a
// word even without a mark.
extern "C" uint64_t vs_words(const vs_model* model, const vs_token* tokens, uint64_t n_tokens,
                             vs_word* words) {
    uint64_t count = 0;
    for (uint64_t j = 0; j < n_tokens; ++j) {
        uint32_t n;
        const char* p = vs_piece_text(model, tokens[j].id, &n);
        if (count == 0 || starts_with_mark(p, n)) {
            words[count] = {(uint32_t)j, 0, tokens[j].frame, tokens[j].frame};
            ++count;
        }
        vs_word* w = &words[count - 1];
        ++w->count;
        // Each token overwrites the end, so the last one decides it; the unsigned sum avoids
        // signed overflow.
        w->end = (int32_t)((uint32_t)tokens[j].frame + (uint32_t)tokens[j].duration);
    }
    return count;
}
