/*
 * Wraps the C engine's calls in results, owning handles and C++ callbacks. A model file is opened,
 * checked to be one that transcribes and given a session; run_transcription then drives that
 * session over samples in memory. During the run the engine calls back through on_chunk and
 * on_stop, which reach the caller's functions through a RunContext on the stack and keep
 * exceptions out of the engine's frames. Text from the engine is made valid UTF-8 before it is
 * handed on, and thread counts from the environment are parsed and capped here.
 */
#include "transcribe/engine.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

#include "vesmer/json_text.h"
#include "vesmer/text.h"

namespace vesmer {

Result<ModelPtr> open_model_file(const std::filesystem::path& path) {
  // The path's own bytes are the file's name, UTF-8 or not: a name made text with U+FFFD
  // would name another file. The text shows the name in the failure, nothing more.
  const std::string& name = path.native();
  // c_str() would end at the zero byte, and a shorter path than the one asked for would be opened.
  if (name.find('\0') != std::string::npos) return fail("bad path");
  // Room for the whole sentence after the path, however long the path.
  std::string error(name.size() + 512, '\0');
  ModelPtr model(vs_model_open(name.c_str(), error.data(), error.size()));
  if (model) return model;
  // The buffer is cut at the engine's terminating zero, or the failure text would carry the unused
  // zero bytes along.
  error.resize(strnlen(error.data(), error.size()));
  return fail(lossy_utf8(error));
}

// The path goes through the same lossy_utf8 as the failure text did, so the two match even for a
// name that is not UTF-8. The result is a view into `failure` and lives no longer than that text.
std::string_view failure_words(std::string_view failure, const std::filesystem::path& path) {
  const std::string named = lossy_utf8(path.native()) + ": ";
  if (failure.starts_with(named)) failure.remove_prefix(named.size());
  return failure;
}

std::string model_name(const vs_model* model) {
  const char* name = vs_model_name(model);
  return lossy_utf8(name ? name : "");
}

Result<> check_transcribes(const vs_model* model) {
  if (vs_model_speakers(model) > 0) return fail(model_name(model) + " tells who speaks when, not what is said");
  return {};
}

Result<ModelSession> open_model_session(const std::filesystem::path& path, int32_t threads) {
  auto opened = open_model_file(path);
  if (!opened) return fail(std::move(opened).error());
  ModelSession out{std::move(*opened), nullptr};
  // Checked before the session is made, so a speaker model gets its own message and not the one
  // about memory.
  if (auto checked = check_transcribes(out.model.get()); !checked) return fail(std::move(checked).error());
  out.session.reset(vs_session_new(out.model.get(), threads));
  if (!out.session) return fail("not enough memory to start transcribing");
  return out;
}

std::string tokens_text(const vs_model* model, const vs_token* tokens, size_t count) {
  if (count == 0) return {};
  // A first guess at the size. vs_detokenize returns the full length, which must stay below the
  // buffer's size: 2 tokens get 96 bytes, so a text of 96 bytes fails the test, the buffer becomes
  // 97 and the second pass fits.
  std::string buf(count * 16 + 64, '\0');
  for (;;) {
    uint64_t full = vs_detokenize(model, tokens, count, buf.data(), buf.size());
    if (full < buf.size()) {
      buf.resize(full);
      return lossy_utf8(buf);
    }
    buf.assign(full + 1, '\0');
  }
}

namespace {

struct RunContext {
  const ChunkHandler* handler;
  const StopCheck* stop;
  std::exception_ptr failure;
};

int on_stop(void* user) noexcept {
  const auto* run = static_cast<const RunContext*>(user);
  try {
    return (*run->stop)() ? 1 : 0;
  } catch (...) {
    return 1;  // never through the engine; the handler's own failure is what gets told
  }
}

// The engine is C: nothing may unwind through its frames.
int on_chunk(void* user, const vs_chunk* c) noexcept {
  auto* run = static_cast<RunContext*>(user);
  Chunk chunk;
  if (c->token_count > 0) {
    chunk.tokens = c->tokens;
    chunk.token_count = (size_t)c->token_count;
  }
  chunk.index = c->index;
  chunk.start = c->start;
  chunk.end = c->end;
  chunk.done = c->done;
  chunk.total = c->total;
  chunk.retries = c->retries;
  chunk.first_frame = c->first_frame;
  chunk.provisional = c->provisional != 0;
  // A count of 0 means the number of chunks is not known, and then no chunk is marked last. With a
  // count of 5, index 4 is.
  chunk.last = c->count != 0 && c->index + 1 == c->count;
  try {
    return (*run->handler)(chunk) ? 1 : 0;
  } catch (...) {
    // Kept for run_transcription to rethrow; the 1 returned next asks the engine to stop.
    run->failure = std::current_exception();
    return 1;
  }
}

}  // namespace

Result<bool> run_transcription(vs_session* session, std::span<const float> samples,
                               const ChunkHandler& handler, const StopCheck& stop) {
  vs_source source;
  vs_source_from_memory(&source, samples.data(), (int64_t)samples.size());
  RunContext run{&handler, &stop, nullptr};
  // The engine's defaults, with the stop.
  const vs_transcribe_options options{30.72, 1, 1, stop ? on_stop : nullptr};
  int result = vs_transcribe(session, &source, &options, on_chunk, &run);
  // Looked at before the result, because a run stopped by a throwing handler would otherwise pass
  // for one stopped on request.
  if (run.failure) std::rethrow_exception(run.failure);
  if (result == 0) return true;
  if (result == 1) return false;
  return fail("out of memory while transcribing");
}

std::string backend_description() {
  const char* text = vs_engine_backend();
  return lossy_utf8(text ? text : "");
}

// Surrounding space and one sign are accepted, and anything else that is not a digit makes the
// whole value 0: " +8 " gives 8, "4x" gives 0.
int32_t parse_thread_count(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.empty()) return 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    // Leaving at once keeps `value` from overflowing on long input. The limit is one above the
    // largest int32_t so that -2147483648 can still be read; a positive 2147483648 is turned away
    // by the range check after the sign.
    if (value > (int64_t)std::numeric_limits<int32_t>::max() + 1) return 0;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
    return 0;
  return (int32_t)value;
}

// The processors this process may run on come first, the machine's count only if that call fails.
// hardware_concurrency may return 0, which counts as one processor, so the result is at least 4; 8
// processors give 32.
int32_t max_threads() {
  cpu_set_t set;
  int64_t processors = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
  if (processors < 1) processors = std::thread::hardware_concurrency();
  return (int32_t)(4 * std::max<int64_t>(processors, 1));
}

int32_t capped_threads(int32_t requested) { return std::min(requested, max_threads()); }

int32_t thread_count() {
  const char* value = std::getenv("VESMER_THREADS");
  if (!value || !is_valid_utf8(value)) return 0;
  return capped_threads(parse_thread_count(value));
}

void end_busy() {}

}  // namespace vesmer
