// Scalar functions of the reference back end: the fused multiply-add, the
// exponential, the hyperbolic tangent and the sigmoid.
#include <math.h>
#include <string.h>

#include "kernels/ref/ref.h"

extern "C" float vs_ref_fma(float x, float y, float z) {
    // x*y is exact in double; p + z is rounded once there. Where that double
    // rounding could mislead the final one (an exact float halfway point, or
    // the float subnormal range), round to odd instead: nudge r one unit
    // toward the exact sum when the sum was not exact and r's last bit is 0.
    double p = (double)x * (double)y;
    double r = p + (double)z;
    uint64_t bits;
    memcpy(&bits, &r, sizeof bits);
    bool finite = ((bits >> 52) & 0x7FF) != 0x7FF;
    double mag = fabs(r);
    bool halfway = (bits & 0x1FFFFFFFull) == 0x10000000ull;
    bool tiny = mag > 0 && mag < 0x1p-126;
    if (finite && (halfway || tiny)) {
        double rp = r - p;
        double e = ((double)z - rp) + (p - (r - rp));
        if (e != 0 && (bits & 1) == 0) {
            bool away = (e > 0) == (r > 0);
            bits = away ? bits + 1 : bits - 1;
            memcpy(&r, &bits, sizeof r);
        }
    }
    return (float)r;
}

extern "C" float vs_expf(float x) {
    if (!(x > -87.0f)) x = -87.0f;  // NaN too
    if (!(x < 88.0f)) x = 88.0f;
    float n = nearbyintf(x * 1.44269502f);
    float r = vs_ref_fma(n, -0.693147182f, x);
    r = vs_ref_fma(n, 1.90465421e-09f, r);
    float p = vs_ref_fma(0.00138368458f, r, 0.00837481581f);
    p = vs_ref_fma(p, r, 0.0416682251f);
    p = vs_ref_fma(p, r, 0.166664198f);
    p = vs_ref_fma(p, r, 0.499999911f);
    p = vs_ref_fma(p, r, 1.0f);
    p = vs_ref_fma(p, r, 1.0f);
    uint32_t scale_bits = ((uint32_t)(int32_t)n << 23) + 0x3F800000u;
    float scale;
    memcpy(&scale, &scale_bits, sizeof scale);
    return p * scale;
}

extern "C" float vs_tanhf(float x) {
    float a = fabsf(x);
    if (a < 0.625f) {
        float z = x * x;
        float p = vs_ref_fma(z, -0.00570498733f, 0.020639088f);
        p = vs_ref_fma(p, z, -0.0537397154f);
        p = vs_ref_fma(p, z, 0.133314416f);
        p = vs_ref_fma(p, z, -0.333332807f);
        float x3 = z * x;
        return vs_ref_fma(p, x3, x);
    }
    float e = vs_expf(a + a);
    float t = 1.0f - 2.0f / (e + 1.0f);
    return copysignf(fabsf(t), x);
}

extern "C" float vs_sigmoid(float v) {
    return 1.0f / (vs_expf(-v) + 1.0f);
}
