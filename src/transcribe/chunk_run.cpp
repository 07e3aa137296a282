/*
 * Carries one transcription from delivered chunks to finished segments, with all its state in a
 * ChunkRun. Each chunk is first copied into its slot by keep_chunk, whose answer tells whether
 * push_chunk may add it to the transcript now. push_chunk numbers the chunk's speakers, if the run
 * has them, and passes its tokens to the sentence buffer. settle_chunks ends the run: it either
 * hands back the unfinished tail or, after a repeated index, builds all segments anew from the
 * slots.
 */
#include "transcribe/chunk_run.h"

#include <algorithm>

namespace vesmer {

ChunkRun new_chunk_run(const vs_model* model, const std::vector<float>& samples,
                       SpeakerSource* speakers) {
  ChunkRun run;
  run.model = model;
  run.samples = &samples;
  run.rate = (double)vs_model_sample_rate(model);
  if (speakers) run.speakers = new_diarization(*speakers);
  return run;
}

// The slots grow to fit the index, so a first chunk with index 3 leaves slots 0 to 2 unfilled,
// which a rebuild reports as missing. A repeated index overwrites its slot, so the latest delivery
// counts.
bool keep_chunk(ChunkRun& run, const Chunk& chunk) {
  if ((uint64_t)chunk.index >= run.slots.size()) run.slots.resize((size_t)chunk.index + 1);
  ChunkSlot& slot = run.slots[(size_t)chunk.index];
  const bool seen = slot.filled;
  slot.tokens.assign(chunk.tokens, chunk.tokens + chunk.token_count);
  slot.start = chunk.start;
  slot.end = chunk.end;
  slot.retries = chunk.retries;
  slot.first_frame = chunk.first_frame;
  slot.filled = true;
  if (seen) run.repeated = true;
  return !seen;
}

namespace {

Result<ChunkAdded> add_chunk(ChunkRun& run, const Chunk& chunk, bool final) {
  const int64_t before = (int64_t)count_words(run.model, run.tokens.tokens);
  std::vector<int32_t> numbers;
  if (run.speakers) {
    auto assigned = assign_speakers(*run.speakers, run.model, *run.samples, chunk);
    if (!assigned) return fail(assigned.error());
    numbers = std::move(*assigned);
  }
  const size_t first = run.segments.size();
  push_tokens(run.segments, run.model, chunk.tokens, chunk.token_count,
              run.speakers ? numbers.data() : nullptr, (double)chunk.start / run.rate,
              chunk.first_frame, (double)chunk.end / run.rate, final, run.tokens);
  ChunkAdded added;
  // The span points into run.segments and holds only until that list next grows or is cleared.
  added.segments = std::span<const Segment>(run.segments).subspan(first);
  // Change in buffered words plus the words of finished sentences: with 5 buffered, a chunk of 4
  // words that finishes a sentence of 7 leaves 2, and 2 - 5 + 7 = 4.
  int64_t words = (int64_t)count_words(run.model, run.tokens.tokens) - before;
  for (const Segment& s : added.segments) words += (int64_t)s.words.size();
  added.words = (uint64_t)std::max<int64_t>(words, 0);
  return added;
}

}  // namespace

Result<ChunkAdded> push_chunk(ChunkRun& run, const Chunk& chunk, bool final) {
  auto added = add_chunk(run, chunk, final);
  // A total of 0 means the length is unknown; the fraction then keeps its earlier value.
  if (added && chunk.total != 0) run.fraction = (double)chunk.done / (double)chunk.total;
  return added;
}

void drop_speakers(ChunkRun& run) {
  if (!run.speakers) return;
  run.speakers.reset();
  run.quieted = true;
}

Result<std::optional<Segment>> settle_chunks(ChunkRun& run, bool rebuild, const RebuiltChunk& rebuilt) {
  std::optional<Segment> rest;
  if (rebuild && run.repeated) {
    if (run.speakers && run.speakers->released > 0) {
      // Frames were given back, which a run the engine repeats a chunk of never does: the
      // recording is heard again from its start, giving the same frames.
      *run.speakers = new_diarization(*run.speakers->source);
    } else if (run.speakers) {
      // The diarizer keeps what it heard; only the numbering starts again.
      std::fill(run.speakers->numbers.begin(), run.speakers->numbers.end(), 0);
      run.speakers->numbered = 0;
    }
    run.tokens = TokenRun{};
    run.segments.clear();
    for (size_t i = 0; i < run.slots.size(); ++i) {
      const ChunkSlot& slot = run.slots[i];
      if (!slot.filled) return fail(kChunkMissing);
      // The total stays 0 here, so assign_speakers releases no frames while rebuilding, and
      // add_chunk is called directly to leave the run's fraction alone.
      Chunk chunk;
      chunk.tokens = slot.tokens.data();
      chunk.token_count = slot.tokens.size();
      chunk.index = (int64_t)i;
      chunk.start = slot.start;
      chunk.end = slot.end;
      chunk.retries = slot.retries;
      chunk.first_frame = slot.first_frame;
      chunk.last = i + 1 == run.slots.size();
      auto added = add_chunk(run, chunk, chunk.last);
      if (!added) return fail(added.error());
      if (rebuilt) rebuilt(chunk, *added);
    }
    // In a rebuild the tail joins the list itself and `rest` stays empty, so the caller must not
    // expect it back.
    if (auto tail = take_segment(run.tokens, run.model)) run.segments.push_back(std::move(*tail));
  } else {
    rest = take_segment(run.tokens, run.model);
  }
  if (run.quieted) {
    for (Segment& s : run.segments) s.speaker.reset();
    if (rest) rest->speaker.reset();
  }
  return rest;
}

}  // namespace vesmer
