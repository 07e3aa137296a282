/*
 * Renders a transcript as plain text, Markdown, SubRip or WebVTT. write_txt and write_md walk the
 * segments and write a label where segment_labels finds a new speaker. write_srt and write_vtt
 * take finished cues, whose texts already hold the labels, and add numbers and times. Markdown and
 * WebVTT texts are escaped on the way; plain text and SubRip go out as they are.
 */
#include "format/writers.h"

#include <cmath>
#include <cstdio>

namespace vesmer {

namespace {

// Hours do not wrap at 24 and may take more than two digits: 360000 gives "100:00:00".
std::string hms(uint64_t s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", (unsigned long long)(s / 3600),
                (unsigned long long)(s / 60 % 60), (unsigned long long)(s % 60));
  return buf;
}

}  // namespace

std::string clock_time(double seconds) {
  // Rounding comes before the split into fields so that a carry reaches the minutes: 59.996 gives
  // 6000 hundredths and "00:01:00.00".
  double h = std::round(seconds * 100.0);
  // NaN and negative times fail both tests and stay 0; from 2^64 on the value is capped, as the
  // cast would be undefined.
  uint64_t hundredths = 0;
  if (h >= 18446744073709551616.0) hundredths = UINT64_MAX;
  else if (h > 0) hundredths = (uint64_t)h;
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%02u", (unsigned)(hundredths % 100));
  return hms(hundredths / 100) + frac;
}

std::string cue_time(int64_t ms, char separator) {
  // Negative times become 0. 3723004 ms with ',' gives "01:02:03,004".
  uint64_t m = ms < 0 ? 0 : (uint64_t)ms;
  char frac[8];
  std::snprintf(frac, sizeof frac, "%c%03u", separator, (unsigned)(m % 1000));
  return hms(m / 1000) + frac;
}

std::vector<std::optional<std::string>> segment_labels(const ExportDoc& doc) {
  std::vector<std::optional<std::string>> labels(doc.segments.size());
  if (!labels_on(doc)) return labels;
  for (size_t i = 0; i < doc.segments.size(); ++i) {
    const auto& speaker = doc.segments[i].speaker;
    if (!speaker) continue;
    // Compares with the segment directly before, even one without a speaker: speakers 1, none, 1
    // label the first and the third. The list has one entry per segment, so callers index it like
    // the segments.
    if (i == 0 || doc.segments[i - 1].speaker != speaker)
      labels[i] = speaker_name(doc.names, *speaker);
  }
  return labels;
}

std::string write_txt(const ExportDoc& doc, bool times) {
  if (doc.segments.empty()) return "\n";
  const auto labels = segment_labels(doc);
  std::string out;
  for (size_t i = 0; i < doc.segments.size(); ++i) {
    const Segment& s = doc.segments[i];
    // A blank line sets off each new speaker's turn, except at the very start.
    if (i > 0 && labels[i]) out += '\n';
    if (times) out += clock_time(s.start) + "  ";
    if (labels[i]) out += *labels[i] + ": ";
    out += s.text;
    out += '\n';
  }
  return out;
}

std::string write_md(const ExportDoc& doc, bool times) {
  const auto labels = segment_labels(doc);
  std::string body;
  for (size_t i = 0; i < doc.segments.size(); ++i) {
    const Segment& s = doc.segments[i];
    // Text and label are escaped before the bold and code marks are added, or those marks would be
    // escaped too.
    std::string line = escape_markdown(s.text);
    if (labels[i]) line = "**" + escape_markdown(*labels[i]) + ":** " + line;
    if (times) line = "`" + clock_time(s.start) + "` " + line;
    // The blank line makes each segment its own paragraph; a single break would let Markdown join
    // them.
    if (i) body += "\n\n";
    body += line;
  }
  return "# " + escape_markdown(doc.name) + "\n\n" + body + "\n";
}

std::string escape_markdown(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '*': case '<': case '>': case '[': case '\\': case ']': case '_': case '`':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  // Text that would start a heading or a list item keeps its literal form.
  bool block = false;
  // A leading '*' needs no test, as the loop has escaped it already.
  if (!out.empty() && out[0] == '#') {
    block = true;
  } else if (!out.empty() && out[0] >= '0' && out[0] <= '9') {
    size_t i = 0;
    while (i < out.size() && out[i] >= '0' && out[i] <= '9') ++i;
    block = i < out.size() && out[i] == '.';
  } else if (out.size() >= 2 && (out[0] == '-' || out[0] == '+') && out[1] == ' ') {
    block = true;
  }
  if (block) out.insert(out.begin(), '\\');
  return out;
}

// Reads the source text once, so the '&' of an entity just written is not escaped again: "a<b"
// gives "a&lt;b". Escaping '>' also keeps "-->", which WebVTT forbids in cue text, out of the
// output.
std::string escape_html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Cues are numbered from 1, index from 0. The closing blank line ends the cue, so c.text must hold
// none; build_captions sees to that.
std::string srt_cue(size_t index, const Caption& c) {
  return std::to_string(index + 1) + "\n" + cue_time(c.start, ',') + " --> " +
         cue_time(c.end, ',') + "\n" + c.text + "\n\n";
}

std::string write_srt(const std::vector<Caption>& captions) {
  std::string out;
  for (size_t k = 0; k < captions.size(); ++k) out += srt_cue(k, captions[k]);
  return out;
}

std::string vtt_cue(const std::optional<std::vector<std::string>>& names, size_t index,
                    const Caption& c) {
  std::string voice;
  // Each cue with a speaker gets a voice tag, while the text names the speaker only where the
  // voice changes. WebVTT lets the closing tag be left out when the voice spans the whole cue.
  if (c.speaker) voice = "<v " + escape_html(speaker_name(names, *c.speaker)) + ">";
  return std::to_string(index + 1) + "\n" + cue_time(c.start, '.') + " --> " +
         cue_time(c.end, '.') + "\n" + voice + escape_html(c.text) + "\n\n";
}

std::string vtt_cues(const std::vector<Caption>& captions,
                     const std::optional<std::vector<std::string>>& names) {
  std::string out;
  for (size_t k = 0; k < captions.size(); ++k) out += vtt_cue(names, k, captions[k]);
  return out;
}

std::string write_vtt(const std::vector<Caption>& captions,
                      const std::optional<std::vector<std::string>>& names) {
  // The blank line must part the header from the first cue; vtt_cues gives the cues without a
  // header.
  return "WEBVTT\n\n" + vtt_cues(captions, names);
}

}  // namespace vesmer
