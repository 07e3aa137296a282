#include "vesmer/files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "vesmer/data.h"

namespace vesmer {

namespace fs = std::filesystem;

namespace {

// Splits a media path into the components that decide sameness. On Linux '/'
// is the only separator and there are no drives: a back slash or a "C:" is
// part of a name, and names keep their letter case.
std::vector<std::string_view> media_components(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  if (p.starts_with('/')) parts.push_back("/");
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') i++;
    const size_t start = i;
    while (i < p.size() && p[i] != '/') i++;
    if (i == start) break;
    const std::string_view part = p.substr(start, i - start);
    if (part == "." && !parts.empty()) continue;  // a leading "." stays: "./a" is relative
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

bool same_media_path(std::string_view a, std::string_view b) {
  return media_components(a) == media_components(b);
}

fs::path link_target(const fs::path& path) {
  fs::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(at, ec))) return at;
    const fs::path to = fs::read_symlink(at, ec);
    if (ec) return at;
    // Not made normal: ".." after a linked folder is the kernel's to resolve.
    at = to.is_absolute() ? to : at.parent_path() / to;
  }
  return path;
}

bool is_regular_file_nofollow(const fs::path& p) {
  struct stat st{};
  return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view non_file_kind(mode_t mode) {
  return S_ISDIR(mode) ? "a folder" : S_ISFIFO(mode) ? "a named pipe" : S_ISSOCK(mode) ? "a socket" : "a device";
}

std::optional<SizedFile> open_sized(const fs::path& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f || fseeko(f.get(), 0, SEEK_END) != 0) return std::nullopt;
  const off_t end = ftello(f.get());
  if (end < 0 || fseeko(f.get(), 0, SEEK_SET) != 0) return std::nullopt;
  return SizedFile{std::move(f), uint64_t(end)};
}

std::unique_lock<std::recursive_mutex> lock_file(const fs::path& path) {
  static std::mutex table_lock;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> table;
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  std::recursive_mutex* m;
  {
    std::lock_guard guard(table_lock);
    auto& slot = table[key.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    m = slot.get();
  }
  return std::unique_lock(*m);
}

Result<FileText> FileText::open(const fs::path& path, uint64_t limit, size_t spare) {
  // Without blocking: a FIFO with no writer (or a terminal) must not hold the
  // caller in open(); only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(error_text(errno));
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return fail(error_text(err));
  }
  if (const int flags = fcntl(fd, F_GETFL); flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (static_cast<uint64_t>(st.st_size) > limit) {
    close(fd);
    return fail("larger than " + std::to_string(limit) + " bytes");
  }
  return FileText(fd, limit, static_cast<uint64_t>(st.st_size), spare);
}

void advise_huge_pages(void* data, size_t size) {
  constexpr uintptr_t kHuge = 2 << 20;
  if (size < 4 * kHuge) return;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

FileText::FileText(int fd, uint64_t limit, uint64_t size, size_t spare) : fd_(fd), limit_(limit), size_(size) {
  // Reserved, not touched: a reader that stops early costs no more than it read.
  bytes_.reserve(static_cast<size_t>(size) + spare);
  advise_huge_pages(bytes_.data(), bytes_.capacity());
}

FileText::FileText(FileText&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      limit_(other.limit_),
      size_(other.size_),
      bytes_(std::move(other.bytes_)),
      error_(std::move(other.error_)) {}

FileText::~FileText() {
  if (fd_ >= 0) close(fd_);
}

bool FileText::more() {
  if (fd_ < 0) return false;
  auto stop = [&](std::optional<std::string> why) {
    close(fd_);
    fd_ = -1;
    error_ = std::move(why);
    return false;
  };
  char buf[65536];
  for (;;) {
    ssize_t got = read(fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return stop(error_text(errno));
    if (got == 0) return stop(std::nullopt);
    // A file that grows past the cap while it is read is refused all the same.
    if (bytes_.size() + static_cast<uint64_t>(got) > limit_)
      return stop("larger than " + std::to_string(limit_) + " bytes");
    bytes_.append(buf, static_cast<size_t>(got));
    return true;
  }
}

Result<std::string> read_file(const fs::path& path, uint64_t limit) {
  auto file = FileText::open(path, limit);
  if (!file) return fail(file.error());
  while (file->more()) {
  }
  if (file->error()) return fail(*file->error());
  return file->take();
}

Result<fs::path> keep_aside(const fs::path& path) {
  for (unsigned n = 0; n < 10000; ++n) {
    fs::path aside = path;
    aside += n == 0 ? std::string(".bad") : ".bad." + std::to_string(n);
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return fail(error_text(errno));
    // A file system that cannot refuse to replace: look first, then rename.
    struct stat st{};
    if (lstat(aside.c_str(), &st) == 0) continue;
    if (rename(path.c_str(), aside.c_str()) == 0) return aside;
    return fail(error_text(errno));
  }
  return fail(error_text(EEXIST));
}

int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Nothing taken, and no error: asking again would loop for good.
    if (wrote == 0) return ENOSPC;
    done += static_cast<size_t>(wrote);
  }
  return 0;
}

namespace {

// The names of the temporary files this process's writes hold right now
// (names only: a name held in another folder merely spares a stale file).
std::mutex g_in_flight_lock;
std::set<std::string> g_in_flight;

// Our own files' temporaries, and those of texts saved into the user's folders,
// which carry the program's name so that nothing else's file is taken for one.
constexpr std::string_view kTempMark = ".tmp-";
constexpr std::string_view kSaveMark = ".vesmer-tmp-";

// A temporary file's name marked as held by this process's write from before
// it exists until the write has ended, so a sweep never takes it.
struct InFlight {
  std::string name;
  void hold(std::string n) {
    std::lock_guard guard(g_in_flight_lock);
    if (!name.empty()) g_in_flight.erase(name);
    name = std::move(n);
    g_in_flight.insert(name);
  }
  ~InFlight() {
    std::lock_guard guard(g_in_flight_lock);
    g_in_flight.erase(name);
  }
};

// Creates "<path><mark><pid>-<n>" exclusively, for the next free n (a name
// left by a killed process that had our pid is skipped); the descriptor, or
// the error number.
Result<int, int> create_temp_file(const fs::path& path, std::string_view mark, InFlight& in_flight, fs::path& temp) {
  static std::atomic<unsigned> counter{0};
  for (int tries = 0; tries < 1000; ++tries) {
    temp = path;
    temp += std::string(mark) + std::to_string(getpid()) + "-" + std::to_string(counter++);
    in_flight.hold(temp.filename().string());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return fail(errno);
  }
  return fail(EEXIST);
}

// Writes all of `bytes` and flushes them to disk; 0 or the error number.
int write_all_synced(int fd, std::string_view bytes) {
  if (const int err = write_all(fd, bytes); err != 0) return err;
  return fsync(fd) != 0 ? errno : 0;
}

// Makes the folder's new entries durable; a failure loses nothing already written.
void sync_folder(const fs::path& folder) {
  int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

void (*g_save_step_hook)(std::string_view step) = nullptr;

void save_step(std::string_view step) {
  if (g_save_step_hook) g_save_step_hook(step);
}

// The pid in a name of the form "<name><mark><pid>-<n>", or none.
std::optional<pid_t> temp_file_pid(std::string_view name, std::string_view mark) {
  const size_t at = name.rfind(mark);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = name.substr(at + mark.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto all_digits = [](std::string_view t) {
    return !t.empty() && t.size() <= 10 && t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!all_digits(rest.substr(0, dash)) || !all_digits(rest.substr(dash + 1))) return std::nullopt;
  const long long pid = std::stoll(std::string(rest.substr(0, dash)));
  if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

namespace {

size_t remove_stale_temps(const fs::path& folder, std::string_view mark) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    auto pid = temp_file_pid(p.filename().native(), mark);
    if (!pid) continue;
    // Only a file this user made: in a shared folder another's is not ours to judge.
    struct stat st{};
    if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    bool stale;
    if (*pid == getpid()) {
      std::lock_guard guard(g_in_flight_lock);
      stale = !g_in_flight.contains(p.filename().string());
    } else {
      stale = kill(*pid, 0) != 0 && errno == ESRCH;
    }
    if (stale && unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

size_t remove_stale_temp_files(const fs::path& folder) { return remove_stale_temps(folder, kTempMark); }

Result<> write_file_atomic(const fs::path& path, std::string_view bytes) {
  if (auto done = replace_file(path, bytes); !done) return fail(error_text(done.error()));
  return {};
}

namespace {

// How a whole temporary file takes a name without replacing what holds it.
enum class Claim { rename, link, create };

// Gives `temp` the name `name` unless something holds it (EEXIST); 0 or the
// error number. `how` moves on to the next way where a file system lacks one.
int take_name(const fs::path& temp, const fs::path& name, Claim& how) {
  for (;;) {
    if (how == Claim::rename) {
      if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
      // A file system that cannot refuse to replace in a rename: a hard link refuses.
      if (errno != EINVAL && errno != ENOSYS) return errno;
      how = Claim::link;
    } else if (how == Claim::link) {
      if (link(temp.c_str(), name.c_str()) == 0) {
        unlink(temp.c_str());
        return 0;
      }
      if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) return errno;
      how = Claim::create;
    } else {
      // Neither: the name is held by an empty file until the text is renamed over it.
      const int held = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (held < 0) return errno;
      close(held);
      if (rename(temp.c_str(), name.c_str()) == 0) return 0;
      const int err = errno;
      unlink(name.c_str());
      return err;
    }
  }
}

// Writes `bytes` whole to a new temporary file "<path><mark><pid>-<n>" beside
// `path`, flushed and closed. With `old` it first takes old's mode and, where
// the process may set them, its owner and group; with `owner_required` too, a
// file that cannot have both fails with EPERM before any byte is written. Gives
// the temporary file, or the error number, and then leaves nothing behind.
Result<fs::path, int> write_temp(const fs::path& path, std::string_view mark, std::string_view bytes,
                                 InFlight& in_flight, const struct stat* old = nullptr,
                                 bool owner_required = false) {
  fs::path temp;
  auto created = create_temp_file(path, mark, in_flight, temp);
  if (!created) return fail(created.error());
  int fd = *created;
  auto failed = [&](int err) -> Result<fs::path, int> {
    if (fd >= 0) close(fd);
    unlink(temp.c_str());
    return fail(err);
  };
  // Set before any byte is written: a private transcript stays private.
  if (old) {
    if (fchown(fd, old->st_uid, old->st_gid) != 0) {
      if (owner_required) return failed(EPERM);
      (void)!fchown(fd, -1, old->st_gid);
    }
    // A file system that keeps no modes refuses the change; nothing to keep there.
    if (fchmod(fd, old->st_mode & 07777) != 0 && errno != EPERM && errno != ENOTSUP) return failed(errno);
  }
  if (const int err = write_all_synced(fd, bytes); err != 0) return failed(err);
  const int closed = close(fd);
  fd = -1;
  if (closed != 0) return failed(errno);
  return temp;
}

// Writes `bytes` beside `path`, flushed, then puts them at `path` in one step:
// in place of a file there (keeping its mode and owner) or, without `replace`,
// only where none is (EEXIST).
Result<void, int> put_file(const fs::path& path, std::string_view bytes, bool replace) {
  auto held = lock_file(path);
  InFlight in_flight;
  struct stat old{};
  const bool keep = replace && stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  auto temp = write_temp(path, kTempMark, bytes, in_flight, keep ? &old : nullptr);
  if (!temp) return fail(temp.error());
  Claim how = Claim::rename;
  const int err = replace ? (rename(temp->c_str(), path.c_str()) == 0 ? 0 : errno) : take_name(*temp, path, how);
  if (err != 0) {
    unlink(temp->c_str());
    return fail(err);
  }
  sync_folder(path.parent_path());
  return {};
}

// How a write beside a user's file ended: done, failed, or to be made in place
// because the folder takes no new entries there or the file's owner cannot be kept.
struct Beside {
  int err = 0;
  bool in_place = false;
};

// Whether a failure to make or rename an entry says the folder takes none
// there (no write permission, immutable, a name too long for the temporary
// file's mark, a file mounted over), rather than a full disk.
bool takes_no_entry(int err) {
  return err == EACCES || err == EPERM || err == EROFS || err == ENAMETOOLONG || err == EBUSY || err == EXDEV;
}

// Writes `bytes` whole beside `path` and renames it over `path`; `old` is the
// file there now, or null for a new one.
Beside write_beside(const fs::path& path, std::string_view bytes, const struct stat* old) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  remove_stale_temps(folder, kSaveMark);
  InFlight in_flight;
  // An owner that cannot be kept fails as a folder that takes no entry does.
  auto temp = write_temp(path, kSaveMark, bytes, in_flight, old, true);
  if (!temp) return {temp.error(), old && takes_no_entry(temp.error())};
  if (rename(temp->c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(temp->c_str());
    return {err, old && takes_no_entry(err)};
  }
  sync_folder(folder);
  return {};
}

// Writes `bytes` over the regular file open as `fd` (at its start), after
// reserving their length, then cuts what is left of the old text.
int write_in_place(int fd, std::string_view bytes) {
  if (!bytes.empty()) {
    const int err = posix_fallocate(fd, 0, static_cast<off_t>(bytes.size()));
    // Where the file system cannot reserve (its fallback reads, and the file is
    // open for writing only), the text goes in as a redirection writes it.
    if (err != 0 && err != EOPNOTSUPP && err != ENOSYS && err != EBADF) return err;
  }
  if (const int err = write_all(fd, bytes); err != 0) return err;
  return ftruncate(fd, static_cast<off_t>(bytes.size())) != 0 ? errno : 0;
}

}  // namespace

Result<void, int> save_over(const fs::path& path, std::string_view bytes) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(errno);
    // Nothing there yet (or a link to nothing): the new file, never seen half written.
    if (Beside done = write_beside(link_target(path), bytes, nullptr); done.err != 0) return fail(done.err);
    return {};
  }
  // As a redirection opens it: a file it may not write is refused before anything
  // else. Without waiting, should a named pipe have taken the file's place.
  const bool regular = S_ISREG(st.st_mode);
  const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (regular ? O_NONBLOCK : 0));
  if (fd < 0) return fail(errno);
  auto done = [fd](int err) -> Result<void, int> {
    if (close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err != 0) return fail(err);
    return {};
  };
  if (fstat(fd, &st) != 0) return done(errno);
  if (!S_ISREG(st.st_mode)) return done(write_all(fd, bytes));
  if (st.st_nlink == 1) {
    // The file the links lead to, when it is still the one open.
    const fs::path file = link_target(path);
    struct stat at{};
    if (stat(file.c_str(), &at) == 0 && at.st_dev == st.st_dev && at.st_ino == st.st_ino) {
      const Beside beside = write_beside(file, bytes, &st);
      if (!beside.in_place) return done(beside.err);
    }
  }
  if (const int flags = fcntl(fd, F_GETFL); flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return done(write_in_place(fd, bytes));
}

Result<fs::path, int> write_new_file(const fs::path& folder, const std::function<std::string(uint64_t)>& name_at,
                                     std::string_view bytes) {
  // Temporaries that killed saves left here go first; a live save's stay.
  remove_stale_temps(folder.empty() ? fs::path(".") : folder, kSaveMark);
  InFlight in_flight;
  auto written = write_temp(folder / name_at(1), kSaveMark, bytes, in_flight);
  if (!written) return fail(written.error());
  const fs::path& temp = *written;
  save_step("written");

  // The whole text takes the first free name at once: a name that someone
  // holds is never replaced, and a kill leaves either the temporary file or
  // the saved one, never an empty name.
  Claim how = Claim::rename;
  for (uint64_t n = 1;; ++n) {
    const fs::path name = folder / name_at(n);
    const int err = take_name(temp, name, how);
    if (err == 0) {
      save_step("claimed");
      sync_folder(folder);
      return name;
    }
    if (err != EEXIST) {
      unlink(temp.c_str());
      return fail(err);
    }
  }
}

Result<void, int> replace_file(const fs::path& path, std::string_view bytes) { return put_file(path, bytes, true); }

Result<void, int> create_file(const fs::path& path, std::string_view bytes) { return put_file(path, bytes, false); }

void set_save_step_hook_for_testing(void (*hook)(std::string_view step)) { g_save_step_hook = hook; }

}  // namespace vesmer
