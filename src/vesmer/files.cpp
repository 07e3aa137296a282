#include "vesmer/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>

#include "vesmer/data.h"

namespace vesmer {

namespace fs = std::filesystem;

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

Result<std::string> read_file(const fs::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(error_text(errno));
  std::string bytes;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return fail(error_text(err));
  }
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int err = errno;
      close(fd);
      return fail(error_text(err));
    }
    if (got == 0) break;
    bytes.append(buf, static_cast<size_t>(got));
  }
  close(fd);
  return bytes;
}

Result<> write_file_atomic(const fs::path& path, std::string_view bytes) {
  auto held = lock_file(path);
  static std::atomic<unsigned> counter{0};
  fs::path temp = path;
  temp += ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);

  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(error_text(errno));
  auto give_up = [&](int err) -> Result<> {
    if (fd >= 0) close(fd);
    unlink(temp.c_str());
    return fail(error_text(err));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    done += static_cast<size_t>(wrote);
  }
  if (fsync(fd) != 0) return give_up(errno);
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return give_up(errno);
  if (rename(temp.c_str(), path.c_str()) != 0) return give_up(errno);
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
