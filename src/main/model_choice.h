#pragma once
// Putting a model file of the user's choosing in use: it is loaded into the
// transcription-model cache first, so a file is recorded in settings.json only
// once it has proved loadable; a file that does not load is worded for the
// user by a catalog key.

#include <filesystem>
#include <string>
#include <string_view>

#include "dispatch.h"

namespace vesmer {

// The catalog key for a loader's failure text for the file at `path`: the first
// row of a fixed table whose text occurs in the failure's own words after the
// path (case-sensitive), "model_file.damaged" when none does.
std::string_view model_file_key(std::string_view failure, const std::filesystem::path& path);

// Loads `path` (as passed, not resolved) as the transcription model and records
// it: a catalog model's own "{name}.vsf" in the models folder by its name in
// `model`, any other file in `model_file`; `model_file_is` is cleared. A load
// failure is the table's key with the loader's text as detail, and the settings
// stay as they were; a settings write that fails is "problem.unexpected". A path
// that is not UTF-8, or a page's path with U+FFFD for such a name, is refused
// before loading: "model_file.cant_open" with kModelPathNotUtf8.
inline constexpr std::string_view kModelPathNotUtf8 = "its path isn't UTF-8 text; rename the file or its folder to use it";
Result<void, Problem> use_file(App& app, const std::filesystem::path& path);

// The data folder as the shell resolves it, or "problem.unexpected".
Result<std::filesystem::path, Problem> data_folder(shell::Shell& shell);

}  // namespace vesmer
