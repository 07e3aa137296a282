/*
 * Trims, escapes, checks and repairs text byte by byte, without the locale. The two trims return
 * views into the caller's bytes, so those bytes must outlive the result, while the escaping,
 * repairing and lowercasing functions build new strings. Trimming by Unicode white space and the
 * search for spaces or controls both step through decode_at, whose zero length tells them to stop.
 */
#include "vesmer/text.h"

#include <cstdint>

#include "vesmer/json_text.h"

namespace vesmer {

std::string_view trim_blank(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  size_t a = s.find_first_not_of(ws);
  // Blank or empty input ends here, since substr would throw on a start of npos. For "  a b " the
  // first kept index is 2 and the last is 4, so 3 characters stay.
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the valid UTF-8 sequence at `s[i]` and its length; 0 length when invalid.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return uint8_t(s[i + k]); };
  const uint8_t c = b(0);
  len = 0;
  if (c < 0x80) return len = 1, c;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  // Checked before the continuation bytes are read, so a sequence cut off by the end of `s` is
  // never read past it.
  if (n == 0 || i + n > s.size()) return 0;
  // The mask keeps the lead byte's payload bits. For E2 80 83, n is 3 and the mask 0x0F leaves 2;
  // the next two bytes add six bits each, giving 0x80 and then 0x2003, which is white space.
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(k) & 0x3F);
  }
  len = n;
  return cp;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: step over whole characters.
  size_t start = 0;
  while (start < text.size()) {
    size_t len;
    const char32_t c = decode_at(text, start, len);
    if (len == 0 || !is_white_space(c)) break;
    start += len;
  }
  text.remove_prefix(start);
  // Trailing: find each character's start by skipping continuation bytes.
  while (!text.empty()) {
    size_t i = text.size() - 1;
    while (i > 0 && (uint8_t(text[i]) & 0xC0) == 0x80 && text.size() - i < 4) --i;
    size_t len;
    const char32_t c = decode_at(text, i, len);
    // The character must end exactly at the end of the text; otherwise the last bytes are stray
    // and trimming stops there.
    if (len != text.size() - i || !is_white_space(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

namespace {

std::string escape_controls(std::string_view s, bool keep_line_feeds) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' && keep_line_feeds) {
      out += '\n';
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      const auto d = static_cast<unsigned char>(s[++i]);
      out += "\\u00";
      out += hex[d >> 4];
      out += hex[d & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string terminal_text(std::string_view s) { return escape_controls(s, false); }

std::string terminal_lines(std::string_view s) { return escape_controls(s, true); }

bool has_space_or_control(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    const char32_t c = decode_at(s, i, len);
    // A zero length has to return here, because the loop would not advance on it.
    if (len == 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_white_space(c)) return true;
    i += len;
  }
  return false;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = (unsigned char)s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n > 0 && i + n <= s.size() && is_valid_utf8(s.substr(i, n))) {
      out.append(s, i, n);
      i += n;
    } else {
      // Only one byte is skipped, so that a valid character right after a broken lead byte is
      // kept. A text ending in E2 82 gets two marks, one for each byte.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace vesmer
