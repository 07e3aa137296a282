/*
 * Tracks each model file through its stages on disk: a ".part" while downloading, a staged copy
 * once checked, then the installed file. A ".sha256" marker beside a file records the digest it
 * was checked against, so later looks need not hash it again. edition_file_state turns these files
 * into a number: 0 up to date, 1 installed but different, 2 partly or fully downloaded, 3 absent.
 * promote_next_files moves staged files into place, and its order of renames is what
 * edition_file_state relies on after an interruption.
 */
#include "editions/model_files.h"

#include <atomic>
#include <mutex>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "vesmer/data.h"
#include "vesmer/files.h"
#include "vesmer/json_text.h"
#include "vesmer/text.h"
#include "vesmer/version.h"

namespace vesmer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchive = ".mlmodelc.aar";

std::optional<uint64_t> file_length(const fs::path& p) {
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// Looks at the directory entry itself, so a dangling link counts as existing, while file_length
// follows links.
bool exists_nofollow(const fs::path& p) {
  struct stat st{};
  return lstat(p.c_str(), &st) == 0;
}

}  // namespace

bool is_archive(const std::string& file) { return file.ends_with(kArchive); }

// An archive is installed as the folder it unpacks to, so the last four characters, ".aar", are
// dropped: "x.mlmodelc.aar" becomes "x.mlmodelc". Other files keep their name.
fs::path installed_path(const fs::path& folder, const std::string& file) {
  if (is_archive(file)) return folder / file.substr(0, file.size() - 4);
  return folder / file;
}

// Appends to the last path component without a separator, so "m.vsf" with ".next" gives
// "m.vsf.next".
fs::path with_suffix(const fs::path& path, const std::string& text) {
  fs::path p = path;
  p += text;
  return p;
}

// The address has the first 12 digest digits as a folder, so a new digest normally gives a new
// address. Base "B", a digest starting "abcdef012345" and file "m.vsf" give
// "B/abcdef012345/m.vsf". The environment variable replaces the built-in base unless it is not
// valid UTF-8.
std::string download_url(const EditionFile& file) {
  std::string base = kBuiltinModelBase;
  if (const char* env = std::getenv("VESMER_MODEL_BASE"); env && is_valid_utf8(env)) base = env;
  if (!base.ends_with('/')) base += '/';
  if (file.sha256.size() < 12) throw std::logic_error("a catalog digest shorter than 12 digits");
  return base + file.sha256.substr(0, 12) + "/" + file.file;
}

namespace {
std::once_flag client_once;
std::string client = "vesmer";
std::atomic<bool> client_set{false};
}  // namespace

// The first call wins and later names are ignored. The name is written before the flag is
// released, and user_agent reads it only after seeing the flag, so it never reads a half-written
// string.
void set_client_name(const std::string& name) {
  std::call_once(client_once, [&] {
    client = name;
    client_set.store(true, std::memory_order_release);
  });
}

std::string user_agent() {
  std::string who = client_set.load(std::memory_order_acquire) ? client : "vesmer";
  return who + "/" + kVersion + " (Linux; x86_64)";
}

FileToFetch file_to_fetch(const fs::path& folder, const std::string& model_name,
                          const EditionFile& file) {
  fs::path final_path = folder / file.file;
  // If the file is already installed, the download ends up beside it as ".next" and the installed
  // one stays untouched until promote_next_files. An archive needs no such name, because it is
  // installed under a different path.
  if (!is_archive(file.file) && is_regular_file_nofollow(final_path))
    final_path = with_suffix(final_path, ".next");
  return FileToFetch{model_name, download_url(file), folder / (file.file + ".part"), final_path,
                     file.sha256, file.size};
}

FileToFetch diarizer_file_to_fetch(const fs::path& folder, const DiarizerModel& model) {
  const EditionFile& f = model.file;
  return FileToFetch{model.name, download_url(f), folder / (f.file + ".part"), folder / f.file,
                     f.sha256, f.size};
}

// Rewinds the descriptor first, so its position on entry doesn't matter. The caller keeps
// ownership and must close it. The cancel flag is read before the first block and after each one,
// so at most 1 MiB is read after a cancel before it is noticed.
DigestOutcome sha256_file(int fd, const std::atomic<bool>& cancel) {
  const Problem cant_check = make_problem("download.cant_check");
  auto failed = [&](int err) { return with_detail(cant_check, error_text(err)); };
  if (lseek(fd, 0, SEEK_SET) < 0) return failed(errno);

  constexpr size_t kBlock = 1 << 20;
  std::vector<unsigned char> block(kBlock);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return with_detail(cant_check, "cannot start a SHA-256 digest");

  if (cancel.load()) return DigestCancelled{};
  for (;;) {
    ssize_t got = read(fd, block.data(), kBlock);
    if (got < 0) {
      // A read interrupted by a signal has lost nothing and is simply repeated.
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(got));
    if (cancel.load()) return DigestCancelled{};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (unsigned i = 0; i < size; i++) {
    // High half first, in lowercase, to match the catalog's digests as text: the byte 0xa7 becomes
    // "a7".
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 15]);
  }
  return text;
}

// Surrounding blanks are dropped, including the newline that write_sha256_marker adds. A blank
// marker counts as none.
std::optional<std::string> read_sha256_marker(const fs::path& path) {
  auto text = read_file(with_suffix(path, ".sha256"), kMaxMarkerFile);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::string_view digest = trim_blank(*text);
  if (digest.empty()) return std::nullopt;
  return std::string(digest);
}

Result<> write_sha256_marker(const fs::path& path, const std::string& digest) {
  return write_file_atomic(with_suffix(path, ".sha256"), digest + "\n");
}

void remove_sha256_marker(const fs::path& path) { unlink(with_suffix(path, ".sha256").c_str()); }

// Needs both the staged file and a marker equal to the catalog's digest. The content is not hashed
// again here.
bool is_staged_verified(const fs::path& folder, const EditionFile& file) {
  fs::path candidate = is_archive(file.file) ? folder / file.file : folder / (file.file + ".next");
  return is_regular_file_nofollow(candidate) && read_sha256_marker(candidate) == file.sha256;
}

FileState edition_file_state(const fs::path& folder, const EditionFile& file) {
  const bool archive = is_archive(file.file);
  const fs::path installed = installed_path(folder, file.file);
  // An archive counts as present when its unpacked folder holds "model.mil"; the archive file
  // alone does not.
  const bool present =
      archive ? is_regular_file_nofollow(installed / "model.mil") : is_regular_file_nofollow(installed);
  if (present) {
    if (!archive) {
      const fs::path next = with_suffix(installed, ".next");
      // A marker for ".next" without the file means promote_next_files moved the file but not its
      // marker. The installed file is then the new one, so this must come before its own marker,
      // which may still describe the old one.
      if (!exists_nofollow(next) && read_sha256_marker(next) == file.sha256) return {0, 0};
    }
    if (auto marker = read_sha256_marker(installed)) return {*marker == file.sha256 ? 0 : 1, 0};
    // Without a marker, the exact size is enough for state 0; confirm_installed does the thorough
    // check.
    if (!archive && file_length(installed) == file.size) return {0, 0};
    return {1, 0};
  }
  if (is_staged_verified(folder, file)) return {2, file.size};
  // Limited to the expected size, so an overlong part file can't push progress past the total: 700
  // bytes on disk for a 500 byte file count as 500.
  if (auto part = file_length(folder / (file.file + ".part")))
    return {2, std::min(*part, file.size)};
  return {3, 0};
}

bool confirm_installed(const fs::path& folder, const EditionFile& file) {
  if (edition_file_state(folder, file).state != 0) return false;
  const fs::path installed = installed_path(folder, file.file);
  if (is_archive(file.file) || read_sha256_marker(installed)) return true;  // a marker is trusted
  if (read_sha256_marker(with_suffix(installed, ".next")) == file.sha256) return true;
  // Only the size vouches for it: random bytes of that size are not a model.
  const int fd = open(installed.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // Never set, so the hash runs through the whole file. This can take a while for a large model,
  // but the marker written on success spares the next call.
  const std::atomic<bool> never{false};
  DigestOutcome digest = sha256_file(fd, never);
  close(fd);
  const auto* hex = std::get_if<std::string>(&digest);
  if (!hex || *hex != file.sha256) return false;
  (void)write_sha256_marker(installed, file.sha256);  // the next look hashes again without it
  return true;
}

// A staged file is left out even while the installed one is outdated, since it only waits to be
// put in place. The order of the input is kept.
std::vector<const EditionFile*> files_to_fetch(const fs::path& folder,
                                               const std::vector<const EditionFile*>& files) {
  std::vector<const EditionFile*> out;
  for (const EditionFile* f : files)
    if (edition_file_state(folder, *f).state != 0 && !is_staged_verified(folder, *f)) out.push_back(f);
  return out;
}

// Lists each file name once, in the order first met. The editions share main files, so without
// this a shared file would be handled several times.
std::vector<const EditionFile*> edition_file_names(const std::vector<Edition>& editions) {
  std::vector<const EditionFile*> out;
  auto take = [&](const EditionFile* f) {
    if (!f) return;
    for (const EditionFile* g : out)
      if (g->file == f->file) return;
    out.push_back(f);
  };
  for (const Edition& e : editions) {
    take(e.main);
    take(e.encoder);
  }
  return out;
}

bool any_file_verified(const fs::path& folder, const std::vector<Edition>& editions) {
  for (const EditionFile* f : edition_file_names(editions))
    if (is_staged_verified(folder, *f)) return true;
  return false;
}

Result<> promote_next_files(const fs::path& folder, const std::vector<Edition>& editions) {
  for (const EditionFile* f : edition_file_names(editions)) {
    if (is_archive(f->file) || !is_staged_verified(folder, *f)) continue;
    const fs::path target = folder / f->file;
    const fs::path next = with_suffix(target, ".next");
    // The file moves before its marker. The other way round, a stop in between would leave the new
    // marker beside the old file, which would then pass as up to date. The first failure ends the
    // loop; files already moved stay in place.
    if (rename(next.c_str(), target.c_str()) != 0)
      return fail("couldn't put " + target.string() + " in place: " + error_text(errno));
    rename(with_suffix(next, ".sha256").c_str(), with_suffix(target, ".sha256").c_str());
  }
  return {};
}

Result<void, Problem> prepare_archives(const fs::path&, const std::vector<Edition>&) { return {}; }

// Removes each form a file can have, with its marker, and ignores failures; a caller that must
// know has to look at the disk afterwards. An unpacked archive is a folder, which unlink can't
// remove, so the second loop handles it.
void delete_model_file(const fs::path& folder, const std::string& file) {
  const fs::path f = folder / file;
  const fs::path installed = installed_path(folder, file);
  for (const fs::path& p : {f, with_suffix(f, ".part"), with_suffix(f, ".next"), installed}) {
    unlink(p.c_str());
    remove_sha256_marker(p);
  }
  for (const fs::path& p : {installed, with_suffix(installed, ".old"), with_suffix(installed, ".unpacking")}) {
    struct stat st{};
    // Tests the entry itself, so a link to a folder is not treated as a folder and its target is
    // not emptied.
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
    remove_sha256_marker(p);
  }
}

Result<> delete_diarizer_files(const fs::path& folder, const DiarizerModel& model, bool part_only) {
  const FileToFetch f = diarizer_file_to_fetch(folder, model);
  std::vector<fs::path> paths = {f.part_path};
  if (!part_only) paths.push_back(f.final_path);
  for (const fs::path& p : paths) {
    // A file that is already gone counts as deleted. Another failure returns at once, and the
    // paths after it are left alone.
    if (unlink(p.c_str()) != 0 && errno != ENOENT) return fail(error_text(errno) + "\n" + p.string());
    remove_sha256_marker(p);
  }
  return {};
}

}  // namespace vesmer
