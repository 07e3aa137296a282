/*
 * Wraps the engine's C calls for opening a model, naming it and turning tokens into text, and
 * reads the thread setting. Text going to or coming from the engine passes through lossy_utf8, so
 * callers get valid UTF-8 whatever bytes arrive.
 */
#include "vesmer/engine.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "vesmer/json_text.h"

namespace vesmer {

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = (unsigned char)s[i];
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n > 0 && i + n <= s.size() && is_valid_utf8(s.substr(i, n))) {
      out.append(s, i, n);
      i += n;
    } else {
      // Only one byte is skipped, so a character cut off at the end after E2 82 gives two
      // replacement marks.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::variant<vs_model*, std::string> open_model_file(const std::filesystem::path& path) {
  std::string text = lossy_utf8(path.string());
  // The engine takes a C string, which would end at the zero byte and name another file.
  if (text.find('\0') != std::string::npos) return std::string("bad path");
  char error[512] = {};
  vs_model* model = vs_model_open(text.c_str(), error, sizeof error);
  if (model) return model;
  return lossy_utf8(std::string_view(error, strnlen(error, sizeof error)));
}

std::string model_name(const vs_model* model) {
  const char* name = vs_model_name(model);
  return lossy_utf8(name ? name : "");
}

std::string tokens_text(const vs_model* model, const vs_token* tokens, size_t count) {
  if (count == 0) return {};
  std::string buf(count * 16 + 64, '\0');
  for (;;) {
    uint64_t full = vs_detokenize(model, tokens, count, buf.data(), buf.size());
    // A result equal to the buffer size also counts as too long; the retry gets one byte more than
    // the reported length.
    if (full < buf.size()) {
      buf.resize(full);
      return lossy_utf8(buf);
    }
    buf.assign(full + 1, '\0');
  }
}

int32_t parse_thread_count(std::string_view text) {
  const char* ws = " \t\n\v\f\r";
  size_t a = text.find_first_not_of(ws);
  if (a == std::string_view::npos) return 0;
  text = text.substr(a, text.find_last_not_of(ws) - a + 1);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
    // Stopping here keeps the next multiplication far from overflow. The extra 1 lets 2147483648
    // through for "-2147483648"; without the sign, the range check below turns it into 0.
    if (value > (int64_t)std::numeric_limits<int32_t>::max() + 1) return 0;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
    return 0;
  return (int32_t)value;
}

int32_t thread_count() {
  const char* value = std::getenv("VESMER_THREADS");
  if (!value || !is_valid_utf8(value)) return 0;
  return parse_thread_count(value);
}

void end_busy() {}

}  // namespace vesmer
