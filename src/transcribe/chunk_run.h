#pragma once
// The chunk handling every transcription shares (the console program, the
// desktop job and headless mode): a copy of every chunk as last delivered, the
// token run with its speakers, and the rebuild after the engine delivered a
// chunk index a second time.

#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <string>
#include <vector>

#include "transcribe/assembly.h"
#include "transcribe/engine.h"
#include "transcribe/speakers.h"
#include "vesmer/result.h"
#include "vesmer/transcript_types.h"
#include "vesmer_engine.h"

namespace vesmer {

// One chunk as last delivered; the rebuild after a repeated chunk reads these.
struct ChunkSlot {
  std::vector<vs_token> tokens;
  int64_t start = 0;  // samples
  int64_t end = 0;
  int32_t retries = 0;
  int32_t first_frame = 0;
  bool filled = false;
};

// What one chunk added to the transcript.
struct ChunkAdded {
  std::span<const Segment> segments;  // the sentences it finished, at the end of the run's list
  uint64_t words = 0;                 // words it added, buffered ones included
};

// One run's state. The model, the samples and the speaker source stay the
// caller's and must outlive the run; of a recording of known length, the
// samples before a delivered chunk may be given back (vs_transcribe).
struct ChunkRun {
  const vs_model* model = nullptr;
  const std::vector<float>* samples = nullptr;
  double rate = 16000;  // the model's sample rate
  std::vector<ChunkSlot> slots;
  bool repeated = false;  // some chunk index came a second time
  TokenRun tokens;
  std::optional<Diarization> speakers;
  bool quieted = false;  // the speakers were dropped part-way
  double fraction = 0;   // of the last chunk that came for the first time
  std::vector<Segment> segments;
};

ChunkRun new_chunk_run(const vs_model* model, const std::vector<float>& samples,
                       SpeakerSource* speakers);

// Keeps a copy of the chunk in its slot. False when its index came before: the
// run is then marked repeated and the chunk adds nothing until the rebuild.
bool keep_chunk(ChunkRun& run, const Chunk& chunk);

// The chunk's speakers (while the run has them) and the sentences it finishes,
// appended to the run's segments; `final` finishes the tail too. Stores the
// chunk's progress fraction. The speaker step's failure text otherwise.
Result<ChunkAdded> push_chunk(ChunkRun& run, const Chunk& chunk, bool final);

// Stops telling speakers apart for the rest of the run; the segments lose
// their speakers when the run is settled.
void drop_speakers(ChunkRun& run);

// Sees each chunk's share while the transcript is rebuilt.
using RebuiltChunk = std::function<void(const Chunk&, const ChunkAdded&)>;

// After the run: with `rebuild` (a finished run with a repeated chunk) the
// sentences again from the latest copy of every chunk, speakers numbered from 1
// again, the tail included; otherwise the unfinished tail, which the caller
// reports and appends itself. "a chunk did not come" for an index that never
// came, or the speaker step's failure text. A quieted run's segments and tail
// carry no speaker.
Result<std::optional<Segment>> settle_chunks(ChunkRun& run, bool rebuild,
                                             const RebuiltChunk& rebuilt = {});

inline constexpr const char* kChunkMissing = "a chunk did not come";

}  // namespace vesmer
