#pragma once
// The data folder, file digests and the problem records shared by the model,
// download and store code.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "strings/problem.h"

namespace vesmer {

// The current user's data folder: $XDG_DATA_HOME (when absolute) or
// ~/.local/share, joined with the application identifier. Computes the path
// only; creates nothing. None when no home folder can be found.
std::optional<std::filesystem::path> data_dir();

// Outcome of one fetch of a model file, and the shape in which the digest and
// the save failures report their stops.
struct Done { uint64_t length = 0; };  // the part file's length when the body ended
struct Paused {};
struct Cancelled {};
struct Retry { Problem problem; };  // may pass if the same request is made again
struct Fatal { Problem problem; };  // another attempt will not mend it
using FetchOutcome = std::variant<Done, Paused, Cancelled, Retry, Fatal>;

// SHA-256 of an open file from its first byte, as 64 lowercase hex digits;
// Cancelled when `cancel` is seen (before the first read and after each 1 MiB
// block), or Fatal with "download.cant_check". The file is neither closed nor
// truncated; its position is left where reading stopped.
using DigestOutcome = std::variant<std::string, Cancelled, Fatal>;
DigestOutcome sha256_file(int fd, const std::atomic<bool>& cancel);

// A readable text for a system error number.
std::string error_text(int err);

// `problem` with the system error's text as its detail.
Problem cant_check_problem(Problem problem, int err);

// A failure to create, write or flush `path`: "download.disk_full" when the
// disk (or quota) is full, else "download.cant_save"; detail "{error}\n{path}".
FetchOutcome save_problem(const std::filesystem::path& path, int err);

// `problem` with its detail replaced by `detail`.
Problem with_detail(Problem problem, std::string detail);

// "problem.unexpected" with the given detail.
Problem unexpected_problem(std::string detail);

// "problem.unexpected" with the detail "no such model".
Problem no_such_model_problem();

}  // namespace vesmer
