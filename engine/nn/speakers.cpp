// From per-frame speaker probabilities to what a transcript needs: one
// speaker per time span (a word) and the stretches each speaker is active.
#include <algorithm>

#include "model/model.h"

namespace {

// Samples per output frame of a diarization model.
uint64_t frame_samples(const vs_model* m) {
    return (uint64_t)m->features.hop_length * m->dia.stack / m->dia.upsample;
}

// Frames [first, end) of unit w; a unit shorter than a frame may cover none,
// and then stands for the frame it lies in.
void unit_frames(uint64_t w, uint64_t u, uint64_t L, uint64_t frames, uint64_t* first,
                 uint64_t* end) {
    const unsigned __int128 a = (unsigned __int128)u * w, b = a + u;
    uint64_t B = (uint64_t)((a + L - 1) / L), E = (uint64_t)((b + L - 1) / L);
    if (E > frames) E = frames;
    if (B >= E) {
        B = (uint64_t)(a / L);
        if (B >= frames) B = frames - 1;
        E = B + 1;
    }
    *first = B;
    *end = E;
}

}  // namespace

extern "C" void vs_span_speakers(const vs_model* model, const float* probs, int64_t frames,
                                 uint32_t unit, const vs_span* spans, uint64_t span_count,
                                 int32_t* out) {
    if (span_count == 0 || !out) return;
    const uint32_t n = model && model->kind == VS_KIND_DIARIZER ? model->dia.n_spk : 0;
    if (frames <= 0 || unit == 0 || n < 2 || !probs || !spans) {
        for (uint64_t i = 0; i < span_count; ++i) out[i] = 0;
        return;
    }
    const uint64_t L = frame_samples(model), u = unit, F = (uint64_t)frames;
    const uint64_t o = (uint64_t)((unsigned __int128)L * (F - 1) / u) + 1;
    float score[16];
    for (uint64_t i = 0; i < span_count; ++i) {
        const int64_t s = spans[i].start > 0 ? spans[i].start : 0;
        const int64_t e = spans[i].end > 0 ? spans[i].end : 0;
        const uint64_t l = (uint64_t)s / u, m = ((uint64_t)e + u - 1) / u;
        const uint64_t t = std::min(std::max(l + 1, m), o);
        uint64_t w0 = (l > 1 ? l : 1) - 1, w1 = t;
        if (w0 >= w1) {
            w0 = o - 1;
            w1 = o;
        }
        for (uint32_t k = 0; k < n; ++k) score[k] = 0.0f;
        for (uint64_t w = w0; w < w1; ++w) {
            uint64_t B, E;
            unit_frames(w, u, L, F, &B, &E);
            for (uint32_t k = 0; k < n; ++k) {
                float sum = 0.0f;
                for (uint64_t f = B; f < E; ++f) sum += probs[f * n + k];
                score[k] += sum / (float)(E - B);
            }
        }
        int32_t best = 0;
        for (uint32_t k = 0; k < n; ++k) {
            score[k] /= (float)(w1 - w0);
            if (score[k] > score[best]) best = (int32_t)k;
        }
        out[i] = best;
    }
}

extern "C" int vs_speaker_turns_stoppable(const vs_model* model, const float* probs,
                                          uint64_t frames, vs_turn* out, uint64_t* count,
                                          int (*stop)(void* user), void* user) {
    if (count) *count = 0;
    if (!model || model->kind != VS_KIND_DIARIZER || !probs || !out || !count || frames == 0)
        return 0;
    const uint32_t n = model->dia.n_spk;
    const int64_t L = (int64_t)frame_samples(model);
    // Frame by frame, so that turns are laid out by start then speaker as they
    // open, and each is closed in place: no sort.
    constexpr uint64_t kNoTurn = UINT64_MAX;
    uint64_t open[16];
    for (uint32_t s = 0; s < n; ++s) open[s] = kNoTurn;
    uint64_t made = 0;
    for (uint64_t f = 0; f < frames; ++f) {
        if (stop && f % 4096 == 0 && stop(user)) return 1;
        const float* p = probs + f * n;
        for (uint32_t s = 0; s < n; ++s) {
            const bool on = p[s] > 0.5f;
            if (on && open[s] == kNoTurn) {
                open[s] = made;
                out[made++] = vs_turn{L * (int64_t)f, 0, (int32_t)s, 0};
            } else if (!on && open[s] != kNoTurn) {
                out[open[s]].end = L * (int64_t)f;
                open[s] = kNoTurn;
            }
        }
    }
    for (uint32_t s = 0; s < n; ++s)
        if (open[s] != kNoTurn) out[open[s]].end = L * (int64_t)frames;
    *count = made;
    return 0;
}

extern "C" uint64_t vs_speaker_turns(const vs_model* model, const float* probs, uint64_t frames,
                                     vs_turn* out) {
    uint64_t count = 0;
    vs_speaker_turns_stoppable(model, probs, frames, out, &count, nullptr, nullptr);
    return count;
}
