/*
 * Builds transcript JSON by appending to a string the caller owns, so several pieces can share one
 * buffer. Record writers open their object through open_timed, add their own members and close the
 * brace themselves; the list and run writers wrap these in brackets and commas. Writers of records
 * with text pass a false result upwards but still write everything, so the JSON stays whole.
 */
#include "vesmer/transcript_json.h"

#include "vesmer/json_text.h"

namespace vesmer {

namespace {

// `[`, each item written by `write`, commas between, `]`.
template <class T, class Write>
void append_list(std::string& out, std::span<const T> items, Write write, const AfterEach& after_each = {}) {
  out += '[';
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ',';
    write(items[i]);
    // Runs before the next comma or the closing bracket is added. The callback may empty `out`,
    // since nothing here depends on what it already holds.
    if (after_each) after_each(out);
  }
  out += ']';
}

// Each run as the line `\n,{"key":[...]}`: records written by `write` until the run holds
// `bytes` of text, one at least.
template <class T, class Write>
void append_runs(std::string& out, const char* key, std::span<const T> items, size_t bytes, Write write) {
  for (size_t i = 0; i < items.size();) {
    out += "\n,{\"";
    out += key;
    out += "\":[";
    const size_t from = out.size();
    // The size is tested before each record, so the last one may go past `bytes`. With 100 bytes
    // and records of 60, a run takes two: 60 is under the limit, 121 is not. An empty list writes
    // no line at all.
    for (bool first = true; i < items.size() && (first || out.size() - from < bytes); ++i, first = false) {
      if (!first) out += ',';
      write(items[i]);
    }
    out += "]}";
  }
}

// `{` and the "start" and "end" that words, segments and stretches open with.
JsonMembers open_timed(std::string& out, double start, double end) {
  // The returned JsonMembers still refers to `out` and carries on the comma state; the closing
  // brace is left to the caller.
  out += '{';
  JsonMembers m{out};
  m.number("start", start);
  m.number("end", end);
  return m;
}

bool append_word_json(std::string& out, const Word& w) {
  JsonMembers m = open_timed(out, w.start, w.end);
  m.text("text", w.text);
  out += '}';
  return m.ok;
}

}  // namespace

void append_stretch_json(std::string& out, const Stretch& s) {
  JsonMembers m = open_timed(out, s.start, s.end);
  m.count("speaker", s.speaker);
  out += '}';
}

bool append_segment_json(std::string& out, const Segment& s) {
  JsonMembers m = open_timed(out, s.start, s.end);
  m.text("text", s.text);
  m.key("words");
  bool ok = true;
  // The word is written before `ok` is looked at, because the other order would skip every word
  // after a bad one. The list goes straight into `out` as the value of the key just written.
  append_list<Word>(out, s.words, [&](const Word& w) { ok = append_word_json(out, w) && ok; });
  if (s.speaker) m.count("speaker", *s.speaker);
  out += '}';
  // `m.ok` covers the segment's own text, `ok` its words.
  return m.ok && ok;
}

bool append_segments_json(std::string& out, std::span<const Segment> segments, const AfterEach& after_each) {
  bool ok = true;
  // `after_each` runs once per segment, not per word, as the inner word list is given none.
  append_list<Segment>(out, segments, [&](const Segment& s) { ok = append_segment_json(out, s) && ok; }, after_each);
  return ok;
}

void append_stretches_json(std::string& out, std::span<const Stretch> stretches, const AfterEach& after_each) {
  append_list<Stretch>(out, stretches, [&](const Stretch& s) { append_stretch_json(out, s); }, after_each);
}

bool append_segment_runs(std::string& out, std::span<const Segment> segments, size_t bytes) {
  bool ok = true;
  append_runs<Segment>(out, "segments", segments, bytes, [&](const Segment& s) { ok = append_segment_json(out, s) && ok; });
  return ok;
}

void append_stretch_runs(std::string& out, std::span<const Stretch> stretches, size_t bytes) {
  append_runs<Stretch>(out, "stretches", stretches, bytes, [&](const Stretch& s) { append_stretch_json(out, s); });
}

void append_peaks_json(std::string& out, std::span<const uint8_t> peaks) {
  // to_string takes the peak as an int, so 65 is written as the digits 65 and not as the character
  // A.
  append_list<uint8_t>(out, peaks, [&](uint8_t peak) { out += std::to_string(peak); });
}

// Drops the writer's result, so a caller that must refuse invalid text needs append_segments_json
// instead.
std::string segments_json(std::span<const Segment> segments) {
  std::string out;
  append_segments_json(out, segments);
  return out;
}

}  // namespace vesmer
