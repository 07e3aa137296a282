#pragma once
// A transcript rendered in a named format, and the names offered for saved files.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "strings/problem.h"
#include "vesmer/transcript_types.h"

namespace vesmer {

// "txt", "md", "srt", "vtt" or "json" (lower case only); else "problem.unexpected"
// with the detail "No such format: {format}".
std::variant<std::string, Problem> text_in_format(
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

// Creates the first free name of free_file_name exclusively (a name taken
// meanwhile by someone else is skipped, never overwritten), writes `bytes`
// into it and gives its path; or the system's message of the failing step.
std::variant<std::filesystem::path, std::string> create_free_file(
    const std::filesystem::path& folder, const std::string& stem, const std::string& extension,
    std::string_view bytes);

}  // namespace vesmer
