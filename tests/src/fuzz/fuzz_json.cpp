// Fuzz target: the strict JSON reader, as the stored transcripts use it (with the fault's line
// and column) and as a command's records from the page use it (without): the first byte picks
// which. A fault is a text; nothing may crash, read outside the text or take without bound. The
// reader's fast way through the writer's own form reads what the grammar alone reads, value for
// value and fault for fault, and a transcript read writes a text that reads back the same.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "recent/transcript.h"
#include "same_transcript.h"
#include "vesmer/json_reader.h"

namespace {

using vesmer::JsonReader;
using vesmer::Segment;

// A command's segments as the page sends them: the fault's text, or none.
std::optional<std::string> segments(std::string_view text, bool fast, std::vector<Segment>& out) {
  JsonReader r(text, false);
  if (!fast) r.grammar_only();
  try {
    out = r.sequence<Segment>([&] { return r.segment(); });
    r.end();
    return std::nullopt;
  } catch (const JsonReader::Fault& f) {
    return f.text;
  } catch (const JsonReader::ShapeFault& f) {
    return "shape: " + f.text;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto fast = vesmer::parse_transcript(text);
    vesmer::fuzz::agree("a stored transcript", fast, vesmer::parse_transcript_by_grammar(text), text);
    if (fast) vesmer::fuzz::round_trip(*fast, text);
    return 0;
  }
  std::vector<Segment> fast, grammar;
  const auto fast_fault = segments(text, true, fast);
  const auto grammar_fault = segments(text, false, grammar);
  if (fast_fault != grammar_fault)
    vesmer::fuzz::disagree("a command's segments: faults differ: " + fast_fault.value_or("read") + " | " +
                               grammar_fault.value_or("read"),
                           text);
  vesmer::Transcript a, b;
  a.segments = std::move(fast);
  b.segments = std::move(grammar);
  if (const std::string d = vesmer::fuzz::differs(a, b); !d.empty())
    vesmer::fuzz::disagree("a command's segments: values differ in " + d, text);
  return 0;
}
