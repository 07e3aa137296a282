// Every back end against ref, slot by slot, over shape tables that cross the
// vector kernels' path boundaries (tiles, tails, chunks, blockings).
#include <string.h>

#include <sstream>

#include "differential.h"
#include "fft_tables.h"

using namespace vs_test;

namespace {

template <class... A>
std::string label(A... a) {
    // Each argument is followed by a space, so numbers and words can be mixed freely and the text
    // ends in a space.
    std::ostringstream os;
    ((os << a << ' '), ...);
    return os.str();
}

// A guarded read-only input.
template <class T>
Guarded in(const std::vector<T>& v) {
    // Leaves `writable` at false, so a kernel that writes to its input faults, just as one that
    // reads past the end does.
    return guarded_copy(v);
}

constexpr float kUnwritten = 1234.5f;  // fill of gaps a kernel must not touch

// Quantize source blocks: one pattern per block, so every zero-block rule and
// rounding case meets every path.
void fill_block(Source& s, float* b, uint32_t B, int pattern) {
    // B must be at least 1, since several patterns plant a value at a random index or at B - 1. A
    // pattern above 9 would leave the block as it was.
    switch (pattern) {
    case 0:  // random, with specials
        for (uint32_t t = 0; t < B; ++t) b[t] = s.uniform(-3, 3);
        break;
    case 1:  // zeros of both signs
        // Odd positions get -0.0f, so the sign of a zero can't decide whether the block counts as
        // zero.
        for (uint32_t t = 0; t < B; ++t) b[t] = (t & 1) ? -0.0f : 0.0f;
        break;
    case 2:  // all below the threshold
        // Magnitudes reach at most 2^-122, half of the 2^-121 threshold.
        for (uint32_t t = 0; t < B; ++t) b[t] = s.uniform(-1, 1) * 0x1p-122f;
        break;
    case 3:  // largest magnitude exactly at the threshold
        for (uint32_t t = 0; t < B; ++t) b[t] = s.uniform(-1, 1) * 0x1p-122f;
        // Planted after the fill, at a random place, so it is the largest magnitude wherever it
        // lands. It is negative, so a maximum taken without the absolute value would miss it.
        b[s.below(B)] = -0x1p-121f;
        break;
    case 4:  // largest just below the threshold
        for (uint32_t t = 0; t < B; ++t) b[t] = 0.0f;
        // This is the largest float below 2^-121, one step under the value that case 3 plants.
        b[s.below(B)] = 0x1.fffffep-122f;
        break;
    case 5:  // largest 127: products land on exact halves
        // The fill runs from -126.5 to 126.5 in whole steps, so the ±127 planted next is the
        // largest magnitude. If the scale is that magnitude over 127, it is exactly 1 and every
        // other value sits on a rounding tie.
        for (uint32_t t = 0; t < B; ++t) b[t] = (float)((int)s.below(254) - 127) + 0.5f;
        b[s.below(B)] = (s.below(2) ? 127.0f : -127.0f);
        break;
    case 6:  // NaN in the last value
        for (uint32_t t = 0; t < B; ++t) b[t] = s.uniform(-1e6f, 1e6f);
        // Written last, over the random fill, so that a search for the largest value has passed
        // all the others before it meets the NaN.
        b[B - 1] = NAN;
        break;
    case 7:  // an infinity
        for (uint32_t t = 0; t < B; ++t) b[t] = s.uniform(-3, 3);
        b[s.below(B)] = s.below(2) ? INFINITY : -INFINITY;
        break;
    case 8:  // huge and subnormal values together
        // 2^-140 is subnormal as a float, and 3.4e38 is close to the largest finite one, so the
        // scale set by the huge values reduces the tiny ones to nothing.
        for (uint32_t t = 0; t < B; ++t) b[t] = s.below(2) ? 0x1p-140f : -3.4e38f * s.uniform(0, 1);
        break;
    case 9:  // exactly the threshold first, then zeros
        for (uint32_t t = 0; t < B; ++t) b[t] = 0.0f;
        // Pairs with case 3: the same magnitude, but positive, in the first position and with
        // nothing else in the block.
        b[0] = 0x1p-121f;
        break;
    }
}

}  // namespace

TEST(Differential, Quantize) {
    struct Shape { uint32_t rows, cols, block, pad; };
    // Besides ordinary sizes, the table has no rows ({0, 32, 32}), a block wider than the row ({1,
    // 32, 64}), blocks that are no multiple of 16 (12 and 10), and padded rows.
    const Shape shapes[] = {
        {1, 16, 16, 0},   {2, 32, 32, 0},   {2, 48, 48, 0},    {3, 64, 16, 5},  {3, 80, 32, 0},
        {2, 96, 64, 0},   {2, 640, 640, 3}, {3, 1024, 32, 0},  {2, 1024, 64, 0}, {2, 192, 96, 0},
        {2, 256, 128, 0}, {1, 32, 64, 0},   {0, 32, 32, 0},    {2, 160, 32, 7}, {1, 144, 48, 0},
        {4, 96, 12, 0},   {2, 50, 10, 1},   {5, 80, 16, 0},    {5, 192, 48, 0}, {5, 640, 64, 0},
    };
    for (const Shape& sh : shapes) {
        for (int mode = 0; mode < 3; ++mode) {
            // The seed comes from the shape and the mode, so a failing case produces the same data
            // when run again.
            Source s(sh.rows * 7919 + sh.cols * 31 + sh.block + mode);
            const uint64_t ld = sh.cols + sh.pad;
            // Blocks per row. {1, 32, 64} gives 0, which leaves the scales output empty.
            const uint32_t nb = sh.block <= sh.cols ? sh.cols / sh.block : 0;
            // The extra element keeps the source from being empty when there are no rows. Only
            // mode 2 asks for special values here; mode 1 overwrites the blocks below.
            std::vector<float> src = s.floats(sh.rows * ld + 1, -3, 3, mode == 2 ? 0.03 : 0);
            // Patterns follow the block number across rows. With 3 rows of 64 and blocks of 16
            // there are 12 blocks, so they run through 0 to 9 and then 0 and 1 again. Padding
            // between rows keeps its random values.
            if (mode == 1)
                for (uint32_t r = 0; r < sh.rows; ++r)
                    for (uint32_t j = 0; j < nb; ++j)
                        fill_block(s, &src[r * ld + j * sh.block], sh.block, (int)((r * nb + j) % 10));
            Guarded source = in(src);
            std::vector<int8_t> data(sh.rows * sh.cols, 0x5A);
            std::vector<float> scales(sh.rows * nb, kUnwritten);
            differential(
                label("quantize rows", sh.rows, "cols", sh.cols, "block", sh.block, "mode", mode),
                {output_of(data, false), output_of(scales)},
                [&](const vs_backend* b, const std::vector<void*>& o) {
                    // The output pointers arrive in the order of the list above: o[0] is the data
                    // and o[1] the scales.
                    vs_q8 q = {(int8_t*)o[0], (float*)o[1], sh.cols, sh.block, sh.rows};
                    b->quantize(&q, source.as<float>(), ld);
                },
                [&](const vs_backend* b) {
                    // The question whether a back end takes the case is asked with null data and
                    // scales, so it has to be answered from the shape alone.
                    vs_q8 q = {nullptr, nullptr, sh.cols, sh.block, sh.rows};
                    return vs_takes_quantize(b, &q);
                });
        }
    }
}

TEST(Differential, MatmulQ8) {
    int index = 0;
    for (const Q8Shape& sh : matmul_q8_shapes()) differential_matmul_q8(sh, ++index);
}

TEST(Differential, MatmulF32) {
    int index = 0;
    for (uint32_t M : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 15u, 17u}) {
        for (uint32_t N : {16u, 32u, 48u, 64u, 128u, 40u}) {
            for (uint32_t K : {0u, 1u, 2u, 3u, 5u, 7u, 8u, 33u, 65u, 300u}) {
                // The running index picks strides, offsets, addend and relu through different
                // remainders, which mixes the options over the cases without another set of nested
                // loops.
                ++index;
                Source s(index * 7u + 1);
                // First row of R to use. Each panel is 16 columns wide and P rows high, so the
                // kernel is given R advanced by 16 * r0 values, and P stays the distance between
                // panels.
                const uint32_t r0 = index % 3 == 0 ? 3 : 0;
                // P covers the r0 skipped rows, the K used ones and, for an odd index, one more.
                // For K = 0 it can be 0, which makes R empty; its pointer is then the inaccessible
                // page itself, and any read through it faults.
                const uint32_t P = K + r0 + (index % 2);
                const uint64_t ldx = K + (index % 4 == 0 ? 3 : 0);
                const uint64_t ldy = N + (index % 5 == 0 ? 7 : 0);
                const int dmode = index % 4;  // none, own array, ldd 0, D is Y
                // Changes every fourth case while the addend mode changes with each, so every mode
                // meets both settings: index 4 has mode 0 with relu, index 8 has mode 0 without.
                const int relu = (index / 4) % 2;
                // Rounds up to whole panels: N = 40 takes 3, so R stores 48 columns of which the
                // last 8 lie beyond N.
                const uint32_t panels = (N + 15) / 16;
                const double special = index % 6 == 0 ? 0.02 : 0;
                Guarded R = in(s.floats((size_t)panels * 16 * P, -1, 1, special));
                Guarded X = in(s.floats(M * ldx + 1, -1, 1, special));
                // A stride of 0 applies the same N values to every row, so D then holds just one
                // row.
                const uint64_t ldd = dmode == 2 ? 0 : N + 2;
                Guarded D = in(s.floats(dmode == 2 ? N : M * ldd, -1, 1, special));
                // The gap after each row but the last belongs to the output and starts as
                // kUnwritten. The vector ends with the last row's last value; M is at least 1, so
                // M - 1 can't wrap.
                std::vector<float> y((M - 1) * ldy + N, kUnwritten);
                // When D is Y, the output is also an input, so it needs real numbers. They fill
                // the gaps as well, which must still come back unchanged.
                if (dmode == 3)
                    for (float& v : y) v = s.uniform(-1, 1);
                differential(
                    label("matmul_f32 M", M, "N", N, "K", K, "r0", r0, "addend", dmode, "relu", relu),
                    {output_of(y)},
                    [&](const vs_backend* b, const std::vector<void*>& o) {
                        float* Y = (float*)o[0];
                        // In mode 3 the addend has to be the output pointer of this very run, with
                        // Y's stride, because each value is then read from the place it is written
                        // to. The separate D goes unused.
                        const float* d = dmode == 0 ? nullptr : dmode == 3 ? Y : D.as<float>();
                        b->matmul_f32(Y, ldy, R.as<float>() + 16 * r0, P, N, K, X.as<float>(), ldx,
                                      M, d, dmode == 3 ? ldy : ldd, relu);
                    },
                    [&](const vs_backend* b) { return vs_takes_matmul_f32(b, N) != 0; });
            }
        }
    }
}

TEST(Differential, LayerNorm) {
    int index = 0;
    for (uint32_t n : {0u, 8u, 16u, 32u, 48u, 64u, 80u, 128u, 144u, 208u, 640u, 1024u, 20u}) {
        for (int mode = 0; mode < 4; ++mode) {  // plain, specials, constant rows, in place
            ++index;
            Source s(index);
            const uint32_t rows = 3;
            // Working in place needs the same stride for input and output, since row r must start
            // at the same address in both.
            const uint64_t ldi = n + (index % 2 ? 3 : 0), ldo = mode == 3 ? ldi : n + 1;
            std::vector<float> x = s.floats(rows * ldi + 1, -5, 5, mode == 1 ? 0.02 : 0);
            // A constant row has no variance, so only the 1e-5 passed to the kernel keeps the
            // division away from zero.
            if (mode == 2)
                for (float& v : x) v = 1.0f;
            Guarded X = in(x), G = in(s.floats(n, 0.5f, 2)), Bt = in(s.floats(n, -1, 1));
            // In mode 3 the output starts as a copy of the input and the kernel reads from it; X
            // is then not used.
            std::vector<float> out = mode == 3 ? x : std::vector<float>(rows * ldo + 1, kUnwritten);
            differential(label("layer_norm n", n, "mode", mode), {output_of(out)},
                         [&](const vs_backend* b, const std::vector<void*>& o) {
                             const float* src = mode == 3 ? (float*)o[0] : X.as<float>();
                             b->layer_norm((float*)o[0], ldo, src, ldi, rows, n, G.as<float>(),
                                           Bt.as<float>(), 1e-5f);
                         },
                         [&](const vs_backend* b) { return vs_takes_layer_norm(b, n) != 0; });
        }
    }
}

TEST(Differential, RowActivations) {
    // softmax, silu and gelu take every length: vector groups, then tails.
    std::vector<uint32_t> lengths;
    // Every length up to 40 gives each possible tail after groups of 8 or 16, including rows too
    // short for one group. The longer ones add the neighbours of 64 and larger sizes.
    for (uint32_t n = 0; n <= 40; ++n) lengths.push_back(n);
    for (uint32_t n : {63u, 64u, 65u, 100u, 200u, 1000u, 1024u}) lengths.push_back(n);
    int index = 0;
    for (uint32_t n : lengths) {
        for (int mode = 0; mode < 3; ++mode) {  // plain, specials, wide range
            ++index;
            Source s(index * 17u);
            // These kernels work in place, so x is both input and output. The wide range reaches
            // past about 88.7, where exp overflows a float, and equally far below zero, where it
            // vanishes.
            std::vector<float> x = mode == 2 ? s.floats(n, -120, 120) : s.floats(n, -6, 6, mode ? 0.08 : 0);
            const float scales[] = {1.0f, 0.125f, 0.0f, -1.0f};
            // Four scales against three modes: since 3 and 4 share no factor, each mode meets each
            // scale within four lengths. They include 0, which levels the row, and -1, which
            // reverses its order.
            const float scale = scales[index % 4];
            auto always = [](const vs_backend*) { return true; };
            differential(label("softmax n", n, "mode", mode, "scale", scale), {output_of(x)},
                         [&](const vs_backend* b, const std::vector<void*>& o) { b->softmax((float*)o[0], n, scale); },
                         always);
            differential(label("silu n", n, "mode", mode), {output_of(x)},
                         [&](const vs_backend* b, const std::vector<void*>& o) { b->silu((float*)o[0], n); }, always);
            differential(label("gelu n", n, "mode", mode), {output_of(x)},
                         [&](const vs_backend* b, const std::vector<void*>& o) { b->gelu((float*)o[0], n); }, always);
        }
    }
    // Rows of all -infinity and with +infinity.
    for (float v : {-INFINITY, INFINITY}) {
        // Nineteen values are one group of 16 and a tail of 3. One finite value among the
        // infinities means that for -infinity the whole weight belongs to index 3.
        std::vector<float> x(19, v);
        x[3] = 0.5f;
        differential(label("softmax infinities", v), {output_of(x)},
                     [&](const vs_backend* b, const std::vector<void*>& o) { b->softmax((float*)o[0], 19, 1.0f); },
                     [](const vs_backend*) { return true; });
    }
}

TEST(Differential, Glu) {
    int index = 0;
    for (uint32_t rows : {0u, 1u, 3u}) {
        for (uint32_t n : {0u, 8u, 16u, 24u, 512u, 5u}) {
            ++index;
            Source s(index * 3u);
            // An input row is twice as long as an output row, 2 * n values for n results, and the
            // two strides get their gaps from different remainders of the index.
            const uint64_t ldi = 2 * n + (index % 2 ? 3 : 0), ldo = n + (index % 3 ? 2 : 0);
            Guarded X = in(s.floats(rows * ldi + 1, -9, 9, 0.03));
            std::vector<float> out(rows * ldo + 1, kUnwritten);
            differential(label("glu rows", rows, "n", n), {output_of(out)},
                         [&](const vs_backend* b, const std::vector<void*>& o) {
                             b->glu((float*)o[0], ldo, X.as<float>(), ldi, rows, n);
                         },
                         [&](const vs_backend* b) { return vs_takes_glu(b, n) != 0; });
        }
    }
}

TEST(Differential, LstmCell) {
    // The one allowed difference: tanh of a NaN is -1 in the vector kernels,
    // +-1 by the NaN's sign in ref. Where a cell candidate is NaN, ref is
    // rerun with that candidate at -20 (whose tanh is exactly -1); where the
    // new cell state is NaN, only the magnitude of hidden must agree.
    int index = 0;
    for (uint32_t H : {0u, 8u, 16u, 24u, 640u, 5u}) {
        for (int mode = 0; mode < 3; ++mode) {
            ++index;
            Source s(index * 11u);
            // Four blocks of H gate inputs in one array. The cell candidates are the third block,
            // from 2 * H to 3 * H - 1, which is where the check and the substitution look for NaN.
            std::vector<float> gates = s.floats(4 * H, -8, 8, mode ? 0.1 : 0);
            std::vector<float> cell = s.floats(H, -3, 3, mode == 2 ? 0.1 : 0);
            std::vector<float> alt_gates = gates;
            for (uint32_t k = 0; k < H; ++k)
                if (isnan(alt_gates[2 * H + k])) alt_gates[2 * H + k] = -20.0f;
            // The cell state is updated in place, so the second run of ref gets its own copy and
            // `cell` remains the starting state for the compared runs.
            std::vector<float> alt_hidden(H, kUnwritten), alt_cell = cell;
            vs_backend_ref.lstm_cell(alt_hidden.data(), alt_cell.data(), alt_gates.data(), H);
            Guarded G = in(gates);
            std::vector<float> hidden(H, kUnwritten);
            // Index 0 is hidden and index 1 is cell, in the order of the output list passed to
            // differential. The returned text describes the first mismatch, and an empty one means
            // agreement.
            auto check = [&](const Results& want, const Results& got) -> std::string {
                const float* wh = (const float*)want[0].data();
                const float* wc = (const float*)want[1].data();
                const float* gh = (const float*)got[0].data();
                const float* gc = (const float*)got[1].data();
                // Any NaN matches any other, whatever its sign or payload. Everything else must
                // match bit for bit, so 0.0f and -0.0f differ.
                auto same = [](float a, float b) { return (isnan(a) && isnan(b)) || memcmp(&a, &b, 4) == 0; };
                for (uint32_t k = 0; k < H; ++k) {
                    const bool nan_candidate = isnan(gates[2 * H + k]);
                    // The substituted run supplies the expected values only at elements whose own
                    // candidate was NaN; the others keep those of the ordinary ref run.
                    float ec = nan_candidate ? alt_cell[k] : wc[k];
                    float eh = nan_candidate ? alt_hidden[k] : wh[k];
                    // Either result is accepted, so ref itself and a back end that follows its NaN
                    // sign pass as well as one that yields -1.
                    bool cell_ok = same(gc[k], ec) || same(gc[k], wc[k]);
                    // The last alternative covers a new cell state that is NaN: its tanh may be 1
                    // or -1, so hidden may differ in sign but not in size.
                    bool hidden_ok = same(gh[k], eh) || same(gh[k], wh[k]) ||
                                     (isnan(ec) && same(fabsf(gh[k]), fabsf(eh)));
                    if (!cell_ok || !hidden_ok)
                        return label("cell", k, "ref", wc[k], wh[k], "got", gc[k], gh[k]);
                }
                return "";
            };
            differential(label("lstm_cell H", H, "mode", mode), {output_of(hidden), output_of(cell)},
                         [&](const vs_backend* b, const std::vector<void*>& o) {
                             b->lstm_cell((float*)o[0], (float*)o[1], G.as<float>(), H);
                         },
                         [&](const vs_backend* b) { return vs_takes_lstm_cell(b, H) != 0; }, check);
        }
    }
}

TEST(Differential, DwconvSilu) {
    struct Shape { uint32_t T, K; };
    // T below K (no interior), interiors of exactly 8 and 9 steps, time chunks.
    const Shape shapes[] = {{1, 31}, {5, 31}, {38, 31}, {39, 31}, {12, 4}, {13, 4}, {200, 31},
                            {200, 1}, {10, 0}, {0, 3}, {64, 63}, {130, 63}, {20, 64}, {70, 9}};
    int index = 0;
    for (uint32_t channels : {8u, 16u, 72u, 136u, 5u}) {
        for (const Shape& sh : shapes) {
            ++index;
            Source s(index * 5u);
            const uint64_t ldi = channels + (index % 2 ? 3 : 0), ldo = channels + (index % 3 ? 1 : 0);
            Guarded X = in(s.floats(sh.T * ldi + 1, -2, 2, index % 4 == 0 ? 0.01 : 0));
            // One value more than channels * K, so that the weights are not empty for K = 0.
            Guarded Wt = in(s.floats((size_t)channels * sh.K + 1, -0.5f, 0.5f));
            Guarded Bs = in(s.floats(channels, -1, 1));
            std::vector<float> out(sh.T * ldo + 1, kUnwritten);
            differential(label("dwconv_silu channels", channels, "T", sh.T, "K", sh.K), {output_of(out)},
                         [&](const vs_backend* b, const std::vector<void*>& o) {
                             b->dwconv_silu((float*)o[0], ldo, X.as<float>(), ldi, sh.T, channels,
                                            Wt.as<float>(), Bs.as<float>(), sh.K);
                         },
                         [&](const vs_backend* b) { return vs_takes_dwconv_silu(b, channels, sh.K) != 0; });
        }
    }
}

TEST(Differential, Conv2dS2) {
    int index = 0;
    for (uint32_t channels : {8u, 16u, 264u, 5u}) {
        for (uint32_t W : {1u, 2u, 3u, 17u, 18u, 19u, 40u}) {
            for (uint32_t H : {1u, 2u, 5u, 6u, 9u}) {
                // The even widths are skipped at 264 channels; 1, 3, 17 and 19 still run.
                if (channels == 264 && W % 2 == 0) continue;  // keep the wide case short
                for (int depthwise = 0; depthwise < 2; ++depthwise) {
                    ++index;
                    Source s(index * 13u);
                    // Stride 2 rounds up: H = 5 gives 3 output rows and H = 6 also gives 3.
                    const uint32_t Ho = (H + 1) / 2, Wo = (W + 1) / 2;
                    // The whole image, or a band of output rows from the middle.
                    const uint32_t first = index % 3 == 0 && Ho > 1 ? 1 : 0, end = Ho;
                    // Output row y reads input rows 2y - 1 to 2y + 1, so a band starting at row 1
                    // needs input from row 1 on. For row 0 the row above the image does not exist,
                    // and y0 stays 0.
                    const uint32_t y0 = first ? 2 * first - 1 : 0;
                    // With H = 5 the band ends at output row 3, and min(5, 6) = 5 stops at the
                    // image's edge. Starting from y0 = 1, the buffer then holds input rows 1 to 4.
                    const uint32_t last = std::min(H, 2 * end);  // one past the band's last row
                    // Depthwise input has as many channels as the output; otherwise the input has
                    // a single channel. Either way there are nine weights per output channel.
                    const uint32_t g = depthwise ? channels : 1;
                    const int relu = index % 2;
                    // Holds just the input rows the band needs, beginning with y0. The kernel is
                    // given y0 along with the full height H, so it can tell the image's edge from
                    // the start of the buffer.
                    Guarded X = in(s.floats((size_t)(last - y0) * W * g + 1, -2, 2, index % 5 == 0 ? 0.02 : 0));
                    Guarded Wt = in(s.floats((size_t)9 * channels, -1, 1));
                    Guarded Bs = in(s.floats(channels, -0.5f, 0.5f));
                    std::vector<float> out((size_t)(end - first) * Wo * channels, kUnwritten);
                    differential(label("conv2d_s2 channels", channels, "W", W, "H", H, "depthwise",
                                       depthwise, "first", first, "relu", relu),
                                 {output_of(out)},
                                 [&](const vs_backend* b, const std::vector<void*>& o) {
                                     b->conv2d_s2((float*)o[0], X.as<float>(), y0, H, W, channels,
                                                  depthwise, Wt.as<float>(), Bs.as<float>(), relu,
                                                  first, end);
                                 },
                                 [&](const vs_backend* b) { return vs_takes_conv2d_s2(b, channels) != 0; });
                }
            }
        }
    }
}

TEST(Differential, Fft) {
    int index = 0;
    for (uint32_t N : {2u, 4u, 8u, 16u, 32u, 64u, 256u, 512u}) {
        const uint32_t M = N / 2;
        const FftTables t(N, true);
        Guarded C = in(t.cos_table), S = in(t.sin_table), Wn = in(t.window), Rv = in(t.bit_reverse);
        // The plan only points into the four guarded tables, so they have to stay alive for as
        // long as it is used.
        const vs_fft_plan plan = {N, Wn.as<float>(), C.as<float>(), S.as<float>(), Rv.as<uint16_t>()};
        for (uint32_t count : {0u, 1u, 7u, 8u, 9u, 17u}) {
            ++index;
            Source s(index * 23u);
            // A frame of N real samples gives M + 1 values, so that is the shortest possible row.
            const uint64_t ldo = M + 1 + (index % 2 ? 3 : 0);
            Guarded frames = in(s.floats((size_t)count * N + 1, -1, 1, index % 4 == 0 ? 0.01 : 0));
            std::vector<const float*> ptrs(count);
            // Five shares no factor with the counts used, so every frame appears once: for 8 the
            // order is 0, 5, 2, 7, 4, 1, 6, 3. With a count of 0 the body, and its remainder by
            // zero, is not reached.
            for (uint32_t f = 0; f < count; ++f)
                ptrs[f] = frames.as<float>() + (size_t)((f * 5) % count) * N;  // frames in any order
            Guarded P = in(ptrs);
            // A count of 0 is handled apart, because count - 1 would wrap around. Otherwise the
            // last row ends without a gap.
            std::vector<float> out(count ? (count - 1) * ldo + M + 1 : 0, kUnwritten);
            // Working space for the kernel. It is listed as an output so that each run receives a
            // pointer to it, but the comparison below looks only at the first output, since back
            // ends may leave different remains here.
            std::vector<float> scratch(8 * N, kUnwritten);
            differential(label("fft N", N, "count", count), {output_of(out), output_of(scratch)},
                         [&](const vs_backend* b, const std::vector<void*>& o) {
                             b->fft((float*)o[0], ldo, P.as<const float*>(), count, &plan, (float*)o[1]);
                         },
                         [&](const vs_backend* b) { return vs_takes_fft(b, &plan, nullptr) != 0; },
                         [](const Results& want, const Results& got) { return compare(want[0], got[0], true); });
        }
    }
}

TEST(Differential, Fir) {
    int index = 0;
    for (uint32_t rows : {0u, 1u, 7u, 8u, 9u, 17u}) {
        for (uint32_t n_out : {1u, 2u, 3u, 5u}) {
            ++index;
            Source s(index * 29u);
            std::vector<uint32_t> start(n_out), taps(n_out);
            std::vector<uint64_t> offset(n_out);
            uint64_t coef_count = 0;
            uint32_t row_len = 0;
            for (uint32_t j = 0; j < n_out; ++j) {
                // For odd cases the second output has no taps at all; the others have 1 to 23.
                taps[j] = (j == 1 && index % 2) ? 0 : 1 + s.below(23);
                start[j] = s.below(9);
                offset[j] = coef_count;
                // Leaves up to two unused coefficients between outputs, so a kernel has to go by
                // the offsets and can't assume that the sets are adjacent.
                coef_count += taps[j] + s.below(3);
                row_len = std::max(row_len, start[j] + taps[j]);
            }
            // Two cases in three have rows that end with the last sample some output needs. In the
            // last row that sample lies right before the inaccessible page, so reading a whole
            // vector beyond it faults.
            const uint32_t ldi = row_len + (index % 3 == 0 ? 4 : 0);  // else the last sample is used
            Guarded X = in(s.floats((size_t)rows * ldi, -1, 1, index % 4 == 0 ? 0.02 : 0));
            Guarded Cf = in(s.floats(coef_count, -1, 1));
            // The offset, start and tap tables are guarded too, so reading past their n_out
            // entries is caught as well.
            Guarded O = in(offset), St = in(start), Tp = in(taps);
            std::vector<float> out((size_t)rows * n_out, kUnwritten);
            differential(label("fir rows", rows, "outputs", n_out), {output_of(out)},
                         [&](const vs_backend* b, const std::vector<void*>& o) {
                             b->fir((float*)o[0], X.as<float>(), rows, ldi, n_out, Cf.as<float>(),
                                    O.as<uint64_t>(), St.as<uint32_t>(), Tp.as<uint32_t>());
                         },
                         [](const vs_backend*) { return true; });
        }
    }
}
