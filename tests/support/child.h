#pragma once
// Test helper: a program run as a user runs it, its output and exit code
// looked at whole.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vesmer::test {

struct Ran {
  int code = -1;  // the exit code; -1 when it did not start or was killed
  std::string out, err;
};

// Pointers to the texts, then a null one, as exec takes them.
inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Runs argv[0] with exactly `env`, standard input from /dev/null, standard
// output and error kept in files under `scratch`.
inline Ran run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::filesystem::path& scratch) {
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> a = c_strings(args), e = c_strings(vars);
  const std::filesystem::path out = scratch / "stdout", err = scratch / "stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  Ran r;
  if (posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace vesmer::test
