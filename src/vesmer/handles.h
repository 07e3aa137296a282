#pragma once
// Owning handles: each engine object, and the C library objects the library
// opens, freed by its own function when the holder goes. Nothing leaks on an
// early return, and no holder needs a hand-written destructor.
//
//   ModelPtr model(vs_model_open(...));   // vs_model_free when it goes
//   use(model.get());                     // the engine takes the raw pointer

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "vesmer_engine.h"

namespace vesmer {

struct ModelFree {
  void operator()(vs_model* p) const { vs_model_free(p); }
};
struct SessionFree {
  void operator()(vs_session* p) const { vs_session_free(p); }
};
struct DiarizerFree {
  void operator()(vs_diarizer* p) const { vs_diarizer_free(p); }
};
struct ReaderClose {
  void operator()(vs_audio* p) const { vs_audio_close(p); }
};
struct ResamplerFree {
  void operator()(vs_resampler* p) const { vs_resampler_free(p); }
};
struct FileClose {
  void operator()(FILE* p) const { std::fclose(p); }
};
struct MallocFree {
  void operator()(void* p) const { std::free(p); }
};

using ModelPtr = std::unique_ptr<vs_model, ModelFree>;
using SessionPtr = std::unique_ptr<vs_session, SessionFree>;
using DiarizerPtr = std::unique_ptr<vs_diarizer, DiarizerFree>;
// A WAV/RF64/AIFF reader; standard input is never closed by it.
using ReaderPtr = std::unique_ptr<vs_audio, ReaderClose>;
using ResamplerPtr = std::unique_ptr<vs_resampler, ResamplerFree>;

// A C stdio file for reading, closed when it goes.
using FilePtr = std::unique_ptr<FILE, FileClose>;
// Memory the engine hands over to be released with free().
template <class T>
using MallocPtr = std::unique_ptr<T, MallocFree>;

}  // namespace vesmer
