// Opening files named as a model that are none: a 10 GB file (a video picked by
// mistake, here a sparse file of zeros) and 1 GB of random bytes. The time, and the
// peak memory of a process that does nothing but the open (each open runs in a child
// of its own; "peak_MB" is its largest resident set, "cpu_ms" the processor time it took,
// which a loaded machine does not stretch as it does the time). Both are refused by
// their header.
// The kernel back end is chosen once before, as a program's first open does whatever
// the file, so that the time is the file's alone.
//
//   build/bench/engine/model/bench_model_open
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernels.h"
#include "support/temp_dir.h"
#include "vesmer_engine.h"

namespace fs = std::filesystem;

namespace {

// Removed with the process (children leave by _exit, which runs no destructor).
fs::path folder() {
  static const vesmer::test::TempDir dir;
  return dir.path();
}

std::string sparse_file(const std::string& name, uint64_t size) {
  const fs::path p = folder() / name;
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ftruncate(fd, (off_t)size) != 0) std::abort();
  close(fd);
  return p.string();
}

std::string random_file(const std::string& name, uint64_t size) {
  const fs::path p = folder() / name;
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  std::mt19937_64 gen(55);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  for (uint64_t done = 0; done < size; done += block.size() * 8) {
    for (uint64_t& w : block) w = gen();
    if (write(fd, block.data(), block.size() * 8) != (ssize_t)(block.size() * 8)) std::abort();
  }
  close(fd);
  return p.string();
}

// Opens `path` in a child, which must be refused; what the child used.
rusage refused_open(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    char err[512];
    _exit(vs_model_open(path.c_str(), err, sizeof err) ? 1 : 0);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return usage;
}

double ms(const timeval& t) { return (double)t.tv_sec * 1e3 + (double)t.tv_usec / 1e3; }

void run(benchmark::State& state, const std::string& path) {
  static const bool chosen = vs_backend_select(nullptr, 0) != nullptr;
  (void)chosen;
  double peak = 0, cpu = 0;
  for (auto _ : state) {
    const rusage used = refused_open(path);
    peak = std::max(peak, used.ru_maxrss / 1024.0);
    cpu = std::max(cpu, ms(used.ru_utime) + ms(used.ru_stime));
  }
  state.counters["peak_MB"] = peak;
  state.counters["cpu_ms"] = cpu;
}

void BM_VideoOf10GB(benchmark::State& state) {
  static const std::string path = sparse_file("video.vsf", 10ull << 30);
  run(state, path);
}
void BM_RandomBytes1GB(benchmark::State& state) {
  static const std::string path = random_file("random.vsf", 1ull << 30);
  run(state, path);
}

BENCHMARK(BM_VideoOf10GB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RandomBytes1GB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
