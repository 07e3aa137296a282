#pragma once
// One file's transcription in the console program: the run over its samples
// with the progress line and the list of engine chunks, and the JSON transcript
// that carries that list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/json_export.h"
#include "transcribe/speakers.h"
#include "vesmer/transcript_types.h"
#include "vesmer_engine.h"

namespace vesmer::cli {

// One entry of the chunk list, in the order chunks first came.
struct ChunkStat {
  double start = 0;  // seconds
  double end = 0;
  uint64_t words = 0;   // words the chunk added to the transcript
  uint32_t retried = 0;  // the engine's step counter for the chunk
};

struct FileRun {
  std::vector<Segment> segments;
  std::vector<ChunkStat> chunks;
};

// Transcribes one file's 16 kHz samples; with `speakers` every segment gets
// its speaker. The failure text otherwise.
Result<FileRun> transcribe_samples(vs_session* session, const vs_model* model,
                                   const std::vector<float>& samples, const std::string& name,
                                   bool show, SpeakerSource* speakers);

// The last component of a path as text; none when it has none (empty, a
// root, or ending in "..").
std::optional<std::string> last_component(const std::string& path);

// The run's chunks as the JSON transcript's "chunks" member; none without chunks.
std::vector<JsonMember> chunks_member(const std::vector<ChunkStat>& chunks);

}  // namespace vesmer::cli
