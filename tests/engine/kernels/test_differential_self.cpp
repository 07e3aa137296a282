// The harness itself: a back end that is off by one ulp, writes one float too
// many or one too few places is caught.
#include <gtest/gtest-spi.h>

#include <string.h>

#include "differential.h"

using namespace vs_test;

namespace {

// Adding one to the bit pattern of a finite float gives its neighbour one ulp away. Only element 3
// changes, so the reported position can be checked too.
void silu_off_by_ulp(float* x, uint64_t n) {
    vs_backend_ref.silu(x, n);
    if (n > 3) {
        uint32_t u;
        memcpy(&u, &x[3], 4);
        ++u;
        memcpy(&x[3], &u, 4);
    }
}

void silu_writes_below(float* x, uint64_t n) {
    vs_backend_ref.silu(x, n);
    x[-1] = 0.0f;
}

void silu_writes_past_end(float* x, uint64_t n) {
    vs_backend_ref.silu(x, n);
    // The volatile pointer forces the compiler to emit the out-of-range store.
    volatile float* p = x;
    p[n] = 0.0f;
}

void silu_nan_payload(float* x, uint64_t n) {
    vs_backend_ref.silu(x, n);
    // Every NaN stays a NaN and only its bits may change, so a bitwise comparison of NaNs would
    // fail here.
    for (uint64_t k = 0; k < n; ++k)
        if (isnan(x[k])) x[k] = -NAN;
}

// Works on a copy, so vs_backend_ref itself stays intact and the other kernels remain the
// reference ones.
vs_backend with_silu(vs_silu_fn silu) {
    vs_backend b = vs_backend_ref;
    b.name = "broken";
    b.silu = silu;
    return b;
}

// x supplies both the starting contents of the in-place buffer and the element count.
void run_silu(const vs_backend* broken, std::vector<float> x) {
    differential("silu", {output_of(x)},
                 [&](const vs_backend* b, const std::vector<void*>& o) { b->silu((float*)o[0], x.size()); },
                 [](const vs_backend*) { return true; }, {}, {broken});
}

}  // namespace

TEST(DifferentialHarness, CatchesOneUlp) {
    static const vs_backend b = with_silu(silu_off_by_ulp);
    EXPECT_NONFATAL_FAILURE(run_silu(&b, std::vector<float>(9, 0.75f)), "float 3");
}

TEST(DifferentialHarness, CatchesWriteBelowTheOutput) {
    static const vs_backend b = with_silu(silu_writes_below);
    EXPECT_NONFATAL_FAILURE(run_silu(&b, std::vector<float>(9, 0.75f)), "wrote below output 0");
}

TEST(DifferentialHarness, AnyNanEqualsAnyNan) {
    static const vs_backend b = with_silu(silu_nan_payload);
    std::vector<float> x(9, 0.75f);
    x[2] = NAN;
    // Called without a failure wrapper: a reported difference fails this test.
    run_silu(&b, x);
}

TEST(DifferentialHarnessDeathTest, CatchesWritePastTheOutput) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static const vs_backend b = with_silu(silu_writes_past_end);
    // The empty pattern accepts any message; only the death counts.
    EXPECT_DEATH(run_silu(&b, std::vector<float>(9, 0.75f)), "");
}
