/*
 * Works out the per-user data path from the environment, with the password database as the
 * fallback for the home folder, and builds the error texts and problem records that callers hand
 * on.
 */
#include "vesmer/data.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
  // An unset, empty or relative HOME leads to the password entry instead.
  if (!home || home[0] != '/') {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with found left null when the user has no entry, so both are tested.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/')
      return std::nullopt;
    // pw_dir points into buf, which ends with this block, so the text is copied to a string that
    // outlives it.
    from_passwd = found->pw_dir;
    home = from_passwd.c_str();
  }
  return fs::path(home) / ".local" / "share" / kAppId;
}

std::string error_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::string os_error_text(int err) { return error_text(err) + " (os error " + std::to_string(err) + ")"; }

Problem with_detail(Problem problem, std::string detail) {
  problem.detail = std::move(detail);
  return problem;
}

Problem unexpected_problem(std::string detail) {
  return with_detail(make_problem("problem.unexpected"), std::move(detail));
}

Problem no_such_model_problem() { return unexpected_problem("no such model"); }

Problem no_data_folder() { return unexpected_problem("cannot find the home folder"); }

}  // namespace vesmer
