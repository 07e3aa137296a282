#pragma once
// Test helper: a program run with some of its system calls answered by the
// kernel in its place (seccomp), so that a test meets a full disk, a write that
// takes nothing or a kill at one exact step, never raced against a timer.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/child.h"

namespace vesmer::test {

// The answer to some system calls: the end of the process
// (SECCOMP_RET_KILL_PROCESS) or a result (SECCOMP_RET_ERRNO | the error
// number; 0 gives 0). With `from_fd` at 0 or above, only calls whose first
// argument (a descriptor) is at least that are answered, so standard output
// and error still work.
struct Answer {
  std::vector<int> calls;
  uint32_t action = SECCOMP_RET_ALLOW;
  int from_fd = -1;
};

inline std::vector<sock_filter> answer_filter(const std::vector<Answer>& answers) {
  std::vector<sock_filter> f = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  for (const Answer& a : answers) {
    for (int nr : a.calls) {
      const bool by_fd = a.from_fd >= 0;
      f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(nr), 0, uint8_t(by_fd ? 3 : 1)));
      if (by_fd) {
        // The low half of the first argument (little-endian).
        f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, uint32_t(a.from_fd), 0, 1));
      }
      f.push_back(BPF_STMT(BPF_RET | BPF_K, a.action));
    }
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return f;
}

// Runs argv[0] as run_program does, with `answers` in force from its start
// (and in every program it starts). `pid` receives the process's id.
inline Ran run_answered(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::filesystem::path& scratch, const std::vector<Answer>& answers,
                        pid_t* pid = nullptr) {
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> a = c_strings(args), e = c_strings(vars);
  const std::filesystem::path out = scratch / "stdout", err = scratch / "stderr";
  std::vector<sock_filter> filter = answer_filter(answers);
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  Ran r;
  const pid_t child = fork();
  if (child == 0) {
    // Only calls that are safe between fork and exec.
    // Opened close-on-exec: only their copies at 0, 1 and 2 reach the program.
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC),
              o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644),
              er = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || o < 0 || er < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(er, 2) < 0) _exit(126);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(125);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  if (pid) *pid = child;
  if (child > 0) {
    int status = 0;
    waitpid(child, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

}  // namespace vesmer::test
