// What only the 512-bit back ends have, against ref through the shared
// differential harness: the int8 product's scratch-less and unsigned-row
// paths, calls from several threads at once, and the AMX tile model's
// bookkeeping. Every slot's shapes and special values are in the shared
// tables (tests/engine/kernels).
#include <gtest/gtest.h>

#include <math.h>

#include <thread>
#include <vector>

#include "differential.h"
#include "kernels/avx512/avx512.h"
#include "kernels/kernels.h"

using namespace vs_test;

namespace {

const char* const kAvx512[] = {"avx2", "fma", "avx512f", "avx512vnni", "avx512vl", nullptr};

#define REQUIRE_AVX512()                                                   \
    do {                                                                   \
        if (const char* missing = vs_cpu_missing(kAvx512))                 \
            GTEST_SKIP() << "this processor lacks " << missing;            \
    } while (0)

// The product on activations made unsigned beforehand, as the pooled layer
// step makes them.
void flipped_product(float* out, uint64_t ldo, const int8_t* w, const float* ws,
                     const float* bias, uint32_t N, const vs_q8* a, int accumulate) {
    std::vector<uint8_t> flipped((size_t)a->rows * a->cols + 1);
    vs_avx512_flip(flipped.data(), a->data, (uint64_t)a->rows * a->cols);
    vs_avx512_matmul_q8_flipped(out, ldo, w, ws, bias, N, a, flipped.data(), accumulate);
}

}  // namespace

TEST(Avx512Vnni, FlippedProductEqualsRef) {
    // Rows made unsigned once, panel pairs outside: the same bits on every
    // shape the back end takes, the -128 weights included.
    REQUIRE_AVX512();
    vs_backend flipped = vs_backend_avx512_vnni;
    flipped.name = "avx512-vnni (unsigned rows)";
    flipped.matmul_q8 = flipped_product;
    int index = 0;
    for (const Q8Shape& sh : matmul_q8_shapes()) {
        vs_q8 a = {nullptr, nullptr, sh.K, sh.B, sh.M};
        ++index;
        if (vs_takes_matmul_q8(&vs_backend_avx512_vnni, sh.N, &a)) differential_matmul_q8(sh, index, {&flipped});
    }
    std::vector<int8_t> src(100);
    std::vector<uint8_t> got(100);
    for (int i = 0; i < 100; ++i) src[i] = (int8_t)(i * 37 - 128);
    vs_avx512_flip(got.data(), src.data(), 100);  // a 64-byte step, then 36 one by one
    for (int i = 0; i < 100; ++i) ASSERT_EQ(got[i], (uint8_t)(src[i] + 128)) << i;
}

TEST(Avx512Vnni, ScratchlessPathEqualsRef) {
    // What a thread without scratch runs for 16 rows and more.
    REQUIRE_AVX512();
    vs_backend few = vs_backend_avx512_vnni;
    few.name = "avx512-vnni (no scratch)";
    few.matmul_q8 = vs_avx512_matmul_q8_few;
    int index = 0;
    for (const Q8Shape& sh : {Q8Shape{40, 1024, 32, 32}, Q8Shape{17, 256, 64, 48}})
        differential_matmul_q8(sh, ++index, {&few});
}

TEST(Avx512Vnni, ConcurrentCallsEqualRef) {
    REQUIRE_AVX512();
    const Q8Shape shapes[] = {{96, 1024, 32, 64}, {5, 512, 64, 64}, {1, 2048, 2048, 32}, {40, 4096, 32, 32}};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < 3; ++r) differential_matmul_q8(shapes[t], 100 + t, {&vs_backend_avx512_vnni});
        });
    for (std::thread& t : threads) t.join();
}

TEST(Avx512Float, TanhOfNanIsMinusOne) {
    // The one difference from ref the shared harness allows: tanh of a
    // positive NaN is -1 here, +1 in ref.
    REQUIRE_AVX512();
    const uint32_t n = 16;
    std::vector<float> gates(4 * n, 0.0f), cell(n, 0.0f), hidden(n);
    gates[2 * n] = NAN;
    vs_backend_avx512_vnni.lstm_cell(hidden.data(), cell.data(), gates.data(), n);
    EXPECT_EQ(cell[0], -0.5f);  // 0·σ(0) + tanh(NaN)·σ(0)
}

TEST(AmxTileModel, NoTileOperationTheProcessorWouldRefuse) {
    REQUIRE_AVX512();  // the float work and the fallback run on AVX-512
    const uint64_t faults = vs_amx_model_faults();
    int index = 0;
    for (const Q8Shape& sh : matmul_q8_shapes())
        if (sh.M >= 16 && sh.K <= 8192) differential_matmul_q8(sh, ++index, {&amx_tile_model()});  // tile rows
    EXPECT_EQ(vs_amx_model_faults(), faults);
}

TEST(AmxTileModel, ConfigurationLoadsOnlyWhenTheBlockChanges) {
    REQUIRE_AVX512();
    std::thread([] {  // a fresh thread: no configuration loaded yet
        const uint32_t blocks[] = {32, 32, 64, 64, 64, 32, 32};
        const uint64_t want[] = {1, 1, 2, 2, 2, 3, 3};
        for (int i = 0; i < 7; ++i) {
            differential_matmul_q8({3, 256, blocks[i], 16}, i, {&amx_tile_model()});
            EXPECT_EQ(vs_amx_model_config_loads(), want[i]) << "call " << i;
        }
        // A shape the tiles do not take loads nothing.
        differential_matmul_q8({3, 1024, 1024, 16}, 9, {&amx_tile_model()});
        EXPECT_EQ(vs_amx_model_config_loads(), 3u);
    }).join();
}
