// The differential harness: every slot of every back end this processor
// supports, run into guarded buffers and compared bit for bit with ref.
// Back ends come from vs_backend_preference; a call outside a back end's
// stated sizes (vs_takes_*) is not compared for it.
#pragma once

#include <gtest/gtest.h>
#include <math.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "guarded.h"
#include "kernels/kernels.h"

namespace vs_test {

// Back ends to compare with ref: supported here, in preference order.
std::vector<const vs_backend*> vector_backends();

// amx-int8 with its product run on the software tile model; it takes
// amx-int8's sizes. vector_backends has it where AVX-512 VNNI has no AMX.
const vs_backend& amx_tile_model();

// Seeded source of inputs. `special` mixes in the special-value table
// (signed zeros, infinities, NaNs, subnormals, the extremes) at that rate.
struct Source {
    explicit Source(uint32_t seed) : rng(seed) {}
    float uniform(float lo, float hi);
    float special_value();
    std::vector<float> floats(size_t n, float lo = -4, float hi = 4, double special = 0);
    std::vector<int8_t> bytes(size_t n, int lo = -128, int hi = 127);
    uint32_t below(uint32_t n) { return rng() % n; }
    std::mt19937 rng;
};

// One output buffer: its start contents, and whether it holds floats (any
// NaN equals any NaN) or bytes.
struct Output {
    std::vector<uint8_t> init;
    bool floats = true;
};

template <class T>
Output output_of(const std::vector<T>& v, bool floats = true) {
    Output o;
    o.init.assign((const uint8_t*)v.data(), (const uint8_t*)(v.data() + v.size()));
    o.floats = floats;
    return o;
}

using Results = std::vector<std::vector<uint8_t>>;
using Call = std::function<void(const vs_backend*, const std::vector<void*>&)>;
using Takes = std::function<bool(const vs_backend*)>;
// Returns "" when got is acceptable against ref's want, else what differs.
using Check = std::function<std::string(const Results& want, const Results& got)>;

// Runs ref, then every vector back end that takes the call, each into fresh
// guarded copies of the outputs, and reports every difference.
void differential(const std::string& label, const std::vector<Output>& outputs, const Call& call,
                  const Takes& takes, const Check& check = {},
                  const std::vector<const vs_backend*>& backends = vector_backends());

// The default comparison of one output: "" or the first difference.
std::string compare(const std::vector<uint8_t>& want, const std::vector<uint8_t>& got, bool floats);

// One int8 product shape. `all_min`: every weight -128 and every activation
// -127, the largest sums the VNNI products must carry.
struct Q8Shape {
    uint32_t M, K, B, N;
    bool all_min = false;
};

// The shapes that cross every back end's product paths: tiles, tails, row
// chunks, blockings, the tile products' limits and fallbacks.
std::vector<Q8Shape> matmul_q8_shapes();

// The product of one shape, its inputs drawn by `index`, without bias, with
// bias and accumulating, compared over `backends`.
void differential_matmul_q8(const Q8Shape& shape, int index,
                            const std::vector<const vs_backend*>& backends = vector_backends());

}  // namespace vs_test
