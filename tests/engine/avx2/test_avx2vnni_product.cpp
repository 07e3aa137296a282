// The avx2-vnni int8 product's per-thread scratch: a thread without one takes
// the path that needs none and writes the same bits, and threads running
// products at once (each with its own scratch) match the same calls made one
// after another. Values are checked against ref.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <thread>
#include <vector>

#include "kernels/avx2/backend256.h"
#include "kernels/kernels.h"

namespace {

struct Product {
    uint32_t M, K, B, N;
    std::vector<int8_t> w, a;
    std::vector<float> scales, w_scale, bias;

    Product(uint32_t M_, uint32_t K_, uint32_t B_, uint32_t N_, uint32_t seed) : M(M_), K(K_), B(B_), N(N_) {
        std::mt19937 rng(seed);
        w.resize((size_t)N * K);
        a.resize((size_t)M * K);
        for (auto& x : w) x = (int8_t)rng();  // -128 included
        for (auto& x : a) x = (int8_t)((int)(rng() % 255) - 127);
        std::uniform_real_distribution<float> u(-0.02f, 0.02f);
        scales.resize((size_t)M * (K / B));
        for (auto& x : scales) x = u(rng);
        w_scale.resize(N);
        bias.resize(N);
        for (auto& x : w_scale) x = u(rng);
        for (auto& x : bias) x = u(rng);
    }

    // Output rows with a gap of 8 untouched floats after each.
    std::vector<float> run(vs_matmul_q8_fn f) const {
        const uint64_t ldo = N + 8;
        std::vector<float> out((size_t)M * ldo, 0.25f);
        vs_q8 q{(int8_t*)a.data(), (float*)scales.data(), K, B, M};
        f(out.data(), ldo, w.data(), w_scale.data(), bias.data(), N, &q, 1);
        return out;
    }
};

bool same_bits(const std::vector<float>& x, const std::vector<float>& y) {
    return x.size() == y.size() && memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
}

class Avx2VnniProduct : public ::testing::Test {
protected:
    void SetUp() override {
        if (vs_cpu_missing(vs_backend_avx2_vnni.features)) GTEST_SKIP() << "no AVX-VNNI here";
    }
};

// Row counts on both sides of the few-rows limit and of the row chunks
// (K = 4096 gives chunks of 48 rows, K = 16384 of 12).
const uint32_t kShapes[][4] = {
    {16, 1024, 32, 48}, {50, 4096, 32, 16}, {16, 16384, 32, 32}, {31, 640, 64, 32}, {20, 384, 96, 16},
};

TEST_F(Avx2VnniProduct, ThreadWithoutScratchWritesTheSameBits) {
    for (const auto& s : kShapes) {
        SCOPED_TRACE(::testing::Message() << "M " << s[0] << " K " << s[1] << " B " << s[2] << " N " << s[3]);
        const Product p(s[0], s[1], s[2], s[3], s[0] * 31 + s[1]);
        const std::vector<float> want = p.run(vs_backend_ref.matmul_q8);
        std::vector<float> with, without;
        std::thread([&] { with = p.run(vs_avx2vnni::matmul_q8); }).join();
        std::thread([&] {
            vs_avx2vnni::scratch_refuse(1);
            EXPECT_EQ(vs_avx2vnni::scratch(), nullptr);
            without = p.run(vs_avx2vnni::matmul_q8);
        }).join();
        EXPECT_TRUE(same_bits(with, want));
        EXPECT_TRUE(same_bits(without, want));
    }
}

TEST_F(Avx2VnniProduct, ScratchIsAlignedAndPerThread) {
    uint8_t* mine = vs_avx2vnni::scratch();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ((uintptr_t)mine % 64, 0u);
    EXPECT_EQ(vs_avx2vnni::scratch(), mine);
    uint8_t* other = nullptr;
    std::thread([&] { other = vs_avx2vnni::scratch(); }).join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, mine);
}

TEST_F(Avx2VnniProduct, ConcurrentCallsMatchSequentialOnes) {
    std::vector<Product> products;
    for (uint32_t i = 0; i < 8; ++i) {
        const auto& s = kShapes[i % 5];
        products.emplace_back(s[0] + i, s[1], s[2], s[3], 100 + i);
    }
    std::vector<std::vector<float>> sequential, concurrent(products.size());
    for (const Product& p : products) sequential.push_back(p.run(vs_avx2vnni::matmul_q8));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < products.size(); ++i)
        threads.emplace_back([&, i] {
            for (int rep = 0; rep < 3; ++rep) concurrent[i] = products[i].run(vs_avx2vnni::matmul_q8);
        });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < products.size(); ++i) {
        EXPECT_TRUE(same_bits(concurrent[i], sequential[i])) << "product " << i;
        EXPECT_TRUE(same_bits(sequential[i], products[i].run(vs_backend_ref.matmul_q8))) << "product " << i;
    }
}

}  // namespace
