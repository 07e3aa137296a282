// Fuzz target: a model file image through the structural checks and binding,
// then the vocabulary operations of a model that binds. Nothing may crash, read
// outside the image or allocate beyond the small tables binding needs.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Tensors are read as floats in place: give the image the alignment a
    // mapping has, and exactly its size so that the sanitizer sees any overrun.
    void* image = nullptr;
    if (posix_memalign(&image, 64, size ? size : 1)) return 0;
    if (size) memcpy(image, data, size);
    vs_model* m = static_cast<vs_model*>(calloc(1, sizeof(vs_model)));
    m->map = static_cast<const uint8_t*>(image);
    m->map_size = size;
    char err[256];
    if (vs_model_bind(m, err) == 0 && m->kind == VS_KIND_TRANSCRIBER) {
        vs_token tokens[32];
        uint32_t n = 0;
        for (size_t i = 0; i + 1 < size && n < 32; i += size / 32 + 1, ++n)
            tokens[n] = {(int32_t)(data[i] | data[i + 1] << 8) % (int32_t)(m->vocab.count + 2) - 1,
                         (int32_t)n, 1};
        char text[64];
        vs_detokenize(m, tokens, n, text, sizeof text);
        vs_word words[32];
        vs_words(m, tokens, n, words);
    }
    vs_model_release(m);
    free(m);
    free(image);
    return 0;
}
