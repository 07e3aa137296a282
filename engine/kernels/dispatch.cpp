// The once-per-process back-end choice and the 13 dispatch functions.
#include <atomic>
#include <stdlib.h>
#include <string.h>

#include "kernels/contest.h"
#include "kernels/kernels.h"
#include "platform/platform.h"

namespace {

// Goes from null to a descriptor once and does not change afterwards, so a pointer loaded from it
// stays valid.
std::atomic<const vs_backend*> g_chosen{nullptr};
// Set to 1 by the thread that runs the automatic choice and not reset; the others wait for
// g_chosen.
std::atomic<uint32_t> g_selecting{0};

// Publishes b unless a back end is already chosen; returns the one in use.
const vs_backend* publish(const vs_backend* b) {
    // A failed exchange means another thread published first. The reload then returns that
    // thread's back end, so the result can differ from b.
    const vs_backend* expected = nullptr;
    g_chosen.compare_exchange_strong(expected, b, std::memory_order_acq_rel);
    return g_chosen.load(std::memory_order_acquire);
}

// Uses features alone, with no timing and no environment variable. It is the fallback when
// VESMER_KERNELS names a back end that cannot be used.
const vs_backend* first_supported() {
    for (const vs_backend* const* p = vs_backend_preference; *p; ++p)
        if (!vs_cpu_missing((*p)->features)) return *p;
    return &vs_backend_ref;
}

const vs_backend* choose_automatically() {
    if (const vs_backend* b = g_chosen.load(std::memory_order_acquire)) return b;
    uint32_t idle = 0;
    // One thread wins this exchange and makes the choice, so the contest is not run twice at once.
    // The losers spin until g_chosen is set, whether by the winner or by a thread that published a
    // named back end.
    if (!g_selecting.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) {
        const vs_backend* b;
        while (!(b = g_chosen.load(std::memory_order_acquire))) __builtin_ia32_pause();
        return b;
    }
    // Eight matches VS_BENCH_MAX_CANDIDATES, the number the contest record holds.
    const vs_backend* candidates[8];
    int count = 0;
    for (const vs_backend* const* p = vs_backend_preference; *p && count < 8; ++p) {
        if (vs_cpu_missing((*p)->features)) continue;
        candidates[count++] = *p;
        // The first supported back end with contest 0 becomes the baseline and ends the list, as
        // the contest expects its baseline last. If it is also the first one supported, count is 1
        // and nothing is timed.
        if ((*p)->contest == 0) break;
    }
    // Contenders (a set contest flag) must beat the baseline on this machine.
    return publish(count == 1 ? candidates[0] : vs_backend_contest(candidates, count));
}

// The back end in use, choosing one first when needed; never fails.
inline const vs_backend* backend() {
    // After the first choice a kernel call costs just this load; the rest runs only while nothing
    // is published.
    const vs_backend* b = g_chosen.load(std::memory_order_acquire);
    if (b) return b;
    // No error buffer is passed, so an unusable VESMER_KERNELS is silent on this path and
    // first_supported takes over. Callers that want the sentence call vs_backend_select themselves
    // beforehand.
    b = vs_backend_select(nullptr, 0);
    if (!b) b = first_supported();
    return publish(b);
}

// A size of 0 counts as a multiple; callers that cannot take 0 test for it separately. The divisor
// must not be 0.
inline bool multiple(uint32_t n, uint32_t of) {
    return n % of == 0;
}

}  // namespace

extern "C" const vs_backend* vs_backend_select(char* err, size_t size) {
    const char* want = getenv("VESMER_KERNELS");
    // An empty value is treated like an unset one.
    if (!want || !*want) return choose_automatically();
    const vs_backend* named = nullptr;
    for (const vs_backend* const* p = vs_backend_preference; *p; ++p)
        if (strcmp((*p)->name, want) == 0) {
            named = *p;
            break;
        }
    if (!named) {
        if (err && size)
            vs_format(err, size, "VESMER_KERNELS=%s is not among this build's backends", want);
        return nullptr;
    }
    if (const char* missing = vs_cpu_missing(named->features)) {
        if (err && size)
            vs_format(err, size, "VESMER_KERNELS=%s uses %s, which this CPU does not have", want,
                      missing);
        return nullptr;
    }
    // A named back end does not replace one already in use: publish returns the earlier choice.
    return publish(named);
}

extern "C" const char* vs_backend_description(void) {
    return backend()->description;
}

extern "C" const vs_q8_flipped* vs_q8_flipped_ops(const vs_q8* a) {
    // amx-int8 keeps its tile path; the others read no unsigned operand.
    const vs_backend* b = backend();
    // The 16 is a placeholder for N, which vs_takes_matmul_q8 ignores, so only the shape of the
    // activations decides. Comparing addresses ties the answer to the one descriptor that has a
    // flipped product.
    if (b != &vs_backend_avx512_vnni || !vs_takes_matmul_q8(b, 16, a)) return nullptr;
    return &vs_q8_flipped_avx512;
}

// ---- sizes each back end takes ------------------------------------------

extern "C" int vs_takes_quantize(const vs_backend* b, const vs_q8* q) {
    // Block 0 must be ruled out first, because 0 passes the multiple test.
    return q->block != 0 && multiple(q->block, vs_backend_sizes_of(b)->quantize_block);
}

extern "C" int vs_takes_matmul_q8(const vs_backend* b, uint32_t N, const vs_q8* a) {
    const vs_backend_sizes* s = vs_backend_sizes_of(b);
    (void)N;  // refused below unless a multiple of 16, which every back end takes
    // The lower bound on cols also shuts out 0, which would pass as a multiple. The upper bound is
    // inclusive.
    return a->block != 0 && multiple(a->block, s->matmul_q8_block) &&
           a->cols >= s->matmul_q8_cols && multiple(a->cols, s->matmul_q8_cols) &&
           a->cols <= s->matmul_q8_max_cols;
}

extern "C" int vs_takes_matmul_f32(const vs_backend* b, uint32_t N) {
    return multiple(N, vs_backend_sizes_of(b)->matmul_f32_cols);
}

extern "C" int vs_takes_layer_norm(const vs_backend* b, uint32_t n) {
    return multiple(n, vs_backend_sizes_of(b)->layer_norm_width);
}

extern "C" int vs_takes_glu(const vs_backend* b, uint32_t n) {
    return multiple(n, vs_backend_sizes_of(b)->glu_width);
}

extern "C" int vs_takes_dwconv_silu(const vs_backend* b, uint32_t channels, uint32_t K) {
    const vs_backend_sizes* s = vs_backend_sizes_of(b);
    return multiple(channels, s->conv_channels) && K <= s->dwconv_max_taps;
}

extern "C" int vs_takes_conv2d_s2(const vs_backend* b, uint32_t channels) {
    return multiple(channels, vs_backend_sizes_of(b)->conv_channels);
}

extern "C" int vs_takes_lstm_cell(const vs_backend* b, uint32_t H) {
    return multiple(H, vs_backend_sizes_of(b)->lstm_cells);
}

extern "C" int vs_takes_fft(const vs_backend* b, const vs_fft_plan* plan, const float* scratch) {
    // A back end whose minimum is at most 2 has no alignment rule. For others the low five address
    // bits of scratch must be 0, so a buffer at an odd multiple of 16 goes to ref.
    const uint32_t min = vs_backend_sizes_of(b)->fft_min_length;
    if (plan->length < min) return 0;
    return min <= 2 || ((uintptr_t)scratch & 31) == 0;
}

extern "C" int vs_refuses_matmul_q8(uint32_t N, const vs_q8* a) {
    // The panel layout is defined for whole panels of 16 rows and k-groups of 4.
    return N % 16 != 0 || a->cols % 4 != 0;
}

extern "C" int vs_refuses_fft(const vs_fft_plan* plan) {
    const uint32_t n = plan->length;
    // A power of two shares no bit with its predecessor: 512 & 511 is 0, while 768 & 767 is 512.
    // At the limit of 131072 the N/2 = 65536 table positions still fit the uint16_t entries of
    // bit_reverse.
    return n < 2 || (n & (n - 1)) != 0 || n > 131072;
}

// ---- dispatch -------------------------------------------------------------
// Calls within the chosen back end's sizes cost a few compares, a load and an
// indirect call; other calls go to ref, which gives the same values.

extern "C" void vs_quantize(vs_q8* q, const float* src, uint64_t ld) {
    // The choice is held in a local, so falling back to ref affects this call only and the next
    // one tests its own sizes.
    const vs_backend* b = backend();
    if (!vs_takes_quantize(b, q)) b = &vs_backend_ref;
    b->quantize(q, src, ld);
}

extern "C" void vs_matmul_q8(float* out, uint64_t ldo, const int8_t* w, const float* w_scale,
                             const float* bias, uint32_t N, const vs_q8* a, int accumulate) {
    // Refusal comes before the back end is looked up, so out stays untouched and ref does not see
    // the call either. Sizes that pass here but not the next test still run, on ref.
    if (vs_refuses_matmul_q8(N, a)) return;
    const vs_backend* b = backend();
    if (!vs_takes_matmul_q8(b, N, a)) b = &vs_backend_ref;
    b->matmul_q8(out, ldo, w, w_scale, bias, N, a, accumulate);
}

extern "C" void vs_matmul_f32(float* Y, uint64_t ldy, const float* R, uint32_t P, uint32_t N,
                              uint32_t K, const float* X, uint64_t ldx, uint32_t M,
                              const float* D, uint64_t ldd, int relu) {
    const vs_backend* b = backend();
    if (!vs_takes_matmul_f32(b, N)) b = &vs_backend_ref;
    b->matmul_f32(Y, ldy, R, P, N, K, X, ldx, M, D, ldd, relu);
}

extern "C" void vs_layer_norm(float* out, uint64_t ldo, const float* in, uint64_t ldi,
                              uint32_t rows, uint32_t n, const float* gamma, const float* beta,
                              float eps) {
    const vs_backend* b = backend();
    if (!vs_takes_layer_norm(b, n)) b = &vs_backend_ref;
    b->layer_norm(out, ldo, in, ldi, rows, n, gamma, beta, eps);
}

extern "C" void vs_softmax(float* x, uint32_t n, float scale) {
    // No size test, since this slot takes every n on every back end; silu, gelu and fir go
    // straight through likewise.
    backend()->softmax(x, n, scale);
}

extern "C" void vs_silu(float* x, uint64_t n) {
    backend()->silu(x, n);
}

extern "C" void vs_gelu(float* x, uint64_t n) {
    backend()->gelu(x, n);
}

extern "C" void vs_glu(float* out, uint64_t ldo, const float* in, uint64_t ldi, uint32_t rows,
                       uint32_t n) {
    const vs_backend* b = backend();
    if (!vs_takes_glu(b, n)) b = &vs_backend_ref;
    b->glu(out, ldo, in, ldi, rows, n);
}

extern "C" void vs_dwconv_silu(float* out, uint64_t ldo, const float* in, uint64_t ldi,
                               uint32_t T, uint32_t channels, const float* w, const float* bias,
                               uint32_t K) {
    const vs_backend* b = backend();
    // Both the channel count and the tap count K can send the call to ref.
    if (!vs_takes_dwconv_silu(b, channels, K)) b = &vs_backend_ref;
    b->dwconv_silu(out, ldo, in, ldi, T, channels, w, bias, K);
}

extern "C" void vs_conv2d_s2(float* out, const float* in, uint32_t y0, uint32_t H, uint32_t W,
                             uint32_t channels, int depthwise, const float* w, const float* bias,
                             int relu, uint32_t first, uint32_t end) {
    const vs_backend* b = backend();
    if (!vs_takes_conv2d_s2(b, channels)) b = &vs_backend_ref;
    b->conv2d_s2(out, in, y0, H, W, channels, depthwise, w, bias, relu, first, end);
}

extern "C" void vs_lstm_cell(float* hidden, float* cell, const float* gates, uint32_t H) {
    const vs_backend* b = backend();
    if (!vs_takes_lstm_cell(b, H)) b = &vs_backend_ref;
    b->lstm_cell(hidden, cell, gates, H);
}

extern "C" void vs_fft(float* out, uint64_t ldo, const float* const* frames, uint32_t count,
                       const vs_fft_plan* plan, float* scratch) {
    if (vs_refuses_fft(plan)) return;
    const vs_backend* b = backend();
    // Depends on the scratch address as well as the length, so the same plan can run on the chosen
    // back end in one call and on ref in another.
    if (!vs_takes_fft(b, plan, scratch)) b = &vs_backend_ref;
    b->fft(out, ldo, frames, count, plan, scratch);
}

extern "C" void vs_fir(float* out, const float* in, uint32_t rows, uint32_t ldi, uint32_t n_out,
                       const float* coef, const uint64_t* coef_offset, const uint32_t* start,
                       const uint32_t* taps) {
    backend()->fir(out, in, rows, ldi, n_out, coef, coef_offset, start, taps);
}
