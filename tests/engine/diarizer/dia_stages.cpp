// Runs the diarizer over samples and writes the first step's network stages
// and every reported frame for the reference check:
//   dia_stages MODEL SAMPLES.f32 THREADS OUT
// Exit status 77 when the kernel back end named by VESMER_KERNELS cannot run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "model/model.h"
#include "../nn/stages_tool.h"
#include "nn/diarizer.h"

namespace {

// Passed as context to both callbacks: on_frames raises steps, and on_stage reads it to know when
// to stop recording.
struct Dump {
    FILE* f = nullptr;
    vs_diarizer* d = nullptr;
    int steps = 0;
    std::vector<float> frames;
    uint32_t n = 0;

    void floats(const char* name, uint32_t rows, uint32_t cols, const float* v) {
        stages_record(f, name, 0, rows, cols, v, 4);
    }
};

void on_stage(void* ctx, const char* stage, const float* rows, uint32_t n, uint32_t cols) {
    Dump* dump = static_cast<Dump*>(ctx);
    if (dump->steps > 0) return;
    // The input features are not handed to the callback, so they are read from the diarizer when
    // the embed stage arrives. Each row holds `stack` mel frames side by side.
    if (strcmp(stage, "embed") == 0) {
        const uint32_t M = dump->d->model->features.n_mels * dump->d->stack;
        dump->floats("feat", n, M, dump->d->feat);
    }
    dump->floats(stage, n, cols, rows);
}

int on_frames(void* user, uint64_t, uint64_t count, const float* probs, uint32_t n) {
    Dump* dump = static_cast<Dump*>(user);
    dump->steps++;
    dump->n = n;
    dump->frames.insert(dump->frames.end(), probs, probs + count * n);
    // Zero lets the stream go on; another value would end the feed early.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    StagesArgs args;
    if (const int status = stages_start(argc, argv, "dia_stages", &args)) return status;
    vs_model* model = args.model;
    std::vector<float>& samples = args.samples;
    vs_diarizer* d = vs_diarizer_new(model, args.threads);
    FILE* out = fopen(args.out, "wb");
    if (!d || !out) return 1;
    Dump dump;
    dump.f = out;
    dump.d = d;
    // Set before the first feed, or the stages of the first step would be missed.
    d->stage = on_stage;
    d->stage_ctx = &dump;
    if (vs_diarizer_feed(d, samples.data(), samples.size(), on_frames, &dump) != 0 ||
        vs_diarizer_flush(d, on_frames, &dump) != 0)
        return 1;
    // With no frame reported, n is still 0, so dividing by 1 gives an empty record instead of a
    // division by zero. Otherwise 40 values with n = 4 give 10 rows.
    dump.floats("frames", (uint32_t)(dump.frames.size() / (dump.n ? dump.n : 1)), dump.n,
                dump.frames.data());
    fclose(out);
    // The diarizer points to the model, so it is freed first.
    vs_diarizer_free(d);
    vs_model_free(model);
    return 0;
}
