// What the differential fuzz targets compare: two transcripts read from one text, value for value
// (times bit for bit, so that -0.0 is not 0.0), and the end of a run that finds them apart.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <string_view>

#include "recent/transcript.h"

namespace vesmer::fuzz {

inline bool same_time(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline bool same_words(const std::vector<Word>& a, const std::vector<Word>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (!same_time(a[i].start, b[i].start) || !same_time(a[i].end, b[i].end) || a[i].text != b[i].text) return false;
  return true;
}

// The first member the two differ in; empty when they are the same.
inline std::string differs(const Transcript& a, const Transcript& b) {
  if (!(a.item == b.item)) return "item";
  if (a.peaks != b.peaks) return "peaks";
  if (a.segments.size() != b.segments.size()) return "segment count";
  for (size_t i = 0; i < a.segments.size(); i++) {
    const Segment& x = a.segments[i];
    const Segment& y = b.segments[i];
    if (!same_time(x.start, y.start) || !same_time(x.end, y.end) || x.text != y.text || x.speaker != y.speaker ||
        !same_words(x.words, y.words))
      return "segment " + std::to_string(i);
  }
  if (a.names != b.names) return "names";
  if (a.stretches.size() != b.stretches.size()) return "stretch count";
  for (size_t i = 0; i < a.stretches.size(); i++)
    if (!same_time(a.stretches[i].start, b.stretches[i].start) || !same_time(a.stretches[i].end, b.stretches[i].end) ||
        a.stretches[i].speaker != b.stretches[i].speaker)
      return "stretch " + std::to_string(i);
  if (a.diarizer != b.diarizer) return "diarizer";
  if (a.hidden != b.hidden) return "hidden";
  return "";
}

// Ends the run, the input (as far as it prints) and what differed on standard error.
[[noreturn]] inline void disagree(const std::string& what, std::string_view input) {
  fprintf(stderr, "fuzz: %s\ninput (%zu bytes): %.*s\n", what.c_str(), input.size(),
          static_cast<int>(std::min<size_t>(input.size(), 4000)), input.data());
  abort();
}

// Two readings of one text agree: the same transcript, or the same fault (text and place).
inline void agree(const char* what, const Result<Transcript, Problem>& a, const Result<Transcript, Problem>& b,
                  std::string_view input) {
  if (bool(a) != bool(b))
    disagree(std::string(what) + ": one read it, the other faulted with " + (a ? b.error() : a.error()).detail, input);
  if (!a && a.error().detail != b.error().detail)
    disagree(std::string(what) + ": faults differ: " + a.error().detail + " | " + b.error().detail, input);
  if (a)
    if (const std::string d = differs(*a, *b); !d.empty()) disagree(std::string(what) + ": values differ in " + d, input);
}

// The writer's round trip of a transcript read: its text reads back to the same values, and is
// known as the writer's own. A transcript with a text that is not UTF-8 is not written.
inline void round_trip(const Transcript& t, std::string_view input) {
  auto text = write_transcript(t);
  if (!text) return;
  auto back = parse_transcript(*text);
  if (!back) disagree("the writer's text does not read back: " + back.error().detail, *text);
  if (const std::string d = differs(t, *back); !d.empty()) disagree("the writer's text reads back other in " + d, input);
  if (!written_as(*text, t)) disagree("the writer's text is not known as its own", *text);
}

}  // namespace vesmer::fuzz
