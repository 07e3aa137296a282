#pragma once
// Test helper: how many threads the process has now, to show that none is left behind.

#include <fstream>
#include <string>

namespace vesmer::test {

// The process's threads now, from /proc.
inline int threads_now() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

}  // namespace vesmer::test
