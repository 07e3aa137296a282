#pragma once
// The thin layer through which both programs drive the speech engine.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe/handles.h"
#include "vesmer/result.h"
#include "vesmer_engine.h"

namespace vesmer {

// One transcribed chunk as the per-chunk handler sees it; the tokens are the
// engine's, valid during the handler's call only.
struct Chunk {
  const vs_token* tokens = nullptr;
  size_t token_count = 0;
  int64_t index = 0;
  int64_t start = 0;  // samples
  int64_t end = 0;    // samples
  int64_t done = 0;   // samples of all chunks delivered so far
  int64_t total = 0;  // samples of all chunks, 0 when not known
  int32_t retries = 0;
  int32_t first_frame = 0;
  bool provisional = false;  // delivered again later with its final tokens
  bool last = false;
};

// Opens a model file by the path's bytes; the engine's own sentence on failure,
// after the path shown as text ("bad path" for a path with a zero byte).
Result<ModelPtr> open_model_file(const std::filesystem::path& path);

// The engine's own words in a failure of opening the model file at `path`: what
// follows the path the failure begins with, which is the user's and may hold any
// word; the whole failure when it does not begin with the path.
std::string_view failure_words(std::string_view failure, const std::filesystem::path& path);

std::string model_name(const vs_model* model);

// Fails, saying so, for a speaker model opened to transcribe: the engine makes
// no session for it, and its missing session would otherwise be taken for a
// lack of memory.
Result<> check_transcribes(const vs_model* model);

// A transcription model with its session; the session is freed before its model.
struct ModelSession {
  ModelPtr model;
  SessionPtr session;
};

// Opens the model file, checks that it transcribes and starts its session with
// `threads` (0: one per core); else the failure text: the engine's sentence,
// "bad path", "{name} tells who speaks when, not what is said" or "not enough
// memory to start transcribing".
Result<ModelSession> open_model_session(const std::filesystem::path& path, int32_t threads);

// The tokens' detokenized text.
std::string tokens_text(const vs_model* model, const vs_token* tokens, size_t count);

// Handles one chunk; true asks the engine to stop the run.
using ChunkHandler = std::function<bool(const Chunk&)>;

// Asked by the engine every few milliseconds of its work, on any of its threads
// and possibly at once: true stops the run where it is.
using StopCheck = std::function<bool()>;

// Transcribes 16 kHz mono samples with the engine's default chunking, handing
// every chunk to `handler` on this thread in order. True when every chunk was
// delivered, false when the handler or `stop` stopped the run, else a failure
// text. An exception thrown by the handler stops the run and is rethrown here
// once the engine has returned; it never unwinds through the engine.
Result<bool> run_transcription(vs_session* session, std::span<const float> samples,
                               const ChunkHandler& handler, const StopCheck& stop = {});

// The kernel back end's description.
std::string backend_description();

// VESMER_THREADS as a signed 32-bit decimal, 0 (one per core) when unset or not a
// number, at most max_threads().
int32_t thread_count();

// The most threads a session or diarizer is given: 4 for each processor this
// process may run on. More only wait on one another at every step of a run, and
// tens of thousands use up the system's process table before the engine gives up.
int32_t max_threads();
// A thread count asked for (-t, VESMER_THREADS) as the engine gets it: at most
// max_threads(); 0 or less (one per core) stays.
int32_t capped_threads(int32_t requested);

// Back to the system's default power state after heavy work. On Linux power
// throttling is not ours to change and keeping awake is the desktop shell's,
// so nothing is left to undo here.
void end_busy();

// The value of VESMER_THREADS read as thread_count does.
int32_t parse_thread_count(std::string_view text);

}  // namespace vesmer
