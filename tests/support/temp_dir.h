#pragma once
// Test helpers: a private temporary folder, removed at the end of the test, and
// a small tmpfs to fill up when a test needs a full disk.

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vesmer::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesmer-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A tmpfs of `bytes` mounted on a fresh folder, unmounted on destruction.
// mounted() is false when the mount failed; error() then says why.
class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes) {
    std::string opts = "size=" + std::to_string(bytes);
    mounted_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, opts.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  // Whether this process holds CAP_SYS_ADMIN, without which no mount can succeed.
  static bool may_mount() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("CapEff:")) return (std::stoull(line.substr(7), nullptr, 16) >> 21) & 1;
    return false;
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  // Writes a filler file until the disk refuses more.
  void fill() {
    std::ofstream out(dir_.path() / "filler", std::ios::binary);
    std::string block(4096, 'x');
    while (out.write(block.data(), block.size())) {
    }
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string error_;
};

// Skips the test where this process may not mount at all; where it may (root in
// CI), a tmpfs that did not mount is a failure, never a quiet skip.
#define VS_NEED_MOUNTED(disk)                                                        \
  do {                                                                               \
    if (!(disk).mounted()) {                                                         \
      ASSERT_FALSE(::vesmer::test::SmallDisk::may_mount())                           \
          << "could not mount a tmpfs: " << (disk).error();                          \
      GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";             \
    }                                                                                \
  } while (0)

}  // namespace vesmer::test
