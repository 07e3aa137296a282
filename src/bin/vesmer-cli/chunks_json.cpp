// The console's JSON transcript: the shared document plus its "chunks" member.
#include "bin/vesmer-cli/run.h"
#include "format/json_export.h"

namespace vesmer::cli {

std::string write_json_with_chunks(const ExportDoc& doc, const std::vector<Caption>& captions,
                                   const std::vector<ChunkStat>& chunks) {
  std::string out = write_json(doc, captions);
  if (chunks.empty()) return out;
  static constexpr std::string_view kEnd = "\n}\n";
  out.resize(out.size() - kEnd.size());
  out += ",\n  \"chunks\": [\n";
  uint64_t first_word = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const ChunkStat& c = chunks[i];
    if (i) out += ",\n";
    out += "    {\"start\": " + json_time(c.start) + ", \"end\": " + json_time(c.end) +
           ", \"gap\": " + (i + 1 < chunks.size() ? json_time(chunks[i + 1].start - c.end) : "null") +
           ", \"first_word\": " + std::to_string(first_word) +
           ", \"words\": " + std::to_string(c.words);
    if (c.retried) out += ", \"retried\": " + std::to_string(c.retried);
    out += "}";
    first_word += c.words;
  }
  out += "\n  ]";
  out += kEnd;
  return out;
}

}  // namespace vesmer::cli
