#pragma once
// The data folder and the problem records shared by the model, download and
// store code.

#include <filesystem>
#include <optional>
#include <string>

#include "strings/problem.h"

namespace vesmer {

// The current user's data folder: $XDG_DATA_HOME (when absolute) or
// ~/.local/share, joined with the application identifier. Computes the path
// only; creates nothing. None when no home folder can be found.
std::optional<std::filesystem::path> data_dir();

// A readable text for a system error number.
std::string error_text(int err);

// The system's message for an error number, then " (os error N)".
std::string os_error_text(int err);

// `problem` with its detail replaced by `detail`.
Problem with_detail(Problem problem, std::string detail);

// "problem.unexpected" with the given detail.
Problem unexpected_problem(std::string detail);

// "problem.unexpected" with the detail "no such model".
Problem no_such_model_problem();

// "problem.unexpected" for a user without a home folder, so without a data folder.
Problem no_data_folder();

}  // namespace vesmer
