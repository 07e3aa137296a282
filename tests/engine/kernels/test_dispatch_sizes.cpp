// Calls outside a back end's sizes, through the dispatch functions with each
// supported back end forced: no crash, no write outside the buffers, and the
// values ref gives (or, for a call no back end can take, nothing written).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "differential.h"

using namespace vs_test;

namespace {

struct BadCall {
    const char* what;
    std::vector<Output> outputs;
    // Through the dispatch (backend null) or straight into a descriptor.
    Call call;
    bool refused;  // nothing may be written
};

// Runs one call through the dispatch, with VESMER_KERNELS forced, in a child
// process (the choice is once per process); the child reports 0 when the
// outputs equal ref's (or are untouched) and nothing was written outside.
int dispatch_in_child(const vs_backend* forced, const BadCall& c) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("VESMER_KERNELS", forced->name, 1);
        if (vs_backend_select(nullptr, 0) != forced) _exit(50);
        std::vector<Guarded> ref_bufs, bufs;
        std::vector<void*> ref_ptrs, ptrs;
        for (const Output& o : c.outputs) {
            ref_bufs.push_back(guarded_copy(o.init, true));
            ref_ptrs.push_back(ref_bufs.back().as<void>());
            bufs.push_back(guarded_copy(o.init, true));
            ptrs.push_back(bufs.back().as<void>());
        }
        if (!c.refused) c.call(&vs_backend_ref, ref_ptrs);
        c.call(nullptr, ptrs);
        for (size_t i = 0; i < bufs.size(); ++i) {
            if (!bufs[i].intact()) _exit(60 + (int)i);
            const uint8_t* p = bufs[i].as<uint8_t>();
            const uint8_t* r = ref_bufs[i].as<uint8_t>();
            std::vector<uint8_t> got(p, p + c.outputs[i].init.size());
            std::vector<uint8_t> want(r, r + c.outputs[i].init.size());
            if (!compare(want, got, c.outputs[i].floats).empty()) _exit(70 + (int)i);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace

TEST(DispatchSizes, OutsideEveryBackEndsSizesGoesToRefOrIsRefused) {
    Source s(77);
    constexpr float kU = 1234.5f;
    Guarded src = guarded_copy(s.floats(4096, -2, 2));
    Guarded bytes = guarded_copy(s.bytes(16 * 16416));
    Guarded act = guarded_copy(s.bytes(1 << 16, -127, 127));  // as quantize makes them
    Guarded scales = guarded_copy(s.floats(4096, 0.001f, 0.01f));
    Guarded gamma = guarded_copy(s.floats(1024, 0.5f, 2));
    const float* f = src.as<float>();
    const int8_t* w = bytes.as<int8_t>();
    const float* sc = scales.as<float>();
    const float* g = gamma.as<float>();
    auto q8 = [&](uint32_t K, uint32_t B, uint32_t M) {
        return vs_q8{act.as<int8_t>(), (float*)sc, K, B, M};
    };
    std::vector<BadCall> calls;
    // Quantize: a block of 0, and blocks no vector back end takes.
    for (uint32_t B : {0u, 20u, 40u, 24u}) {
        calls.push_back({"quantize", {output_of(std::vector<int8_t>(3 * 120, 9), false), output_of(std::vector<float>(3 * 6 + 3, kU))},
                         [=](const vs_backend* b, const std::vector<void*>& o) {
                             vs_q8 q = {(int8_t*)o[0], (float*)o[1], 120, B, 3};
                             b ? b->quantize(&q, f, 120) : vs_quantize(&q, f, 120);
                         }, false});
    }
    // int8 product: B of 0, K of 0, K past the vector limit, B not a multiple
    // of 32; refused: N not a multiple of 16, K not a multiple of 4.
    struct Q { uint32_t K, B, M, N; bool refused; };
    for (Q c : {Q{128, 0, 3, 16, false}, Q{0, 32, 2, 16, false}, Q{16416, 32, 2, 16, false},
                Q{96, 12, 5, 32, false}, Q{96, 48, 17, 16, false}, Q{128, 32, 2, 8, true},
                Q{130, 2, 2, 16, true}}) {
        calls.push_back({"matmul_q8", {output_of(std::vector<float>(c.M * c.N, kU))},
                         [=](const vs_backend* b, const std::vector<void*>& o) {
                             vs_q8 a = q8(c.K, c.B, c.M);
                             b ? b->matmul_q8((float*)o[0], c.N, w, sc, sc, c.N, &a, 0)
                               : vs_matmul_q8((float*)o[0], c.N, w, sc, sc, c.N, &a, 0);
                         }, c.refused});
    }
    calls.push_back({"matmul_f32 N 40", {output_of(std::vector<float>(3 * 40, kU))},
                     [=](const vs_backend* b, const std::vector<void*>& o) {
                         b ? b->matmul_f32((float*)o[0], 40, f, 8, 40, 8, f, 8, 3, nullptr, 0, 1)
                           : vs_matmul_f32((float*)o[0], 40, f, 8, 40, 8, f, 8, 3, nullptr, 0, 1);
                     }, false});
    calls.push_back({"layer_norm n 20", {output_of(std::vector<float>(2 * 20, kU))},
                     [=](const vs_backend* b, const std::vector<void*>& o) {
                         b ? b->layer_norm((float*)o[0], 20, f, 20, 2, 20, g, g, 1e-5f)
                           : vs_layer_norm((float*)o[0], 20, f, 20, 2, 20, g, g, 1e-5f);
                     }, false});
    calls.push_back({"glu n 5", {output_of(std::vector<float>(2 * 5, kU))},
                     [=](const vs_backend* b, const std::vector<void*>& o) {
                         b ? b->glu((float*)o[0], 5, f, 10, 2, 5) : vs_glu((float*)o[0], 5, f, 10, 2, 5);
                     }, false});
    calls.push_back({"lstm_cell H 5", {output_of(std::vector<float>(5, kU)), output_of(std::vector<float>(5, 0.5f))},
                     [=](const vs_backend* b, const std::vector<void*>& o) {
                         b ? b->lstm_cell((float*)o[0], (float*)o[1], f, 5)
                           : vs_lstm_cell((float*)o[0], (float*)o[1], f, 5);
                     }, false});
    for (uint32_t K : {65u, 3u}) {
        const uint32_t ch = K == 3 ? 5 : 8;
        calls.push_back({"dwconv_silu", {output_of(std::vector<float>(20 * ch, kU))},
                         [=](const vs_backend* b, const std::vector<void*>& o) {
                             b ? b->dwconv_silu((float*)o[0], ch, f, ch, 20, ch, f, f, K)
                               : vs_dwconv_silu((float*)o[0], ch, f, ch, 20, ch, f, f, K);
                         }, false});
    }
    calls.push_back({"conv2d_s2 channels 5", {output_of(std::vector<float>(3 * 4 * 5, kU))},
                     [=](const vs_backend* b, const std::vector<void*>& o) {
                         b ? b->conv2d_s2((float*)o[0], f, 0, 6, 7, 5, 1, f, f, 1, 0, 3)
                           : vs_conv2d_s2((float*)o[0], f, 0, 6, 7, 5, 1, f, f, 1, 0, 3);
                     }, false});
    // FFT of length 8 (below the vector minimum), 12 and 1 (no power of two: refused).
    static const uint16_t rev[8] = {0, 2, 1, 3, 0, 0, 0, 0};
    for (uint32_t N : {8u, 12u, 1u}) {
        calls.push_back({"fft", {output_of(std::vector<float>(3 * 9, kU)), output_of(std::vector<float>(8 * 16, kU))},
                         [=](const vs_backend* b, const std::vector<void*>& o) {
                             vs_fft_plan plan = {N, f, f, f, rev};
                             const float* frames[3] = {f, f + 64, f + 128};
                             b ? b->fft((float*)o[0], 9, frames, 3, &plan, (float*)o[1])
                               : vs_fft((float*)o[0], 9, frames, 3, &plan, (float*)o[1]);
                         }, N != 8});
    }
    for (const vs_backend* const* p = vs_backend_preference; *p; ++p) {
        if (vs_cpu_missing((*p)->features)) continue;
        for (const BadCall& c : calls) {
            // The FFT scratch differs by design between back ends; compare out only.
            BadCall cc = c;
            if (strcmp(c.what, "fft") == 0 && !c.refused) {
                cc.outputs.resize(1);
                cc.call = [c, scratch = std::make_shared<Guarded>(guarded_copy(c.outputs[1].init, true))](
                              const vs_backend* b, const std::vector<void*>& o) {
                    c.call(b, {o[0], scratch->as<void>()});
                };
            }
            EXPECT_EQ(dispatch_in_child(*p, cc), 0) << (*p)->name << " " << c.what << " #" << (&c - calls.data());
        }
    }
}
