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

// ---- audio input ---------------------------------------------------------

// ---- speaker diarization -------------------------------------------------

#ifdef __cplusplus
}
#endif
