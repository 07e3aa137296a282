// Slot 2 of the avx2-vnni back end: int8 weight panels times vs_q8
// activations with the 256-bit VPDPBUSD of AVX-VNNI (unsigned x signed
// bytes). One operand is made unsigned by XOR 0x80 (v + 128) and the added
// 128 x (sum of the other operand) is subtracted after each block, so every
// block's integer dot product is exact for all int8 values.
//
// Three paths by row count: one row (the decoder), 2..15 rows (weights made
// unsigned per tile, activation block sums as correction) and 16 rows or more
// (activations made unsigned once per row chunk in the thread's scratch,
// per-panel weight compensation vectors as correction). Tiles are 3 rows x
// 16 columns. The float side (one FMA per block, then weight scale, bias,
// old output) is the reference's order, so the bits are the reference's.
#include <stdlib.h>
#include <immintrin.h>
#include <string.h>

#include "kernels/avx2/backend256.h"
#include "kernels/avx2/q8_common256.h"

namespace vs_avx2vnni {

namespace {

constexpr uint32_t kScratchBytes = 245760;  // 240 KiB
constexpr uint32_t kChunkBytes = 196608;    // activation rows per chunk: 192 KiB
constexpr uint32_t kTableEntries = 8192;    // 32 KiB of int32 on the stack
constexpr uint32_t kFewRows = 15;

// Freed when the thread ends, so short-lived threads leave nothing behind.
struct ThreadScratch {
    uint8_t* block = nullptr;
    int failed = 0;
    int refused = 0;
    ~ThreadScratch() { free(block); }
};
thread_local ThreadScratch tls_scratch;

inline __m256i dp(__m256i acc, __m256i u8, __m256i s8) {
    return _mm256_dpbusd_avx_epi32(acc, u8, s8);
}

inline int32_t hsum8(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

// 128 x the sum of n signed bytes (n a multiple of 4).
inline int32_t sum128(const int8_t* p, uint32_t n) {
    const __m256i ones = _mm256_set1_epi8(1);
    __m256i acc = _mm256_setzero_si256();
    uint32_t i = 0;
    for (; i + 32 <= n; i += 32) acc = dp(acc, ones, _mm256_loadu_si256((const __m256i*)(p + i)));
    int32_t s = hsum8(acc);
    for (; i < n; ++i) s += p[i];
    return s * 128;
}

// Activation block sums S[r*nb + b] of rows 0..M-1 into the stack table.
void block_sums(const Q8Args& a, uint32_t M, int32_t* S) {
    for (uint32_t r = 0; r < M; ++r)
        for (uint32_t b = 0; b < a.nb; ++b)
            S[r * a.nb + b] = sum128(a.data + (uint64_t)r * a.K + (uint64_t)b * a.B, a.B);
}

// ---- one row ------------------------------------------------------------

void one_row(const Q8Args& a) {
    alignas(32) int32_t S[kTableEntries];
    block_sums(a, 1, S);
    const __m256i flip = _mm256_set1_epi8((char)0x80);
    const uint32_t groups = a.B / 4;
    const int8_t* x = a.data;
    for (uint32_t c0 = 0; c0 < a.N; c0 += 16) {
        const int8_t* panel = a.w + (uint64_t)c0 * a.K;
        __m256 F0 = _mm256_setzero_ps(), F1 = _mm256_setzero_ps();
        for (uint32_t b = 0; b < a.nb; ++b) {
            __m256i L[4], H[4];
#pragma GCC unroll 8
            for (int c = 0; c < 4; ++c) L[c] = H[c] = _mm256_setzero_si256();
            const uint32_t g0 = b * groups, g1 = g0 + groups;
            uint32_t g = g0;
            for (; g + 4 <= g1; g += 4) {
#pragma GCC unroll 8
                for (int c = 0; c < 4; ++c) {
                    const int8_t* kg = panel + 64 * (uint64_t)(g + c);
                    __m256i A = bcast4(x + 4 * (uint64_t)(g + c));
                    L[c] = dp(L[c], _mm256_xor_si256(_mm256_loadu_si256((const __m256i*)kg), flip), A);
                    H[c] = dp(H[c], _mm256_xor_si256(_mm256_loadu_si256((const __m256i*)(kg + 32)), flip), A);
                }
            }
            for (; g < g1; ++g) {
                const int8_t* kg = panel + 64 * (uint64_t)g;
                __m256i A = bcast4(x + 4 * (uint64_t)g);
                L[0] = dp(L[0], _mm256_xor_si256(_mm256_loadu_si256((const __m256i*)kg), flip), A);
                H[0] = dp(H[0], _mm256_xor_si256(_mm256_loadu_si256((const __m256i*)(kg + 32)), flip), A);
            }
            const __m256i s = _mm256_set1_epi32(S[b]);
            __m256i lo = _mm256_add_epi32(_mm256_add_epi32(L[0], L[1]), _mm256_add_epi32(L[2], L[3]));
            __m256i hi = _mm256_add_epi32(_mm256_add_epi32(H[0], H[1]), _mm256_add_epi32(H[2], H[3]));
            F0 = block_step(F0, a.scales + b, _mm256_sub_epi32(lo, s));
            F1 = block_step(F1, a.scales + b, _mm256_sub_epi32(hi, s));
        }
        epilogue8(a, F0, 0, c0);
        epilogue8(a, F1, 0, c0 + 8);
    }
}

// ---- register tile of T rows x 16 columns --------------------------------

// Many = false (2..15 rows): the weights are made unsigned here, per k-group,
// and corr holds the activation block sums S[r*nb + b].
// Many = true (16 rows or more): rows points at the tile's offset activations
// in the scratch, the weights go in raw, and corr holds the panel's
// compensation vectors (16 per block).
template <int G, int T, bool Many>
void tile(const Q8Args& a, const int8_t* panel, const void* rows, uint32_t r0, uint32_t c0,
          const int32_t* corr) {
    const __m256i flip = _mm256_set1_epi8((char)0x80);
    const uint32_t groups = G ? G : a.B / 4;
    __m256 F[T][2];
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) F[t][0] = F[t][1] = _mm256_setzero_ps();
    const uint8_t* act[T];
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) act[t] = (const uint8_t*)rows + (uint64_t)t * a.K;
    for (uint32_t b = 0; b < a.nb; ++b) {
        __m256i I[T][2];
#pragma GCC unroll 8
        for (int t = 0; t < T; ++t) I[t][0] = I[t][1] = _mm256_setzero_si256();
        const uint32_t g0 = b * groups;
#pragma GCC unroll 16
        for (uint32_t g = 0; g < groups; ++g) {
            const int8_t* kg = panel + 64 * (uint64_t)(g0 + g);
            __m256i W0 = _mm256_loadu_si256((const __m256i*)kg);
            __m256i W1 = _mm256_loadu_si256((const __m256i*)(kg + 32));
            if (!Many) {
                W0 = _mm256_xor_si256(W0, flip);
                W1 = _mm256_xor_si256(W1, flip);
            }
#pragma GCC unroll 8
            for (int t = 0; t < T; ++t) {
                __m256i A = bcast4(act[t] + 4 * (uint64_t)(g0 + g));
                I[t][0] = Many ? dp(I[t][0], A, W0) : dp(I[t][0], W0, A);
                I[t][1] = Many ? dp(I[t][1], A, W1) : dp(I[t][1], W1, A);
            }
        }
#pragma GCC unroll 8
        for (int t = 0; t < T; ++t) {
            const uint64_t idx = (uint64_t)(r0 + t) * a.nb + b;
            __m256i k0, k1;
            if (Many) {
                k0 = _mm256_load_si256((const __m256i*)(corr + 16 * b));
                k1 = _mm256_load_si256((const __m256i*)(corr + 16 * b + 8));
            } else {
                k0 = k1 = _mm256_set1_epi32(corr[idx]);
            }
            F[t][0] = block_step(F[t][0], a.scales + idx, _mm256_sub_epi32(I[t][0], k0));
            F[t][1] = block_step(F[t][1], a.scales + idx, _mm256_sub_epi32(I[t][1], k1));
        }
    }
#pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
        epilogue8(a, F[t][0], r0 + t, c0);
        epilogue8(a, F[t][1], r0 + t, c0 + 8);
    }
}

// ---- 2..15 rows: weights made unsigned ----------------------------------

template <int G>
void few_rows(const Q8Args& a, uint32_t M) {
    alignas(32) int32_t S[kTableEntries];
    if (M > 0 && a.K >= a.B) block_sums(a, M, S);
    for (uint32_t c0 = 0; c0 < a.N; c0 += 16) {
        const int8_t* panel = a.w + (uint64_t)c0 * a.K;
        uint32_t r = 0;
        const int8_t* x = a.data;
        for (; r + 3 <= M; r += 3) tile<G, 3, false>(a, panel, x + (uint64_t)r * a.K, r, c0, S);
        if (M - r == 2) tile<G, 2, false>(a, panel, x + (uint64_t)r * a.K, r, c0, S);
        if (M - r == 1) tile<G, 1, false>(a, panel, x + (uint64_t)r * a.K, r, c0, S);
    }
}

// ---- 16 rows or more: activations made unsigned in the scratch ----------

// 128 x each column's weight sum per block, for one panel: 16 entries a block.
void compensation(const Q8Args& a, const int8_t* panel, int32_t* comp) {
    const __m256i ones = _mm256_set1_epi8(1);
    const uint32_t groups = a.B / 4;
    for (uint32_t b = 0; b < a.nb; ++b) {
        __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
        for (uint32_t g = b * groups; g < (b + 1) * groups; ++g) {
            const int8_t* kg = panel + 64 * (uint64_t)g;
            lo = dp(lo, ones, _mm256_loadu_si256((const __m256i*)kg));
            hi = dp(hi, ones, _mm256_loadu_si256((const __m256i*)(kg + 32)));
        }
        _mm256_store_si256((__m256i*)(comp + 16 * b), _mm256_slli_epi32(lo, 7));
        _mm256_store_si256((__m256i*)(comp + 16 * b + 8), _mm256_slli_epi32(hi, 7));
    }
}

template <int G>
void many_rows(const Q8Args& a, uint32_t M, uint8_t* scratch) {
    alignas(32) int32_t comp[kTableEntries];
    const uint32_t R = 3 * ((kChunkBytes / a.K) / 3);
    const __m256i flip = _mm256_set1_epi8((char)0x80);
    for (uint32_t r0 = 0; r0 < M; r0 += R) {
        const uint32_t e = M - r0 < R ? M : r0 + R;
        const uint64_t bytes = (uint64_t)(e - r0) * a.K;  // K is a multiple of 32
        const int8_t* src = a.data + (uint64_t)r0 * a.K;
        for (uint64_t i = 0; i < bytes; i += 32)
            _mm256_store_si256((__m256i*)(scratch + i),
                               _mm256_xor_si256(_mm256_loadu_si256((const __m256i*)(src + i)), flip));
        for (uint32_t c0 = 0; c0 < a.N; c0 += 16) {
            const int8_t* panel = a.w + (uint64_t)c0 * a.K;
            if (a.K >= a.B) compensation(a, panel, comp);
            uint32_t r = r0;
            for (; r + 3 <= e; r += 3)
                tile<G, 3, true>(a, panel, scratch + (uint64_t)(r - r0) * a.K, r, c0, comp);
            if (e - r == 2) tile<G, 2, true>(a, panel, scratch + (uint64_t)(r - r0) * a.K, r, c0, comp);
            if (e - r == 1) tile<G, 1, true>(a, panel, scratch + (uint64_t)(r - r0) * a.K, r, c0, comp);
        }
    }
}

template <int G>
void kernel(const Q8Args& a, uint32_t M) {
    if (M < 16) {
        few_rows<G>(a, M);
        return;
    }
    if (uint8_t* s = scratch()) {
        many_rows<G>(a, M, s);
        return;
    }
    // No scratch on this thread: the few-rows path on groups of rows, which
    // gives the same values.
    for (uint32_t r0 = 0; r0 < M; r0 += kFewRows) {
        Q8Args part = a;
        part.out = a.out + (uint64_t)r0 * a.ldo;
        part.data = a.data + (uint64_t)r0 * a.K;
        part.scales = a.scales + (uint64_t)r0 * a.nb;
        few_rows<G>(part, M - r0 < kFewRows ? M - r0 : kFewRows);
    }
}

void block64(const Q8Args& a, uint32_t M) { kernel<16>(a, M); }
void block32(const Q8Args& a, uint32_t M) { kernel<8>(a, M); }

void zero_product(const Q8Args& a) {
    for (uint32_t c = 0; c < a.N; c += 8) epilogue8(a, _mm256_setzero_ps(), 0, c);
}

}  // namespace

uint8_t* scratch() {
    ThreadScratch& s = tls_scratch;
    if (s.refused) return nullptr;
    if (!s.block && !s.failed) {
        s.block = (uint8_t*)aligned_alloc(64, kScratchBytes);
        if (s.block)
            memset(s.block, 0, kScratchBytes);
        else
            s.failed = 1;
    }
    return s.block;
}

void scratch_refuse(int refuse) { tls_scratch.refused = refuse; }

void matmul_q8(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
               const float* bias, uint32_t N, const vs_q8* q, int accumulate) {
    const uint32_t M = q->rows, K = q->cols, B = q->block;
    if (B == 0) return;
    const Q8Args a = q8_args(out, ldo, w, w_scale, bias, N, q, accumulate);
    if (M == 1) {
        if (N == 0) return;
        if (K < B)
            zero_product(a);
        else
            one_row(a);
        return;
    }
    if (B == 64)
        block64(a, M);
    else if (B == 32)
        block32(a, M);
    else
        kernel<0>(a, M);
}

}  // namespace vs_avx2vnni
