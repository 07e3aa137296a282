// Shared layer steps: how products are tiled among threads, that the pooled
// product equals one kernel call bit for bit, and the two panel layouts.
#include <gtest/gtest.h>

#include <math.h>

#include <random>
#include <vector>

#include "nn/layers.h"

namespace {

// Random weights with one scale per row, where a row is one output of the product. w points into
// the two vectors, so a copied Matrix would still refer to the storage of the one it was copied
// from.
struct Matrix {
    std::vector<int8_t> data;
    std::vector<float> scale;
    vs_weight w;
    Matrix(uint32_t rows, uint32_t cols, uint32_t seed) : data((size_t)rows * cols), scale(rows) {
        std::mt19937 g(seed);
        // The remainder 0 to 254 less 127 gives -127 to 127, so -128 never occurs.
        for (auto& v : data) v = (int8_t)((int)(g() % 255) - 127);
        for (auto& s : scale) s = 0.001f + (float)(g() % 1000) * 1e-5f;
        w = vs_weight{data.data(), scale.data(), rows, cols};
    }
};

// Random activations and their quantized form, with one scale for each run of block columns in
// each row: 96 columns in blocks of 32 give 3 scales a row. block must divide cols. q points into
// the vectors, so it must not outlive them.
struct Acts {
    std::vector<float> x;
    std::vector<int8_t> data;
    std::vector<float> scales;
    vs_q8 q;
    Acts(vs_pool* pool, uint32_t rows, uint32_t cols, uint32_t block, uint32_t seed)
        : x((size_t)rows * cols), data((size_t)rows * cols), scales((size_t)rows * cols / block) {
        std::mt19937 g(seed);
        std::normal_distribution<float> n;
        for (auto& v : x) v = n(g);
        // q needs its buffers before the quantizer runs, as the results are written through it.
        q.data = data.data();
        q.scales = scales.data();
        vs_quantize_rows(pool, &q, x.data(), cols, rows, cols, block);
    }
};

}  // namespace

TEST(Layers, Tiling) {
    struct Case {
        uint32_t R, T;
        int32_t a;
        vs_tiling want;
    } cases[] = {
        {1024, 95, 8, {64, 16, 95, 1}},     // below 96 rows: one block
        {1024, 200, 8, {64, 16, 200, 1}},   // whole waves tie at idle 0: one block
        {640, 150, 6, {64, 10, 60, 3}},     // three blocks of 50 rounded to 60: 60, 60, 30
        {4096, 384, 8, {256, 16, 384, 1}},  // 16 wide tiles in two whole waves
        {4096, 384, 6, {256, 16, 132, 3}},  // 48 jobs fill 8 waves of 6
        {1024, 96, 3, {64, 16, 48, 2}},     // 16 jobs idle 2/18, 32 jobs idle 1/33: two blocks
    };
    // In the cases above, tile times tiles gives R, and split rows use T / blocks rounded up to a
    // multiple of 12. For 384 rows in 3 blocks, 128 becomes 132, so the blocks hold 132, 132 and
    // 120 rows.
    for (const Case& c : cases) {
        vs_tiling t = vs_linear_tiling(c.R, c.T, c.a);
        EXPECT_EQ(t.tile, c.want.tile) << c.R << " " << c.T << " " << c.a;
        EXPECT_EQ(t.tiles, c.want.tiles) << c.R << " " << c.T << " " << c.a;
        EXPECT_EQ(t.block, c.want.block) << c.R << " " << c.T << " " << c.a;
        EXPECT_EQ(t.blocks, c.want.blocks) << c.R << " " << c.T << " " << c.a;
    }
}

TEST(Layers, PooledProductEqualsOneCall) {
    const uint32_t R = 320, K = 96;
    Matrix m(R, K, 1);
    std::vector<float> bias(R);
    for (uint32_t i = 0; i < R; ++i) bias[i] = 0.01f * (float)i;
    // 1 and 50 lie below the 96 rows under which the tiling keeps one block; 150 and 400 lie above
    // it.
    for (uint32_t T : {1u, 50u, 150u, 400u}) {
        vs_pool* one = vs_pool_new(1);
        Acts a(one, T, K, 32, T);
        // Starting from ones with the accumulate flag set makes a product that overwrites its
        // output, or adds to it twice, differ from the expected one.
        std::vector<float> want((size_t)T * R, 1.0f);
        vs_matmul_q8(want.data(), R, m.w.data, m.w.scale, bias.data(), R, &a.q, 1);
        for (int32_t threads : {1, 3, 8}) {
            vs_pool* pool = vs_pool_new(threads);
            std::vector<float> got((size_t)T * R, 1.0f);
            std::vector<int> visits((size_t)T * R, 0);
            struct Post {
                std::vector<int>* v;
                uint32_t R;
            } post{&visits, R};
            // Counts visits to each output in the rectangle a job reports. Jobs may run at once
            // and the counters have no lock, so this relies on the rectangles being disjoint. It
            // captures nothing, so that it can be passed as a plain function with its state in
            // ctx.
            auto count = [](void* ctx, uint32_t col, uint32_t cols, uint32_t row, uint32_t rows,
                            int32_t) {
                Post* p = static_cast<Post*>(ctx);
                for (uint32_t r = row; r < row + rows; ++r)
                    for (uint32_t c = col; c < col + cols; ++c) (*p->v)[(size_t)r * p->R + c]++;
            };
            vs_linear(pool, got.data(), R, &m.w, bias.data(), &a.q, 1, count, &post);
            // Compared without a tolerance: splitting the work must not change the order in which
            // floats are added within an output.
            EXPECT_EQ(got, want) << T << " rows, " << threads << " threads";
            for (int v : visits) ASSERT_EQ(v, 1) << "each output once in a post step";
            // Without accumulating, the earlier values are overwritten.
            vs_linear(pool, got.data(), R, &m.w, bias.data(), &a.q, 0, nullptr, nullptr);
            std::vector<float> fresh((size_t)T * R, 0.0f);
            vs_matmul_q8(fresh.data(), R, m.w.data, m.w.scale, bias.data(), R, &a.q, 0);
            EXPECT_EQ(got, fresh);
            vs_pool_free(pool);
        }
        vs_pool_free(one);
    }
}

TEST(Layers, ProductOnSharedUnsignedRowsEqualsOneCall) {
    // Where the back end reads unsigned activations, the pooled product makes
    // them once and its jobs share them: same bits on odd panels, short row
    // blocks and every thread count.
    for (uint32_t R : {48u, 1024u}) {
        // 48 outputs make three panels of 16, an odd number, and 1024 make 64. Both values of K
        // are multiples of the block of 32 used for the activations.
        const uint32_t K = R == 48 ? 4096 : 256;
        Matrix m(R, K, 5);
        std::vector<float> bias(R);
        for (uint32_t i = 0; i < R; ++i) bias[i] = -0.02f * (float)i;
        for (uint32_t T : {16u, 53u, 97u, 400u}) {
            vs_pool* one = vs_pool_new(1);
            Acts a(one, T, K, 32, T + R);
            std::vector<float> want((size_t)T * R, 0.5f);
            vs_matmul_q8(want.data(), R, m.w.data, m.w.scale, bias.data(), R, &a.q, 1);
            // vs_linear_panels takes neither a bias nor an accumulate flag, so its reference is a
            // separate product without them.
            std::vector<float> want_panels((size_t)T * R);
            vs_matmul_q8(want_panels.data(), R, m.w.data, m.w.scale, nullptr, R, &a.q, 0);
            for (int32_t threads : {1, 3, 8}) {
                vs_pool* pool = vs_pool_new(threads);
                std::vector<float> got((size_t)T * R, 0.5f);
                vs_linear(pool, got.data(), R, &m.w, bias.data(), &a.q, 1, nullptr, nullptr);
                EXPECT_EQ(got, want) << R << " x " << K << ", " << T << " rows, " << threads;
                // Panels lie back to back here, each with T rows of 16 outputs. With T = 53 the
                // stride is 848, so output 20 of row 2 is at 1 * 848 + 2 * 16 + 4 = 884.
                const uint32_t stride = T * 16;
                std::vector<float> panels((size_t)R / 16 * stride);
                vs_linear_panels(pool, panels.data(), stride, &m.w, &a.q);
                for (uint32_t t = 0; t < T; ++t)
                    for (uint32_t o = 0; o < R; ++o)
                        ASSERT_EQ(panels[(o / 16) * stride + t * 16 + o % 16],
                                  want_panels[(size_t)t * R + o])
                            << R << " " << T << " " << threads;
                vs_pool_free(pool);
            }
            vs_pool_free(one);
        }
    }
}

TEST(Layers, PanelsAndPackedHeads) {
    const uint32_t R = 96, K = 64, T = 21;
    Matrix m(R, K, 2);
    vs_pool* pool = vs_pool_new(4);
    Acts a(pool, T, K, 32, 3);
    std::vector<float> dense((size_t)T * R);
    vs_matmul_q8(dense.data(), R, m.w.data, m.w.scale, nullptr, R, &a.q, 0);
    // 21 rows fill only 336 of the 512 floats between panel starts, so code that assumed adjacent
    // panels would put the second one in the wrong place.
    const uint32_t stride = 32 * 16;  // panels 32 rows apart
    std::vector<float> panels((size_t)R / 16 * stride, -1.0f);
    vs_linear_panels(pool, panels.data(), stride, &m.w, &a.q);
    for (uint32_t t = 0; t < T; ++t)
        for (uint32_t o = 0; o < R; ++o)
            ASSERT_EQ(panels[(o / 16) * stride + t * 16 + o % 16], dense[(size_t)t * R + o]);

    // Heads of width 32 packed from row ranges as a product's post step
    // would: head a's keys transposed in 16-column panels, zeros past T.
    const uint32_t h = 32, T16 = 32;
    // Filled with -1 so that the zeros expected past row T must really be written by the packing.
    std::vector<float> packed((size_t)T16 * R, -1.0f);
    vs_pack p{packed.data(), dense.data(), R, T, T16, h};
    // Together the three calls cover the 96 x 21 output exactly once: columns 0-63 and 64-95 of
    // rows 0-11, then all columns of rows 12-20. One call may span several heads, and the cut at
    // row 12 falls inside a panel of 16 keys.
    vs_pack_heads(&p, 0, 64, 0, 12, 0);
    vs_pack_heads(&p, 64, 32, 0, 12, 0);
    vs_pack_heads(&p, 0, 96, 12, T - 12, 0);
    for (uint32_t head = 0; head < R / h; ++head)
        for (uint32_t d = 0; d < h; ++d)
            for (uint32_t r = 0; r < T16; ++r) {
                float want = r < T ? dense[(size_t)r * R + head * h + d] : 0.0f;
                // Each head takes T16 * h floats, split into panels of 16 keys with one line of 16
                // per dimension. Head 1, dimension 3, key 18 is at (32 + 16) * 32 + 48 + 2 = 1586
                // and comes from dense[18 * 96 + 35].
                ASSERT_EQ(packed[((size_t)T16 * head + r / 16 * 16) * h + 16 * d + r % 16], want)
                    << head << " " << d << " " << r;
            }
    // The packed keys are the f32 product's right operand: q . k for every key.
    std::vector<float> q(h), scores(T16);
    for (uint32_t d = 0; d < h; ++d) q[d] = 0.25f * (float)d;
    // Uses head 1, which starts T16 * h = 1024 floats in, with a single query row. It yields T16
    // scores, of which only the first T belong to real keys.
    vs_matmul_f32(scores.data(), T16, packed.data() + (size_t)T16 * h, h, T16, h, q.data(), h, 1,
                  nullptr, 0, 0);
    for (uint32_t r = 0; r < T; ++r) {
        double want = 0;
        for (uint32_t d = 0; d < h; ++d) want += (double)q[d] * dense[(size_t)r * R + h + d];
        // The reference is summed in double, so rounding differs and the tolerance grows with the
        // size of the score.
        EXPECT_NEAR(scores[r], want, 1e-4 * (1 + fabs(want)));
    }
    vs_pool_free(pool);
}
