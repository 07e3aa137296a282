// vesmer engine: on-device speech recognition and speaker diarization.
//
// The one public interface of the engine: plain C records, opaque handles
// created and freed in pairs, caller-owned buffers, no exceptions. Functions
// that open or read files write one English sentence into a caller buffer on
// failure; the others report failure by their result alone.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- back end ----------------------------------------------------------

// ---- model files -------------------------------------------------------

// ---- transcription sessions ----------------------------------------------

// ---- text shaping --------------------------------------------------------

// One timed word: the input of the language guess and the caption layout.
typedef struct vs_caption_word {
    const char* text;  // NUL-terminated UTF-8 (the guess skips a null text)
    int64_t start;     // ms
    int64_t end;       // ms
} vs_caption_word;

// One caption cue laid out by vs_captions.
typedef struct vs_caption {
    int32_t first;   // index of the cue's first word
    int32_t count;   // number of words
    int32_t split;   // first word of the second line, 0 for a one-line cue
    int32_t length;  // characters: word widths, one per blank or line break, +1 with the ellipsis
    int32_t flags;   // VS_CAPTION_* bits
    int64_t start;   // ms, the first word's (cleaned) start
    int64_t end;     // ms
} vs_caption;

#ifdef __cplusplus
static_assert(sizeof(vs_caption_word) == 24 && sizeof(vs_caption) == 40, "text record sizes");
#else
_Static_assert(sizeof(vs_caption_word) == 24 && sizeof(vs_caption) == 40, "text record sizes");
#endif

#define VS_CAPTION_FAST     1  // needs more than 20 characters per second
#define VS_CAPTION_SHORT    2  // lasts less than 1,000 ms
#define VS_CAPTION_FORCED   4  // breaks a limit because nothing else was possible
#define VS_CAPTION_ELLIPSIS 8  // ends at a pause without final punctuation: append "…"

// Guesses the language of a transcript from its words' texts: a static
// two-letter code ("bg", "cs", ... "uk"), valid for the life of the process,
// or null when fewer than 10 words count or no language clearly leads.
// Allocates nothing; cannot fail.
const char* vs_guess_language(const vs_caption_word* words, size_t count);

// Lays the words out as caption cues of one or two lines. speakers (one per
// word) may be null; language is a code or null ("en" adds English rules);
// duration is the media length in ms. out must have room for n records.
// Returns the number of cues (0 when n is 0), or -1 when n is 2^30 or more,
// a text is null or memory runs out.
int64_t vs_captions(const vs_caption_word* words, size_t n, const int32_t* speakers,
                    const char* language, int64_t duration, vs_caption* out);

// ---- audio input ---------------------------------------------------------

// ---- speaker diarization -------------------------------------------------

#ifdef __cplusplus
}
#endif
