#pragma once
// The "vesmer/1" JSON transcript: written by templates so that its layout
// (key order, indentation, number texts) stays fixed.

#include <string>
#include <string_view>
#include <vector>

#include "format/captions.h"

namespace vesmer {

// A top-level member a caller adds after "captions": its name and its value as JSON text.
struct JsonMember {
  std::string name;
  std::string value;
};

std::string write_json(const ExportDoc& doc, const std::vector<Caption>& captions,
                       const std::vector<JsonMember>& extra = {});

// Appends `text` as a JSON string (RFC 8259 escaping, nothing optional escaped).
void json_string(std::string& out, std::string_view text);
std::string json_text(std::string_view text);
// "[]", or the texts one per line, indented by four blanks.
std::string json_array(const std::vector<std::string>& items);

// A time in seconds to the millisecond, shortest form without exponent or
// ".0"; null when it is not finite, so the document stays valid JSON.
std::string json_time(double seconds);

}  // namespace vesmer
