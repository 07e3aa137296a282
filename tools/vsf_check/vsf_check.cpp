// vsf_check FILE...: opens each model file as the engine does and prints what it
// is, or the sentence that refused it. Exit status 1 when any file fails.
#include <stdio.h>

#include "model/model.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: vsf_check FILE...\n");
        return 2;
    }
    int failed = 0;
    for (int i = 1; i < argc; ++i) {
        char err[512];
        double t0 = vs_seconds();
        vs_model* m = vs_model_open(argv[i], err, sizeof err);
        double took = vs_seconds() - t0;
        if (!m) {
            printf("%s\n", err);
            ++failed;
            continue;
        }
        printf("%s: %s \"%s\", %u params, %u tensors, %llu bytes, %.3f s per frame, work %llu MiB, "
               "opened in %.3f s\n",
               argv[i], m->header.architecture, vs_model_name(m), m->header.param_count,
               m->header.tensor_count, (unsigned long long)m->map_size, vs_model_frame_seconds(m),
               (unsigned long long)(vs_model_work_bytes(m) >> 20), took);
        vs_model_free(m);
    }
    return failed ? 1 : 0;
}
