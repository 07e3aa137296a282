// Audio input internals shared by the reader's tests and fuzz target.
#pragma once

#include <stdio.h>

#include "include/vesmer_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

// vs_audio_open on a stream that is already open: name prefixes the messages;
// with owns set the reader closes the stream (also when the open fails).
vs_audio* vs_audio_open_stream(FILE* file, int owns, const char* name, vs_audio_info* info,
                               char* errbuf, size_t errlen);

#ifdef __cplusplus
}
#endif
