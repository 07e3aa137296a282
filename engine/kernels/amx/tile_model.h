// A software model of the AMX tile unit: LDTILECFG, TILEZERO, TILELOADD,
// TDPBSSD and TILESTORED with the architecture's shapes, zeroing and checks.
// The amx-int8 product is written once over a tile-operation layer, so the
// exact sequence of tile operations it issues runs either on the processor's
// tiles or on this model (which is how it is tested where AMX is absent).
#pragma once

#include <stdint.h>
#include <string.h>

namespace vs_amx {

// The 64-byte tile configuration as LDTILECFG reads it.
struct TileConfig {
    uint8_t palette;
    uint8_t start_row;
    uint8_t reserved0[14];
    uint16_t colsb[16];  // bytes per row of tmm0..tmm7 (8..15 reserved)
    uint8_t rows[16];    // rows of tmm0..tmm7 (8..15 reserved)
};
static_assert(sizeof(TileConfig) == 64, "LDTILECFG reads 64 bytes");

struct TileState {
    uint8_t data[8][16][64];
    uint16_t colsb[8];
    uint8_t rows[8];
    bool configured;
    uint64_t config_loads;  // LDTILECFG executed
    uint64_t faults;        // operations the processor would refuse (#UD/#GP)
};

// One tile unit per thread, as on the processor.
inline TileState& model_state() {
    static thread_local TileState s;
    return s;
}

inline bool model_tile_ok(const TileState& s, int t) {
    return s.configured && t >= 0 && t < 8 && s.rows[t] > 0 && s.colsb[t] > 0;
}

inline void model_ldtilecfg(const void* mem) {
    TileState& s = model_state();
    TileConfig c;
    memcpy(&c, mem, sizeof c);
    ++s.config_loads;
    bool bad = c.palette != 1 || c.start_row != 0;
    for (uint8_t b : c.reserved0) bad |= b != 0;
    for (int t = 0; t < 16; ++t) {
        if (t >= 8) {
            bad |= c.colsb[t] != 0 || c.rows[t] != 0;
            continue;
        }
        bad |= c.colsb[t] > 64 || c.rows[t] > 16 || (c.colsb[t] == 0) != (c.rows[t] == 0);
    }
    memset(s.data, 0, sizeof s.data);  // loading a configuration zeroes every tile
    if (bad) {
        ++s.faults;
        s.configured = false;
        return;
    }
    for (int t = 0; t < 8; ++t) {
        s.colsb[t] = c.colsb[t];
        s.rows[t] = c.rows[t];
    }
    s.configured = true;
}

inline void model_tilezero(int t) {
    TileState& s = model_state();
    if (!model_tile_ok(s, t)) {
        ++s.faults;
        return;
    }
    memset(s.data[t], 0, sizeof s.data[t]);
}

inline void model_tileloadd(int t, const void* base, uint64_t stride) {
    TileState& s = model_state();
    if (!model_tile_ok(s, t)) {
        ++s.faults;
        return;
    }
    memset(s.data[t], 0, sizeof s.data[t]);  // bytes past colsb and rows past rows read as 0
    for (int r = 0; r < s.rows[t]; ++r)
        memcpy(s.data[t][r], (const uint8_t*)base + (uint64_t)r * stride, s.colsb[t]);
}

inline void model_tilestored(int t, void* base, uint64_t stride) {
    TileState& s = model_state();
    if (!model_tile_ok(s, t)) {
        ++s.faults;
        return;
    }
    for (int r = 0; r < s.rows[t]; ++r)
        memcpy((uint8_t*)base + (uint64_t)r * stride, s.data[t][r], s.colsb[t]);
}

// dst.dword[m][n] += sum over k of the four signed byte products of
// a.row[m].dword[k] and b.row[k].dword[n], wrapping at 32 bits.
inline void model_tdpbssd(int dst, int a, int b) {
    TileState& s = model_state();
    if (!model_tile_ok(s, dst) || !model_tile_ok(s, a) || !model_tile_ok(s, b) || dst == a ||
        dst == b || a == b || s.colsb[a] != 4 * s.rows[b] || s.colsb[dst] != s.colsb[b] ||
        s.rows[a] != s.rows[dst] || s.colsb[dst] % 4 != 0 || s.colsb[a] % 4 != 0) {
        ++s.faults;
        return;
    }
    for (int m = 0; m < s.rows[dst]; ++m) {
        uint32_t acc[16];
        memcpy(acc, s.data[dst][m], 64);
        for (int k = 0; k < s.colsb[a] / 4; ++k)
            for (int n = 0; n < s.colsb[dst] / 4; ++n) {
                int32_t sum = 0;
                for (int i = 0; i < 4; ++i)
                    sum += (int32_t)(int8_t)s.data[a][m][4 * k + i] *
                           (int32_t)(int8_t)s.data[b][k][4 * n + i];
                acc[n] += (uint32_t)sum;
            }
        memset(s.data[dst][m], 0, 64);
        memcpy(s.data[dst][m], acc, s.colsb[dst]);
    }
}

}  // namespace vs_amx
