// Fuzz target for the tables of a transcription model: the input is a file's
// header, tables, vocabulary and metadata, and the tensor data of a valid small
// model (VS_FUZZ_DATA, written by make_corpus.py) is appended to it. This keeps
// inputs a few kilobytes long while binding still meets real tensors; the size
// field is set to the image's size so that mutations reach the later checks.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "model/model.h"

static std::vector<uint8_t> g_data;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* path = getenv("VS_FUZZ_DATA");
    FILE* f = path ? fopen(path, "rb") : nullptr;
    if (!f) {
        fprintf(stderr, "fuzz_model_tables: set VS_FUZZ_DATA to the tensor data file\n");
        exit(1);
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) g_data.insert(g_data.end(), buf, buf + n);
    fclose(f);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t total = size + g_data.size();
    void* image = nullptr;
    if (posix_memalign(&image, 64, total ? total : 1)) return 0;
    uint8_t* b = static_cast<uint8_t*>(image);
    if (size) memcpy(b, data, size);
    if (!g_data.empty()) memcpy(b + size, g_data.data(), g_data.size());
    if (size >= 176) {
        uint64_t t = total;
        memcpy(b + 168, &t, 8);
    }
    vs_model* m = static_cast<vs_model*>(calloc(1, sizeof(vs_model)));
    m->map = b;
    m->map_size = total;
    char err[256];
    vs_model_bind(m, err);
    vs_model_release(m);
    free(m);
    free(image);
    return 0;
}
