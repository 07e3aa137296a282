// One file's transcription in the console program: all on the calling thread,
// the engine handing each chunk to the handler here.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>

#include "bin/vesmer-cli/cli.h"
#include "bin/vesmer-cli/run.h"
#include "vesmer/assembly.h"
#include "vesmer/engine.h"

namespace vesmer::cli {

namespace {

struct RunState {
  const vs_model* model;
  const std::vector<float>& samples;
  std::vector<ChunkSlot> slots;
  bool repeated = false;
  TokenRun tokens;
  std::optional<Diarization> speakers;
  std::optional<std::string> error;
  double rate;
  std::vector<ChunkStat> chunks;
  double fraction = 0;
  const std::string& name;
  bool show;
  std::vector<Segment> segments;
};

void show_fraction(const RunState& st) {
  char percent[64];
  std::snprintf(percent, sizeof percent, "%.0f", st.fraction * 100.0);
  progress_line(st.name + ": transcribing " + percent + "%");
}

// Words, speakers and the chunk entry of one chunk; the failure of the speaker step.
Result<> add_chunk(RunState& st, const Chunk& chunk, bool final) {
  const int64_t before = (int64_t)count_words(st.model, st.tokens.tokens);
  std::vector<int32_t> numbers;
  if (st.speakers) {
    auto assigned = assign_speakers(*st.speakers, st.model, st.samples, chunk);
    if (!assigned) return fail(assigned.error());
    numbers = std::move(*assigned);
  }
  std::vector<Segment> finished;
  push_tokens(finished, st.model, chunk.tokens, chunk.token_count,
              st.speakers ? numbers.data() : nullptr, (double)chunk.start / st.rate,
              chunk.first_frame, (double)chunk.end / st.rate, final, st.tokens);
  int64_t words = (int64_t)count_words(st.model, st.tokens.tokens) - before;
  for (const Segment& s : finished) words += (int64_t)s.words.size();
  st.chunks.push_back({(double)chunk.start / st.rate, (double)chunk.end / st.rate,
                       (uint64_t)std::max<int64_t>(words, 0),
                       (uint32_t)std::max<int32_t>(chunk.retries, 0)});
  std::move(finished.begin(), finished.end(), std::back_inserter(st.segments));
  return {};
}

bool on_chunk(RunState& st, const Chunk& chunk) {
  if ((uint64_t)chunk.index >= st.slots.size()) st.slots.resize((size_t)chunk.index + 1);
  ChunkSlot& slot = st.slots[(size_t)chunk.index];
  const bool seen = slot.filled;
  slot.tokens.assign(chunk.tokens, chunk.tokens + chunk.token_count);
  slot.start = chunk.start;
  slot.end = chunk.end;
  slot.retries = chunk.retries;
  slot.first_frame = chunk.first_frame;
  slot.filled = true;
  if (seen) {
    st.repeated = true;
    return false;
  }
  if (auto added = add_chunk(st, chunk, chunk.last); !added) {
    st.error = std::move(added).error();
    return true;
  }
  if (chunk.total != 0) st.fraction = (double)chunk.done / (double)chunk.total;
  if (st.show) show_fraction(st);
  return false;
}

// The transcript again from the latest delivery of every chunk, in index order.
Result<> rebuild(RunState& st) {
  if (st.speakers) {
    std::fill(st.speakers->numbers.begin(), st.speakers->numbers.end(), 0);
    st.speakers->numbered = 0;
  }
  st.tokens = TokenRun{};
  st.segments.clear();
  st.chunks.clear();
  for (size_t i = 0; i < st.slots.size(); ++i) {
    const ChunkSlot& slot = st.slots[i];
    if (!slot.filled) return fail("a chunk did not come");
    Chunk chunk;
    chunk.tokens = slot.tokens.data();
    chunk.token_count = slot.tokens.size();
    chunk.index = (int64_t)i;
    chunk.start = slot.start;
    chunk.end = slot.end;
    chunk.retries = slot.retries;
    chunk.first_frame = slot.first_frame;
    chunk.last = i + 1 == st.slots.size();
    if (auto added = add_chunk(st, chunk, chunk.last); !added) return added;
  }
  if (auto rest = take_segment(st.tokens, st.model)) st.segments.push_back(std::move(*rest));
  return {};
}

}  // namespace

Result<FileRun> transcribe_samples(vs_session* session, const vs_model* model,
                                   const std::vector<float>& samples, const std::string& name,
                                   bool show, SpeakerSource* speakers) {
  RunState st{model, samples, {}, false, {}, std::nullopt, std::nullopt,
              (double)vs_model_sample_rate(model), {}, 0.0, name, show, {}};
  if (speakers) st.speakers = new_diarization(*speakers);
  auto result = run_transcription(session, samples,
                                  [&](const Chunk& chunk) { return on_chunk(st, chunk); });
  if (!result) return fail(result.error());
  if (st.error) return fail(*st.error);
  if (st.repeated) {
    if (auto rebuilt = rebuild(st); !rebuilt) return fail(rebuilt.error());
  } else if (auto rest = take_segment(st.tokens, model)) {
    if (show) show_fraction(st);
    st.segments.push_back(std::move(*rest));
  }
  if (st.speakers) {
    if (auto finished = finish_speakers(std::move(*st.speakers), samples); !finished)
      return fail(finished.error());
  }
  return FileRun{std::move(st.segments), std::move(st.chunks)};
}

}  // namespace vesmer::cli
