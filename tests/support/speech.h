#pragma once
// Test helpers: speech made at test time by espeak-ng and sox, pauses of
// faint noise to put between sentences, and 16 kHz WAV files of samples.

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vesmer::test {

// Sentences of ordinary English, a few seconds each when spoken.
inline constexpr const char* kSentences[] = {
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "She sells sea shells by the sea shore every summer morning.",
    "A journey of a thousand miles begins with a single step forward.",
    "Please call Stella and ask her to bring these things with her from the store.",
    "Six spoons of fresh snow peas and five thick slabs of blue cheese.",
    "We also need a small plastic snake and a big toy frog for the kids.",
    "The rain in Spain stays mainly in the plain, or so they say.",
    "Every good boy deserves fudge, and every cow eats grass.",
    "Bright vixens jump while dozy fowl quack in the early light.",
};

// One sentence spoken by espeak-ng, as 16 kHz mono floats; `base` names the
// scratch files (base.wav, base.raw). Empty when either tool fails.
inline std::vector<float> speak(const std::string& text, const std::string& base) {
  const std::string cmd = "espeak-ng -v en -s 170 -w " + base + ".wav \"" + text + "\" && sox " +
                          base + ".wav -r 16000 -c 1 -e floating-point -b 32 -t raw " + base +
                          ".raw";
  std::vector<float> out;
  if (std::system(cmd.c_str()) != 0) return out;
  FILE* f = std::fopen((base + ".raw").c_str(), "rb");
  if (!f) return out;
  float buf[4096];
  size_t n;
  while ((n = std::fread(buf, sizeof(float), 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

// Appends `seconds` of noise at about -90 dBFS, quiet enough to count as a
// pause; `state` carries the generator from one pause to the next.
inline void append_pause(std::vector<float>& x, double seconds, uint32_t& state) {
  for (int64_t i = 0; i < (int64_t)(seconds * 16000); ++i) {
    state = state * 1664525u + 1013904223u;
    x.push_back(1e-4f * ((float)(state >> 8) / 16777216.0f - 0.5f));
  }
}

// Writes 16 kHz mono audio as a WAV file: 16-bit PCM, or 32-bit float.
inline void write_wav(const std::filesystem::path& path, const std::vector<float>& x, bool floats = false) {
  const uint32_t bytes = (uint32_t)(x.size() * (floats ? 4 : 2));
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(floats ? 3 : 1);
  u16(1);
  u32(16000);
  u32(16000 * (floats ? 4 : 2));
  u16(floats ? 4 : 2);
  u16(floats ? 32 : 16);
  f.write("data", 4);
  u32(bytes);
  for (float v : x) {
    if (floats) {
      f.write(reinterpret_cast<const char*>(&v), 4);
    } else {
      int16_t s = (int16_t)std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
      f.write(reinterpret_cast<const char*>(&s), 2);
    }
  }
}

}  // namespace vesmer::test
