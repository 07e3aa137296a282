#pragma once
// One HTTPS GET of a model file into its open partial file, resuming with Range.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <variant>

#include "editions/model_files.h"
#include "vesmer/data.h"

namespace vesmer {

// Outcome of one fetch of a model file, and the shape in which the other steps
// of a download report their stops.
struct Done { uint64_t length = 0; };  // the part file's length when the body ended
struct Paused {};
struct Cancelled {};
struct Retry { Problem problem; };  // may pass if the same request is made again
struct Fatal { Problem problem; };  // another attempt will not mend it
using FetchOutcome = std::variant<Done, Paused, Cancelled, Retry, Fatal>;

// A failure to create, write or flush `path`: "download.disk_full" when the
// disk (or quota) is full, else "download.cant_save"; detail "{error}\n{path}".
FetchOutcome save_problem(const std::filesystem::path& path, int err);

enum class ProgressStep { downloading, checking };

// Called with the bytes now in the part file.
using ProgressFn = std::function<void(uint64_t bytes, ProgressStep step)>;

struct FetchFlags {
  const std::atomic<bool>& pause;
  const std::atomic<bool>& cancel;
};

// Fetches `file.url` into the part file `fd` from `offset` (the bytes the
// caller keeps). Cancel is looked at before the first read and after every
// chunk of at most 256 KiB, pause before every read, and both about once a
// second while nothing arrives; cancel wins.
FetchOutcome fetch_file(const FileToFetch& file, const std::filesystem::path& part_path, int fd,
                        uint64_t offset, FetchFlags flags, const ProgressFn& progress);

// "{message}\nGET {url}" and, for an offset above 0, "\nRange: bytes={offset}-".
std::string fetch_detail(const std::string& message, const std::string& url, uint64_t offset);

// Tests only: how long a read may wait for data before it fails (30 s).
void set_read_timeout_for_testing(long seconds);

}  // namespace vesmer
