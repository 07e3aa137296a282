// The common start of the stage-dump tools run by the reference checks:
// TOOL MODEL SAMPLES.f32 THREADS OUT.
#pragma once

#include <stdint.h>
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

// One record of a stage file: a 32-byte name, the type (0 f32, 1 i32), rows and
// columns, then rows x cols values. An empty record may come with a null pointer,
// which fwrite must never see.
inline void stages_record(FILE* f, const char* name, uint32_t type, uint32_t rows, uint32_t cols,
                          const void* data, size_t elem) {
    char tag[32] = {};
    snprintf(tag, sizeof tag, "%s", name);
    fwrite(tag, 1, sizeof tag, f);
    const uint32_t head[3] = {type, rows, cols};
    fwrite(head, sizeof head, 1, f);
    if ((size_t)rows * cols > 0) fwrite(data, elem, (size_t)rows * cols, f);
}
