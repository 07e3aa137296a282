// Log-mel front end: pre-emphasis, framing, windowed power spectra, mel bands,
// logarithm and per-band normalisation over the chunk.
#include <math.h>
#include <string.h>

#include "audio/samples.h"
#include "nn/asr.h"

namespace {

// This is also the largest count passed to vs_log_mel_frames, so each slot's fft scratch must hold
// vs_log_mel_scratch_floats(model, 64) floats.
constexpr uint32_t kFramesPerJob = 64;
constexpr uint32_t kBandsPerJob = 8;

struct MelJob {
    vs_asr* asr;
    uint32_t T;
};

// Frames are not copied: each is a pointer into the shared framing buffer, hop samples after the
// one before. Jobs write disjoint rows of features and take their scratch by slot, so they need no
// lock.
void frames_job(void* ctx, int32_t index, int32_t slot) {
    const MelJob* j = static_cast<const MelJob*>(ctx);
    const vs_model* m = j->asr->model;
    const uint32_t hop = m->features.hop_length, M = m->features.n_mels;
    const uint32_t t0 = (uint32_t)index * kFramesPerJob;
    // The last job takes what is left: T = 150 gives jobs of 64, 64 and 22 frames.
    const uint32_t n = j->T - t0 < kFramesPerJob ? j->T - t0 : kFramesPerJob;
    const float* frames[kFramesPerJob];
    for (uint32_t i = 0; i < n; ++i) frames[i] = j->asr->framing + (uint64_t)(t0 + i) * hop;
    vs_log_mel_frames(m, frames, n, j->asr->features + (uint64_t)t0 * M,
                      j->asr->scratch[slot].fft);
}

// Each job owns up to 8 whole columns of features, so jobs can rewrite them in place side by side.
void normalise_job(void* ctx, int32_t index, int32_t) {
    const MelJob* j = static_cast<const MelJob*>(ctx);
    const vs_features& fe = j->asr->model->features;
    const uint32_t M = fe.n_mels, T = j->T;
    float* f = j->asr->features;
    for (uint32_t b = (uint32_t)index * kBandsPerJob; b < M && b < (uint32_t)index * kBandsPerJob + kBandsPerJob; ++b) {
        double sum = 0.0;
        for (uint32_t t = 0; t < T; ++t) sum += f[(uint64_t)t * M + b];
        const double mu = sum / T;
        double sigma = 0.0;
        // The variance divides by T - 1, so a single frame keeps sigma at 0 and den is norm_eps
        // alone.
        if (T > 1) {
            double sq = 0.0;
            for (uint32_t t = 0; t < T; ++t) {
                const double d = f[(uint64_t)t * M + b] - mu;
                sq += d * d;
            }
            sigma = sqrt(sq / (T - 1));
        }
        const float muf = (float)mu, den = (float)sigma + fe.norm_eps;
        for (uint32_t t = 0; t < T; ++t) {
            float* v = &f[(uint64_t)t * M + b];
            *v = (*v - muf) / den;
        }
    }
}

}  // namespace

// A partial hop at the end yields no frame: with a hop of 160, 1000 samples give 6 frames.
extern "C" uint32_t vs_mel_frame_count(const vs_model* model, uint64_t samples) {
    const uint64_t t = samples / model->features.hop_length;
    return t > UINT32_MAX ? UINT32_MAX : (uint32_t)t;
}

extern "C" uint64_t vs_log_mel_scratch_floats(const vs_model* model, uint32_t count) {
    const uint64_t N = model->features.n_fft;
    // The first 8 * N floats are the FFT's work space; the power spectra follow, N / 2 + 1 bins
    // per frame. vs_log_mel_frames splits scratch the same way, so change both together.
    return 8 * N + (uint64_t)count * (N / 2 + 1);
}

extern "C" void vs_log_mel_frames(const vs_model* model, const float* const* frames,
                                  uint32_t count, float* out, float* scratch) {
    const vs_features& fe = model->features;
    const uint32_t bins = fe.n_fft / 2 + 1, M = fe.n_mels;
    float* spectra = scratch + 8 * (uint64_t)fe.n_fft;
    vs_fft(spectra, bins, frames, count, &fe.plan, scratch);
    for (uint32_t f = 0; f < count; ++f) {
        const float* power = spectra + (uint64_t)f * bins;
        float* row = out + (uint64_t)f * M;
        for (uint32_t m = 0; m < M; ++m) {
            const float* w = fe.fb + (uint64_t)m * bins;
            // Rows of fb are full width, but only the band's own range of bins is summed.
            const uint32_t k0 = fe.band_first[m], k1 = k0 + fe.band_count[m];
            float e = 0.0f;
            for (uint32_t k = k0; k < k1; ++k) e = fmaf(power[k], w[k], e);
            // A silent band has e = 0, so the guard goes in before the logarithm.
            const float guarded = e + fe.log_guard;
            row[m] = (float)log((double)guarded);
        }
    }
}

extern "C" uint32_t vs_mel_features(vs_asr* asr, const float* samples, uint64_t S) {
    const vs_features& fe = asr->model->features;
    if (S > asr->max_samples) S = asr->max_samples;
    const uint32_t T = vs_mel_frame_count(asr->model, S);
    if (T == 0) return 0;
    const uint64_t hop = fe.hop_length, N = fe.n_fft;
    float* buf = asr->framing;
    // The zeros serve as padding: N / 2 ahead of the first sample, and whatever the samples do not
    // reach at the end.
    memset(buf, 0, (T * hop + N) * sizeof(float));
    // Writing starts N / 2 into buf, so this bound stops exactly at its cleared end. With hop 160,
    // N 512 and S 1000, T is 6, the bound is 1216 and all 1000 samples are used.
    const uint64_t end = S < T * hop + N / 2 ? S : T * hop + N / 2;
    float* y = buf + N / 2;
    float prev = 0.0f;
    for (uint64_t i = 0; i < end; ++i) {
        const float x = vs_clean_sample(samples[i]);
        y[i] = i == 0 ? x : x - fe.preemph * prev;
        // The filter needs the previous input sample, not the previous output y[i - 1].
        prev = x;
    }
    MelJob j{asr, T};
    vs_pool_for(asr->pool, frames_job, &j, (int32_t)((T + kFramesPerJob - 1) / kFramesPerJob));
    // Mean and deviation span all T frames, so this pass must follow the complete first one.
    vs_pool_for(asr->pool, normalise_job, &j, (int32_t)((fe.n_mels + kBandsPerJob - 1) / kBandsPerJob));
    return T;
}
