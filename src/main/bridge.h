#pragma once
// The small records that cross to the page, as JSON with their keys in a fixed
// order, and the senders of the events that carry them. The transcript records
// are written as text (vesmer/transcript_json.h).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "download/job.h"
#include "shell/shell.h"
#include "strings/problem.h"
#include "vesmer/result.h"

namespace vesmer {

using shell::Json;

// A path as text; a path that is not UTF-8 cannot be written.
Result<Json> path_json(const std::filesystem::path& path);

// A problem as a field of a larger record: {"key", "args", "detail"} (args in
// ascending order of name), or null for none. A failed command's own problem
// goes out as shell::problem_json ({"args", "detail", "key"}).
Json problem_field(const std::optional<Problem>& problem);
// {"name", "step", "got", "total", "speed", "host", "problem", "retry", "trying"}
Json download_json(const DownloadProgress& progress);

// Events; a failed send loses that one event and nothing else.
void emit_download(shell::Shell& shell, const DownloadProgress& progress);
void emit_preparing(shell::Shell& shell, bool preparing);

}  // namespace vesmer
