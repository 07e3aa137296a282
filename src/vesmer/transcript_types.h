#pragma once
// The transcript records that assembly builds, the store keeps and the page shows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesmer {

// One word of a segment; times in seconds from the start of the audio.
struct Word {
  double start = 0;
  double end = 0;
  std::string text;
};

// One sentence of a transcript (a sentence over 30 s is cut into several).
struct Segment {
  double start = 0;  // the first word's start, 0 without words
  double end = 0;    // the last word's end, 0 without words
  std::string text;  // the whole sentence detokenized at once, not the words joined
  std::vector<Word> words;
  std::optional<uint32_t> speaker;  // from 1, when speakers are found
};

// One speaker turn; speakers numbered from 1 in order of first appearance.
struct Stretch {
  double start = 0;
  double end = 0;
  uint32_t speaker = 0;
};

}  // namespace vesmer
