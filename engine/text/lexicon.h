// The language-guess lexicon: generated at build time from lexicon.txt by
// gen_lexicon.py. Internal to the engine.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VS_LEXICON_LANGUAGES = 25 };

typedef struct vs_lexicon_row {
    char word[23];     // lower-case UTF-8, NUL-terminated
    uint32_t languages; // bit k: vs_lexicon_codes[k] lists the word
    int32_t weight;     // by how many languages share the word
} vs_lexicon_row;

// Language codes by bit number; the order also breaks ties.
extern const char* const vs_lexicon_codes[VS_LEXICON_LANGUAGES];
// Rows sorted by strcmp order of the word.
extern const vs_lexicon_row vs_lexicon[];
extern const uint32_t vs_lexicon_size;

#ifdef __cplusplus
}
#endif
