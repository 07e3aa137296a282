#include "vesmer/data.h"

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "vesmer/version.h"

namespace vesmer {

std::optional<std::filesystem::path> data_dir() {
  namespace fs = std::filesystem;
  // A relative XDG_DATA_HOME is invalid by the base-directory rules and ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/')
    return fs::path(xdg) / kAppId;
  const char* home = std::getenv("HOME");
  std::string from_passwd;
  if (!home || home[0] != '/') {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/')
      return std::nullopt;
    from_passwd = found->pw_dir;
    home = from_passwd.c_str();
  }
  return fs::path(home) / ".local" / "share" / kAppId;
}

std::string error_text(int err) { return std::error_code(err, std::system_category()).message(); }

DigestOutcome sha256_file(int fd, const std::atomic<bool>& cancel) {
  const Problem cant_check = make_problem("download.cant_check");
  if (lseek(fd, 0, SEEK_SET) < 0) return Fatal{cant_check_problem(cant_check, errno)};

  constexpr size_t kBlock = 1 << 20;
  std::vector<unsigned char> block(kBlock);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return Fatal{with_detail(cant_check, "cannot start a SHA-256 digest")};

  if (cancel.load()) return Cancelled{};
  for (;;) {
    ssize_t got = read(fd, block.data(), kBlock);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fatal{cant_check_problem(cant_check, errno)};
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), block.data(), static_cast<size_t>(got));
    if (cancel.load()) return Cancelled{};
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (unsigned i = 0; i < size; i++) {
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 15]);
  }
  return text;
}

Problem cant_check_problem(Problem problem, int err) {
  return with_detail(std::move(problem), error_text(err));
}

FetchOutcome save_problem(const std::filesystem::path& path, int err) {
  const bool full = err == ENOSPC || err == EDQUOT;
  Problem problem = make_problem(full ? "download.disk_full" : "download.cant_save");
  return Fatal{with_detail(std::move(problem), error_text(err) + "\n" + path.string())};
}

Problem with_detail(Problem problem, std::string detail) {
  problem.detail = std::move(detail);
  return problem;
}

Problem unexpected_problem(std::string detail) {
  return with_detail(make_problem("problem.unexpected"), std::move(detail));
}

Problem no_such_model_problem() { return unexpected_problem("no such model"); }

}  // namespace vesmer
