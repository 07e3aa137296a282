// Runs the transcription numerics on one chunk and writes every stage's
// output for the reference check: nn_stages MODEL SAMPLES.f32 THREADS OUT.
// Exit status 77 when the kernel back end named by VESMER_KERNELS cannot run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "model/model.h"
#include "nn/asr.h"
#include "stages_tool.h"

namespace {

// Every record of the output file passes through this struct. stages_record expects rows x cols
// adjacent values, so data with gaps between its rows has to go through floats.
struct Writer {
    FILE* f;
    void record(const char* name, uint32_t type, uint32_t rows, uint32_t cols, const void* data,
                size_t elem) {
        stages_record(f, name, type, rows, cols, data, elem);
    }
    // Packs rows that start ld floats apart into one dense block before writing. ld counts floats,
    // not bytes, and may exceed cols.
    void floats(const char* name, uint32_t rows, uint32_t cols, const float* v, uint64_t ld) {
        std::vector<float> dense((size_t)rows * cols);
        for (uint32_t r = 0; r < rows; ++r) memcpy(&dense[(size_t)r * cols], v + r * ld, cols * 4);
        record(name, 0, rows, cols, dense.data(), 4);
    }
};

// State both callbacks reach through the single stage_ctx pointer. Stage outputs go to the file at
// once, but logits are collected first, because a record's header holds its row count and that is
// known only after decoding.
struct Capture {
    Writer* w;
    uint32_t D;
    std::vector<float> logits;
    std::vector<int32_t> frames;
    uint32_t n = 0;
};

void on_stage(void* ctx, int32_t layer, const float* x, uint32_t T) {
    Capture* c = static_cast<Capture*>(ctx);
    char name[32];
    if (layer < 0) snprintf(name, sizeof name, "subsampling");
    else snprintf(name, sizeof name, "layer%d", layer);
    c->w->floats(name, T, c->D, x, c->D);
}

// Adds one row of logits and its frame number per call, which keeps the rows of "logits" and
// "visited" in step. Only the last n is kept as the column count, so n must be the same in every
// call.
void on_logits(void* ctx, uint32_t frame, const float* logits, uint32_t n) {
    Capture* c = static_cast<Capture*>(ctx);
    c->n = n;
    c->logits.insert(c->logits.end(), logits, logits + n);
    c->frames.push_back((int32_t)frame);
}

}  // namespace

int main(int argc, char** argv) {
    StagesArgs args;
    if (const int status = stages_start(argc, argv, "nn_stages", &args)) return status;
    vs_model* model = args.model;
    std::vector<float>& samples = args.samples;
    const int threads = args.threads;
    vs_pool* pool = vs_pool_new(threads);
    vs_asr* asr = vs_asr_new(model, pool, (uint32_t)samples.size(), threads, threads, 0);
    if (!pool || !asr) {
        fprintf(stderr, "cannot create the state\n");
        return 1;
    }
    FILE* out = fopen(args.out, "wb");
    if (!out) return 1;
    Writer w{out};
    Capture cap{&w, model->encoder.d_model, {}, {}, 0};
    // The hooks have to be in place before encoding and decoding start, or their records would
    // lack data.
    asr->stage = on_stage;
    asr->logits_seen = on_logits;
    asr->stage_ctx = &cap;

    const uint32_t M = model->features.n_mels, J = model->decoder.joint_hidden;
    const uint32_t T0 = vs_mel_features(asr, samples.data(), samples.size());
    w.floats("mel", T0, M, asr->features, M);
    const uint32_t T = vs_encode(asr, T0);
    // The projection leaves rows of J values in enc[0], so the "enc" record holds the projected
    // output, J wide, and not d_model wide.
    vs_joint_project(asr, T, asr->enc[0]);
    w.floats("enc", T, J, asr->enc[0], J);
    const int64_t n = vs_tdt_decode(asr, T, asr->enc[0], 1);
    if (n < 0) return 1;
    // These records must follow the decode, which fills cap. If no frame was seen, the header says
    // 0 x 0 and no values follow.
    w.record("logits", 0, (uint32_t)cap.frames.size(), cap.n, cap.logits.data(), 4);
    w.record("visited", 1, (uint32_t)cap.frames.size(), 1, cap.frames.data(), 4);
    // Written straight from memory as three i32 columns, so each token must remain three adjacent
    // 32-bit values.
    w.record("tokens", 1, (uint32_t)n, 3, asr->tokens, 4);
    fclose(out);
    vs_asr_free(asr);
    vs_pool_free(pool);
    vs_model_free(model);
    return 0;
}
