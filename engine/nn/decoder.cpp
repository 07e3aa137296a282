// Greedy token-and-duration search: at each encoder frame the joint network
// picks a piece (or blank) and how many frames to advance; an LSTM prediction
// network carries the emitted pieces.
#include <stdlib.h>
#include <string.h>

#include "nn/asr.h"

namespace {

// Turns T encoder frames into a token list held in the vs_asr record. search() clears the LSTM
// state, primes it with the blank piece, then loops: joint() scores the current frame against
// s->pred, argmax() picks, and append() and predict() run for a piece but not for a blank.
// Quantized inputs all go through s->vq, so quantize() must come right before the product() that
// reads it.
constexpr uint32_t kPooledRows = 2047;  // larger products use the pool when inline
constexpr uint32_t kStopEvery = 16;     // joint steps between stop checks, well under a millisecond

struct Decoder {
    vs_asr* s;
    const vs_decoder* d;
    bool pooled;

    void product(float* out, const vs_weight* w, const float* bias, int accumulate) {
        if (pooled && w->rows > kPooledRows)
            vs_linear(s->pool, out, w->rows, w, bias, &s->vq, accumulate, nullptr, nullptr);
        else
            vs_matmul_q8(out, w->rows, w->data, w->scale, bias, w->rows, &s->vq, accumulate);
    }

    void quantize(const float* v, uint32_t n) {
        s->vq.cols = n;
        s->vq.block = n;
        s->vq.rows = 1;
        vs_quantize(&s->vq, v, n);
    }

    void predict(uint32_t piece) {
        const uint32_t H = d->pred_hidden;
        const float* x = d->embed + (uint64_t)piece * H;
        // The first product overwrites s->gates and the second adds to it, so both must be done
        // before the cell updates h and c. Each layer's new h feeds the next layer.
        for (uint32_t l = 0; l < d->pred_layers; ++l) {
            float* h = s->h + (uint64_t)l * H;
            float* c = s->c + (uint64_t)l * H;
            quantize(x, H);
            product(s->gates, &d->layers[l].wx, d->layers[l].b, 0);
            quantize(h, H);
            product(s->gates, &d->layers[l].wh, nullptr, 1);
            vs_lstm_cell(h, c, s->gates, H);
            x = h;
        }
        quantize(x, H);
        product(s->pred, &d->joint_pred, d->joint_pred_b, 0);
    }

    void joint(const float* enc, uint32_t frame) {
        const uint32_t J = d->joint_hidden;
        for (uint32_t j = 0; j < J; ++j) {
            const float v = enc[j] + s->pred[j];
            s->joint[j] = v > 0.0f ? v : 0.0f;
        }
        quantize(s->joint, J);
        product(s->logits, &d->joint_out, d->joint_out_b, 0);
        if (s->logits_seen) s->logits_seen(s->stage_ctx, frame, s->logits, d->joint_outputs);
    }

    bool append(int32_t id, int32_t frame, int32_t duration) {
        // The check keeps cap * sizeof(vs_token) within 64 bits. Doubling needs a capacity that
        // starts above zero. When realloc fails, the old array is still valid and still owned by
        // s.
        if (s->token_count == s->token_capacity) {
            if (s->token_capacity > UINT64_MAX / 2 / sizeof(vs_token)) return false;
            const uint64_t cap = s->token_capacity * 2;
            void* grown = realloc(s->tokens, cap * sizeof(vs_token));
            if (!grown) return false;
            s->tokens = static_cast<vs_token*>(grown);
            s->token_capacity = cap;
        }
        s->tokens[s->token_count++] = vs_token{id, frame, duration};
        return true;
    }

    // The first largest of v[0 .. n).
    static uint32_t argmax(const float* v, uint32_t n) {
        uint32_t best = 0;
        for (uint32_t i = 1; i < n; ++i)
            if (v[i] > v[best]) best = i;
        return best;
    }

    int64_t search(uint32_t T, const float* enc) {
        const uint32_t V = d->vocab, J = d->joint_hidden;
        memset(s->h, 0, (uint64_t)d->pred_layers * d->pred_hidden * sizeof(float));
        memset(s->c, 0, (uint64_t)d->pred_layers * d->pred_hidden * sizeof(float));
        s->token_count = 0;
        predict(d->blank);
        uint64_t f = 0;
        uint32_t emitted = 0;
        int64_t last = -1;
        for (uint32_t visits = 0; f < T; ++visits) {
            if (s->stop && visits % kStopEvery == 0 && s->stop(s->stop_ctx)) return -1;
            joint(enc + f * J, (uint32_t)f);
            const uint32_t k = argmax(s->logits, V + 1);
            const uint32_t di = d->n_durations > 1 ? argmax(s->logits + V + 1, d->n_durations) : 0;
            const uint32_t u = d->durations[di];
            // A blank with duration 0 still moves one frame, or the loop would score the same
            // frame forever. From f = 10: blank with u = 0 gives 11, blank with u = 3 gives 13, a
            // piece with u = 0 stays at 10.
            uint64_t m = f + (k == d->blank && u == 0 ? 1 : u);
            if (k == d->blank) {
                f = m;
                continue;
            }
            if (!append((int32_t)k, (int32_t)f, (int32_t)u)) return -1;
            predict(k);
            // Counts pieces in a row at one frame. With max_symbols = 3, the third zero-duration
            // piece at frame 10 is kept, but then forces the search on to frame 11.
            emitted = last == (int64_t)f ? emitted + 1 : 1;
            if (m == f && emitted >= d->max_symbols) m = m + 1;
            last = (int64_t)f;
            f = m;
        }
        return (int64_t)s->token_count;
    }
};

}  // namespace

// When inline, at most four pool threads are active during the search, and asr->active is restored
// even if it fails. A result of -1 means stopped or out of memory, and the token count is then
// cleared so no partial list shows.
extern "C" int64_t vs_tdt_decode(vs_asr* asr, uint32_t T, const float* enc, int inline_) {
    asr->token_count = 0;
    if (T == 0) return 0;
    Decoder dec{asr, &asr->model->decoder, inline_ != 0};
    if (inline_) vs_pool_set_active(asr->pool, asr->active < 4 ? asr->active : 4);
    const int64_t n = dec.search(T, enc);
    if (inline_) vs_pool_set_active(asr->pool, asr->active);
    if (n < 0) asr->token_count = 0;
    return n;
}
