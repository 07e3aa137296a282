// The reference back end's scalar functions: the emulated fused multiply-add
// against the C library's correctly rounded fmaf, and the edge values of
// vs_expf, vs_tanhf and the sigmoid.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <random>

#include "kernels/kernels.h"
#include "kernels/ref/ref.h"

namespace {

// Copies the float's bytes into an integer, so that EXPECT_EQ compares representations. Compared
// as floats, 0.0 and -0.0 would count as equal and a NaN would differ from itself; compared as
// bits, -0.0 is 0x80000000 and 0.0 is 0.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof u);
    return u;
}

// The inverse of bits(). The random test uses it to put a float together from sign, exponent and
// mantissa fields without any rounding on the way.
float from_bits(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

// Bit-exact equality, except that a NaN matches a NaN whatever its sign or payload. Zeros of
// different sign do not match.
bool same(float a, float b) {
    return (isnan(a) && isnan(b)) || bits(a) == bits(b);
}

}  // namespace

TEST(RefFma, DoubleRoundingTraps) {
    // Exact sums just off a float halfway point, where rounding to double first
    // lands exactly on it; and sums in the subnormal range.
    const float one_ulp = 1.0f + 0x1p-23f;
    struct Case { float x, y, z; };
    // In the first case the product is 2^-24 - 2^-70, so the exact sum lies 2^-70 below the
    // midpoint of 1 + 2^-23 and 1 + 2^-22, and the right answer is 1 + 2^-23. A double cannot hold
    // the 2^-70, so rounding there first gives the midpoint itself, and ties-to-even then goes up
    // to 1 + 2^-22. In the last case the product, 6.8e38, is beyond a float but the sum is not, so
    // an intermediate infinity would show.
    const Case cases[] = {
        {one_ulp, 0x1p-24f - 0x1p-47f, one_ulp},
        {one_ulp, -(0x1p-24f - 0x1p-47f), -one_ulp},
        {one_ulp, 0x1p-24f + 0x1p-47f, 1.0f},
        {-one_ulp, 0x1p-24f + 0x1p-47f, -1.0f},
        {0x1p-75f * one_ulp, 0x1p-75f * (1.0f - 0x1p-24f), 0x1p-149f},
        {0x1p-60f * one_ulp, 0x1p-70f * one_ulp, -0x1p-127f},
        {3.0f, 0x1p-140f, 0x1p-149f},
        {0.0f, 5.0f, -0.0f},
        {-0.0f, 5.0f, -0.0f},
        {1e30f, 1e30f, -INFINITY},
        {INFINITY, 0.0f, 1.0f},
        {NAN, 1.0f, 1.0f},
        {3.4e38f, 2.0f, -3.4e38f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " * " << c.y << " + " << c.z);
        // The two zero cases depend on same(): +0 plus -0 is +0, while -0 plus -0 is -0, and a
        // plain float comparison would accept either.
        EXPECT_TRUE(same(vs_ref_fma(c.x, c.y, c.z), fmaf(c.x, c.y, c.z)))
            << vs_ref_fma(c.x, c.y, c.z) << " vs " << fmaf(c.x, c.y, c.z);
    }
}

TEST(RefFma, MatchesFmafOnRandomOperands) {
    // The fixed seed repeats the same operands on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<uint32_t> mant(0, (1u << 23) - 1);
    auto make = [&](int exp) {
        uint32_t sign = rng() & 1u;
        // The field stops at 254 because 255 would encode an infinity or a NaN. At the other end,
        // an exponent of -127 or less gives field 0, which is a subnormal or a zero.
        uint32_t e = (uint32_t)std::clamp(exp + 127, 0, 254);
        return from_bits(sign << 31 | e << 23 | mant(rng));
    };
    int bad = 0;
    // Stops after ten mismatches, so that a broken implementation does not print up to two million
    // failures.
    for (int i = 0; i < 2000000 && bad < 10; ++i) {
        // Exponents chosen so the product and the addend overlap, including
        // sums that cancel and results in the subnormal range.
        int ex = (int)(rng() % 120) - 100;
        // Both exponents run from -100 to 19, so the product's goes down to about -200, below the
        // smallest subnormal float at 2^-149, and up to about 2^40, far from overflow.
        int ey = (int)(rng() % 120) - 100;
        int shift = (int)(rng() % 64) - 32;
        float x = make(ex), y = make(ey);
        float z = make(ex + ey + shift);
        // Two 24-bit mantissas multiply to at most 48 bits, which a double holds exactly, so the
        // cast is the only rounding. The sum left over is that rounding error, which an
        // implementation that rounds the product to a float before adding would lose.
        if (i % 4 == 0) z = -(float)((double)x * y);  // near-total cancellation
        float got = vs_ref_fma(x, y, z), want = fmaf(x, y, z);
        if (!same(got, want)) {
            ++bad;
            // Hexadecimal output shows the operands exactly, so a failing case can be copied into
            // the table above.
            ADD_FAILURE() << std::hexfloat << x << " " << y << " " << z << ": " << got
                          << " vs " << want;
        }
    }
}

// The argument is held to [-87, 88]: values outside give the result of the nearer end, so neither
// zero nor infinity comes out. A NaN is expected to land on the lower end.
TEST(RefMath, ExpEdges) {
    EXPECT_EQ(bits(vs_expf(0.0f)), bits(1.0f));
    EXPECT_EQ(bits(vs_expf(100.0f)), bits(vs_expf(88.0f)));
    EXPECT_EQ(bits(vs_expf(88.0f)), bits(1.65163627e+38f));
    EXPECT_EQ(bits(vs_expf(-100.0f)), bits(vs_expf(-87.0f)));
    EXPECT_EQ(bits(vs_expf(NAN)), bits(vs_expf(-87.0f)));
    EXPECT_EQ(bits(vs_expf(-INFINITY)), bits(1.64581145e-38f));
    EXPECT_EQ(bits(vs_expf(INFINITY)), bits(1.65163627e+38f));
    EXPECT_EQ(bits(vs_expf(1.0f)), bits(2.71828175f));
    // Close to e^x over the whole range (a few ulp).
    for (float x = -86.0f; x < 87.5f; x += 0.37f) {
        double want = exp((double)x);
        // Tests the ratio, since e^x runs here over more than 70 decimal orders and one absolute
        // tolerance could not suit both ends. 4e-7 is a little over three float steps at 1.
        EXPECT_NEAR(vs_expf(x) / want, 1.0, 4e-7) << x;
    }
}

TEST(RefMath, TanhEdges) {
    // Negative zero comes back as positive zero, which only the bit comparison can tell apart.
    EXPECT_EQ(bits(vs_tanhf(-0.0f)), bits(0.0f));
    EXPECT_EQ(bits(vs_tanhf(0.0f)), bits(0.0f));
    EXPECT_EQ(bits(vs_tanhf(-20.0f)), bits(-1.0f));
    EXPECT_EQ(bits(vs_tanhf(20.0f)), bits(1.0f));
    // A NaN saturates to 1 with the NaN's own sign, so no NaN leaves the function.
    EXPECT_EQ(bits(vs_tanhf(NAN)), bits(1.0f));
    EXPECT_EQ(bits(vs_tanhf(-NAN)), bits(-1.0f));
    // 0.6 takes the polynomial, 0.625 the exponential form.
    float x = 0.6f, z = x * x;
    // Horner's scheme in z = x * x, highest coefficient first, closed by x + p * z * x. The steps
    // must be fused and ordered exactly as in the kernel, because the result is compared bit for
    // bit.
    float p = vs_ref_fma(z, -0.00570498733f, 0.020639088f);
    p = vs_ref_fma(p, z, -0.0537397154f);
    p = vs_ref_fma(p, z, 0.133314416f);
    p = vs_ref_fma(p, z, -0.333332807f);
    EXPECT_EQ(bits(vs_tanhf(0.6f)), bits(vs_ref_fma(p, z * x, x)));
    // tanh x = 1 - 2 / (e^(2x) + 1), so 0.625 needs e^1.25. The negative argument is expected to
    // be the negated positive result, not the formula evaluated at -0.625.
    float e = vs_expf(1.25f);
    EXPECT_EQ(bits(vs_tanhf(0.625f)), bits(1.0f - 2.0f / (e + 1.0f)));
    EXPECT_EQ(bits(vs_tanhf(-0.625f)), bits(-(1.0f - 2.0f / (e + 1.0f))));
    for (float v = -9.0f; v < 9.0f; v += 0.013f) EXPECT_NEAR(vs_tanhf(v), tanh((double)v), 3e-7);
}

TEST(RefMath, SigmoidBottomsOutAboveZero) {
    EXPECT_EQ(vs_sigmoid(0.0f), 0.5f);
    // 6.05e-39 is the reciprocal of 1.65163627e+38, the largest value ExpEdges expects of vs_expf.
    // It is a subnormal float, so arithmetic that flushes subnormals to zero would fail the next
    // check.
    float low = vs_sigmoid(-1000.0f);
    EXPECT_GT(low, 0.0f);
    EXPECT_NEAR(low, 6.05e-39, 0.01e-39);
    EXPECT_EQ(vs_sigmoid(1000.0f), 1.0f);
}

TEST(RefMath, CoefficientsAreTheFloatsOfTheirBitPatterns) {
    // The same constants written by their bits; a typo in either shows here.
    struct Pair { float f; uint32_t b; };
    // Nine significant digits are enough to name one float, so each decimal literal must parse to
    // exactly the bits beside it.
    const Pair pairs[] = {
        {1.44269502f, 0x3FB8AA3B},    {-0.693147182f, 0xBF317218},
        {1.90465421e-09f, 0x3102E308}, {0.00138368458f, 0x3AB55CC0},
        {0.00837481581f, 0x3C093686}, {0.0416682251f, 0x3D2AAC4D},
        {0.166664198f, 0x3E2AAA05},   {0.499999911f, 0x3EFFFFFD},
        {-0.00570498733f, 0xBBBAF0E7}, {0.020639088f, 0x3CA9134E},
        {-0.0537397154f, 0xBD5C1E2D}, {0.133314416f, 0x3E088393},
        {-0.333332807f, 0xBEAAAA99},  {0.707106769f, 0x3F3504F3},
        {7.85386146e-05f, 0x38A4B519}, {-0.000801019371f, 0xBA51FB80},
        {0.00518832775f, 0x3BAA02D9}, {-0.0268538129f, 0xBCDBFC87},
        {0.112835854f, 0x3DE7167C},   {-0.37612626f, 0xBEC0939F},
        {0.128379166f, 0x3E0375D4},   {1.03304254e-08f, 0x323179B1},
        {-1.77935522e-06f, 0xB5EED22E}, {3.37664169e-05f, 0x380DA06A},
        {-0.000322655658f, 0xB9A92A1C}, {0.00205840357f, 0x3B06E648},
        {-0.0100817019f, 0xBC252DB9}, {0.0415776223f, 0x3D2A4D4C},
        {0.843104362f, 0x3F57D5B0},   {2.63896775f, 0x4028E4D9},
        {1.84960556f, 0x3FECBFE0},
    };
    for (const Pair& p : pairs) EXPECT_EQ(bits(p.f), p.b) << p.f;
}
