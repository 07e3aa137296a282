#pragma once
// Reading and writing our own small files: every write goes to a temporary file
// in the same folder, is flushed to disk and renamed over the old one, so a
// crash, a full disk or two writers never leave a torn file. Within the process
// each file has a lock, so read-change-write cycles can be kept apart.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "vesmer/result.h"

namespace vesmer {

// The process-wide lock of one file, named by its path (made absolute and
// lexically normal, so two spellings of one path share a lock).
std::unique_lock<std::recursive_mutex> lock_file(const std::filesystem::path& path);

// The whole file's bytes, or the system's message when it cannot be read
// (missing, a folder, denied, ...).
Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` through a temporary file in the same folder,
// flushed before the rename. Takes the file's lock. The folder is not created.
// Fails with the system's message for the failed step; then the old file is
// untouched and no temporary file is left behind.
Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vesmer
