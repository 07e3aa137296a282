#pragma once
// A transcript rendered in a named format, and the names offered for saved files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/json_export.h"
#include "strings/problem.h"
#include "vesmer/result.h"
#include "vesmer/transcript_types.h"

namespace vesmer {

// Whether `name` is one of the five formats: "txt", "md", "srt", "vtt", "json".
bool is_format(std::string_view name);

// `doc` in "txt", "md", "srt", "vtt" or "json" (lower case only), the JSON form
// with `extra` members after its captions. Fails with "No such format: {format}"
// or "Not enough memory".
Result<std::string> write_format(const std::string& format, const ExportDoc& doc, bool times,
                                 const std::vector<JsonMember>& extra = {});

// The desktop's export: speaker names only when several speakers talk. Failures
// are "problem.unexpected" with write_format's text as detail.
Result<std::string, Problem> text_in_format(
    const std::string& format, const std::string& file_name, double duration,
    const std::optional<std::string>& model, const std::vector<Segment>& segments, bool times,
    const std::optional<std::vector<std::string>>& speaker_names,
    const std::optional<std::string>& speaker_model);

// The media file's name without its extension; "transcript" when the path names no file.
std::string export_stem(const std::filesystem::path& media);

// The first of "stem.ext", "stem (2).ext", "stem (3).ext", ... in `folder` that
// does not exist yet. Nothing is created: see create_free_file to save safely.
std::filesystem::path free_file_name(const std::filesystem::path& folder, const std::string& stem,
                                     const std::string& extension);

// Saves `bytes` under the first free name of free_file_name (a name taken
// meanwhile by someone else is skipped, never overwritten), whole or not at
// all, through write_new_file. Gives the path, or the error number of the
// failing step: callers word it.
Result<std::filesystem::path, int> create_free_file(const std::filesystem::path& folder, const std::string& stem,
                                                    const std::string& extension, std::string_view bytes);

}  // namespace vesmer
