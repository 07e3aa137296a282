// The common start of the stage-dump tools run by the reference checks:
// TOOL MODEL SAMPLES.f32 THREADS OUT.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "model/model.h"

struct StagesArgs {
    vs_model* model;
    std::vector<float> samples;
    int threads;
    const char* out;
};

// 0 when the model and the samples are read, else the exit status to return
// (77 when the kernel back end named by VESMER_KERNELS cannot run).
inline int stages_start(int argc, char** argv, const char* tool, StagesArgs* a) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s MODEL SAMPLES.f32 THREADS OUT\n", tool);
        return 2;
    }
    char err[256];
    if (!vs_backend_select(err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 77;
    }
    a->model = vs_model_open(argv[1], err, sizeof err);
    if (!a->model) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    FILE* in = fopen(argv[2], "rb");
    if (!in) return 1;
    float buf[4096];
    size_t got;
    while ((got = fread(buf, 4, 4096, in)) > 0) a->samples.insert(a->samples.end(), buf, buf + got);
    fclose(in);
    a->threads = atoi(argv[3]);
    a->out = argv[4];
    return 0;
}
