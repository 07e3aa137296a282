#pragma once
// What every transcript writer reads, and the caption cues of the subtitle
// formats and the JSON export.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesmer/result.h"
#include "vesmer/transcript_types.h"

namespace vesmer {

// One caption cue: one or two lines of words.
struct Caption {
  std::string text;
  std::optional<uint32_t> speaker;  // of the first word, when labels are on
  int64_t start = 0;                // ms
  int64_t end = 0;                  // ms
  uint64_t first_word = 0;          // index in the list of all words of all segments
};

// One rendering's view of a transcript; borrows the caller's data.
struct ExportDoc {
  std::string name;
  const std::vector<Segment>& segments;
  double duration = 0;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> names;  // given (even empty): labels may be written
  std::optional<std::string> diarizer;
  bool label_always = false;  // label even a single voice when names are given
};

// Whether speaker labels are written for `doc`.
bool labels_on(const ExportDoc& doc);

// The label of speaker n: its trimmed name, else "Speaker {n}".
std::string speaker_name(const std::optional<std::vector<std::string>>& names, uint32_t n);

// The transcript's language: "en" for the English-only model, else the guess.
std::optional<std::string> transcript_language(const std::optional<std::string>& model,
                                               const std::vector<std::string>& words);

// The caption cues of `doc`, or the failure text "Not enough memory".
Result<std::vector<Caption>> build_captions(const ExportDoc& doc);

// Seconds to whole milliseconds, halves away from zero; NaN gives 0, values
// beyond the 64-bit range the nearest limit.
int64_t seconds_to_ms(double seconds);

}  // namespace vesmer
