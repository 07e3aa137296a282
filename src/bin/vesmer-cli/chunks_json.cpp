// The console's JSON transcript carries the engine's chunks after its captions.
#include "bin/vesmer-cli/run.h"

namespace vesmer::cli {

std::vector<JsonMember> chunks_member(const std::vector<ChunkStat>& chunks) {
  // No chunks means no member at all, not an empty array.
  if (chunks.empty()) return {};
  std::string list = "[\n";
  // Running word index: chunks of 5 and 3 words start at 0 and 5.
  uint64_t first_word = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const ChunkStat& c = chunks[i];
    if (i) list += ",\n";
    // The gap runs from this chunk's end to the next one's start; the last chunk has no successor,
    // so it gets null.
    list += "    {\"start\": " + json_time(c.start) + ", \"end\": " + json_time(c.end) +
            ", \"gap\": " + (i + 1 < chunks.size() ? json_time(chunks[i + 1].start - c.end) : "null") +
            ", \"first_word\": " + std::to_string(first_word) +
            ", \"words\": " + std::to_string(c.words);
    if (c.retried) list += ", \"retried\": " + std::to_string(c.retried);
    list += "}";
    first_word += c.words;
  }
  list += "\n  ]";
  return {JsonMember{"chunks", std::move(list)}};
}

}  // namespace vesmer::cli
