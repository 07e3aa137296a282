#pragma once
// The desktop program's two console modes, chosen before any window, bus name or
// hand-over exists: `vesmer --download NAME DIR` and `vesmer --transcribe FILE`.

#include <string>
#include <vector>

#include "vesmer/result.h"
#include "vesmer/transcript_types.h"
#include "vesmer_engine.h"

namespace vesmer {

// `args` are the arguments after the program's path, the mode word first.
// Each returns the process's exit code: 0, 1 after a failure line on standard
// error, or 101 when its thread cannot be started.
int download_mode(const std::vector<std::string>& args);
int transcribe_mode(const std::vector<std::string>& args);

// The segments of one run over the samples, on this thread, without speakers;
// unless `json`, each is printed on standard output the moment it is finished.
// The engine's failure text, or "a chunk did not come".
Result<std::vector<Segment>> headless_transcribe(const vs_model* model, vs_session* session,
                                                 const std::vector<float>& samples, bool json);

}  // namespace vesmer
