#pragma once
// The records that cross to the page, as JSON with their keys in a fixed order,
// and the senders of the events that carry them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "download/job.h"
#include "shell/shell.h"
#include "strings/problem.h"
#include "vesmer/result.h"
#include "vesmer/transcript_types.h"

namespace vesmer {

using shell::Json;

// {"start", "end", "text"}; a time that is not finite is written as null.
Json word_json(const Word& word);
// {"start", "end", "text", "words", "speaker"}; "speaker" only when there is one.
Json segment_json(const Segment& segment);
Json segments_json(const std::vector<Segment>& segments);
// {"start", "end", "speaker"}
Json stretch_json(const Stretch& stretch);
Json stretches_json(const std::vector<Stretch>& stretches);
// One integer 0-255 per peak.
Json peaks_json(const std::vector<uint8_t>& peaks);
// A path as text; a path that is not UTF-8 cannot be written.
Result<Json> path_json(const std::filesystem::path& path);

// A problem as a field of a larger record: {"key", "args", "detail"} (args in
// ascending order of name), or null for none. A failed command's own problem
// goes out as shell::problem_json ({"args", "detail", "key"}).
Json problem_field(const std::optional<Problem>& problem);
// {"name", "step", "got", "total", "speed", "host", "problem", "retry", "trying"}
Json download_json(const DownloadProgress& progress);

// The segments as one compact line of JSON (the console's --json output).
std::string serialize_segments(const std::vector<Segment>& segments);

// Events; a failed send loses that one event and nothing else.
void emit_download(shell::Shell& shell, const DownloadProgress& progress);
void emit_preparing(shell::Shell& shell, bool preparing);

}  // namespace vesmer
