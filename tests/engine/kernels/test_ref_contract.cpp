// The reference kernels against the contracts' edge cases, with expected
// values worked out independently (exact small integers, long double sums,
// the true functions within a tolerance).
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "kernels/kernels.h"
#include "fft_tables.h"
#include "kernels/ref/ref.h"

namespace {

// Comparing bit patterns tells -0 from +0, which == treats as equal. memcpy reads the
// representation without breaking the aliasing rules.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

constexpr float kU = 1234.5f;  // a value no kernel writes here

// Byte of weight (m, k) in the 16-row panel layout, written out independently.
size_t panel_byte(uint32_t K, uint32_t m, uint32_t k) {
    // Each panel holds 16 rows, and within it four consecutive k of one row sit side by side. For
    // K = 64, m = 17, k = 6: panel 1, row 1, group 1, so 1024 + 64 + 4 + 2 = 1094.
    const size_t panel = m / 16, row = m % 16, group = k / 4;
    return panel * 16 * K + group * 64 + row * 4 + k % 4;
}

}  // namespace

TEST(RefQuantize, ZeroBlocksThresholdAndRounding) {
    // Neighbouring floats on either side of the limit 2^-121: the first must quantize to a zero
    // block, the second must not.
    const float below = 0x1.fffffep-122f, at = 0x1p-121f;
    struct Case {
        const char* what;
        std::vector<float> block;  // 4 values
        float scale;
        std::vector<int> codes;
    };
    // The scale of an ordinary block is its largest magnitude over 127, so a block whose peak is
    // 127 has scale 1 and its codes are the rounded inputs. One NaN or infinity turns the whole
    // block into zeros, finite values included.
    const Case cases[] = {
        {"zeros", {0.0f, -0.0f, 0.0f, -0.0f}, 0.0f, {0, 0, 0, 0}},
        {"below threshold", {below, -below, 0.0f, 1e-38f}, 0.0f, {0, 0, 0, 0}},
        {"at threshold", {at, -at, 0.0f, 0.0f}, at / 127.0f, {127, -127, 0, 0}},
        {"NaN among large", {1e30f, NAN, -5e29f, 1.0f}, 0.0f, {0, 0, 0, 0}},
        {"+infinity", {1.0f, INFINITY, 2.0f, 3.0f}, 0.0f, {0, 0, 0, 0}},
        {"-infinity", {-INFINITY, 1.0f, 2.0f, 3.0f}, 0.0f, {0, 0, 0, 0}},
        {"halves to even", {2.5f, 3.5f, -2.5f, 127.0f}, 1.0f, {2, 4, -2, 127}},
        {"largest negative", {-127.0f, 0.5f, -0.5f, 1.5f}, 1.0f, {-127, 0, 0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two blocks per row: the case, then an ordinary block that must not care.
        std::vector<float> src = c.block;
        for (float v : {127.0f, 63.5f, -1.0f, 0.25f}) src.push_back(v);
        // 99 and kU are fill values: a zero block must really store its zero codes and zero scale,
        // not skip the write.
        std::vector<int8_t> data(8, 99);
        std::vector<float> scales(2, kU);
        vs_q8 q = {data.data(), scales.data(), 8, 4, 1};
        vs_ref_quantize(&q, src.data(), 8);
        // Compared as bits so that the scale of a zero block has to be +0.
        EXPECT_EQ(bits(scales[0]), bits(c.scale));
        for (int t = 0; t < 4; ++t) EXPECT_EQ(data[t], c.codes[t]) << t;
        EXPECT_EQ(scales[1], 1.0f);
        EXPECT_EQ(data[4], 127);
        EXPECT_EQ(data[5], 64);  // 63.5 to even
        EXPECT_EQ(data[6], -1);
        EXPECT_EQ(data[7], 0);
    }
}

// With K = 80 and B = 32 a row has two whole blocks and two scales; columns 64 to 79 belong to no
// block and must keep the fill value.
TEST(RefQuantize, PartialBlocksAndNothingToDo) {
    std::vector<float> src(2 * 80);
    for (size_t i = 0; i < src.size(); ++i) src[i] = (float)i - 70.0f;
    std::vector<int8_t> data(2 * 80, 99);
    std::vector<float> scales(4, kU);
    vs_q8 q = {data.data(), scales.data(), 80, 32, 2};
    vs_ref_quantize(&q, src.data(), 80);
    for (int r = 0; r < 2; ++r) {
        EXPECT_NE(scales[2 * r], kU);
        EXPECT_NE(scales[2 * r + 1], kU);
        for (int k = 64; k < 80; ++k) EXPECT_EQ(data[r * 80 + k], 99) << r << " " << k;
    }
    // A block longer than the row, no rows, a block of 0: nothing at all.
    for (vs_q8 q2 : {vs_q8{data.data(), scales.data(), 16, 32, 1}, vs_q8{data.data(), scales.data(), 80, 32, 0},
                     vs_q8{data.data(), scales.data(), 80, 0, 2}}) {
        // The snapshots are taken anew for each descriptor, after the earlier calls have already
        // changed the buffers.
        std::vector<int8_t> before = data;
        std::vector<float> sbefore = scales;
        vs_ref_quantize(&q2, src.data(), 80);
        EXPECT_EQ(before, data);
        EXPECT_EQ(0, memcmp(sbefore.data(), scales.data(), scales.size() * 4));
    }
}

TEST(RefMatmulQ8, PanelLayoutScalesBiasAndOrder) {
    const uint32_t K = 64, N = 32;
    // All activations are 1, so a block sum is simply the sum of the weights placed in that block.
    std::vector<int8_t> w(N * K, 0), act(2 * K, 1);
    // k = 6 falls in block 0, k = 40 and 63 in block 1. Rows 17 and 2 lie in different panels, so
    // a wrong panel stride or row offset shows up in the results.
    w[panel_byte(K, 17, 6)] = -128;
    w[panel_byte(K, 17, 40)] = 3;
    w[panel_byte(K, 2, 63)] = 127;
    std::vector<float> scales = {0.5f, 0.25f, 0.5f, 0.25f};  // blocks of 32
    std::vector<float> w_scale(N, -2.0f), bias(N, 1.0f);
    vs_q8 a = {act.data(), scales.data(), K, 32, 2};
    // The row stride of 40 exceeds N = 32, which leaves eight columns per row that the kernel must
    // not touch.
    std::vector<float> out(2 * 40, kU);
    vs_ref_matmul_q8(out.data(), 40, w.data(), w_scale.data(), nullptr, N, &a, 0);
    // Column 17: block 0 sum -128 (scale 0.5), block 1 sum 3 (scale 0.25).
    EXPECT_EQ(out[17], (-128 * 0.5f + 3 * 0.25f) * -2.0f);
    // Only block 1 contributes for column 2: 127 * 0.25 * -2 = -63.5.
    EXPECT_EQ(out[2], 127 * 0.25f * -2.0f);
    // No bias, no accumulation: +0 times a negative scale stays -0.
    EXPECT_EQ(bits(out[5]), bits(-0.0f));
    for (int c = 32; c < 40; ++c) EXPECT_EQ(out[c], kU);
    // Accumulate adds the old value after the bias: (1e8 + 1) + -1e8 = 0.
    std::vector<float> big_scale(N, 1e8f);
    std::vector<int8_t> w2(N * K, 0);
    w2[panel_byte(K, 0, 0)] = 1;
    std::vector<float> one = {1.0f, 1.0f};
    // B equals K, so the row is one block and column 0 sums to 1 before scaling by 1e8.
    vs_q8 a2 = {act.data(), one.data(), K, K, 1};
    float o[32];
    // The values are chosen to expose the order: 1e8 + 1 rounds back to 1e8 in float, giving 0 in
    // the end. Adding the old value before the bias would give 1 instead.
    for (float& v : o) v = -1e8f;
    vs_ref_matmul_q8(o, 0, w2.data(), big_scale.data(), bias.data(), N, &a2, 1);
    EXPECT_EQ(o[0], 0.0f);
    // A block longer than the row: +0 times the scale, plus the bias.
    vs_q8 a3 = {act.data(), one.data(), K, 96, 1};
    vs_ref_matmul_q8(o, 0, w.data(), w_scale.data(), bias.data(), N, &a3, 0);
    // Treating the short row as a partial block would bring the weights of row 17 into this
    // result. With no whole block, only the bias of 1 is left.
    EXPECT_EQ(o[17], 1.0f);
}

TEST(RefMatmulQ8, BlockSumsFoldWithOneRounding) {
    // Many blocks against a long double fold of correctly rounded fmas.
    std::mt19937 rng(5);
    const uint32_t K = 256, B = 32, N = 16, nb = K / B;
    std::vector<int8_t> w(N * K), act(K);
    for (auto& x : w) x = (int8_t)rng();
    // Codes stay within -127 to 127, the range quantize produces, while the weights above use all
    // of int8 including -128.
    for (auto& x : act) x = (int8_t)((int)(rng() % 255) - 127);
    std::vector<float> scales(nb), w_scale(N, 0.37f);
    for (float& s : scales) s = std::uniform_real_distribution<float>(1e-3f, 1.0f)(rng);
    vs_q8 a = {act.data(), scales.data(), K, B, 1};
    std::vector<float> out(N);
    vs_ref_matmul_q8(out.data(), 0, w.data(), w_scale.data(), nullptr, N, &a, 0);
    for (uint32_t m = 0; m < N; ++m) {
        // The fold runs from block 0 upwards. The order is part of the expected result, because
        // each step rounds to float.
        float f = 0.0f;
        for (uint32_t j = 0; j < nb; ++j) {
            // The integer sum is exact: its magnitude is at most 32 * 128 * 127 = 520192, which
            // also fits a float without rounding.
            long S = 0;
            for (uint32_t k = j * B; k < j * B + B; ++k) S += (long)w[panel_byte(K, m, k)] * act[k];
            f = (float)((long double)scales[j] * S + f);  // exact product, one rounding
        }
        // Bit equality, with no tolerance: a kernel that rounds the product and the sum separately
        // could differ in the last place.
        EXPECT_EQ(bits(out[m]), bits(f * 0.37f)) << m;
    }
}

TEST(RefMatmulF32, PanelsAddendReluAndRowOffset) {
    // R at row r0 = 2 of panels P = 7 rows apart; only whole panels computed.
    const uint32_t K = 3, N = 40, P = 7, r0 = 2, M = 2;
    const uint32_t panels = 3;
    // Rows outside r0 to r0 + K - 1 stay NaN, so reading a wrong row of a panel poisons the
    // output.
    std::vector<float> R(panels * 16 * P, NAN);
    for (uint32_t p = 0; p < panels; ++p)
        for (uint32_t k = 0; k < K; ++k)
            for (uint32_t q = 0; q < 16; ++q) R[p * 16 * P + 16 * (r0 + k) + q] = (float)(p * 16 + q) - 20.0f * k;
    // The row stride is 4 but K is 3, so the last value of each row is padding.
    const float X[M * 4] = {1, 2, 3, 0, -1, 0, 2, 0};
    // R holds n - 20k in column n of row k. For row 0 of X that gives n + 2(n - 20) + 3(n - 40) =
    // 6n - 160, for row 1 it gives n - 80.
    auto expect = [&](uint32_t i, uint32_t n) {
        long double s = 0;
        for (uint32_t k = 0; k < K; ++k) s += (long double)X[i * 4 + k] * ((float)n - 20.0f * k);
        return (float)s;
    };
    std::vector<float> Y(M * 41, kU);
    // N = 40 contains two whole panels, so columns 0 to 31 are written. The rest of N and the
    // stride gap keep kU, although the third panel of R holds usable data.
    vs_ref_matmul_f32(Y.data(), 41, R.data() + 16 * r0, P, N, K, X, 4, M, nullptr, 0, 0);
    for (uint32_t i = 0; i < M; ++i) {
        for (uint32_t n = 0; n < 32; ++n) EXPECT_EQ(Y[i * 41 + n], expect(i, n)) << i << " " << n;
        for (uint32_t n = 32; n < 41; ++n) EXPECT_EQ(Y[i * 41 + n], kU);
    }
    // ldd = 0 adds one row to every row; ReLU turns negatives, -0 and NaN into +0.
    const float D[16] = {-1000, -0.0f, NAN, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    vs_ref_matmul_f32(Y.data(), 41, R.data() + 16 * r0, P, 16, K, X, 4, M, D, 0, 1);
    for (uint32_t i = 0; i < M; ++i) {
        // Column 0 is negative after the addend of -1000 and column 2 is NaN; both must come out
        // as +0, hence the bit comparison.
        EXPECT_EQ(bits(Y[i * 41 + 0]), bits(0.0f));
        EXPECT_EQ(bits(Y[i * 41 + 2]), bits(0.0f));
        EXPECT_EQ(Y[i * 41 + 3], std::max(0.0f, expect(i, 3) + 5));
    }
    // K = 0: the addend alone; D may be Y itself.
    std::vector<float> Z(16, -0.0f);
    // R is passed here without the row offset, so its first rows are NaN. With K = 0 they must not
    // reach the output, and the empty sum is +0 even over a buffer of -0.
    vs_ref_matmul_f32(Z.data(), 16, R.data(), P, 16, 0, X, 4, 1, nullptr, 0, 0);
    EXPECT_EQ(bits(Z[0]), bits(0.0f));
    for (float& z : Z) z = 3.0f;
    // The addend and the output are the same memory, so each old value has to be used before it is
    // overwritten: -154 + 3 = -151 in column 1.
    vs_ref_matmul_f32(Z.data(), 16, R.data() + 16 * r0, P, 16, K, X, 4, 1, Z.data(), 16, 0);
    EXPECT_EQ(Z[1], expect(0, 1) + 3.0f);
    // Fewer than 16 columns: nothing.
    std::vector<float> W(16, kU);
    vs_ref_matmul_f32(W.data(), 16, R.data(), P, 15, K, X, 4, 1, nullptr, 0, 0);
    EXPECT_EQ(W[0], kU);
}

TEST(RefRows, LayerNormSoftmaxEdges) {
    // A row of ones: var 0, every output beta; n = 1 the same.
    for (uint32_t n : {1u, 7u, 33u}) {
        // With var 0 the centred values are exactly 0, so gamma = 3 has no effect and each output
        // equals its own beta without rounding.
        std::vector<float> x(n, 1.0f), g(n, 3.0f), b(n), y(n, kU);
        for (uint32_t k = 0; k < n; ++k) b[k] = 0.25f * k - 1;
        vs_ref_layer_norm(y.data(), n, x.data(), n, 1, n, g.data(), b.data(), 1e-5f);
        for (uint32_t k = 0; k < n; ++k) EXPECT_EQ(y[k], b[k]);
    }
    // Mean and variance against long double.
    std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    std::vector<float> g(20, 1.0f), b(20, 0.0f), y(20);
    // Epsilon is 0 here, so the result can be compared with the plain formula. The variance
    // divides by n, not n - 1: for 1 to 20 it is 399 / 12 = 33.25.
    vs_ref_layer_norm(y.data(), 20, x.data(), 20, 1, 20, g.data(), b.data(), 0.0f);
    long double var = 0;
    for (float v : x) var += (v - 10.5L) * (v - 10.5L);
    var /= 20;
    for (int k = 0; k < 20; ++k) EXPECT_NEAR(y[k], (x[k] - 10.5L) / sqrtl(var), 1e-6);

    float one[1] = {42.0f};
    vs_ref_softmax(one, 1, 0.3f);
    EXPECT_EQ(one[0], 1.0f);
    std::vector<float> s = {5, -3, 8, 1, 0};
    // The last argument multiplies the inputs, so 0 makes them all equal and each of the five
    // outputs is 1/5.
    vs_ref_softmax(s.data(), 5, 0.0f);
    for (float v : s) EXPECT_EQ(v, 0.2f);
    // Subtracting the maximum naively would compute -inf minus -inf, which is NaN. The contract
    // asks for a uniform result instead.
    std::vector<float> inf(9, -INFINITY);
    vs_ref_softmax(inf.data(), 9, 1.0f);
    for (float v : inf) EXPECT_EQ(v, inf[0]);
    EXPECT_NEAR(inf[0], 1.0 / 9, 1e-7);
    std::vector<float> with_nan = {1, NAN, 2, 3};
    vs_ref_softmax(with_nan.data(), 4, 1.0f);
    // Weights are relative to the maximum, 3, and the NaN element adds practically nothing to the
    // sum. The other elements must come out as if it were absent.
    long double z = expl(-2) + expl(-1) + 1;
    EXPECT_NEAR(with_nan[3], 1 / z, 1e-6);
    EXPECT_NEAR(with_nan[0], expl(-2) / z, 1e-6);
    EXPECT_TRUE(with_nan[1] >= 0 && with_nan[1] < 1e-30f);
}

TEST(RefRows, ActivationsAgainstTheTrueFunctions) {
    std::vector<float> v;
    // A step of 1/16 is exact in binary, so the loop hits both ends and 0 precisely.
    for (float x = -12; x <= 12; x += 0.0625f) v.push_back(x);
    std::vector<float> silu = v, gelu = v;
    vs_ref_silu(silu.data(), silu.size());
    vs_ref_gelu(gelu.data(), gelu.size());
    for (size_t i = 0; i < v.size(); ++i) {
        long double x = v[i];
        // The allowed error grows with |x| because both functions approach x itself for large
        // positive input.
        EXPECT_NEAR(silu[i], x / (1 + expl(-x)), 2e-6 * (1 + fabsl(x))) << x;
        EXPECT_NEAR(gelu[i], 0.5L * x * (1 + erfl(x / sqrtl(2))), 2e-6 * (1 + fabsl(x))) << x;
    }
    float t[4] = {-200.0f, 0.0f, NAN, -0.0f};
    vs_ref_silu(t, 4);
    // The true value, about -200 * e^-200, is far below the float range. The test wants a nonzero
    // negative result, not -0.
    EXPECT_LT(t[0], 0.0f);  // sigma bottoms out above zero
    EXPECT_EQ(t[1], 0.0f);
    // GELU switches form at |a| = 1 (x = 1.41421366) and |a| = 4 (erf exactly 1).
    float gsw[5] = {1.41421366f, 1.41421354f, 5.65685463f, -5.65685463f, NAN};
    vs_ref_gelu(gsw, 5);
    EXPECT_NEAR(gsw[0], 0.5 * 1.41421366 * (1 + erf(1.0)), 1e-6);
    EXPECT_NEAR(gsw[1], 0.5 * 1.41421354 * (1 + erf(0.99999994)), 1e-6);
    EXPECT_EQ(gsw[2], 5.65685463f);                // h * 2
    EXPECT_EQ(bits(gsw[3]), bits(-0.0f));          // h * 0
    EXPECT_TRUE(isnan(gsw[4]));
}

TEST(RefRows, GluAndLstm) {
    // The second half gates the first; rows or n of 0 write nothing.
    const float in[2 * 6] = {1, -2, 3, 0, 5, -40, -4, 5, -6, 2, 1, 0};
    float out[2 * 4];
    for (float& o : out) o = kU;
    vs_ref_glu(out, 4, in, 6, 2, 3);
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(out[r * 4 + k], in[r * 6 + k] / (1 + expl(-in[r * 6 + 3 + k])), 1e-6);
    EXPECT_EQ(out[3], kU);
    vs_ref_glu(out, 4, in, 6, 0, 3);
    vs_ref_glu(out, 4, in, 6, 2, 0);
    EXPECT_EQ(out[7], kU);
    // All gates 0 and cell 0: cell stays 0, hidden 0.
    float gates[4 * 3] = {}, cell[3] = {}, hidden[3] = {kU, kU, kU};
    vs_ref_lstm_cell(hidden, cell, gates, 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(cell[k], 0.0f);
        EXPECT_EQ(hidden[k], 0.0f);
    }
    // One cell against the true functions.
    float g2[4] = {0.3f, -1.2f, 0.8f, 2.0f}, c2 = 0.7f, h2;
    vs_ref_lstm_cell(&h2, &c2, g2, 1);
    auto sig = [](long double x) { return 1 / (1 + expl(-x)); };
    // About 0.162 + 0.381 = 0.543. The hidden value is then taken from this updated cell, not from
    // the old 0.7, and comes to about 0.437.
    long double c = 0.7L * sig(-1.2L) + tanhl(0.8L) * sig(0.3L);
    EXPECT_NEAR(c2, c, 1e-6);
    EXPECT_NEAR(h2, tanhl(c) * sig(2.0L), 1e-6);
}

TEST(RefConv, DepthwiseTapsAndEdges) {
    auto silu = [](long double v) { return v / (1 + expl(-v)); };
    // K = 4: output t takes inputs t-2 .. t+1, zeros outside.
    const uint32_t T = 6, C = 2, K = 4;
    // Inputs are interleaved by channel within each time step, whereas the weights keep all K taps
    // of one channel together.
    float in[T * C], w[C * K] = {1, 2, 3, 4, -1, 0.5f, 0.25f, 2}, bias[C] = {0.5f, -1};
    for (uint32_t i = 0; i < T * C; ++i) in[i] = (float)i * 0.125f - 0.5f;
    float out[T * C];
    vs_ref_dwconv_silu(out, C, in, C, T, C, w, bias, K);
    for (uint32_t t = 0; t < T; ++t)
        for (uint32_t h = 0; h < C; ++h) {
            long double acc = 0;
            for (uint32_t j = 0; j < K; ++j) {
                // Signed arithmetic is needed since s can be negative: t = 0 covers -2 to 1 and
                // loses two taps, t = 5 covers 3 to 6 and loses one.
                long s = (long)t - 2 + j;
                if (s >= 0 && s < (long)T) acc += (long double)in[s * C + h] * w[h * K + j];
            }
            EXPECT_NEAR(out[t * C + h], silu(acc + bias[h]), 1e-6) << t << " " << h;
        }
    // T = 1, K = 31: only the centre tap; K = 0: SiLU of the bias.
    std::vector<float> w31(31, 100.0f);
    // Tap 15 = 31 / 2 is the centre. The other taps are 100, so using any of them on a nonzero
    // sample would swamp the expected 1.5 * 2 + 0.25 = 3.25.
    w31[15] = 2.0f;
    float x1 = 1.5f, b1 = 0.25f, o1;
    vs_ref_dwconv_silu(&o1, 1, &x1, 1, 1, 1, w31.data(), &b1, 31);
    EXPECT_NEAR(o1, silu(3.25L), 1e-6);
    vs_ref_dwconv_silu(&o1, 1, &x1, 1, 1, 1, w31.data(), &b1, 0);
    EXPECT_NEAR(o1, silu(0.25L), 1e-7);
}

TEST(RefConv, StrideTwoAgainstAPaddedImage) {
    // Small integers keep every sum exact, so the expected values are exact.
    for (uint32_t W : {1u, 2u, 3u, 6u, 7u}) {
        for (uint32_t H : {1u, 4u, 5u}) {
            for (int depthwise = 0; depthwise < 2; ++depthwise) {
                // Output sizes round up: W = 7 gives 4 columns, W = 6 gives 3. A depthwise run has
                // one input channel per output channel; otherwise a single input channel feeds all
                // three.
                const uint32_t C = 3, g = depthwise ? C : 1, Wo = (W + 1) / 2, Ho = (H + 1) / 2;
                std::vector<float> img(H * W * g), w(9 * C), bias(C);
                // Pixels lie in -5 to 5 and weights in -3 to 3, so nine products stay within 135
                // in magnitude and summation order cannot change the result.
                for (size_t i = 0; i < img.size(); ++i) img[i] = (float)((i * 7) % 11) - 5;
                for (size_t i = 0; i < w.size(); ++i) w[i] = (float)((i * 5) % 7) - 3;
                for (uint32_t h = 0; h < C; ++h) bias[h] = (float)h - 1;
                // A band of output rows from 1 (when there is one): input from row 1.
                const uint32_t first = Ho > 1 ? 1 : 0, y0 = first ? 1 : 0;
                std::vector<float> out((Ho - first) * Wo * C, kU);
                vs_ref_conv2d_s2(out.data(), img.data() + y0 * W * g, y0, H, W, C, depthwise, w.data(),
                                 bias.data(), 1, first, Ho);
                for (uint32_t i = first; i < Ho; ++i)
                    for (uint32_t j = 0; j < Wo; ++j)
                        for (uint32_t h = 0; h < C; ++h) {
                            float acc = 0;
                            for (int kr = 0; kr < 3; ++kr)
                                for (int kc = 0; kc < 3; ++kc) {
                                    // Output (i, j) is centred on input (2i, 2j) with one pixel of
                                    // padding. The coordinates are signed because they start at
                                    // -1; anything outside the image counts as zero.
                                    long y = 2L * i - 1 + kr, x = 2L * j - 1 + kc;
                                    if (y < 0 || y >= (long)H || x < 0 || x >= (long)W) continue;
                                    // The reference indexes the full image with absolute rows,
                                    // while the kernel was given a pointer already moved on by y0
                                    // rows.
                                    acc += img[(y * W + x) * g + (depthwise ? h : 0)] * w[9 * h + 3 * kr + kc];
                                }
                            const float want = std::max(0.0f, acc + bias[h]);
                            EXPECT_EQ(out[((i - first) * Wo + j) * C + h], want)
                                << "W " << W << " H " << H << " dw " << depthwise << " " << i << " " << j << " " << h;
                        }
            }
        }
    }
}

namespace {

// The plan holds raw pointers into the vectors of the base class. Call set() again after replacing
// a table, and do not copy a Plan: the copy's pointers would still lead to the source's tables.
struct Plan : vs_test::FftTables {
    vs_fft_plan plan;
    Plan(uint32_t N, bool hann) : FftTables(N, hann) { set(); }
    void set() { plan = {(uint32_t)window.size(), window.data(), cos_table.data(), sin_table.data(), bit_reverse.data()}; }
};

}  // namespace

TEST(RefFft, PowerSpectrumAgainstTheDft) {
    float scratch[8 * 512];
    // N = 2: the two edge bins and no butterflies.
    {
        Plan p(2, false);
        // The window is replaced after construction, so set() must follow to refresh the pointer
        // and length in the plan.
        p.window = {0.5f, 2.0f};
        p.set();
        const float x[2] = {3, 1.25f};
        const float* frames[1] = {x};
        float o[2];
        vs_ref_fft(o, 2, frames, 1, &p.plan, scratch);
        // The windowed samples are 3 * 0.5 = 1.5 and 1.25 * 2 = 2.5, so bin 0 is 4 squared = 16
        // and bin 1 is 1.
        EXPECT_EQ(o[0], (1.5f + 2.5f) * (1.5f + 2.5f));
        EXPECT_EQ(o[1], (1.5f - 2.5f) * (1.5f - 2.5f));
    }
    for (uint32_t N : {4u, 16u, 512u}) {
        SCOPED_TRACE(N);
        const uint32_t M = N / 2;
        Plan ones(N, false), hann(N, true);
        std::vector<float> constant(N, 0.75f), cosine(N), noise(N);
        const uint32_t bin = M / 2 ? M / 2 : 1;
        std::mt19937 rng(N);
        for (uint32_t n = 0; n < N; ++n) {
            // The cosine completes a whole number of periods per frame, so its energy falls in one
            // bin. With amplitude 0.5 the magnitude there is N / 4.
            cosine[n] = (float)(0.5 * cos(2 * M_PI * bin * n / N));
            noise[n] = std::uniform_real_distribution<float>(-1, 1)(rng);
        }
        const float* frames[3] = {constant.data(), cosine.data(), noise.data()};
        // A spectrum has M + 1 bins, and the stride of M + 2 leaves one float per row that must
        // keep kU.
        std::vector<float> out(3 * (M + 2), kU);
        vs_ref_fft(out.data(), M + 2, frames, 3, &ones.plan, scratch);
        // A constant frame puts everything in bin 0: the sum is 0.75 N, and the power is its
        // square.
        EXPECT_NEAR(out[0], (long double)N * N * 0.75L * 0.75L, 1e-3);
        for (uint32_t k = 1; k <= M; ++k) EXPECT_NEAR(out[k], 0, 1e-6 * N * N);
        EXPECT_NEAR(out[(M + 2) + bin], (N / 2.0L) * (N / 2.0L) * 0.25L, 1e-3 * N);
        EXPECT_EQ(out[M + 1], kU);
        // Transforms only the noise frame and overwrites row 0, so the comparison below reads out
        // from its start.
        vs_ref_fft(out.data(), M + 2, frames + 2, 1, &hann.plan, scratch);
        for (uint32_t k = 0; k <= M; ++k) {
            // A direct sum over all samples in long double serves as the reference; it shares only
            // the window with the kernel.
            long double re = 0, im = 0;
            for (uint32_t n = 0; n < N; ++n) {
                long double v = (long double)hann.window[n] * noise[n];
                re += v * cosl(2 * M_PI * k * n / N);
                im -= v * sinl(2 * M_PI * k * n / N);
            }
            EXPECT_NEAR(out[k], re * re + im * im, 1e-5 * N) << k;
        }
    }
}

TEST(RefFir, TapsStartsAndEmptyOutputs) {
    const uint32_t ldi = 10, rows = 2;
    float in[rows * ldi];
    for (uint32_t i = 0; i < rows * ldi; ++i) in[i] = (float)i * 0.5f - 3;
    const float coef[] = {1, -2, 0.5f, 3, 0.25f, -1, 2};
    // Output j applies taps[j] coefficients from offset[j] to the samples from start[j]. For
    // output 0 in row 0 that is 1 * -2.5 - 2 * -2 + 0.5 * -1.5 = 0.75.
    const uint64_t offset[] = {0, 3, 0};
    const uint32_t start[] = {1, 6, 4};
    const uint32_t taps[] = {3, 4, 0};  // the second ends at the row's last sample
    float out[rows * 3];
    for (float& o : out) o = kU;
    vs_ref_fir(out, in, rows, ldi, 3, coef, offset, start, taps);
    for (uint32_t i = 0; i < rows; ++i) {
        for (uint32_t j = 0; j < 2; ++j) {
            long double s = 0;
            for (uint32_t k = 0; k < taps[j]; ++k) s += (long double)coef[offset[j] + k] * in[i * ldi + start[j] + k];
            EXPECT_EQ(out[i * 3 + j], (float)s) << i << " " << j;  // exact: small binary fractions
        }
        // A filter without taps must still write its output: +0 replaces the fill value.
        EXPECT_EQ(bits(out[i * 3 + 2]), bits(0.0f));
    }
}
