#pragma once
// Test helper: a whole file as bytes.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vesmer::test {

// The file's bytes; empty when it cannot be opened.
inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

}  // namespace vesmer::test
