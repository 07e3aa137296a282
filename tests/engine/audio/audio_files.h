// Helpers for the audio tests: a scratch folder, running sox and ffmpeg, and
// byte builders for hand-made headers.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../support/bytes.h"

namespace audio_test {

using Bytes = std::vector<uint8_t>;

// One folder per test process, removed at exit.
inline const std::string& scratch() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/vs_audio_XXXXXX";
        std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
        static std::string keep = d;
        atexit([] { std::string c = "rm -rf '" + keep + "'"; (void)!system(c.c_str()); });
        return d;
    }();
    return dir;
}

inline std::string path_of(const std::string& name) { return scratch() + "/" + name; }

// Runs a shell command quietly; true when it exits 0.
inline bool run(const std::string& cmd) {
    std::string c = cmd + " >/dev/null 2>&1";
    return system(c.c_str()) == 0;
}

using vesmer::test::read_bytes;

inline void write_all(const std::string& path, const Bytes& b) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    if (!b.empty()) fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

inline void put(Bytes& b, const char* id) { for (int i = 0; i < 4; ++i) b.push_back((uint8_t)id[i]); }
inline void le16(Bytes& b, uint32_t v) { b.push_back(v & 0xFF); b.push_back(v >> 8 & 0xFF); }
inline void le32(Bytes& b, uint32_t v) { le16(b, v & 0xFFFF); le16(b, v >> 16); }
inline void le64(Bytes& b, uint64_t v) { le32(b, (uint32_t)v); le32(b, (uint32_t)(v >> 32)); }
inline void be16(Bytes& b, uint32_t v) { b.push_back(v >> 8 & 0xFF); b.push_back(v & 0xFF); }
inline void be32(Bytes& b, uint32_t v) { be16(b, v >> 16); be16(b, v & 0xFFFF); }
inline void add(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A chunk with a little-endian (RIFF) or big-endian (IFF) size and its pad byte.
inline Bytes chunk(const char* id, const Bytes& body, bool big = false, bool pad = true) {
    Bytes b;
    put(b, id);
    if (big) be32(b, (uint32_t)body.size());
    else le32(b, (uint32_t)body.size());
    add(b, body);
    if (pad && body.size() % 2) b.push_back(0);
    return b;
}

// A plain fmt chunk body.
inline Bytes fmt_body(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t block,
                      uint32_t bits) {
    Bytes b;
    le16(b, tag);
    le16(b, channels);
    le32(b, rate);
    le32(b, rate * block);
    le16(b, block);
    le16(b, bits);
    return b;
}

// An extensible fmt body with the given sub-format tag and valid bits.
inline Bytes fmt_extensible(uint32_t sub, uint32_t channels, uint32_t rate, uint32_t block,
                            uint32_t bits, uint32_t valid) {
    Bytes b = fmt_body(0xFFFE, channels, rate, block, bits);
    le16(b, 22);
    le16(b, valid);
    le32(b, 0);
    le16(b, sub);
    const uint8_t tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    b.insert(b.end(), tail, tail + 14);
    return b;
}

// RIFF/WAVE (or another form) around chunks; the RIFF size is not checked.
inline Bytes riff(const Bytes& chunks, const char* magic = "RIFF", const char* form = "WAVE") {
    Bytes b;
    put(b, magic);
    le32(b, (uint32_t)(chunks.size() + 4));
    put(b, form);
    add(b, chunks);
    return b;
}

inline Bytes form(const Bytes& chunks, const char* type = "AIFF") {
    Bytes b;
    put(b, "FORM");
    be32(b, (uint32_t)(chunks.size() + 4));
    put(b, type);
    add(b, chunks);
    return b;
}

// An 80-bit extended float for a whole rate (AIFF's sample rate).
inline Bytes extended(uint32_t rate) {
    Bytes b(10, 0);
    if (rate == 0) return b;
    int e = 31;
    while (!(rate >> e)) --e;
    uint64_t m = (uint64_t)rate << (63 - e);
    uint32_t exp = 16383 + e;
    b[0] = exp >> 8;
    b[1] = exp & 0xFF;
    for (int i = 0; i < 8; ++i) b[2 + i] = (uint8_t)(m >> (56 - 8 * i));
    return b;
}

inline Bytes comm_body(uint32_t channels, uint32_t frames, uint32_t bits, const Bytes& rate,
                       const char* compression = nullptr) {
    Bytes b;
    be16(b, channels);
    be32(b, frames);
    be16(b, bits);
    add(b, rate);
    if (compression) {
        put(b, compression);
        b.push_back(0);  // empty Pascal name
        b.push_back(0);
    }
    return b;
}

inline Bytes ssnd_body(const Bytes& samples, uint32_t offset = 0) {
    Bytes b;
    be32(b, offset);
    be32(b, 0);
    b.insert(b.end(), offset, 0);
    add(b, samples);
    return b;
}

}  // namespace audio_test
