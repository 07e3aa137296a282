#pragma once
// The models folder: installed files, partial downloads (.part), waiting
// replacements (.next), verified-digest markers (.sha256) and the leftovers of
// archive folders (.old, .unpacking).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "editions/catalog.h"
#include "strings/problem.h"
#include "vesmer/result.h"

namespace vesmer {

// One file of a download job.
struct FileToFetch {
  std::string name;  // the model being downloaded
  std::string url;
  std::filesystem::path part_path;   // F.part
  std::filesystem::path final_path;  // F, or F.next when F existed when planned
  std::string sha256;
  uint64_t size = 0;
};

inline constexpr const char* kBuiltinModelBase = "https://models.vesmer.org/";

// The path with `text` appended to its last component.
std::filesystem::path with_suffix(const std::filesystem::path& path, const std::string& text);

// "{base}{first 12 digest digits}/{file}"; the base is VESMER_MODEL_BASE when set.
std::string download_url(const EditionFile& file);

// "{client}/0.9.8 (Linux; x86_64)", the client being "vesmer" until a program
// names itself with set_client_name (once per process; later calls are ignored).
std::string user_agent();
void set_client_name(const std::string& name);

FileToFetch file_to_fetch(const std::filesystem::path& folder, const std::string& model_name,
                          const EditionFile& file);
FileToFetch diarizer_file_to_fetch(const std::filesystem::path& folder, const DiarizerModel& model);

// SHA-256 of an open file from its first byte, as 64 lowercase hex digits;
// DigestCancelled when `cancel` is seen (before the first read and after each
// 1 MiB block), or the problem "download.cant_check". The file is neither
// closed nor truncated; its position is left where reading stopped.
struct DigestCancelled {};
using DigestOutcome = std::variant<std::string, DigestCancelled, Problem>;
DigestOutcome sha256_file(int fd, const std::atomic<bool>& cancel);

// The digest the marker beside `path` records; none when there is no readable marker.
std::optional<std::string> read_sha256_marker(const std::filesystem::path& path);
Result<> write_sha256_marker(const std::filesystem::path& path, const std::string& digest);
void remove_sha256_marker(const std::filesystem::path& path);

bool is_staged_verified(const std::filesystem::path& folder, const EditionFile& file);

// 0 installed and verified, 1 installed but not the catalog's, 2 partly here
// (bytes), 3 nothing here.
struct FileState {
  int state = 3;
  uint64_t bytes = 0;
};
FileState edition_file_state(const std::filesystem::path& folder, const EditionFile& file);

// Whether the installed file is the catalog's, as far as a download needs to
// know: state 0 by its marker, or, when only its size said so, by its digest
// (the file is read whole here, and its marker written when it matches).
bool confirm_installed(const std::filesystem::path& folder, const EditionFile& file);

std::vector<const EditionFile*> files_to_fetch(const std::filesystem::path& folder,
                                               const std::vector<const EditionFile*>& files);
std::vector<const EditionFile*> edition_file_names(const std::vector<Edition>& editions);
bool any_file_verified(const std::filesystem::path& folder, const std::vector<Edition>& editions);

// Moves verified replacements onto their files.
Result<> promote_next_files(const std::filesystem::path& folder, const std::vector<Edition>& editions);

// Archives are never unpacked on this platform.
Result<void, Problem> prepare_archives(const std::filesystem::path& folder,
                                       const std::vector<Edition>& editions);

void delete_model_file(const std::filesystem::path& folder, const std::string& file);

Result<> delete_diarizer_files(const std::filesystem::path& folder, const DiarizerModel& model,
                               bool part_only);

// The installed path of F: F itself, or the unpacked folder of an archive.
std::filesystem::path installed_path(const std::filesystem::path& folder, const std::string& file);
bool is_archive(const std::string& file);

}  // namespace vesmer
