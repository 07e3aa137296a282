/*
 * Reads JSON by a strict grammar into numbers, strings, words, stretches and segments, with pos_
 * as the one cursor into s_. That view may hold only the start of the text: refill and ahead swap
 * it for a longer one, so an offset survives where a pointer does not. In front of the grammar
 * stand fast paths for the exact form the writer gives; when one declines, the cursor is back at
 * the record's first byte and the grammar reads it again and names the fault. Trouble leaves by
 * exception: a Fault, with line and column when positions_ is set, or a ShapeFault thrown without
 * a place. Entries are counted against entries_left_ before they are read.
 */
#include "vesmer/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vesmer/c_numbers.h"
#include "vesmer/json_text.h"

namespace vesmer {

// Builds the fault and leaves the throw to the caller, since some throw it as it is and
// invalid_type_here takes only its text.
JsonReader::ShapeFault JsonReader::invalid_type(const std::string& met, const char* wanted) {
  return ShapeFault{"invalid type: " + met + ", expected " + wanted};
}
JsonReader::ShapeFault JsonReader::invalid_value(const std::string& met, const char* wanted) {
  return ShapeFault{"invalid value: " + met + ", expected " + wanted};
}
JsonReader::ShapeFault JsonReader::missing(const char* key) {
  return ShapeFault{std::string("missing field `") + key + "`"};
}
JsonReader::ShapeFault JsonReader::duplicate(const char* key) {
  return ShapeFault{std::string("duplicate field `") + key + "`"};
}

// Integers and floats are named apart, so a message shows why a number with a point or exponent is
// refused where an integer is wanted.
std::string JsonReader::describe(const Number& n) {
  switch (n.kind) {
    case Number::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::I64: return "integer `" + std::to_string(n.i) + "`";
    default: return "floating point `" + json_number(n.f) + "`";
  }
}

// To be called once the top value is read: only whitespace may follow it.
void JsonReader::end() {
  if (whitespace() >= 0) peek_fault("trailing characters");
}

// Makes sure a byte stands at pos_. A longer view may still end before pos_, hence the loop; false
// means the text has ended.
bool JsonReader::refill() {
  while (pos_ >= s_.size()) {
    auto longer = more(s_.size());
    if (!longer) return false;
    s_ = *longer;
  }
  return true;
}

// The same for n bytes from pos_ on. On false the bytes that do exist are still held in s_, which
// lets the fast paths ignore the result and go by the view's end.
bool JsonReader::ahead(size_t n) {
  while (s_.size() - pos_ < n) {
    auto longer = more(s_.size());
    if (!longer) return false;
    s_ = *longer;
  }
  return true;
}

void JsonReader::fault_at(const std::string& text, size_t consumed) {
  // Set before either throw, so the place is known even when the message leaves it out.
  fault_consumed_ = consumed;
  if (!positions_) throw Fault{text};
  size_t line_start = 0;
  size_t line = 1;
  for (size_t i = 0; i < consumed; i++)
    if (s_[i] == '\n') {
      line++;
      line_start = i + 1;
    }
  throw Fault{text + " at line " + std::to_string(line) + " column " +
              std::to_string(consumed - line_start)};
}

void JsonReader::peek_fault(const std::string& text) {
  // Points at the byte not yet read; at the end of the text there is none, and the count stays at
  // the size.
  fault_at(text, std::min(s_.size(), pos_ + 1));
}

// Gives the first byte that is not whitespace without consuming it, or a negative number at the
// end.
int JsonReader::whitespace() {
  while (pos_ < s_.size() || refill()) {
    char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    pos_++;
  }
  return peek();
}

void JsonReader::enter() {
  // Faults on reaching zero, not below it: with depth_ at 3, two nested containers are entered and
  // the third is refused.
  if (--depth_ == 0) peek_fault("recursion limit exceeded");
  pos_++;
}

// The caller has consumed the first letter. What follows the word is not looked at: in "nullx" the
// x is left for the next step to refuse.
void JsonReader::ident(const char* rest) {
  for (const char* p = rest; *p; p++) {
    int c = next();
    if (c < 0) fault("EOF while parsing a value");
    if (c != *p) fault("expected ident");
  }
}

JsonReader::Number JsonReader::number(bool positive) {
  // A negative number's '-' is already consumed, a positive one's first digit is not, so the text
  // starts one byte back for the former.
  const size_t start = positive ? pos_ : pos_ - 1;
  int c = next();
  if (c < 0) fault("EOF while parsing a value");
  if (c == '0') {
    int p = peek();
    // A zero stands alone before the point: "01" is refused, "0" and "0.1" are not.
    if (p >= '0' && p <= '9') peek_fault("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (peek() >= '0' && peek() <= '9') pos_++;
  } else {
    fault("invalid number");
  }
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    pos_++;
    if (!(peek() >= '0' && peek() <= '9')) {
      if (peek() < 0) peek_fault("EOF while parsing a value");
      peek_fault("invalid number");
    }
    while (peek() >= '0' && peek() <= '9') pos_++;
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    pos_++;
    if (peek() == '+' || peek() == '-') pos_++;
    // At least one digit must follow the exponent's sign, so this one is consumed and checked
    // before the loop takes the rest.
    int d = next();
    if (d < 0) fault("EOF while parsing a value");
    if (d < '0' || d > '9') fault("invalid number");
    while (peek() >= '0' && peek() <= '9') pos_++;
  }
  // Converted where it stands: a stored transcript holds millions of numbers.
  const std::string_view text = s_.substr(start, pos_ - start);
  Number n;
  if (!is_float) {
    const std::string_view digits = positive ? text : text.substr(1);
    uint64_t u = 0;
    // Fails for an integer past 64 bits, which then becomes a double below: 18446744073709551616
    // is read as 2^64 in F64.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), u).ec == std::errc()) {
      if (positive) {
        n.kind = Number::U64;
        n.u = u;
        return n;
      }
      // "-0" is left to the double, which keeps its sign. The bound is 2^63, one more than the
      // largest int64_t, as the most negative value needs it.
      if (u != 0 && u <= (1ULL << 63)) {
        n.kind = Number::I64;
        // Negated while unsigned, where wrapping is defined: 5 becomes 2^64 - 5 and converts to
        // -5, and 2^63 gives INT64_MIN without overflow.
        n.i = static_cast<int64_t>(0 - u);
        return n;
      }
    }
  }
  n.kind = Number::F64;
  // Beyond the range of a double, from_chars gives up where strtod goes to 0 or infinity;
  // strtod in the "C" locale, as under the user's it stops at the '.'.
  if (std::from_chars(text.data(), text.data() + text.size(), n.f).ec != std::errc())
    n.f = strtod_l(std::string(text).c_str(), nullptr, c_locale());
  // "1e999" went to infinity and is refused here; "1e-999" went to 0 and passes.
  if (!std::isfinite(n.f)) fault("number out of range");
  return n;
}

// Appends one code point as UTF-8: 0x20AC takes the three-byte form and gives E2 82 AC. Surrogates
// must be joined beforehand, as string() does.
void JsonReader::utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

unsigned JsonReader::hex4() {
  if (!ahead(4)) {
    // Moved to the end first, so the cursor doesn't stay at the start of the cut-off digits when
    // the fault is raised.
    pos_ = s_.size();
    fault("EOF while parsing a string");
  }
  unsigned v = 0;
  for (int k = 0; k < 4; k++) {
    char c = s_[pos_ + k];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else {
      // All four bytes are passed before the fault, whichever of them is wrong, so its place
      // doesn't depend on which digit failed.
      pos_ += 4;
      fault("invalid escape");
    }
  }
  pos_ += 4;
  return v;
}

// Starts past the opening quote and consumes the closing one. Ordinary bytes are copied a run at a
// time; only an escape, a quote, a control character or the end of the view stops a run.
std::string JsonReader::string() {
  std::string out;
  for (;;) {
    size_t run = pos_;
    // Compared as unsigned: where char is signed, the bytes of a non-ASCII character are negative
    // and would pass for control characters.
    while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' &&
           static_cast<unsigned char>(s_[run]) >= 0x20)
      run++;
    out.append(s_.substr(pos_, run - pos_));
    pos_ = run;
    // The end of what was read so far, not of the string.
    if (pos_ == s_.size() && refill()) continue;
    int c = next();
    if (c < 0) fault("EOF while parsing a string");
    if (c == '"') return out;
    if (c != '\\') fault("control character (\\u0000-\\u001F) found while parsing a string");
    int e = next();
    switch (e) {
      case -1: fault("EOF while parsing a string");
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned n1 = hex4();
        // The second half of a surrogate pair can't come first.
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) fault("lone leading surrogate in hex escape");
        if (n1 >= 0xD800 && n1 <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            int p = peek();
            if (p < 0) fault("EOF while parsing a string");
            pos_++;
            if (p != want) fault("unexpected end of hex escape");
          }
          unsigned n2 = hex4();
          if (n2 < 0xDC00 || n2 > 0xDFFF) fault("lone leading surrogate in hex escape");
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          n1 = 0x10000 + ((n1 - 0xD800) << 10) + (n2 - 0xDC00);
        }
        utf8(out, n1);
        break;
      }
      default: fault("invalid escape");
    }
  }
}

// Called at the first byte of a value of the wrong kind, and never returns. A scalar is read
// whole, so the message can quote it and a malformed one gets its own syntax fault first; a list
// or an object is named from its bracket alone.
void JsonReader::invalid_type_here(const char* wanted) {
  std::string met;
  switch (peek()) {
    case 'n': pos_++; ident("ull"); met = "null"; break;
    case 't': pos_++; ident("rue"); met = "boolean `true`"; break;
    case 'f': pos_++; ident("alse"); met = "boolean `false`"; break;
    case '-': pos_++; met = describe(number(false)); break;
    case '"': pos_++; met = "string \"" + string() + "\""; break;
    case '[': met = "sequence"; break;
    case '{': met = "map"; break;
    default:
      if (peek() >= '0' && peek() <= '9') {
        met = describe(number(true));
        break;
      }
      peek_fault("expected value");
  }
  fault(invalid_type(met, wanted).text);
}

// Never gives a negative number, so callers can go straight to choosing by the first byte.
int JsonReader::value_start() {
  int c = whitespace();
  if (c < 0) peek_fault("EOF while parsing a value");
  return c;
}

// The step before an item, shared by lists and objects. Gives the item's first byte, or `close`,
// left unconsumed for end_seq or end_map. `first` starts true for each container and is cleared by
// the first item, after which a comma is required.
int JsonReader::item_start(bool& first, char close, const char* expected, const char* eof) {
  int c = whitespace();
  if (c == close) return c;
  // A comma before the first item isn't taken here: it is handed back as the item's first byte,
  // and the reader of the key or value refuses it.
  if (c == ',' && !first) {
    pos_++;
    c = whitespace();
  } else if (c >= 0) {
    if (!first) peek_fault(expected);
    first = false;
  } else {
    peek_fault(eof);
  }
  // Only reached with `close` after a comma, as in "[1,]". The end of the text after a comma is
  // passed back, and both callers fault on it.
  if (c == close) peek_fault("trailing comma");
  return c;
}

// Leaves the cursor just past the key's closing quote; colon() is the next call due.
std::optional<std::string> JsonReader::next_key(bool& first) {
  int c = item_start(first, '}', "expected `,` or `}`", "EOF while parsing an object");
  if (c == '}') return std::nullopt;
  if (c == '"') {
    pos_++;
    return string();
  }
  if (c >= 0) peek_fault("key must be a string");
  peek_fault("EOF while parsing a value");
}

void JsonReader::colon() {
  int c = whitespace();
  if (c == ':') pos_++;
  else if (c >= 0) peek_fault("expected `:`");
  else peek_fault("EOF while parsing an object");
}

void JsonReader::end_map() {
  int c = whitespace();
  if (c == '}') pos_++;
  else if (c == ',') peek_fault("trailing comma");
  else if (c >= 0) peek_fault("trailing characters");
  else peek_fault("EOF while parsing an object");
}

bool JsonReader::next_element(bool& first) {
  int c = item_start(first, ']', "expected `,` or `]`", "EOF while parsing a list");
  if (c == ']') return false;
  if (c < 0) peek_fault("EOF while parsing a value");
  return true;
}

// For a reader that wants no more elements. It looks past a comma to tell "[1,]" from a list with
// too many elements.
void JsonReader::end_seq() {
  int c = whitespace();
  if (c == ']') {
    pos_++;
  } else if (c == ',') {
    pos_++;
    if (whitespace() == ']') peek_fault("trailing comma");
    peek_fault("trailing characters");
  } else if (c >= 0) {
    peek_fault("trailing characters");
  } else {
    peek_fault("EOF while parsing a list");
  }
}

// A '-' is consumed before number(false) and a digit is left for number(true), as number()
// expects.
JsonReader::Number JsonReader::number_value(const char* wanted) {
  int c = value_start();
  if (c == '-') {
    pos_++;
    return number(false);
  }
  if (c >= '0' && c <= '9') return number(true);
  invalid_type_here(wanted);
}

// Integers are taken as well; beyond 2^53 one may be rounded to the nearest double.
double JsonReader::f64() {
  Number n = number_value("f64");
  return n.kind == Number::U64 ? double(n.u) : n.kind == Number::I64 ? double(n.i) : n.f;
}

uint64_t JsonReader::unsigned_value(const char* wanted, uint64_t max) {
  Number n = number_value(wanted);
  return placed([&] { return unsigned_of(n, wanted, max); });
}

// A float is the wrong type even when whole, so 3.0 and -0 are refused as such. A negative integer
// or one above `max` is the right type with a wrong value: for a u32, -1 and 4294967296.
uint64_t JsonReader::unsigned_of(const Number& n, const char* wanted, uint64_t max) {
  if (n.kind == Number::F64) throw invalid_type(describe(n), wanted);
  if (n.kind == Number::I64 || n.u > max) throw invalid_value(describe(n), wanted);
  return n.u;
}

std::string JsonReader::text() {
  if (value_start() != '"') invalid_type_here("a string");
  pos_++;
  return string();
}

bool JsonReader::boolean() {
  int c = value_start();
  if (c == 't') {
    pos_++;
    ident("rue");
    return true;
  }
  if (c == 'f') {
    pos_++;
    ident("alse");
    return false;
  }
  invalid_type_here("a boolean");
}

// On false nothing but whitespace has been consumed, so the caller can go on to read the value.
bool JsonReader::null() {
  if (value_start() != 'n') return false;
  pos_++;
  ident("ull");
  return true;
}

std::optional<uint32_t> JsonReader::optional_speaker() {
  if (null()) return std::nullopt;
  return static_cast<uint32_t>(unsigned_value("u32", UINT32_MAX));
}

// Passes over one whole value, checking its grammar. Open brackets are kept in a vector instead of
// by recursion, so nesting takes no call stack and depth_ is not touched. In [1,{"a":2}] the stack
// grows to two brackets; after the 2 the inner loop pops both and returns.
void JsonReader::skip() {
  std::vector<char> open;
  for (;;) {
    int c = value_start();
    bool container = false;
    switch (c) {
      case 'n': pos_++; ident("ull"); break;
      case 't': pos_++; ident("rue"); break;
      case 'f': pos_++; ident("alse"); break;
      case '-': pos_++; skip_number(); break;
      case '"': pos_++; string(); break;
      case '[': case '{': pos_++; open.push_back(static_cast<char>(c)); container = true; break;
      default:
        if (c >= '0' && c <= '9') {
          skip_number();
          break;
        }
        peek_fault("expected value");
    }
    // False just after an opening bracket: it may close at once, but a comma can't come yet.
    bool after_value = !container;
    if (!container && open.empty()) return;
    // Close whatever ends here; then expect the next element or member.
    for (;;) {
      // Never empty here: both places where the last bracket could be gone return first.
      const char frame = open.back();
      const char closer = frame == '[' ? ']' : '}';
      int p = whitespace();
      if (p == ',' && after_value) {
        pos_++;
        break;
      }
      if (p == closer) {
        pos_++;
        open.pop_back();
        if (open.empty()) return;
        after_value = true;
        // The container just closed was itself a value, so the one around it may now close or go
        // on with a comma.
        continue;
      }
      if (p >= 0) {
        if (after_value) peek_fault(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      peek_fault(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
    }
    // Inside an object the key and colon are passed here, and the next round reads the member's
    // value.
    if (open.back() == '{') {
      int p = whitespace();
      if (p == '"') pos_++;
      else if (p >= 0) peek_fault("key must be a string");
      else peek_fault("EOF while parsing an object");
      string();
      colon();
    }
  }
}

// Starts at the first digit, with any '-' already consumed by skip().
void JsonReader::skip_number() {
  // The grammar without conversion: skipped numbers are never out of range.
  int c = next();
  if (c == '0') {
    if (peek() >= '0' && peek() <= '9') peek_fault("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (peek() >= '0' && peek() <= '9') pos_++;
  } else {
    fault("invalid number");
  }
  if (peek() == '.') {
    pos_++;
    if (!(peek() >= '0' && peek() <= '9')) peek_fault("invalid number");
    while (peek() >= '0' && peek() <= '9') pos_++;
  }
  if (peek() == 'e' || peek() == 'E') {
    pos_++;
    if (peek() == '+' || peek() == '-') pos_++;
    int d = next();
    if (d < '0' || d > '9') fault("invalid number");
    while (peek() >= '0' && peek() <= '9') pos_++;
  }
}

// Requires element `i`, counted from 0, so `i` is also how many were there: a list of one where
// three are wanted gives "invalid length 1".
void JsonReader::need(bool& first, size_t i, const char* expected) {
  if (!next_element(first))
    throw ShapeFault{"invalid length " + std::to_string(i) + ", expected " + expected};
}

// Reads a record of two times and one more field, given as a list in fixed order or as an object
// with keys in any order. `key` names the third field both when matching and in faults; `read`
// must consume exactly its value.
template <typename R, typename T, typename Read>
R JsonReader::timed(const char* name, const char* length, T R::*field, const char* key, Read read) {
  R r{};
  record(name,
      [&] {
        bool first = true;
        need(first, 0, length); r.start = f64();
        need(first, 1, length); r.end = f64();
        need(first, 2, length); r.*field = read();
        no_more(first, 3);
      },
      [&] {
        // Optionals tell a member that never came from one whose value is zero or empty.
        std::optional<double> start, end;
        std::optional<T> value;
        members([&](const std::string& k) {
          if (k == "start") once<double>(start, "start", [&] { return f64(); });
          else if (k == "end") once<double>(end, "end", [&] { return f64(); });
          else if (k == key) once<T>(value, key, read);
          else return false;
          return true;
        });
        // Checked once the object is through, so when several are absent the first in this order
        // is named.
        if (!start) throw missing("start");
        if (!end) throw missing("end");
        if (!value) throw missing(key);
        r.start = *start;
        r.end = *end;
        r.*field = std::move(*value);
      });
  return r;
}

// One budget for segments, words and stretches together, taken before the entry is read.
void JsonReader::count_entry() {
  if (entries_left_ == 0) fault(entries_text_);
  entries_left_--;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Past `literal` at `p`, when the text there is it.
bool past(const char*& p, const char* end, std::string_view literal) {
  // The length is compared first, so memcmp never reads beyond `end`; on a mismatch `p` stays.
  if (static_cast<size_t>(end - p) < literal.size() || std::memcmp(p, literal.data(), literal.size()) != 0)
    return false;
  p += literal.size();
  return true;
}

// A decimal -?(0|[1-9][0-9]*)\.[0-9]+ at `p`, converted as number() converts it, in one pass
// over its digits: millions of them in a long recording's file.
bool plain_time(const char*& p, const char* end, double& value, bool& written) {
  // Works on a copy, so a decline leaves `p` at the number's first byte.
  const char* q = p;
  const bool negative = q < end && *q == '-';
  if (negative) q++;
  const char* whole = q;
  uint64_t digits = 0;  // wraps past 19 digits, which go to from_chars
  while (q < end && is_digit(*q)) digits = digits * 10 + static_cast<uint64_t>(*q++ - '0');
  const size_t whole_size = static_cast<size_t>(q - whole);
  // The size is tested before *whole is read, as there may be no byte there. A number without a
  // point, such as "12", is left to the grammar.
  if (whole_size == 0 || (*whole == '0' && whole_size > 1) || q == end || *q != '.') return false;
  const char* fraction = ++q;
  while (q < end && is_digit(*q)) digits = digits * 10 + static_cast<uint64_t>(*q++ - '0');
  const size_t fraction_size = static_cast<size_t>(q - fraction);
  if (fraction_size == 0) return false;
  // Up to 15 digits, the decimal is its digits over a power of ten, both exact as doubles, and
  // one division rounds it as from_chars does; any longer goes to from_chars.
  static constexpr double kTens[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  if (whole_size + fraction_size <= 15) {
    // "12.345" has the digits 12345 and three after the point: 12345 / 1e3.
    value = static_cast<double>(digits) / kTens[fraction_size];
    if (negative) value = -value;
  } else if (std::from_chars(p, q, value).ec != std::errc()) {
    return false;
  }
  written = json_decimal_is_written({whole, whole_size}, {fraction, fraction_size});
  // What follows is the caller's to match: "1.5e3" stops at the 'e', where the next literal fails
  // and the record goes to the grammar.
  p = q;
  return true;
}

// A record the writer gives as {"start":S,"end":E,<key>..., S and E plain decimals:
// its times, and `p` past `key`. `written`: both times as the writer writes their values.
bool plain_times(const char*& p, const char* end, std::string_view key, double& start, double& stop, bool& written) {
  bool start_written = false, end_written = false;
  if (!past(p, end, R"({"start":)") || !plain_time(p, end, start, start_written) || !past(p, end, R"(,"end":)") ||
      !plain_time(p, end, stop, end_written) || !past(p, end, key))
    return false;
  written = start_written && end_written;
  return true;
}

// The text of a string without escapes or control characters, at `p` past its
// opening quote: its bytes, as the writer writes them, and `p` past its closing quote.
bool plain_text(const char*& p, const char* end, std::string& text) {
  const char* from = p;
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) p++;
  // Also declines when the view ends inside the string, even if the text goes on.
  if (p == end || *p != '"') return false;
  text.assign(from, p++);
  return true;
}

// A u32 at `p` as the writer writes it: digits without a leading zero.
bool plain_u32(const char*& p, const char* end, uint32_t& value) {
  const char* digits = p;
  while (p < end && is_digit(*p)) p++;
  uint64_t n = 0;
  // Ten digits are the most a u32 has, and ten can still be too many: 4294967296 passes the length
  // test and fails the last one.
  if (p == digits || (*digits == '0' && p - digits > 1) || p - digits > 10 ||
      std::from_chars(digits, p, n).ec != std::errc() || n > UINT32_MAX)
    return false;
  value = static_cast<uint32_t>(n);
  return true;
}

}  // namespace

// Room for the longest the writer gives of a stretch (two times of 25 characters and a u32)
// or of a word of everyday length; a longer one is read by the grammar.
constexpr size_t kPlainRecord = 128;

std::optional<Stretch> JsonReader::plain_stretch(bool& as_written) {
  // Must come before the pointers are taken, since it may replace s_.
  ahead(kPlainRecord);
  const char* p = s_.data() + pos_;
  const char* const end = s_.data() + s_.size();
  Stretch s;
  if (!plain_times(p, end, R"(,"speaker":)", s.start, s.end, as_written) || !plain_u32(p, end, s.speaker) ||
      !past(p, end, "}"))
    return std::nullopt;
  // The cursor moves only on a full match, so a decline leaves it for the grammar.
  pos_ = static_cast<size_t>(p - s_.data());
  return s;
}

std::optional<Word> JsonReader::plain_word(bool& as_written) {
  // A text that runs beyond the bytes held, or has an escape, declines.
  ahead(kPlainRecord);
  const char* p = s_.data() + pos_;
  const char* const end = s_.data() + s_.size();
  Word w;
  if (!plain_times(p, end, R"(,"text":")", w.start, w.end, as_written) || !plain_text(p, end, w.text) ||
      !past(p, end, "}"))
    return std::nullopt;
  pos_ = static_cast<size_t>(p - s_.data());
  return w;
}

// Reads a whole segment in the writer's form or gives it up entirely: after any word has been
// counted, a decline must put back both the cursor and the entry count, as the grammar will read
// and count the words again.
std::optional<Segment> JsonReader::plain_segment(bool& as_written) {
  const Mark at = mark();
  // Taken after segment() counted the segment itself, so only the words' counts are undone.
  const uint64_t entries = entries_left_;
  // Room for a segment's times and a text far longer than a sentence of 30 s.
  ahead(4096);
  const char* p = s_.data() + pos_;
  const char* end = s_.data() + s_.size();
  Segment seg;
  bool written = false;
  if (!plain_times(p, end, R"(,"text":")", seg.start, seg.end, written) || !plain_text(p, end, seg.text) ||
      !past(p, end, R"(,"words":[)"))
    return std::nullopt;
  // Up to here nothing was moved or counted, so the return above needs no decline().
  pos_ = static_cast<size_t>(p - s_.data());
  auto decline = [&] {
    back_to(at);
    entries_left_ = entries;
    return std::nullopt;
  };
  // An empty list skips the loop. After a comma another '{' is required, so a trailing comma is
  // left for the grammar to refuse.
  for (bool more = peek() != ']'; more;) {
    // Counted at its brace, as the grammar counts it, so that one too many faults where it would.
    if (peek() != '{') return decline();
    count_entry();
    bool word_written = false;
    auto w = plain_word(word_written);
    const int c = peek();
    if (!w || (c != ',' && c != ']')) return decline();
    seg.words.push_back(std::move(*w));
    // One time not in the writer's form, in the segment or in a word, makes the whole segment
    // count as not written so.
    written = written && word_written;
    more = c == ',';
    if (more) pos_++;
  }
  pos_++;
  ahead(kPlainRecord);
  // Taken anew: reading the words may have replaced s_, and the earlier pointers belong to the old
  // view.
  p = s_.data() + pos_;
  end = s_.data() + s_.size();
  uint32_t speaker = 0;
  const bool has_speaker = past(p, end, R"(,"speaker":)");
  if ((has_speaker && !plain_u32(p, end, speaker)) || !past(p, end, "}")) return decline();
  if (has_speaker) seg.speaker = speaker;
  pos_ = static_cast<size_t>(p - s_.data());
  // Set only on success; a declined segment leaves the caller's value alone.
  as_written = written;
  return seg;
}

Word JsonReader::word() {
  // Counted here for both ways of reading; plain_word doesn't count, so plain_segment does it for
  // the words it reads.
  count_entry();
  // As for stretches: the writer's form at once, any other by the grammar.
  bool written = false;
  if (auto w = fast_paths_ ? plain_word(written) : std::nullopt) return std::move(*w);
  return timed("struct Word", "struct Word with 3 elements", &Word::text, "text", [&] { return text(); });
}

Stretch JsonReader::stretch(bool* as_written) {
  count_entry();
  // The form the program writes, millions of times in a long recording's file, is read
  // at once; any other is read by the grammar, which also names its faults.
  bool written = false;
  if (auto s = fast_paths_ ? plain_stretch(written) : std::nullopt) {
    if (as_written) *as_written = written;
    return *s;
  }
  // Whatever the grammar reads is reported as not in the writer's form, even if its values are the
  // same.
  if (as_written) *as_written = false;
  return timed("struct Stretch", "struct Stretch with 3 elements", &Stretch::speaker, "speaker",
               [&] { return static_cast<uint32_t>(unsigned_value("u32", UINT32_MAX)); });
}

Segment JsonReader::segment(bool* as_written) {
  count_entry();
  bool written = false;
  if (auto plain = fast_paths_ ? plain_segment(written) : std::nullopt) {
    if (as_written) *as_written = written;
    return std::move(*plain);
  }
  if (as_written) *as_written = false;
  Segment seg;
  constexpr const char* kLen = "struct Segment with 5 elements";
  // Each word goes through word(), so it is counted and may still take the fast path.
  auto words = [&] { return sequence<Word>([&] { return word(); }); };
  record("struct Segment",
      [&] {
        bool first = true;
        need(first, 0, kLen); seg.start = f64();
        need(first, 1, kLen); seg.end = f64();
        need(first, 2, kLen); seg.text = text();
        need(first, 3, kLen); seg.words = words();
        // A stored segment may end before its speaker; the page sends all five.
        if (!positions_) need(first, 4, kLen);
        // For the page, need() has already stepped to the fifth element, and a second next_element
        // would look for another comma; for a stored file the step is made here, and its absence
        // leaves no speaker.
        if (!positions_ || next_element(first)) seg.speaker = optional_speaker();
        no_more(first, 5);
      },
      [&] {
        std::optional<double> start, end;
        std::optional<std::string> txt;
        std::optional<std::vector<Word>> ws;
        // The outer optional says whether the key came, the inner one whether it was null.
        std::optional<std::optional<uint32_t>> speaker;
        members([&](const std::string& k) {
          if (k == "start") once<double>(start, "start", [&] { return f64(); });
          else if (k == "end") once<double>(end, "end", [&] { return f64(); });
          else if (k == "text") once<std::string>(txt, "text", [&] { return text(); });
          else if (k == "words") once<std::vector<Word>>(ws, "words", words);
          else if (k == "speaker")
            once<std::optional<uint32_t>>(speaker, "speaker", [&] { return optional_speaker(); });
          else return false;
          return true;
        });
        if (!start) throw missing("start");
        if (!end) throw missing("end");
        if (!txt) throw missing("text");
        if (!ws) throw missing("words");
        // Unlike the other four, an absent speaker is no fault and ends up the same as null.
        seg = Segment{*start, *end, std::move(*txt), std::move(*ws),
                      speaker ? *speaker : std::nullopt};
      });
  return seg;
}

// A stored file has only what we wrote; the page's arrays are counted whole,
// as the page's own reader counts them.
void JsonReader::no_more(bool& first, size_t read) {
  // With positions_ set, elements left over are not looked at here.
  if (positions_ || !next_element(first)) return;
  size_t n = read;
  // The test above has already stepped to an element, so it is passed before asking again. With 3
  // read of a list of 5, n goes to 4 and then 5, and the message gives the full length.
  do {
    skip();
    n++;
  } while (next_element(first));
  throw ShapeFault{"invalid length " + std::to_string(n) + ", expected fewer elements in array"};
}

}  // namespace vesmer
