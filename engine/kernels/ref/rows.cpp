// Reference normalisation and activations (slots 4 to 8 and 11).
#include <math.h>

#include "kernels/ref/ref.h"

namespace {

// Sixteen partial sums, element k into s[k % 16], folded by the fixed tree.
struct Sum16 {
    float s[16] = {};
    // Float addition depends on order, so the slot is fixed by k alone: of 20 elements, 0 and 16
    // share slot 0.
    void add(uint64_t k, float v) { s[k % 16] = s[k % 16] + v; }
    // Folds 16 sums to 8, 4, 2 and 1, adding slots half the width apart. Another pairing could
    // round differently.
    float total() const {
        float t[8], u[4], v[2];
        for (int l = 0; l < 8; ++l) t[l] = s[l] + s[l + 8];
        for (int l = 0; l < 4; ++l) u[l] = t[l] + t[l + 4];
        for (int l = 0; l < 2; ++l) v[l] = u[l] + u[l + 2];
        return v[0] + v[1];
    }
};

// Computes v / 2 * (1 + erf(v / sqrt(2))), with E as the approximation of erf in three ranges.
float gelu(float v) {
    const float h = v * 0.5f;
    const float a = v * 0.707106769f;
    const float abs_a = fabsf(a);
    float E;
    if (abs_a < 1.0f) {
        const float z = a * a;
        float p = vs_ref_fma(z, 7.85386146e-05f, -0.000801019371f);
        p = vs_ref_fma(p, z, 0.00518832775f);
        p = vs_ref_fma(p, z, -0.0268538129f);
        p = vs_ref_fma(p, z, 0.112835854f);
        p = vs_ref_fma(p, z, -0.37612626f);
        p = vs_ref_fma(p, z, 0.128379166f);
        // The polynomial in z is multiplied by a and added to a, which keeps E odd and accurate
        // near 0.
        E = vs_ref_fma(p, a, a);
    } else if (abs_a < 4.0f) {
        // Here E is 1 - exp(-q), with q a polynomial in the distance from 1. At |a| = 1, q is
        // 1.8496 and E is about 0.8427.
        const float d = abs_a - 1.0f;
        float q = vs_ref_fma(d, 1.03304254e-08f, -1.77935522e-06f);
        q = vs_ref_fma(q, d, 3.37664169e-05f);
        q = vs_ref_fma(q, d, -0.000322655658f);
        q = vs_ref_fma(q, d, 0.00205840357f);
        q = vs_ref_fma(q, d, -0.0100817019f);
        q = vs_ref_fma(q, d, 0.0415776223f);
        q = vs_ref_fma(q, d, 0.843104362f);
        q = vs_ref_fma(q, d, 2.63896775f);
        q = vs_ref_fma(q, d, 1.84960556f);
        E = copysignf(fabsf(1.0f - vs_expf(-q)), a);
    } else {
        // From |v| of about 5.66 the result is v itself or, for negative v, a zero. With a NaN, h
        // is NaN too and carries it through.
        E = copysignf(1.0f, a);  // NaN too
    }
    return h * (E + 1.0f);
}

}  // namespace

// Takes the mean in one pass and the variance, divided by n, in a second. A row is read for both
// sums before its output is written, so out may equal in when the strides match.
extern "C" void vs_ref_layer_norm(float* out, uint64_t ldo, const float* in, uint64_t ldi,
                                  uint32_t rows, uint32_t n, const float* gamma,
                                  const float* beta, float eps) {
    if (n == 0) return;
    for (uint32_t r = 0; r < rows; ++r) {
        const float* x = in + r * ldi;
        float* y = out + r * ldo;
        Sum16 sum;
        for (uint32_t k = 0; k < n; ++k) sum.add(k, x[k]);
        const float mean = sum.total() / (float)n;
        Sum16 sq;
        for (uint32_t k = 0; k < n; ++k) {
            const float d = x[k] - mean;
            sq.add(k, d * d);
        }
        const float var = sq.total() / (float)n;
        // eps keeps the root above 0 for a row of equal values.
        const float inv = 1.0f / sqrtf(var + eps);
        for (uint32_t k = 0; k < n; ++k) y[k] = ((x[k] - mean) * inv) * gamma[k] + beta[k];
    }
}

extern "C" void vs_ref_softmax(float* x, uint32_t n, float scale) {
    if (n == 0) return;
    float m = -INFINITY;
    for (uint32_t k = 0; k < n; ++k) {
        x[k] = x[k] * scale;
        if (x[k] > m) m = x[k];
    }
    Sum16 sum;
    for (uint32_t k = 0; k < n; ++k) {
        // Subtracting the maximum makes the largest exponent 0, so for finite input the results
        // lie at or below 1 and their sum is at least 1.
        x[k] = vs_expf(x[k] - m);
        sum.add(k, x[k]);
    }
    const float inv = 1.0f / sum.total();
    for (uint32_t k = 0; k < n; ++k) x[k] = x[k] * inv;
}

extern "C" void vs_ref_silu(float* x, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) x[k] = vs_sigmoid(x[k]) * x[k];
}

extern "C" void vs_ref_gelu(float* x, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) x[k] = gelu(x[k]);
}

extern "C" void vs_ref_glu(float* out, uint64_t ldo, const float* in, uint64_t ldi,
                           uint32_t rows, uint32_t n) {
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t k = 0; k < n; ++k)
            out[r * ldo + k] = vs_sigmoid(in[r * ldi + n + k]) * in[r * ldi + k];
}

// The four blocks of gates are input, forget, candidate and output. With zero gates the sigmoids
// are 0.5 and the candidate 0, so a cell of 2 becomes 1.
extern "C" void vs_ref_lstm_cell(float* hidden, float* cell, const float* gates, uint32_t H) {
    for (uint32_t k = 0; k < H; ++k) {
        const float si = vs_sigmoid(gates[k]);
        const float sf = vs_sigmoid(gates[(uint64_t)H + k]);
        const float tg = vs_tanhf(gates[(uint64_t)2 * H + k]);
        const float so = vs_sigmoid(gates[(uint64_t)3 * H + k]);
        cell[k] = cell[k] * sf + tg * si;
        // Uses the cell value just updated, so the two assignments cannot be swapped.
        hidden[k] = vs_tanhf(cell[k]) * so;
    }
}
