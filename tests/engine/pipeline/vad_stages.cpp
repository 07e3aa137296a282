// Runs the voice-activity network over a file of samples and writes every
// stage for the reference check: vad_stages MODEL SAMPLES.f32 THREADS OUT.
// The full blocks go through in one call (in parallel rounds when THREADS > 1,
// which then dumps only the recurrent stages), a partial last block after them.
// Exit status 77 when the kernel back end named by VESMER_KERNELS cannot run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "../nn/stages_tool.h"
#include "pipeline/vad.h"

namespace {

struct Stage {
    uint32_t cols = 0;
    std::vector<float> v;
};

void on_stage(void* ctx, const char* name, const float* x, uint32_t rows, uint32_t cols) {
    Stage& s = (*static_cast<std::map<std::string, Stage>*>(ctx))[name];
    s.cols = cols;
    s.v.insert(s.v.end(), x, x + (size_t)rows * cols);
}

}  // namespace

int main(int argc, char** argv) {
    StagesArgs args;
    if (const int status = stages_start(argc, argv, "vad_stages", &args)) return status;
    vs_model* model = args.model;
    const std::vector<float>& samples = args.samples;
    vs_pool* pool = vs_pool_new(args.threads);
    vs_vad* vad = vs_vad_new(model);
    if (!pool || !vad) {
        fprintf(stderr, "cannot create the state\n");
        return 1;
    }
    std::map<std::string, Stage> stages;
    vs_vad_set_stage(vad, on_stage, &stages);
    vs_vad_reset(vad);
    const uint64_t n = samples.size() / VS_VAD_BLOCK, rest = samples.size() % VS_VAD_BLOCK;
    std::vector<float> probs(n + 1);
    vs_vad_blocks(vad, pool, samples.data(), n, probs.data());
    if (rest > 0) {
        float block[VS_VAD_BLOCK] = {};
        memcpy(block, samples.data() + n * VS_VAD_BLOCK, rest * sizeof(float));
        probs[n] = vs_vad_partial(vad, block);
    }
    stages["out"] = Stage{1, std::vector<float>(probs.begin(), probs.begin() + n + (rest > 0))};
    FILE* out = fopen(args.out, "wb");
    if (!out) return 1;
    for (const auto& [name, s] : stages)
        stages_record(out, name.c_str(), 0, (uint32_t)(s.v.size() / s.cols), s.cols, s.v.data(), 4);
    fclose(out);
    vs_vad_free(vad);
    vs_pool_free(pool);
    vs_model_free(model);
    return 0;
}
