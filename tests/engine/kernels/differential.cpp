#include "differential.h"

#include <string.h>

#include <sstream>

#include "kernels/avx512/avx512.h"

namespace vs_test {

namespace {

// amx-int8 with its product run on the software tile model: compared where
// the processor has AVX-512 VNNI but no AMX. It takes amx-int8's sizes.
const vs_backend& amx_tile_model() {
    static const vs_backend b = [] {
        vs_backend m = vs_backend_amx_int8;
        m.name = "amx-int8 (tile model)";
        m.matmul_q8 = vs_amx_model_matmul_q8;
        return m;
    }();
    return b;
}

const vs_backend* sizes_of(const vs_backend* b) {
    return b == &amx_tile_model() ? &vs_backend_amx_int8 : b;
}

}  // namespace

std::vector<const vs_backend*> vector_backends() {
    std::vector<const vs_backend*> out;
    for (const vs_backend* const* p = vs_backend_preference; *p; ++p)
        if (*p != &vs_backend_ref && !vs_cpu_missing((*p)->features)) out.push_back(*p);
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
        88.0f, -87.0f, 100.0f, -100.0f, 0.625f, 1.41421366f, 5.65685415f,
    };
    return kSpecial[below(sizeof kSpecial / sizeof kSpecial[0])];
}

std::vector<float> Source::floats(size_t n, float lo, float hi, double special) {
    std::vector<float> v(n);
    std::bernoulli_distribution pick(special);
    for (float& x : v) x = special > 0 && pick(rng) ? special_value() : uniform(lo, hi);
    return v;
}

std::vector<int8_t> Source::bytes(size_t n, int lo, int hi) {
    std::vector<int8_t> v(n);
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
        if (memcmp(&a, &b, 4) != 0) {
            os << "float " << i / 4 << ": ref " << a << " (" << std::hexfloat << a << "), got "
               << std::defaultfloat << b << " (" << std::hexfloat << b << ")";
            return os.str();
        }
    }
    return "";
}

namespace {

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
        if (!takes(sizes_of(b))) continue;
        fault.clear();
        const Results got = run(b, outputs, call, fault);
        EXPECT_EQ(fault, "") << b->name << " " << label;
        std::string diff;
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

}  // namespace vs_test
