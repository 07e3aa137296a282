#pragma once
// Reading and writing our own small files: every write goes to a temporary file
// in the same folder, is flushed to disk and renamed over the old one, so a
// crash, a full disk or two writers never leave a torn file. Within the process
// each file has a lock, so read-change-write cycles can be kept apart.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vesmer/handles.h"
#include "vesmer/result.h"

namespace vesmer {

// Whether two media paths name the same file by their components: '/' is the
// only separator, repeated separators, inner "." and a trailing separator don't
// count, names compare byte for byte (letter case too); nothing is resolved on
// disk, so ".." stays a component.
bool same_media_path(std::string_view a, std::string_view b);

// Where a symbolic link at `path` leads, through every link on the way (each
// relative one read from its own folder), whether or not the end exists;
// `path` itself when it is no link, or the links go round in a loop.
std::filesystem::path link_target(const std::filesystem::path& path);

// A regular file, not reached through a symbolic link at its last component.
bool is_regular_file_nofollow(const std::filesystem::path& path);

// What stands where a file was named, for a mode that is no regular file's, in
// the words messages use: "a folder", "a named pipe", "a socket" or "a device".
std::string_view non_file_kind(mode_t mode);

// The process-wide lock of one file, named by its path (made absolute and
// lexically normal, so two spellings of one path share a lock).
std::unique_lock<std::recursive_mutex> lock_file(const std::filesystem::path& path);

// The whole file's bytes, or the system's message when it cannot be read
// (missing, a folder, denied, ...) or a note that it holds more than `limit`
// bytes: a stored file that large is not one we wrote, and reading it whole
// would cost the memory it claims.
Result<std::string> read_file(const std::filesystem::path& path, uint64_t limit = UINT64_MAX);

// Backs a buffer of many megabytes, filled at once, with huge pages where the
// system allows them: a fault for every 4 KiB page of a 70 MB text took a
// third of the time of reading it. Smaller buffers are left as they are.
void advise_huge_pages(void* data, size_t size);

// A regular file read a piece at a time, for a reader that may stop at a
// fault near the start of a large file without reading the rest. The bytes
// read so far are kept whole.
class FileText {
 public:
  // Fails as read_file does, before anything is read. The text has room for
  // `spare` bytes more than the file holds, for a caller that appends to it.
  static Result<FileText> open(const std::filesystem::path& path, uint64_t limit = UINT64_MAX, size_t spare = 0);
  FileText(FileText&& other) noexcept;
  FileText& operator=(FileText&&) = delete;
  ~FileText();

  // Appends the next piece to the text: false at the end of the file, or when
  // it cannot be read (`error` says why).
  bool more();
  std::string_view text() const { return bytes_; }
  // The file's size when it was opened.
  uint64_t size() const { return size_; }
  std::string take() { return std::move(bytes_); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  FileText(int fd, uint64_t limit, uint64_t size, size_t spare);
  int fd_ = -1;
  uint64_t limit_ = 0;
  uint64_t size_ = 0;
  std::string bytes_;
  std::optional<std::string> error_;
};

// Caps on what is read of our stored files, each far above what we write.
inline constexpr uint64_t kMaxSettingsFile = 1 << 20;      // settings.json, refusals.json
inline constexpr uint64_t kMaxMarkerFile = 4096;           // .sha256 markers
inline constexpr uint64_t kMaxIndexFile = 16 << 20;        // recent/index.json
inline constexpr uint64_t kMaxTranscriptFile = 256 << 20;  // recent/<id>.json

// A file opened for reading at its start, and its size in bytes; none when it
// cannot be opened or sized.
struct SizedFile {
  FilePtr file;
  uint64_t size = 0;
};
std::optional<SizedFile> open_sized(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, again after an interrupted or short write; 0
// or the error number (ENOSPC for a write that took nothing, as a full disk).
int write_all(int fd, std::string_view bytes);

// Replaces `path` with `bytes` through a temporary file in the same folder
// ("<name>.tmp-<pid>-<n>", the next free n), flushed before the rename. Takes
// the file's lock. The folder is not created. A file replaced keeps its mode,
// and its owner and group where the process may set them. Fails with the system's message
// for the failed step; then the old file is untouched and no temporary file is
// left behind.
Result<> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
// The same, failing with the failed step's error number.
Result<void, int> replace_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` as the new file `path` as replace_file does, but never in
// place of a file already there: fails with EEXIST then, and the file stays.
Result<void, int> create_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` as the whole text of the user's file that `path` names, as a
// shell's redirection names it (a symbolic link is followed: the file it leads
// to gets the text, the link stays), so that a full disk or a kill never costs
// the old text:
// - a new file, or one with a single link in a folder that takes new entries,
//   is written whole to "<name>.vesmer-tmp-<pid>-<n>" beside it, flushed, and
//   renamed over it in one step, keeping its mode, owner and group;
// - a file with other hard links, in a folder that takes no new entries, or
//   whose owner the process cannot give a new file, is written in place once
//   its new length is reserved on the disk, so a full disk refuses before the
//   old text is touched;
// - what is no regular file (a named pipe, a device) is written into.
// A name that cannot be looked up (a loop of links, a folder denied) is
// refused with its error number, nothing written. Gives the failed step's
// error number; a failure before the rename leaves the old file as it was.
Result<void, int> save_over(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` as a new file in `folder` under the first name `name_at(n)`
// gives (n = 1, 2, ...) that nothing holds, never replacing what is there. The
// text is written whole to "<first name>.vesmer-tmp-<pid>-<n>" and flushed
// first, then takes the name in one step (a rename that refuses to replace,
// else a hard link), so a process killed on the way leaves at most that
// temporary file, which the next save into the folder removes once its process
// is gone. Gives the path, or the error number of the failed step (nothing is
// then left behind).
Result<std::filesystem::path, int> write_new_file(const std::filesystem::path& folder,
                                                  const std::function<std::string(uint64_t)>& name_at,
                                                  std::string_view bytes);
// Called with "written" (the temporary file is whole) and "claimed" (the name
// holds the text), so a test can end the process at either step.
void set_save_step_hook_for_testing(void (*hook)(std::string_view step));

// Moves an unreadable file of ours out of the way, keeping its bytes for the
// user: renamed to "<name>.bad", or to the first free "<name>.bad.N" (N = 1,
// 2, ...) when that is taken, so a copy kept earlier is never replaced. Gives
// the name it now has, or the system's message.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& path);

// Removes the temporary files of writes that never finished (a process killed
// mid-write) from `folder`: those of processes that are gone, and this
// process's own that no write holds. Returns how many were removed.
size_t remove_stale_temp_files(const std::filesystem::path& folder);

}  // namespace vesmer
