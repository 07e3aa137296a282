#pragma once
// The transcript records as compact JSON text, the one form the stored files,
// the page's events and replies and the console's output share: keys in a fixed
// order, numbers as append_json_number writes them, a segment's "speaker" only
// when it has one. A text that is not UTF-8 is written with U+FFFD in its place
// and the writer returns false, for the callers that must refuse it.

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "vesmer/transcript_types.h"

namespace vesmer {

// {"start","end","text","words","speaker"}, each word {"start","end","text"}
bool append_segment_json(std::string& out, const Segment& segment);
// A list's writer calls `after_each` with `out` after each record, when given:
// a caller that compares or sends the text a piece at a time takes it out there.
using AfterEach = std::function<void(std::string& out)>;
bool append_segments_json(std::string& out, std::span<const Segment> segments, const AfterEach& after_each = {});
// {"start","end","speaker"}
void append_stretch_json(std::string& out, const Stretch& stretch);
// [{"start","end","speaker"}, ...]
void append_stretches_json(std::string& out, std::span<const Stretch> stretches, const AfterEach& after_each = {});
// The lines that carry a list in a message in parts: `\n,{"segments":[...]}` (or "stretches") for
// each run of whole records of about `bytes` of text, so that the page reads them a run at a time.
bool append_segment_runs(std::string& out, std::span<const Segment> segments, size_t bytes);
void append_stretch_runs(std::string& out, std::span<const Stretch> stretches, size_t bytes);
// One integer 0-255 per peak.
void append_peaks_json(std::string& out, std::span<const uint8_t> peaks);

// The segments as one compact line of JSON.
std::string segments_json(std::span<const Segment> segments);

}  // namespace vesmer
