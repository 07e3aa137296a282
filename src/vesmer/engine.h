#pragma once
// The thin layer through which both programs drive the speech engine.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// Opens a model file; the engine's own sentence on failure ("bad path" for a
// path with a zero byte). The caller frees the handle with vs_model_free.
std::variant<vs_model*, std::string> open_model_file(const std::filesystem::path& path);

std::string model_name(const vs_model* model);

// The tokens' detokenized text.
std::string tokens_text(const vs_model* model, const vs_token* tokens, size_t count);

// VESMER_THREADS as a signed 32-bit decimal, 0 (one per core) when unset or not a number.
int32_t thread_count();

// Back to the system's default power state after heavy work. On Linux power
// throttling is not ours to change and keeping awake is the desktop shell's,
// so nothing is left to undo here.
void end_busy();

// `bytes` as UTF-8, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The value of VESMER_THREADS read as thread_count does.
int32_t parse_thread_count(std::string_view text);

}  // namespace vesmer
