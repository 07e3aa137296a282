/*
 * Builds the JSON document by joining strings. write_json first turns speakers, segments and cues
 * into finished pieces, then places them in a fixed order, with texts escaped by json_text or
 * json_string and times written by json_time. The value of an extra member is copied as it stands,
 * so the caller must supply valid JSON.
 */
#include "format/json_export.h"

#include "vesmer/json_text.h"

#include <charconv>
#include <cmath>
#include <set>

#include "vesmer_engine.h"

namespace vesmer {

std::string json_time(double seconds) {
  if (!std::isfinite(seconds)) return "null";
  double x = std::round(seconds * 1000.0) / 1000.0;
  // A finite input can still overflow in the multiplication: 1e306 * 1000 is infinite.
  if (!std::isfinite(x)) return "null";
  // Also catches negative zero, which would come out as "-0": -0.0001 rounds to it.
  if (x == 0) return "0";
  // Values that get here stay below 1.8e305, at most 306 digits in fixed form, so the buffer
  // suffices.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void json_string(std::string& out, std::string_view text) { vesmer::append_json_escaped(out, text); }

std::string json_text(std::string_view text) {
  std::string out;
  json_string(out, text);
  return out;
}

std::string json_array(const std::vector<std::string>& items) {
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",\n";
    out += "    ";
    out += items[i];
  }
  out += "\n  ]";
  return out;
}

std::string write_json(const ExportDoc& doc, const std::vector<Caption>& captions,
                       const std::vector<JsonMember>& extra) {
  // The presence of names decides here, not labels_on, so a single voice is listed too when names
  // are given.
  const bool named = doc.names.has_value();
  // The set lists each speaker once, in rising order: 2, 1, 2 gives ids 1 and 2.
  std::set<uint32_t> numbers;
  if (named)
    for (const Segment& s : doc.segments)
      if (s.speaker) numbers.insert(*s.speaker);

  std::vector<std::string> word_texts;
  std::vector<std::optional<uint32_t>> word_speakers;
  for (const Segment& s : doc.segments)
    for (const Word& w : s.words) {
      word_texts.push_back(w.text);
      // Words without a speaker get an entry as well, which keeps this list in step with
      // Caption::first_word.
      word_speakers.push_back(named ? s.speaker : std::nullopt);
    }
  const std::optional<std::string> language = transcript_language(doc.model, word_texts);

  std::vector<std::string> speakers;
  for (uint32_t n : numbers)
    speakers.push_back("{\"id\": " + std::to_string(n) + ", \"name\": " +
                       json_text(speaker_name(doc.names, n)) + "}");

  std::vector<std::string> segments;
  for (const Segment& s : doc.segments) {
    std::string o = "{\"start\": " + json_time(s.start) + ", \"end\": " + json_time(s.end);
    if (named && s.speaker) o += ", \"speaker\": " + std::to_string(*s.speaker);
    o += ", \"text\": " + json_text(s.text) + ", \"words\": [\n";
    for (size_t i = 0; i < s.words.size(); ++i) {
      const Word& w = s.words[i];
      if (i) o += ",\n";
      o += "      {\"word\": " + json_text(w.text) + ", \"start\": " + json_time(w.start) +
           ", \"end\": " + json_time(w.end) + "}";
    }
    // A segment without words leaves an empty line between the brackets, still a valid empty
    // array.
    o += "\n    ]}";
    segments.push_back(std::move(o));
  }

  std::vector<std::string> cues;
  for (const Caption& c : captions) {
    std::string o = "{\"start\": " + json_time((double)c.start / 1000.0) +
                    ", \"end\": " + json_time((double)c.end / 1000.0);
    // The speaker comes from the word list because c.speaker is set only when labels are on.
    if (named && c.first_word < word_speakers.size() && word_speakers[c.first_word])
      o += ", \"speaker\": " + std::to_string(*word_speakers[c.first_word]);
    o += ", \"lines\": [";
    size_t from = 0;
    // Runs at least once, so an empty cue gives [""], and "a\nb" gives ["a", "b"].
    for (bool first = true;; first = false) {
      size_t nl = c.text.find('\n', from);
      if (!first) o += ", ";
      json_string(o, std::string_view(c.text).substr(from, nl == std::string::npos ? nl : nl - from));
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
    o += "]}";
    cues.push_back(std::move(o));
  }

  std::string out = "{\n  \"format\": \"vesmer/1\",\n  \"file\": " + json_text(doc.name) +
                    ",\n  \"duration\": " + json_time(doc.duration) + ",\n  \"model\": " +
                    (doc.model && !doc.model->empty() ? json_text(*doc.model) : "null") +
                    ",\n  \"language\": " + (language ? json_text(*language) : "null");
  // The diarizer and speakers members are left out when not given, whereas model and language are
  // written as null.
  if (doc.diarizer) out += ",\n  \"diarizer\": " + json_text(*doc.diarizer);
  if (named) out += ",\n  \"speakers\": " + json_array(speakers);
  out += ",\n  \"segments\": " + json_array(segments);
  out += ",\n  \"captions\": " + json_array(cues);
  for (const JsonMember& m : extra) out += ",\n  " + json_text(m.name) + ": " + m.value;
  out += "\n}\n";
  return out;
}

}  // namespace vesmer
