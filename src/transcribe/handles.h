#pragma once
// Owning handles for the engine's transcription objects, each freed by its own
// function when the holder goes. Nothing leaks on an early return, and no
// holder needs a hand-written destructor.
//
//   ModelPtr model(vs_model_open(...));   // vs_model_free when it goes
//   use(model.get());                     // the engine takes the raw pointer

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

using ModelPtr = std::unique_ptr<vs_model, ModelFree>;
using SessionPtr = std::unique_ptr<vs_session, SessionFree>;
using DiarizerPtr = std::unique_ptr<vs_diarizer, DiarizerFree>;

}  // namespace vesmer
