/*
 * Runs a kernel call on ref and on each candidate back end, and reports where their outputs
 * differ. vector_backends picks the candidates; differential gets ref's results from run once,
 * then asks takes about each candidate, runs it on fresh copies of the start contents and
 * compares. Source draws the inputs from a seed, so differential_matmul_q8 rebuilds the same case
 * from the same shape and index. The software tile model is one shared object known by its
 * address, which ties amx_tile_model, vector_backends and sizes_of together.
 */
#include "differential.h"

#include <string.h>

#include <sstream>

#include "kernels/avx512/avx512.h"

namespace vs_test {

// Copies the amx-int8 table once and swaps only its name and int8 product, so the other slots stay
// those of amx-int8. The static object matters: sizes_of recognises it by address, and a fresh
// copy would not match.
const vs_backend& amx_tile_model() {
    static const vs_backend b = [] {
        vs_backend m = vs_backend_amx_int8;
        m.name = "amx-int8 (tile model)";
        m.matmul_q8 = vs_amx_model_matmul_q8;
        return m;
    }();
    return b;
}

namespace {

const vs_backend* sizes_of(const vs_backend* b) {
    return b == &amx_tile_model() ? &vs_backend_amx_int8 : b;
}

}  // namespace

// ref is left out because it is the side the others are compared with; the preference list ends at
// a null pointer.
std::vector<const vs_backend*> vector_backends() {
    std::vector<const vs_backend*> out;
    for (const vs_backend* const* p = vs_backend_preference; *p; ++p)
        if (*p != &vs_backend_ref && !vs_cpu_missing((*p)->features)) out.push_back(*p);
    // The model joins only when amx-int8 itself failed the feature test above, so the two are
    // never both in the list.
    if (vs_cpu_missing(vs_backend_amx_int8.features) && !vs_cpu_missing(vs_backend_avx512_vnni.features))
        out.push_back(&amx_tile_model());
    return out;
}

float Source::uniform(float lo, float hi) {
    return std::uniform_real_distribution<float>(lo, hi)(rng);
}

float Source::special_value() {
    static const float kSpecial[] = {
        0.0f, -0.0f, INFINITY, -INFINITY, NAN, -NAN,
        0x1p-149f, -0x1p-149f, 0x1.fffffcp-127f, -0x1p-140f,   // subnormals
        0x1p-126f, -0x1p-126f, 3.4028235e38f, -3.4028235e38f,  // extremes
        0.5f, -0.5f, 1.5f, 2.5f, -2.5f, 1.0f, -1.0f,            // halfway and exact cases
        88.0f, -87.0f, 100.0f, -100.0f, 0.625f,
        1.41421366f, 1.41421354f, 5.65685415f,                  // GELU's forms meet (a = 1, |a| = 4)
    };
    return kSpecial[below(sizeof kSpecial / sizeof kSpecial[0])];
}

// With special at 0 the test short-circuits and pick draws nothing from rng, so only the uniform
// draws advance the sequence.
std::vector<float> Source::floats(size_t n, float lo, float hi, double special) {
    std::vector<float> v(n);
    std::bernoulli_distribution pick(special);
    for (float& x : v) x = special > 0 && pick(rng) ? special_value() : uniform(lo, hi);
    return v;
}

std::vector<int8_t> Source::bytes(size_t n, int lo, int hi) {
    std::vector<int8_t> v(n);
    // The distribution works on int because the standard does not define it for 8-bit types; both
    // lo and hi can come up.
    std::uniform_int_distribution<int> d(lo, hi);
    for (int8_t& x : v) x = (int8_t)d(rng);
    return v;
}

std::string compare(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got, bool floats) {
    if (want.size() != got.size()) return "sizes differ";
    std::ostringstream os;
    if (!floats) {
        for (size_t i = 0; i < want.size(); ++i)
            if (want[i] != got[i]) {
                os << "byte " << i << ": ref " << (int)(int8_t)want[i] << ", got " << (int)(int8_t)got[i];
                return os.str();
            }
        return "";
    }
    for (size_t i = 0; i + 4 <= want.size(); i += 4) {
        float a, b;
        memcpy(&a, &want[i], 4);
        memcpy(&b, &got[i], 4);
        if (isnan(a) && isnan(b)) continue;
        // Compares bits, not values: 0.0f and -0.0f are equal under == but count as a difference
        // here.
        if (memcmp(&a, &b, 4) != 0) {
            // Hexfloat shows the exact value, so two floats that print alike in decimal can still
            // be told apart.
            os << "float " << i / 4 << ": ref " << a << " (" << std::hexfloat << a << "), got "
               << std::defaultfloat << b << " (" << std::hexfloat << b << ")";
            return os.str();
        }
    }
    return "";
}

namespace {

// Appends to fault and never clears it, so the caller must empty it between back ends or an old
// report would be blamed on the next one.
Results run(const vs_backend* b, const std::vector<Output>& outputs, const Call& call,
            std::string& fault) {
    std::vector<Guarded> bufs;
    std::vector<void*> ptrs;
    for (const Output& o : outputs) {
        bufs.push_back(guarded_copy(o.init, true));
        ptrs.push_back(bufs.back().as<void>());
    }
    call(b, ptrs);
    Results r;
    for (size_t i = 0; i < bufs.size(); ++i) {
        if (!bufs[i].intact()) fault += " wrote below output " + std::to_string(i) + ";";
        const uint8_t* p = bufs[i].as<uint8_t>();
        r.emplace_back(p, p + outputs[i].init.size());
    }
    return r;
}

}  // namespace

void differential(const std::string& label, const std::vector<Output>& outputs, const Call& call,
                  const Takes& takes, const Check& check,
                  const std::vector<const vs_backend*>& backends) {
    std::string fault;
    const Results want = run(&vs_backend_ref, outputs, call, fault);
    EXPECT_EQ(fault, "") << "ref " << label;
    for (const vs_backend* b : backends) {
        // Sizes are asked of the table sizes_of gives, but the run below uses b itself, so the
        // tile model's own product is what gets tested.
        if (!takes(sizes_of(b))) continue;
        fault.clear();
        const Results got = run(b, outputs, call, fault);
        EXPECT_EQ(fault, "") << b->name << " " << label;
        std::string diff;
        // A custom check sees the outputs together and replaces the bitwise comparison; the
        // default stops at the first output that differs.
        if (check) {
            diff = check(want, got);
        } else {
            for (size_t i = 0; i < outputs.size() && diff.empty(); ++i) {
                diff = compare(want[i], got[i], outputs[i].floats);
                if (!diff.empty()) diff = "output " + std::to_string(i) + " " + diff;
            }
        }
        EXPECT_EQ(diff, "") << b->name << " " << label;
    }
}

std::vector<Q8Shape> matmul_q8_shapes() {
    std::vector<Q8Shape> shapes;
    // Row counts across every tile and path split (1, few, many; tails).
    for (uint32_t M : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 13u, 15u, 16u, 17u, 18u, 24u, 25u, 31u})
        shapes.push_back({M, 128, 32, 48});
    // Blockings: 32, 64, generic, whole row, remainders, no whole block.
    for (uint32_t M : {1u, 5u, 16u, 19u}) {
        // Fields are M, K, B, N, and the 0 is a placeholder for M. K 288 with B 64 gives 4 blocks
        // and 32 values over; K 32 with B 64 gives no whole block.
        for (Q8Shape sh : {Q8Shape{0, 32, 32, 32}, Q8Shape{0, 64, 64, 16}, Q8Shape{0, 96, 64, 32},
                           Q8Shape{0, 288, 64, 64}, Q8Shape{0, 640, 640, 32}, Q8Shape{0, 192, 96, 32},
                           Q8Shape{0, 256, 128, 16}, Q8Shape{0, 1056, 32, 16}, Q8Shape{0, 32, 64, 32},
                           Q8Shape{0, 96, 12, 32}, Q8Shape{0, 512, 512, 80}}) {
            sh.M = M;
            shapes.push_back(sh);
        }
    }
    // Row chunks and the tile path's row-group limits.
    shapes.push_back({200, 1024, 32, 32});
    shapes.push_back({13, 16384, 32, 16});
    shapes.push_back({16, 16384, 32, 32});
    shapes.push_back({30, 16384, 16384, 16});
    shapes.push_back({17, 4096, 32, 16});
    shapes.push_back({50, 4096, 32, 16});  // a chunk of 48 rows, then 2
    shapes.push_back({17, 4224, 32, 16});
    shapes.push_back({35, 4224, 64, 32});
    // Empty products: no rows here, no output columns in the next.
    shapes.push_back({0, 128, 32, 32});
    shapes.push_back({3, 128, 32, 0});
    // The 512-bit product's paths and tiles, across 16-column tiles and blockings.
    for (uint32_t M : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 29u})
        for (uint32_t N : {16u, 32u, 48u})
            for (uint32_t K : {32u, 96u, 1024u})
                for (uint32_t B : {32u, 64u, K}) shapes.push_back({M, K, B, N});
    shapes.push_back({53, 4096, 32, 48});     // last chunk shorter than 12: rows 41..52 copied
    shapes.push_back({16, 1024, 32, 16});     // 12-row tiles at rows 0 and 4
    shapes.push_back({400, 640, 64, 32});     // chunks of 300 rows
    shapes.push_back({24, 480, 32, 48});      // column sums: 8 blocks at once, then 7 one by one
    shapes.push_back({20, 16384, 32, 32});    // 512 blocks, chunks of 12 rows
    shapes.push_back({3, 16384, 32, 32});
    shapes.push_back({1, 16384, 16384, 32});
    shapes.push_back({2, 4096, 4096, 32});
    // The last field sets all_min: each product is -127 * -128 = 16256, so a block of 1024 sums to
    // 16646144.
    for (uint32_t M : {1u, 5u, 17u}) shapes.push_back({M, 1024, 1024, 32, true});
    // The tile products: rows past 16 and whole products through the VNNI
    // product, inputs left out of the tiles, fallbacks for too many blocks
    // and for a block of a whole row.
    for (uint32_t M : {1u, 5u, 16u, 20u, 33u})
        for (uint32_t K : {128u, 256u, 1024u, 4096u})
            for (uint32_t B : {32u, 64u}) shapes.push_back({M, K, B, 48});
    shapes.push_back({20, 8192, 64, 32});
    shapes.push_back({10, 8192, 64, 32});
    shapes.push_back({20, 288, 64, 32});
    shapes.push_back({20, 1056, 32, 32});
    shapes.push_back({0, 1024, 32, 32});
    shapes.push_back({20, 1024, 1024, 32});
    shapes.push_back({20, 1024, 32, 32, true});
    shapes.push_back({33, 512, 32, 32});
    return shapes;
}

void differential_matmul_q8(const Q8Shape& sh, int index, const std::vector<const vs_backend*>& backends) {
    Source s(index * 104729u);
    const bool extreme = index % 5 == 0;  // -128/127 weights against +-127
    const uint32_t nb = sh.B <= sh.K ? sh.K / sh.B : 0;
    // Every third index puts 5 unused columns between rows. They keep the 1234.5 fill below, so a
    // write into the gap shows up as a difference from ref.
    const uint64_t ldo = sh.N + (index % 3 == 0 ? 5 : 0);
    std::vector<int8_t> act = extreme ? s.bytes(sh.M * sh.K, -127, -127) : s.bytes(sh.M * sh.K, -127, 127);
    if (extreme)
        for (int8_t& a : act) a = s.below(2) ? 127 : -127;
    std::vector<int8_t> w = s.bytes((size_t)sh.N * sh.K);
    if (extreme)
        for (int8_t& x : w) x = s.below(2) ? 127 : -128;
    // Comes after the random fills so that it overrides them, whatever the index.
    if (sh.all_min) {
        for (int8_t& a : act) a = -127;
        for (int8_t& x : w) x = -128;
    }
    std::vector<float> act_scale = s.floats(sh.M * nb, 1e-4f, 1e-2f, index % 7 == 0 ? 0.02 : 0);
    // The tests on M and nb make sure element 1 exists.
    if (index % 2 && sh.M > 0 && nb > 1) act_scale[1] = 0.0f;  // a zero block adds exactly nothing
    std::vector<float> w_scale = s.floats(sh.N, 1e-3f, 1e-1f);
    std::vector<float> bias = s.floats(sh.N, -2, 2);
    Guarded ga = guarded_copy(act), gw = guarded_copy(w), gas = guarded_copy(act_scale),
            gws = guarded_copy(w_scale), gb = guarded_copy(bias);
    // Variant 0 has no bias, 1 adds it, and 2 adds it and accumulates. The guarded inputs are
    // shared by the three.
    for (int variant = 0; variant < 3; ++variant) {
        const bool with_bias = variant != 0, accumulate = variant == 2;
        // The last row has no gap after it: M 2, N 32 and ldo 37 need 69 floats. M 0 is handled
        // apart because M - 1 would wrap around.
        std::vector<float> out(sh.M ? (sh.M - 1) * ldo + sh.N : 0, 1234.5f);
        for (uint32_t i = 0; i < sh.M; ++i)
            for (uint32_t m = 0; m < sh.N; ++m) out[i * ldo + m] = s.uniform(-1, 1);
        // When accumulating, the start contents are an input too, so a NaN there must come through
        // as it does in ref.
        if (accumulate && !out.empty()) out[0] = index % 4 == 0 ? NAN : out[0];
        std::ostringstream label;
        label << "matmul_q8 M " << sh.M << " K " << sh.K << " B " << sh.B << " N " << sh.N << " bias "
              << with_bias << " accumulate " << accumulate << " extreme " << extreme << " all_min "
              << sh.all_min;
        differential(
            label.str(), {output_of(out)},
            [&](const vs_backend* b, const std::vector<void*>& o) {
                vs_q8 a = {ga.as<int8_t>(), gas.as<float>(), sh.K, sh.B, sh.M};
                b->matmul_q8((float*)o[0], ldo, gw.as<int8_t>(), gws.as<float>(),
                             with_bias ? gb.as<float>() : nullptr, sh.N, &a, accumulate);
            },
            [&](const vs_backend* b) {
                // The size question needs only the dimensions, so the data pointers stay null.
                vs_q8 a = {nullptr, nullptr, sh.K, sh.B, sh.M};
                return vs_takes_matmul_q8(b, sh.N, &a) != 0;
            },
            {}, backends);
    }
}

}  // namespace vs_test
