/*
 * Turns a transcript's segments into timed caption cues, and holds the label, language and time
 * helpers that the writers share. build_captions flattens the words of all segments into parallel
 * lists that share one index, writes speaker labels into the texts and hands them to the engine's
 * layout. The layout answers with ranges of word indexes, from which the cue texts are rebuilt, so
 * the lists must keep the same length and order from start to end.
 */
#include "format/captions.h"

#include <cmath>

#include "transcribe/assembly.h"
#include "vesmer/text.h"
#include "vesmer_engine.h"

namespace vesmer {

namespace {

// A word's or a name's text on one line: each run of line breaks (a vocabulary
// piece or a name the user typed may hold them) becomes one blank, so a cue's
// only line break is the layout's own and no cue can end early or forge the next.
std::string one_line(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool in_break = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    size_t len = 0;
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') len = 1;
    else if (c == 0xC2 && i + 1 < text.size() && (unsigned char)text[i + 1] == 0x85) len = 2;  // NEL
    else if (c == 0xE2 && i + 2 < text.size() && (unsigned char)text[i + 1] == 0x80 &&
             ((unsigned char)text[i + 2] == 0xA8 || (unsigned char)text[i + 2] == 0xA9)) len = 3;
    if (len == 0) {
      out += (char)c;
      in_break = false;
      continue;
    }
    if (!in_break) out += ' ';
    in_break = true;
    // The loop's own ++i covers the last byte, so only len - 1 is added. CR LF counts as two
    // breaks, but in_break keeps them to one blank: "a\r\nb" gives "a b".
    i += len - 1;
  }
  return out;
}

// The cue's text without lines that hold nothing but white space: a blank
// line ends a cue in SubRip and WebVTT.
std::string without_blank_lines(const std::string& text) {
  std::string out;
  size_t from = 0;
  // The last line sets from to size + 1, which ends the loop. "a\n \nb" gives "a\nb".
  while (from <= text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + from, nl - from);
    if (!trim_blank(line).empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    from = nl + 1;
  }
  return out;
}

}  // namespace

int64_t seconds_to_ms(double seconds) {
  // The limits are tested on the double because casting a value outside int64_t is undefined. 2^63
  // has no int64_t, hence >=, while -2^63 has one, hence <. 0.0625 s gives 62.5 and so 63.
  double ms = std::round(seconds * 1000.0);
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775808.0) return INT64_MAX;
  if (ms < -9223372036854775808.0) return INT64_MIN;
  return (int64_t)ms;
}

bool labels_on(const ExportDoc& doc) {
  if (!doc.names) return false;
  // True even when no segment has a speaker; build_captions looks for owners itself before it
  // writes a label.
  if (doc.label_always) return true;
  std::optional<uint32_t> first;
  for (const Segment& s : doc.segments) {
    if (!s.speaker) continue;
    if (!first) first = s.speaker;
    else if (*s.speaker != *first) return true;
  }
  return false;
}

std::string speaker_name(const std::optional<std::vector<std::string>>& names, uint32_t n) {
  // Speakers count from 1, so 0 must be ruled out before n - 1 is used as an index.
  if (names && n >= 1 && n <= names->size()) {
    std::string name(trim_blank(one_line((*names)[n - 1])));
    if (!name.empty()) return name;
  }
  return "Speaker " + std::to_string(n);
}

std::optional<std::string> transcript_language(const std::optional<std::string>& model,
                                               const std::vector<std::string>& words) {
  if (model && *model == kEnglishOnlyModel) return std::string("en");
  std::vector<std::string> texts;
  texts.reserve(words.size());
  for (const std::string& w : words) texts.emplace_back(trim_blank(w));
  return guess_language(texts);
}

Result<std::vector<Caption>> build_captions(const ExportDoc& doc) {
  const bool labels = labels_on(doc);
  std::vector<std::string> texts;
  std::vector<std::optional<uint32_t>> owners;
  std::vector<int64_t> starts, ends;
  for (const Segment& s : doc.segments) {
    for (const Word& w : s.words) {
      texts.push_back(one_line(w.text));
      owners.push_back(labels ? s.speaker : std::nullopt);
      starts.push_back(seconds_to_ms(w.start));
      ends.push_back(seconds_to_ms(w.end));
    }
  }
  // Must run before the labels go into texts, or speaker names would sway the guess.
  const std::optional<std::string> language = transcript_language(doc.model, texts);

  bool any_speaker = false;
  for (const auto& o : owners) any_speaker = any_speaker || o.has_value();
  std::vector<int32_t> speakers;
  if (any_speaker) {
    speakers.reserve(owners.size());
    // 0 stands for a word without a speaker, so a label returns after such a gap: speakers 1, 1,
    // 0, 1 label the first and the last word. The label becomes part of its word's text, so no
    // line split can fall between them.
    for (const auto& o : owners) speakers.push_back(o ? (int32_t)*o : 0);
    for (size_t i = 0; i < texts.size(); ++i) {
      if (!owners[i]) continue;
      if (i == 0 || speakers[i] != speakers[i - 1])
        texts[i] = speaker_name(doc.names, *owners[i]) + ": " + texts[i];
    }
  }

  // The layout gets copies without zero characters; the cues keep the words' own text.
  std::vector<std::string> clean(texts.size());
  std::vector<vs_caption_word> words(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    for (char c : texts[i])
      if (c != '\0') clean[i] += c;
    // c_str() is taken only once clean[i] is complete, since an append may move its buffer. clean
    // must stay untouched until vs_captions returns.
    words[i] = {clean[i].c_str(), starts[i], ends[i]};
  }
  // Room for one cue per word, and at least one so that cues.data() points to an element when
  // there are no words.
  const size_t room = std::max<size_t>(words.size(), 1);
  std::vector<vs_caption> cues(room, vs_caption{});
  int64_t n = vs_captions(words.data(), words.size(), any_speaker ? speakers.data() : nullptr,
                          language ? language->c_str() : nullptr,
                          seconds_to_ms(doc.duration), cues.data());
  if (n < 0) return fail("Not enough memory");

  std::vector<Caption> out;
  // The count is held to room, so a larger n cannot lead past the end of cues.
  for (size_t k = 0; k < std::min<size_t>((size_t)n, room); ++k) {
    const vs_caption& r = cues[k];
    Caption c;
    if (r.count > 0 && r.first >= 0 && (size_t)r.first < texts.size()) {
      c.text = texts[r.first];
      for (int32_t j = r.first + 1; j < r.first + r.count && (size_t)j < texts.size(); ++j) {
        // split is an index in the whole word list, not within the cue: first 4, count 5 and split
        // 7 put words 4 to 6 on one line, 7 and 8 on the next.
        c.text += j == r.split ? '\n' : ' ';
        c.text += texts[j];
      }
    }
    // Done before the ellipsis is added, so that it joins the last line that holds text.
    c.text = without_blank_lines(c.text);
    if (r.flags & VS_CAPTION_ELLIPSIS) c.text += "\u2026";
    if (any_speaker && r.first >= 0 && (size_t)r.first < owners.size())
      c.speaker = owners[r.first];
    c.start = r.start;
    c.end = r.end;
    // A negative first wraps to a huge index, which write_json's bounds check turns away.
    c.first_word = (uint64_t)(int64_t)r.first;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vesmer
