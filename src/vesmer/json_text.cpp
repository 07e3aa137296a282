/*
 * Writes numbers, strings and object members as JSON onto the end of a caller's string, and parses
 * JSON text into an ordered tree under stricter limits than the library's own. Text passes from
 * the UTF-8 check to the escaping, with a lossy repair between them when the check fails. The two
 * number predicates mirror the layouts append_json_number produces, so a change to its exponent
 * limits or trailing zeros must be made in them too. Parsing feeds library events to
 * StrictBuilder, where a false return from a handler ends the parse.
 */
#include "vesmer/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "vesmer/c_numbers.h"
#include "vesmer/text.h"

namespace vesmer {

// JSON has no infinity or NaN, so those become null and don't read back as numbers. Zero is
// handled early to keep its sign.
void append_json_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form, [-]d[.ddd]e±XX, rearranged
  // in a buffer of its own: a long transcript writes millions of numbers.
  char sci[40];
  const char* const sci_end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  char buf[64];
  char* o = buf;
  const char* p = sci;
  if (*p == '-') *o++ = *p++;
  char digits[24];
  int n = 0;
  for (; *p != 'e'; p++)
    if (*p != '.') digits[n++] = *p;
  int exp = 0;
  // from_chars takes a leading minus but not a plus, so only the plus is stepped over.
  std::from_chars(p + (p[1] == '+' ? 2 : 1), sci_end, exp);
  auto put = [&](const char* from, int count) {
    std::memcpy(o, from, static_cast<size_t>(count));
    o += count;
  };

  // With n digits and exponent exp, 1200 (digits 12, exp 3) gains two zeros and ".0"; 123.45 (exp
  // 2) has its point after three digits; 0.00012 (exp -4) gets three zeros after "0.". Outside -5
  // to 15 the exponent form is kept, as in 1.5e+20.
  if (exp >= -5 && exp <= 15) {
    if (exp >= n - 1) {
      put(digits, n);
      for (int k = exp - (n - 1); k > 0; k--) *o++ = '0';
      put(".0", 2);
    } else if (exp >= 0) {
      put(digits, exp + 1);
      *o++ = '.';
      put(digits + exp + 1, n - exp - 1);
    } else {
      put("0.", 2);
      for (int k = -exp - 1; k > 0; k--) *o++ = '0';
      put(digits, n);
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      put(digits + 1, n - 1);
    }
    put(exp < 0 ? "e-" : "e+", 2);
    o = std::to_chars(o, buf + sizeof buf, exp < 0 ? -exp : exp).ptr;
  }
  out.append(buf, static_cast<size_t>(o - buf));
}

std::string json_number(double v) {
  std::string s;
  append_json_number(s, v);
  return s;
}

// A false answer only means the form isn't proven: exponent forms such as 1.5e+20 are turned down
// although the writer produces them.
bool json_number_is_written(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return false;
  const std::string_view whole = text.substr(0, dot), fraction = text.substr(dot + 1);
  auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  if (!digits(whole) || !digits(fraction) || (whole.size() > 1 && whole[0] == '0')) return false;
  return json_decimal_is_written(whole, fraction);
}

// Expects digits only, a nonempty fraction and no needless leading zero in `whole`. Decimals of 16
// or 17 significant digits get false even when the writer would give them, as with
// 0.30000000000000004.
bool json_decimal_is_written(std::string_view whole, std::string_view fraction) {
  constexpr size_t kDigits = 15;  // DBL_DIG: no two such decimals read as one double
  if (whole == "0") {
    // 0.0 and -0.0, else 0.000ddd down to an exponent of -5, without trailing zeros.
    const size_t zeros = fraction.find_first_not_of('0');
    if (zeros == std::string_view::npos) return fraction == "0";
    return zeros <= 4 && fraction.back() != '0' && fraction.size() - zeros <= kDigits;
  }
  // Up to an exponent of 15; a whole value ends in ".0", any other without trailing zeros.
  if (whole.size() > 16) return false;
  // Trailing zeros of a whole value aren't significant: 1200 counts as two digits.
  if (fraction == "0") return whole.find_last_not_of('0') + 1 <= kDigits;
  return fraction.back() != '0' && whole.size() + fraction.size() <= kDigits;
}

// The key is copied without escaping, so it must need none.
void JsonMembers::key(const char* k) {
  out += first ? "\"" : ",\"";
  first = false;
  out += k;
  out += "\":";
}

void JsonMembers::text(const char* k, std::string_view value) {
  key(k);
  // The append stands before `&& ok` so that the value is still written after an earlier failure;
  // once false, `ok` stays false here.
  ok = append_json_text(out, value) && ok;
}

void JsonMembers::number(const char* k, double value) {
  key(k);
  append_json_number(out, value);
}

void JsonMembers::count(const char* k, uint64_t value) {
  key(k);
  out += std::to_string(value);
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Runs of ASCII eight bytes at a time: a stored transcript is tens of megabytes of it.
    uint64_t eight;
    while (i + 8 <= n && (std::memcpy(&eight, s.data() + i, 8), (eight & 0x8080808080808080ULL) == 0)) i += 8;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    unsigned cp;
    // Starting at C2 shuts out the overlong two-byte forms, which is why the range check below
    // tests only lengths three and four.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return false;
    if (i + len > n) return false;
    for (size_t k = 1; k < len; k++) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF: E0 80 80 decodes to 0 and ED A0
    // 80 to D800, though their bytes are well formed one by one.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Doesn't check the encoding: bytes from 0x80 up are copied unchanged, so the caller must have
// validated or repaired them.
void append_json_escaped(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// On invalid UTF-8 `out` is left untouched, which lets append_json_text write a repaired string in
// its place.
bool append_json_string(std::string& out, std::string_view s) {
  if (!is_valid_utf8(s)) return false;
  append_json_escaped(out, s);
  return true;
}

// A string is appended either way; false reports that it had to be altered.
bool append_json_text(std::string& out, std::string_view s) {
  if (append_json_string(out, s)) return true;
  append_json_escaped(out, lossy_utf8(s));
  return false;
}

namespace {

using ojson = nlohmann::ordered_json;

// Builds the value like the library's own DOM builder, but stops at the first
// duplicate key or at a nesting deeper than the limit.
class StrictBuilder {
 public:
  StrictBuilder(size_t max_depth, size_t max_items) : max_depth_(max_depth), max_items_(max_items) {}
  ojson result;

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(ojson::number_integer_t v) { return put(v); }
  bool number_unsigned(ojson::number_unsigned_t v) { return put(v); }
  bool number_float(ojson::number_float_t v, const std::string&) { return put(v); }
  bool string(std::string& v) { return put(std::move(v)); }
  bool binary(ojson::binary_t&) { return false; }
  bool start_object(size_t) { return open(ojson::object(), true); }
  bool key(std::string& k) {
    // The set takes a copy before `k` is moved from, so these two steps can't be swapped.
    if (!keys_.back().insert(k).second) return false;
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(true); }
  bool start_array(size_t) { return open(ojson::array(), false); }
  bool end_array() { return close(false); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Returns the value's address inside the tree, which open() keeps on the stack. Those pointers
  // hold because a parent gains no further element while its child is open, so its storage doesn't
  // move.
  ojson* place(ojson&& v) {
    if (stack_.empty()) {
      result = std::move(v);
      return &result;
    }
    ojson& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    ojson& slot = parent[pending_key_];
    slot = std::move(v);
    return &slot;
  }
  // Whether one more member fits the top level.
  bool room() const { return stack_.size() != 1 || stack_.front()->size() < max_items_; }
  bool put(ojson&& v) {
    if (!room()) return false;
    place(std::move(v));
    return true;
  }
  bool open(ojson&& v, bool object) {
    // A depth limit of 1 accepts [1] but refuses [[1]]; a bare scalar passes even at 0.
    if (stack_.size() >= max_depth_ || !room()) return false;
    stack_.push_back(place(std::move(v)));
    if (object) keys_.emplace_back();
    return true;
  }
  bool close(bool object) {
    stack_.pop_back();
    if (object) keys_.pop_back();
    return true;
  }

  size_t max_depth_;
  size_t max_items_;
  std::vector<ojson*> stack_;
  std::vector<std::set<std::string>> keys_;
  std::string pending_key_;
};

}  // namespace

// Syntax errors, duplicate keys, exceeded limits and exceptions all give nullopt, and the partly
// built tree is dropped. The text `null` gives an engaged optional holding a JSON null.
std::optional<nlohmann::ordered_json> parse_json_strict(std::string_view text, size_t max_depth,
                                                        size_t max_items) {
  // The library skips a leading byte-order mark; our files never carry one.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  StrictBuilder builder(max_depth, max_items);
  // The library reads a number with strtod after putting the locale's decimal sign for the
  // '.', which goes wrong where that sign is more than one byte (1.5 read as 1).
  const CNumbers numbers;
  bool ok = false;
  try {
    ok = ojson::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                          /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  // A member isn't moved implicitly on return; without the move the whole tree would be copied.
  return std::move(builder.result);
}

}  // namespace vesmer
