#pragma once
// Test helpers: speech made at test time by espeak-ng and sox, and pauses of
// faint noise to put between sentences.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

}  // namespace vesmer::test
