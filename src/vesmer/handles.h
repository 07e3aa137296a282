#pragma once
// Owning handles: the engine's audio readers and resamplers, and the C library
// objects the library opens, freed by their own function when the holder goes.
// Nothing leaks on an early return, and no holder needs a hand-written destructor.

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "vesmer_engine.h"

namespace vesmer {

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

// A WAV/RF64/AIFF reader; standard input is never closed by it.
using ReaderPtr = std::unique_ptr<vs_audio, ReaderClose>;
using ResamplerPtr = std::unique_ptr<vs_resampler, ResamplerFree>;

// A C stdio file for reading, closed when it goes.
using FilePtr = std::unique_ptr<FILE, FileClose>;
// Memory the engine hands over to be released with free().
template <class T>
using MallocPtr = std::unique_ptr<T, MallocFree>;

}  // namespace vesmer
