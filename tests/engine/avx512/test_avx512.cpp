// The 512-bit back ends against ref, bit for bit, where their own blockings
// change: the int8 product's many-row, few-row and single-row paths (row
// chunks, shifted tiles, the scratch-less path, threads), and the AMX tile
// product run on the software tile model (and on the hardware when present).
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <thread>
#include <vector>

#include "kernels/avx512/avx512.h"
#include "kernels/kernels.h"
#include "kernels/ref/ref.h"

namespace {

const char* const kAvx512[] = {"avx2", "fma", "avx512f", "avx512vnni", "avx512vl", nullptr};
const char* const kAmx[] = {"avx2",     "fma",      "avx512f", "avx512vnni",
                            "avx512vl", "amx_tile", "amx_int8", nullptr};

#define REQUIRE_AVX512()                                                   \
    do {                                                                   \
        if (const char* missing = vs_cpu_missing(kAvx512))                 \
            GTEST_SKIP() << "this processor lacks " << missing;            \
    } while (0)

bool same_bits(const std::vector<float>& a, const std::vector<float>& b, size_t* at) {
    for (size_t i = 0; i < a.size(); ++i)
        if (memcmp(&a[i], &b[i], 4) != 0 && !(isnan(a[i]) && isnan(b[i]))) {
            *at = i;
            return false;
        }
    return true;
}

struct Q8Case {
    uint32_t M, K, N, B;
    int accumulate, bias;
    int extreme;  // every weight -128, every activation -127
};

// Runs fn and ref on one random product; true when every output bit agrees
// (including the untouched padding past N and the row past M).
testing::AssertionResult q8_matches(vs_matmul_q8_fn fn, const Q8Case& c, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<int8_t> w((size_t)c.N * c.K), a((size_t)c.M * c.K + 1);
    for (int8_t& x : w) x = c.extreme ? -128 : (int8_t)(rng() & 0xFF);
    for (int8_t& x : a) x = c.extreme ? -127 : (int8_t)((int)(rng() % 255) - 127);
    const uint32_t nb = c.B <= c.K ? c.K / c.B : 0;
    std::vector<float> scales((size_t)c.M * nb + 1), ws(c.N + 1), bias(c.N + 1);
    for (float& x : scales) x = u(rng) * 0.01f;
    for (float& x : ws) x = u(rng);
    for (float& x : bias) x = u(rng);
    if (c.M > 0 && nb > 1) scales[1] = 0.0f;  // a zero block adds exactly nothing
    const uint64_t ldo = c.N + 16;
    std::vector<float> want((size_t)(c.M + 1) * ldo);
    for (float& x : want) x = u(rng);
    std::vector<float> got = want;
    vs_q8 q = {a.data(), scales.data(), c.K, c.B, c.M};
    const float* b = c.bias ? bias.data() : nullptr;
    vs_ref_matmul_q8(want.data(), ldo, w.data(), ws.data(), b, c.N, &q, c.accumulate);
    fn(got.data(), ldo, w.data(), ws.data(), b, c.N, &q, c.accumulate);
    size_t at;
    if (same_bits(want, got, &at)) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "M=" << c.M << " K=" << c.K << " N=" << c.N << " B=" << c.B << " acc=" << c.accumulate
           << ": first difference at row " << at / ldo << " column " << at % ldo << ": "
           << want[at] << " vs " << got[at];
}

// Shapes that cross the VNNI product's path and tile boundaries.
std::vector<Q8Case> vnni_cases() {
    std::vector<Q8Case> cases;
    for (uint32_t M : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 29u})
        for (uint32_t N : {16u, 32u, 48u})
            for (uint32_t K : {32u, 96u, 1024u})
                for (uint32_t B : {32u, 64u, K}) cases.push_back({M, K, N, B, (int)(M % 2), (int)(M % 3 != 0), 0});
    cases.push_back({53, 4096, 48, 32, 1, 1, 0});     // last chunk shorter than 12: rows 41..52 copied
    cases.push_back({16, 1024, 16, 32, 1, 0, 0});     // 12-row tiles at rows 0 and 4
    cases.push_back({400, 640, 32, 64, 1, 1, 0});     // chunks of 300 rows
    cases.push_back({20, 16384, 32, 32, 1, 1, 0});    // 512 blocks, chunks of 12 rows
    cases.push_back({3, 16384, 32, 32, 0, 1, 0});
    cases.push_back({1, 16384, 32, 16384, 1, 1, 0});
    cases.push_back({2, 4096, 32, 4096, 0, 1, 0});
    for (uint32_t M : {1u, 5u, 17u}) cases.push_back({M, 1024, 32, 1024, 0, 1, 1});  // -128 × -127
    return cases;
}

}  // namespace

TEST(Avx512Vnni, ProductEqualsRefOnEveryPath) {
    REQUIRE_AVX512();
    uint32_t seed = 1;
    for (const Q8Case& c : vnni_cases()) EXPECT_TRUE(q8_matches(vs_avx512_matmul_q8, c, seed++));
}

TEST(Avx512Vnni, ScratchlessPathEqualsRef) {
    // What a thread without scratch runs for 16 rows and more.
    REQUIRE_AVX512();
    for (const Q8Case& c : {Q8Case{40, 1024, 32, 32, 1, 1, 0}, Q8Case{17, 256, 48, 64, 0, 0, 0}})
        EXPECT_TRUE(q8_matches(vs_avx512_matmul_q8_few, c, 7));
}

TEST(Avx512Vnni, ConcurrentCallsEqualRef) {
    REQUIRE_AVX512();
    const Q8Case cases[] = {{96, 1024, 64, 32, 1, 1, 0}, {5, 512, 64, 64, 0, 1, 0},
                            {1, 2048, 32, 2048, 1, 0, 0}, {40, 4096, 32, 32, 0, 0, 0}};
    std::vector<std::thread> threads;
    bool ok[4] = {};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            ok[t] = true;
            for (int r = 0; r < 3; ++r) ok[t] &= (bool)q8_matches(vs_avx512_matmul_q8, cases[t], 100 + t);
        });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 4; ++t) EXPECT_TRUE(ok[t]) << "thread " << t;
}

TEST(AmxTileModel, ProductEqualsRef) {
    REQUIRE_AVX512();  // the float work and the fallback run on AVX-512
    std::vector<Q8Case> cases;
    for (uint32_t M : {1u, 5u, 16u, 20u, 33u})
        for (uint32_t K : {128u, 256u, 1024u, 4096u})
            for (uint32_t B : {32u, 64u}) cases.push_back({M, K, 48, B, (int)(M % 2), 1, 0});
    cases.push_back({20, 8192, 32, 64, 1, 1, 0});   // rows 16..19 through the VNNI product
    cases.push_back({10, 8192, 32, 64, 1, 1, 0});   // all through the VNNI product
    cases.push_back({20, 288, 32, 64, 1, 1, 0});    // 4 blocks, 32 inputs left out
    cases.push_back({20, 1056, 32, 32, 1, 1, 0});   // 33 blocks: fallback
    cases.push_back({0, 1024, 32, 32, 1, 1, 0});
    cases.push_back({20, 1024, 32, 1024, 1, 1, 0});  // a block of a whole row: fallback
    cases.push_back({20, 1024, 32, 32, 1, 1, 1});
    const uint64_t faults = vs_amx_model_faults();
    uint32_t seed = 500;
    for (const Q8Case& c : cases) EXPECT_TRUE(q8_matches(vs_amx_model_matmul_q8, c, seed++));
    EXPECT_EQ(vs_amx_model_faults(), faults) << "a tile operation the processor would refuse";
}

TEST(AmxTileModel, ConfigurationLoadsOnlyWhenTheBlockChanges) {
    REQUIRE_AVX512();
    std::thread([] {  // a fresh thread: no configuration loaded yet
        const uint32_t blocks[] = {32, 32, 64, 64, 64, 32, 32};
        const uint64_t want[] = {1, 1, 2, 2, 2, 3, 3};
        for (int i = 0; i < 7; ++i) {
            EXPECT_TRUE(q8_matches(vs_amx_model_matmul_q8, {3, 256, 16, blocks[i], 0, 0, 0}, i));
            EXPECT_EQ(vs_amx_model_config_loads(), want[i]) << "call " << i;
        }
        // A shape the tiles do not take loads nothing.
        EXPECT_TRUE(q8_matches(vs_amx_model_matmul_q8, {3, 1024, 16, 1024, 0, 0, 0}, 9));
        EXPECT_EQ(vs_amx_model_config_loads(), 3u);
    }).join();
}

TEST(AmxTiles, HardwareProductEqualsRef) {
    if (const char* missing = vs_cpu_missing(kAmx)) GTEST_SKIP() << "this processor lacks " << missing;
    uint32_t seed = 900;
    for (const Q8Case& c : {Q8Case{1, 1024, 32, 32, 0, 1, 0}, Q8Case{20, 4096, 48, 64, 1, 1, 0},
                            Q8Case{33, 512, 32, 32, 1, 0, 0}, Q8Case{20, 8192, 32, 64, 1, 1, 0}})
        EXPECT_TRUE(q8_matches(vs_amx_matmul_q8, c, seed++));
}
