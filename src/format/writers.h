#pragma once
// The text transcript formats: plain text and Markdown per segment, SubRip and
// WebVTT per caption cue.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "format/captions.h"

namespace vesmer {

std::string write_txt(const ExportDoc& doc, bool times);
std::string write_md(const ExportDoc& doc, bool times);
std::string write_srt(const std::vector<Caption>& captions);
std::string write_vtt(const std::vector<Caption>& captions,
                      const std::optional<std::vector<std::string>>& names);

std::string srt_cue(size_t index, const Caption& caption);
std::string vtt_cues(const std::vector<Caption>& captions,
                     const std::optional<std::vector<std::string>>& names);
std::string vtt_cue(const std::optional<std::vector<std::string>>& names, size_t index,
                    const Caption& caption);

// The label of each segment for txt and md: at every change of speaker.
std::vector<std::optional<std::string>> segment_labels(const ExportDoc& doc);

std::string escape_markdown(const std::string& text);
std::string escape_html(const std::string& text);

// "HH:MM:SS.hh" of seconds; "HH:MM:SS{sep}mmm" of milliseconds.
std::string clock_time(double seconds);
std::string cue_time(int64_t ms, char separator);

}  // namespace vesmer
