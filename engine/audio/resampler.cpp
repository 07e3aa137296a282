// Down-mix to mono and rational polyphase rate conversion.
//
// A rate pair r_in:r_out reduces to L:M; every cycle takes L input samples and
// gives M outputs, output i of a cycle being one dot product of a Hann-windowed
// sinc phase with the cycle's window of the input FIFO. The dot products run
// in the kernel vs_fir. The FIFO starts with H zeros so output j lies exactly
// at input time j / r_out.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "include/vesmer_engine.h"
#include "kernels/kernels.h"

namespace {

constexpr uint64_t kFirstGrowth = 65536;  // samples
constexpr int32_t kMaxRate = 1000000;
constexpr uint32_t kMaxChannels = 32;

struct Filter {
    uint32_t L, M, H, N;
    uint32_t* first;    // M entries: first input position of each phase
    uint32_t* taps;     // M entries
    uint64_t* offset;   // M entries: where each phase's coefficients start
    float* coef;
    float* fifo;
    uint64_t fill, cap;
    float* scratch;     // M outputs
    uint64_t total_in, total_out;
};

}  // namespace

struct vs_resampler {
    int32_t target_rate;
    int32_t input_rate;  // 0 until declared
    uint32_t channels;
    float weights[kMaxChannels];
    Filter* filter;      // null when the rates are equal
    float* mix;
    uint64_t mix_cap;
    float* out;
    uint64_t out_len, out_cap;
};

namespace {

void filter_free(Filter* f) {
    if (!f) return;
    free(f->first);
    free(f->taps);
    free(f->offset);
    free(f->coef);
    free(f->fifo);
    free(f->scratch);
    free(f);
}

uint64_t gcd(uint64_t a, uint64_t b) {
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

double coefficient(uint32_t k, uint32_t H, uint32_t L, double phase, double P, double S) {
    double x = (((double)k - (double)H) / L - phase) * P;
    if (fabs(x) > 6.0) return 0.0;
    double sinc = x == 0.0 ? 1.0 : sin(M_PI * x) / (M_PI * x);
    double w = cos(M_PI * x / 12.0);
    return S * sinc * w * w;
}

Filter* filter_new(int32_t rate_in, int32_t rate_out) {
    if (rate_in < 1 || rate_in > kMaxRate || rate_out < 1 || rate_out > kMaxRate) return nullptr;
    uint64_t g = gcd((uint64_t)rate_in, (uint64_t)rate_out);
    uint32_t L = (uint32_t)(rate_in / g), M = (uint32_t)(rate_out / g);
    double P = 0.99 * (double)(L < M ? L : M);
    uint32_t H = (uint32_t)ceil(6.0 * L / P);
    uint32_t N = L + 2 * H;
    double S = P / L;

    Filter* f = static_cast<Filter*>(calloc(1, sizeof(Filter)));
    if (!f) return nullptr;
    f->L = L;
    f->M = M;
    f->H = H;
    f->N = N;
    f->first = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * M));
    f->taps = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * M));
    f->offset = static_cast<uint64_t*>(malloc(sizeof(uint64_t) * M));
    f->scratch = static_cast<float*>(malloc(sizeof(float) * M));
    if (!f->first || !f->taps || !f->offset || !f->scratch) {
        filter_free(f);
        return nullptr;
    }

    // Each phase is non-zero only where |x| <= 6, a window of about 12 L / P
    // positions around H + L i / M; a two-position margin on each side covers
    // rounding, so the scan finds the same first and last non-zero taps as a
    // scan of all N positions.
    const double reach = 6.0 * L / P + 2.0;
    auto span = [&](uint32_t i, uint32_t* lo, uint32_t* hi) {
        double centre = H + (double)L * (double)((float)i / (float)M);
        double a = floor(centre - reach), b = ceil(centre + reach);
        *lo = a < 0 ? 0 : (uint32_t)a;
        *hi = b > N - 1 ? N - 1 : (uint32_t)b;
    };
    // First pass: the trimmed extent of every phase, to size the table.
    uint64_t total = 0;
    for (uint32_t i = 0; i < M; ++i) {
        double phase = (double)((float)i / (float)M);
        uint32_t lo, hi;
        span(i, &lo, &hi);
        uint32_t first = 0, last = 0;
        bool any = false;
        for (uint32_t k = lo; k <= hi; ++k) {
            if ((float)coefficient(k, H, L, phase, P, S) != 0.0f) {
                if (!any) first = k;
                last = k;
                any = true;
            }
        }
        f->first[i] = any ? first : 0;
        f->taps[i] = any ? last - first + 1 : 0;
        f->offset[i] = total;
        total += f->taps[i];
    }
    f->coef = static_cast<float*>(malloc(sizeof(float) * (total ? total : 1)));
    if (!f->coef) {
        filter_free(f);
        return nullptr;
    }
    for (uint32_t i = 0; i < M; ++i) {
        double phase = (double)((float)i / (float)M);
        for (uint32_t t = 0; t < f->taps[i]; ++t)
            f->coef[f->offset[i] + t] = (float)coefficient(f->first[i] + t, H, L, phase, P, S);
    }

    uint64_t extra = L < 128 ? 4096 : ((uint64_t)32 * L < 65536 ? (uint64_t)32 * L : 65536);
    f->cap = 2 * (uint64_t)N + extra;
    f->fifo = static_cast<float*>(calloc(f->cap, sizeof(float)));
    if (!f->fifo) {
        filter_free(f);
        return nullptr;
    }
    f->fill = H;  // H zeros
    return f;
}

// Grows the output to hold `more` further samples; false leaves it unchanged.
bool reserve_out(vs_resampler* r, uint64_t more) {
    if (more > UINT64_MAX / sizeof(float) - r->out_len) return false;
    uint64_t need = r->out_len + more;
    if (need <= r->out_cap) return true;
    uint64_t cap = r->out_cap ? r->out_cap : kFirstGrowth;
    while (cap < need) {
        if (cap > UINT64_MAX / sizeof(float) / 2) return false;
        cap *= 2;
    }
    float* p = static_cast<float*>(realloc(r->out, cap * sizeof(float)));
    if (!p) return false;
    r->out = p;
    r->out_cap = cap;
    return true;
}

// Runs every complete cycle in the FIFO, at most `limit` outputs' worth of
// whole cycles plus, when limit is not a multiple of M, one cycle into the
// scratch of which only the outputs still wanted are kept. The output has room.
void run_cycles(vs_resampler* r, uint64_t limit) {
    Filter* f = r->filter;
    if (f->fill < f->N) return;
    uint64_t cycles = (f->fill - f->N) / f->L + 1;
    uint64_t whole = limit / f->M;
    uint64_t direct = cycles < whole ? cycles : whole;
    if (direct)
        vs_fir(r->out + r->out_len, f->fifo, (uint32_t)direct, f->L, f->M, f->coef, f->offset,
               f->first, f->taps);
    uint64_t produced = direct * f->M;
    uint64_t used = direct;
    if (cycles > direct && limit - produced > 0) {
        vs_fir(f->scratch, f->fifo + direct * f->L, 1, f->L, f->M, f->coef, f->offset, f->first,
               f->taps);
        uint64_t keep = limit - produced < f->M ? limit - produced : f->M;
        memcpy(r->out + r->out_len + produced, f->scratch, keep * sizeof(float));
        produced += keep;
        used += 1;
    }
    r->out_len += produced;
    f->total_out += produced;
    uint64_t consumed = used * f->L;
    memmove(f->fifo, f->fifo + consumed, (f->fill - consumed) * sizeof(float));
    f->fill -= consumed;
}

// Pushes the filter's tail through with zeros until the output covers all
// input pushed: ceil(total_in * M / L) samples.
bool drain(vs_resampler* r) {
    Filter* f = r->filter;
    if (!f) return true;
    unsigned __int128 want128 =
        ((unsigned __int128)f->total_in * f->M + f->L - 1) / f->L;
    if (want128 > UINT64_MAX) return false;
    uint64_t want = (uint64_t)want128;
    if (f->total_out >= want) return true;
    if (!reserve_out(r, want - f->total_out)) return false;
    while (f->total_out < want) {
        memset(f->fifo + f->fill, 0, (f->cap - f->fill) * sizeof(float));
        f->fill = f->cap;
        run_cycles(r, want - f->total_out);
    }
    return true;
}

void set_weights(vs_resampler* r, uint32_t channels, uint32_t mask) {
    const float kSqrt2 = 1.4142135f, kHalfSqrt2 = 0.70710677f;
    // Roles from the mask's set bits, lowest first: 0 front, 1 centre, 2 LFE, 3 other.
    int roles[kMaxChannels];
    uint32_t assigned = 0;
    for (uint32_t bit = 0; bit < 32 && assigned < kMaxChannels; ++bit) {
        uint32_t b = 1u << bit;
        if (!(mask & b)) continue;
        roles[assigned++] = (b == 0x1 || b == 0x2 || b == 0x40 || b == 0x80) ? 0
                            : b == 0x4                                      ? 1
                            : b == 0x8                                      ? 2
                                                                            : 3;
    }
    const float by_role[4] = {1.0f, kSqrt2, 0.0f, kHalfSqrt2};
    float* w = r->weights;
    if (assigned == channels) {
        for (uint32_t c = 0; c < channels; ++c) w[c] = by_role[roles[c]];
    } else if (channels == 1) {
        w[0] = kSqrt2;
    } else if (channels == 6 || channels == 8) {
        for (uint32_t c = 0; c < channels; ++c) w[c] = kHalfSqrt2;
        w[0] = w[1] = 1.0f;
        w[2] = kSqrt2;
        w[3] = 0.0f;
    } else {
        for (uint32_t c = 0; c < channels; ++c) w[c] = 1.0f;
    }
    float sum = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) sum += w[c];
    for (uint32_t c = 0; c < channels; ++c) w[c] = sum == 0.0f ? 1.0f / channels : w[c] / sum;
}

}  // namespace

extern "C" vs_resampler* vs_resampler_new(int32_t target_rate) {
    vs_resampler* r = static_cast<vs_resampler*>(calloc(1, sizeof(vs_resampler)));
    if (r) r->target_rate = target_rate;
    return r;
}

extern "C" int vs_resampler_input(vs_resampler* r, int32_t rate, uint32_t channels,
                                  uint32_t mask) {
    if (!r || channels < 1 || channels > kMaxChannels || rate < 1) return -1;
    set_weights(r, channels, mask);
    r->channels = channels;
    if (rate == r->input_rate) return 0;
    if (!drain(r)) return -1;
    filter_free(r->filter);
    r->filter = nullptr;
    r->input_rate = rate;
    if (rate == r->target_rate) return 0;
    r->filter = filter_new(rate, r->target_rate);
    if (!r->filter) {
        r->input_rate = 0;
        return -1;
    }
    return 0;
}

extern "C" int vs_resampler_push(vs_resampler* r, const float* frames, uint64_t count) {
    if (!r || r->input_rate == 0) return -1;
    if (count == 0) return 0;
    if (!frames || count > UINT64_MAX / sizeof(float) / r->channels) return -1;
    if (count > r->mix_cap) {
        uint64_t cap = r->mix_cap ? r->mix_cap : kFirstGrowth;
        while (cap < count) cap *= 2;
        float* p = static_cast<float*>(realloc(r->mix, cap * sizeof(float)));
        if (!p) return -1;
        r->mix = p;
        r->mix_cap = cap;
    }
    Filter* f = r->filter;
    uint64_t bound = f ? f->M * ((count + f->N) / f->L + 2) : count;
    if (!reserve_out(r, bound)) return -1;

    const uint32_t ch = r->channels;
    const float* w = r->weights;
    for (uint64_t i = 0; i < count; ++i) {
        const float* x = frames + i * ch;
        float acc = 0.0f;
        for (uint32_t c = 0; c < ch; ++c) acc += w[c] * x[c];
        r->mix[i] = acc;
    }
    if (!f) {
        memcpy(r->out + r->out_len, r->mix, count * sizeof(float));
        r->out_len += count;
        return 0;
    }
    for (uint64_t done = 0; done < count;) {
        uint64_t piece = f->cap - f->fill;
        if (piece > count - done) piece = count - done;
        memcpy(f->fifo + f->fill, r->mix + done, piece * sizeof(float));
        f->fill += piece;
        done += piece;
        run_cycles(r, UINT64_MAX);
    }
    f->total_in += count;
    return 0;
}

extern "C" int vs_resampler_take(vs_resampler* r, float** out, uint64_t* length) {
    if (out) *out = nullptr;
    if (length) *length = 0;
    if (!r || !out || !length) return -1;
    if (!drain(r)) return -1;
    filter_free(r->filter);
    r->filter = nullptr;
    r->input_rate = 0;
    *out = r->out;
    *length = r->out_len;
    r->out = nullptr;
    r->out_len = r->out_cap = 0;
    return 0;
}

extern "C" void vs_resampler_free(vs_resampler* r) {
    if (!r) return;
    filter_free(r->filter);
    free(r->mix);
    free(r->out);
    free(r);
}
