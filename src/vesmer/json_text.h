#pragma once
// Text rules shared by the writers of our own JSON files (settings.json,
// recent/index.json, recent/<id>.json, models/refusals.json), and the strict
// reader behind their lenient loading.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vesmer {

// The shortest decimal that reads back as `v`: plain for decimal exponents -5
// to 15 with ".0" on whole values, else d.ddde±X; "null" when not finite.
void append_json_number(std::string& out, double v);
std::string json_number(double v);
// Whether `text` is what append_json_number writes of the value it reads as,
// told without writing it: a plain decimal of at most 15 significant digits
// (each such decimal is the shortest of its own double). False for any other
// text, whether written so or not.
bool json_number_is_written(std::string_view text);
// The same for a plain decimal already read as digits `whole`.`fraction` (its sign aside),
// whole without a leading zero unless it is "0", neither empty.
bool json_decimal_is_written(std::string_view whole, std::string_view fraction);

// `s` as a JSON string literal: '"' and '\' escaped, \b \t \n \f \r, other
// control characters as \u00xx, everything else as its UTF-8 bytes. False
// (and `out` unchanged) when `s` is not valid UTF-8.
bool append_json_string(std::string& out, std::string_view s);
// The same quoting without the UTF-8 check, for text already repaired or passed as it is.
void append_json_escaped(std::string& out, std::string_view s);
// `s` quoted, with U+FFFD for what is not UTF-8, so the JSON stays whole; false
// when there was any.
bool append_json_text(std::string& out, std::string_view s);

bool is_valid_utf8(std::string_view s);

// One JSON object's members written compactly, in order, into `out` (which
// the caller opens and closes): "key":value with commas between. `ok` turns
// false when a text is not valid UTF-8 (written as append_json_text does).
struct JsonMembers {
  std::string& out;
  bool ok = true;
  bool first = true;
  void text(const char* key, std::string_view value);
  void number(const char* key, double value);
  void count(const char* key, uint64_t value);
  void key(const char* key);
};

// Message of a path that cannot be stored as JSON text.
inline constexpr const char* kInvalidPathText = "path contains invalid UTF-8 characters";

// Parses one JSON value strictly: whitespace is space, tab, LF and CR only (a
// byte-order mark is an error), nothing but whitespace may follow, the same key
// twice in one object is an error, numbers beyond the double range are errors,
// and nesting deeper than `max_depth` arrays or objects is an error. A top-level
// array or object of more than `max_items` members is an error found when the
// one too many comes, before anything more is built.
std::optional<nlohmann::ordered_json> parse_json_strict(std::string_view text, size_t max_depth = 128,
                                                        size_t max_items = SIZE_MAX);

}  // namespace vesmer
