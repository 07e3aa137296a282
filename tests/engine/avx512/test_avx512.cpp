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
    cases.push_back({24, 480, 48, 32, 0, 1, 0});      // column sums: 8 blocks at once, then 7 one by one
    cases.push_back({20, 16384, 32, 32, 1, 1, 0});    // 512 blocks, chunks of 12 rows
    cases.push_back({3, 16384, 32, 32, 0, 1, 0});
    cases.push_back({1, 16384, 32, 16384, 1, 1, 0});
    cases.push_back({2, 4096, 32, 4096, 0, 1, 0});
    for (uint32_t M : {1u, 5u, 17u}) cases.push_back({M, 1024, 32, 1024, 0, 1, 1});  // -128 × -127
    return cases;
}

// The product on activations made unsigned beforehand, as the pooled layer
// step makes them.
void flipped_product(float* out, uint64_t ldo, const int8_t* w, const float* ws,
                     const float* bias, uint32_t N, const vs_q8* a, int accumulate) {
    std::vector<uint8_t> flipped((size_t)a->rows * a->cols + 1);
    vs_avx512_flip(flipped.data(), a->data, (uint64_t)a->rows * a->cols);
    vs_avx512_matmul_q8_flipped(out, ldo, w, ws, bias, N, a, flipped.data(), accumulate);
}

}  // namespace

TEST(Avx512Vnni, ProductEqualsRefOnEveryPath) {
    REQUIRE_AVX512();
    uint32_t seed = 1;
    for (const Q8Case& c : vnni_cases()) EXPECT_TRUE(q8_matches(vs_avx512_matmul_q8, c, seed++));
}

TEST(Avx512Vnni, FlippedProductEqualsRef) {
    // Rows made unsigned once, panel pairs outside: the same bits on every
    // shape, the -128 weights included.
    REQUIRE_AVX512();
    uint32_t seed = 1;
    for (const Q8Case& c : vnni_cases()) EXPECT_TRUE(q8_matches(flipped_product, c, seed++));
    std::vector<int8_t> src(100);
    std::vector<uint8_t> got(100);
    for (int i = 0; i < 100; ++i) src[i] = (int8_t)(i * 37 - 128);
    vs_avx512_flip(got.data(), src.data(), 100);  // a 64-byte step, then 36 one by one
    for (int i = 0; i < 100; ++i) ASSERT_EQ(got[i], (uint8_t)(src[i] + 128)) << i;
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

// ---- the shared float, convolution and spectrum slots --------------------

namespace {

std::vector<float> noise(size_t n, float scale, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

#define EXPECT_SAME(want, got, what)                                           \
    do {                                                                       \
        size_t at_;                                                            \
        EXPECT_TRUE(same_bits(want, got, &at_))                                \
            << what << ": first difference at " << at_ << ": " << want[at_]    \
            << " vs " << got[at_];                                             \
    } while (0)

const vs_backend& k512 = vs_backend_avx512_vnni;

}  // namespace

TEST(Avx512Float, QuantizeEqualsRef) {
    REQUIRE_AVX512();
    for (uint32_t B : {16u, 32u, 48u, 64u})
        for (uint32_t K : {64u, 80u, 192u, 640u}) {
            if (B > K) continue;
            const uint32_t M = 5, nb = K / B;
            std::vector<float> src = noise((size_t)M * K, 10.0f, K + B);
            src[B - 1] = NAN;                                           // NaN in a block's last vector
            src[K + 7] = -INFINITY;
            for (uint32_t i = 0; i < B; ++i) src[2 * K + i] = 1e-38f;   // below 2^-121
            src[3 * K] = 0x1p-121f;
            for (uint32_t i = 1; i < B; ++i) src[3 * K + i] = 0.0f;
            std::vector<int8_t> d1((size_t)M * K, 5), d2 = d1;
            std::vector<float> s1((size_t)M * nb, 9.0f), s2 = s1;
            vs_q8 q1 = {d1.data(), s1.data(), K, B, M}, q2 = {d2.data(), s2.data(), K, B, M};
            vs_ref_quantize(&q1, src.data(), K);
            k512.quantize(&q2, src.data(), K);
            EXPECT_EQ(d1, d2) << "B=" << B << " K=" << K;
            EXPECT_SAME(s1, s2, "scales B=" << B << " K=" << K);
        }
}

TEST(Avx512Float, MatmulF32EqualsRef) {
    REQUIRE_AVX512();
    uint32_t seed = 1;
    for (uint32_t M : {1u, 2u, 5u, 8u, 9u, 17u})
        for (uint32_t N : {16u, 32u, 48u, 64u, 128u})
            for (uint32_t K : {0u, 1u, 7u, 33u})
                for (int mode = 0; mode < 4; ++mode) {  // no addend + ReLU, addend, bias row, D = Y
                    const uint32_t P = K + 3;
                    const std::vector<float> R = noise((size_t)(N / 16) * 16 * P + 16, 1.0f, seed++);
                    const uint64_t ldx = K + 2, ldy = N + 5;
                    const std::vector<float> X = noise(M * ldx + 1, 1.0f, seed++);
                    const std::vector<float> D = noise(M * ldy + 1, 1.0f, seed++);
                    std::vector<float> want = noise(M * ldy + 1, 1.0f, seed++), got = want;
                    const float* d1 = mode == 1 || mode == 2 ? D.data() : mode == 3 ? want.data() : nullptr;
                    const float* d2 = mode == 3 ? got.data() : d1;
                    const uint64_t ldd = mode == 2 ? 0 : ldy;
                    vs_ref_matmul_f32(want.data(), ldy, R.data() + 16, P, N, K, X.data(), ldx, M, d1, ldd, mode == 0);
                    k512.matmul_f32(got.data(), ldy, R.data() + 16, P, N, K, X.data(), ldx, M, d2, ldd, mode == 0);
                    EXPECT_SAME(want, got, "M=" << M << " N=" << N << " K=" << K << " mode=" << mode);
                }
}

TEST(Avx512Float, RowKernelsEqualRef) {
    REQUIRE_AVX512();
    for (uint32_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 31u, 48u, 64u, 200u, 1024u}) {
        std::vector<float> x = noise(n, 12.0f, n);
        x[0] = 1.41421366f;  // a = 1: GELU's middle form
        if (n > 5) {
            x[2] = NAN;
            x[4] = 1.41421354f;           // just below: the inner form
            x[5] = 4.0f / 0.707106769f;   // |a| = 4: the outer form
        }
        std::vector<float> a = x, b = x;
        vs_ref_silu(a.data(), n);
        k512.silu(b.data(), n);
        EXPECT_SAME(a, b, "silu n=" << n);
        a = x, b = x;
        vs_ref_gelu(a.data(), n);
        k512.gelu(b.data(), n);
        EXPECT_SAME(a, b, "gelu n=" << n);
        for (float scale : {0.3f, 1.0f}) {
            a = x, b = x;
            vs_ref_softmax(a.data(), n, scale);
            k512.softmax(b.data(), n, scale);
            EXPECT_SAME(a, b, "softmax n=" << n << " scale=" << scale);
        }
        const uint32_t rows = 3;
        const std::vector<float> in = noise((size_t)rows * 2 * n, 9.0f, 7 * n);
        if (n % 16 == 0) {
            const std::vector<float> g = noise(n, 1.0f, 1), be = noise(n, 1.0f, 2);
            std::vector<float> o1((size_t)rows * n), o2(o1.size());
            vs_ref_layer_norm(o1.data(), n, in.data(), 2 * n, rows, n, g.data(), be.data(), 1e-5f);
            k512.layer_norm(o2.data(), n, in.data(), 2 * n, rows, n, g.data(), be.data(), 1e-5f);
            EXPECT_SAME(o1, o2, "layer_norm n=" << n);
        }
        if (n % 8 == 0) {
            std::vector<float> o1((size_t)rows * n), o2(o1.size());
            vs_ref_glu(o1.data(), n, in.data(), 2 * n, rows, n);
            k512.glu(o2.data(), n, in.data(), 2 * n, rows, n);
            EXPECT_SAME(o1, o2, "glu n=" << n);
            std::vector<float> gates = noise(4 * n, 6.0f, 3 * n);
            gates[2 * n + 1] = -NAN;  // tanh of a negative NaN candidate: -1 on both
            std::vector<float> c1 = noise(n, 3.0f, 5), c2 = c1, h1(n), h2(n);
            vs_ref_lstm_cell(h1.data(), c1.data(), gates.data(), n);
            k512.lstm_cell(h2.data(), c2.data(), gates.data(), n);
            EXPECT_SAME(c1, c2, "lstm cell n=" << n);
            EXPECT_SAME(h1, h2, "lstm hidden n=" << n);
            // The one allowed difference: tanh of a positive NaN is -1 here, +1 in ref.
            std::vector<float> g0(4 * n, 0.0f), c(n, 0.0f), h(n);
            g0[2 * n] = NAN;
            k512.lstm_cell(h.data(), c.data(), g0.data(), n);
            EXPECT_EQ(c[0], -0.5f);  // 0·σ(0) + tanh(NaN)·σ(0)
        }
    }
}

TEST(Avx512Float, ConvolutionsSpectrumAndFirEqualRef) {
    // The shared 8-lane kernels, compiled again for this back end.
    REQUIRE_AVX512();
    const uint32_t T = 70, C = 16;
    const std::vector<float> in = noise((size_t)T * C, 2.0f, 1), w = noise(C * 63, 1.0f, 2),
                             bias = noise(C, 1.0f, 3);
    for (uint32_t K : {0u, 1u, 4u, 31u}) {
        std::vector<float> a((size_t)T * C), b(a.size());
        vs_ref_dwconv_silu(a.data(), C, in.data(), C, T, C, w.data(), bias.data(), K);
        k512.dwconv_silu(b.data(), C, in.data(), C, T, C, w.data(), bias.data(), K);
        EXPECT_SAME(a, b, "dwconv K=" << K);
    }
    for (uint32_t W : {1u, 18u, 19u})
        for (int depthwise = 0; depthwise < 2; ++depthwise) {
            const uint32_t H = 7, Wo = (W + 1) / 2;
            const std::vector<float> img = noise((size_t)H * W * C, 2.0f, W);
            std::vector<float> a((size_t)4 * Wo * C), b(a.size());
            vs_ref_conv2d_s2(a.data(), img.data(), 0, H, W, C, depthwise, w.data(), bias.data(), 1, 0, 4);
            k512.conv2d_s2(b.data(), img.data(), 0, H, W, C, depthwise, w.data(), bias.data(), 1, 0, 4);
            EXPECT_SAME(a, b, "conv2d W=" << W << " depthwise=" << depthwise);
        }
    const uint32_t N = 64, count = 9;
    std::vector<float> window(N), cosv(N / 2), sinv(N / 2);
    std::vector<uint16_t> rev(N / 2);
    for (uint32_t k = 0; k < N; ++k) window[k] = 0.5f - 0.5f * cosf(6.2831853f * k / N);
    for (uint32_t k = 0; k < N / 2; ++k) {
        cosv[k] = cosf(6.2831853f * k / N);
        sinv[k] = sinf(6.2831853f * k / N);
        uint32_t r = 0;
        for (uint32_t bit = 1, v = k; bit < N / 2; bit <<= 1, v >>= 1) r = (r << 1) | (v & 1);
        rev[k] = (uint16_t)r;
    }
    const vs_fft_plan plan = {N, window.data(), cosv.data(), sinv.data(), rev.data()};
    const std::vector<float> audio = noise((size_t)count * N, 1.0f, 4);
    const float* frames[count];
    for (uint32_t f = 0; f < count; ++f) frames[f] = audio.data() + f * N;
    alignas(32) static float scratch[8 * N];
    std::vector<float> a((size_t)count * 40, 7.0f), b = a;
    vs_ref_fft(a.data(), 40, frames, count, &plan, scratch);
    k512.fft(b.data(), 40, frames, count, &plan, scratch);
    EXPECT_SAME(a, b, "fft");
    const uint32_t rows = 9, ldi = 40, n_out = 3;
    const uint64_t off[n_out] = {0, 5, 9};
    const uint32_t start[n_out] = {0, 3, 39}, taps[n_out] = {5, 4, 1};
    const std::vector<float> sig = noise(rows * ldi, 1.0f, 5), coef = noise(10, 1.0f, 6);
    std::vector<float> fa(rows * n_out), fb(fa.size());
    vs_ref_fir(fa.data(), sig.data(), rows, ldi, n_out, coef.data(), off, start, taps);
    k512.fir(fb.data(), sig.data(), rows, ldi, n_out, coef.data(), off, start, taps);
    EXPECT_SAME(fa, fb, "fir");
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
