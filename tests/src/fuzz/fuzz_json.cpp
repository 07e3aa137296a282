// Fuzz target: the strict JSON reader, as the stored transcripts use it (with the fault's line
// and column) and as a command's records from the page use it (without): the first byte picks
// which. A fault is a text; nothing may crash, read outside the text or take without bound.
#include <stddef.h>
#include <stdint.h>

#include <string_view>

#include "recent/transcript.h"
#include "vesmer/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    (void)vesmer::parse_transcript(text);
    return 0;
  }
  vesmer::JsonReader r(text, false);
  try {
    (void)r.sequence<vesmer::Segment>([&] { return r.segment(); });
    r.end();
  } catch (const vesmer::JsonReader::Fault&) {
  } catch (const vesmer::JsonReader::ShapeFault&) {
  }
  return 0;
}
