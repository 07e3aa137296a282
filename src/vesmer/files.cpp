#include "vesmer/files.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

bool is_regular_file_nofollow(const fs::path& p) {
  struct stat st{};
  return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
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

Result<FileText> FileText::open(const fs::path& path, uint64_t limit) {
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
  return FileText(fd, limit, static_cast<uint64_t>(st.st_size));
}

FileText::FileText(int fd, uint64_t limit, uint64_t size) : fd_(fd), limit_(limit) {
  // Reserved, not touched: a reader that stops early costs no more than it read.
  bytes_.reserve(static_cast<size_t>(size));
}

FileText::FileText(FileText&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      limit_(other.limit_),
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

namespace {

// The names of the temporary files this process's writes hold right now
// (names only: a name held in another folder merely spares a stale file).
std::mutex g_in_flight_lock;
std::set<std::string> g_in_flight;

constexpr std::string_view kTempMark = ".tmp-";

// The pid in a name of the form "<name>.tmp-<pid>-<n>", or none.
std::optional<pid_t> temp_file_pid(std::string_view name) {
  const size_t mark = name.rfind(kTempMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + kTempMark.size());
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

size_t remove_stale_temp_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    auto pid = temp_file_pid(p.filename().native());
    if (!pid) continue;
    struct stat st{};
    if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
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

Result<> write_file_atomic(const fs::path& path, std::string_view bytes) {
  if (auto done = replace_file(path, bytes); !done) return fail(error_text(done.error()));
  return {};
}

Result<void, int> replace_file(const fs::path& path, std::string_view bytes) {
  auto held = lock_file(path);
  static std::atomic<unsigned> counter{0};
  // A name left by a killed process that had our pid is taken: use the next.
  // Each name is marked as ours before it exists, so a sweep never takes it.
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
  } in_flight;
  fs::path temp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 1000; ++tries) {
    temp = path;
    temp += std::string(kTempMark) + std::to_string(getpid()) + "-" + std::to_string(counter++);
    in_flight.hold(temp.filename().string());
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail(errno);
  }
  if (fd < 0) return fail(EEXIST);
  auto failed = [&](int err) -> Result<void, int> {
    if (fd >= 0) close(fd);
    unlink(temp.c_str());
    return fail(err);
  };
  // The file put in place of an existing one keeps its permissions (a private
  // transcript stays private) and, where we may set them, its owner and group;
  // set before any byte is written.
  struct stat old{};
  if (stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0) (void)!fchown(fd, -1, old.st_gid);
    // A file system that keeps no modes refuses the change; nothing to keep there.
    if (fchmod(fd, old.st_mode & 07777) != 0 && errno != EPERM && errno != ENOTSUP) return failed(errno);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    done += static_cast<size_t>(wrote);
  }
  if (fsync(fd) != 0) return failed(errno);
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return failed(errno);
  if (rename(temp.c_str(), path.c_str()) != 0) return failed(errno);
  // Make the rename itself durable; a failure here loses nothing already written.
  int dir = open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return {};
}

}  // namespace vesmer
