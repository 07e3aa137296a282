#include "recent/transcript.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "vesmer/data.h"
#include "vesmer/files.h"
#include "vesmer/json_text.h"

namespace vesmer {

namespace fs = std::filesystem;

fs::path transcript_path(const fs::path& data_dir, const std::string& id) {
  return recent_dir(data_dir) / (id + ".json");
}

namespace {

// A strict reader of the stored transcript whose fault texts and positions are
// part of what the page shows. A fault found by the grammar carries its
// position at once; a fault of the record's shape (missing, duplicate, wrong
// type) gets the position where the enclosing value's reading ended.
struct Fault {
  std::string text;
};
struct ShapeFault {
  std::string text;
};

struct Number {
  enum Kind { U64, I64, F64 } kind = U64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// A value kept whole until the top-level object ends (the item's keys).
struct Kept {
  enum Kind { Null, Bool, Num, Str, Seq, Map } kind = Null;
  bool b = false;
  Number n;
  std::string s;
};

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::I64: return "integer `" + std::to_string(n.i) + "`";
    default: return "floating point `" + json_number(n.f) + "`";
  }
}

std::string describe(const Kept& k) {
  switch (k.kind) {
    case Kept::Null: return "null";
    case Kept::Bool: return k.b ? "boolean `true`" : "boolean `false`";
    case Kept::Num: return describe(k.n);
    case Kept::Str: return "string \"" + k.s + "\"";
    case Kept::Seq: return "sequence";
    default: return "map";
  }
}

ShapeFault invalid_type(const std::string& met, const char* wanted) {
  return ShapeFault{"invalid type: " + met + ", expected " + wanted};
}
ShapeFault invalid_value(const std::string& met, const char* wanted) {
  return ShapeFault{"invalid value: " + met + ", expected " + wanted};
}
ShapeFault missing(const char* key) { return ShapeFault{std::string("missing field `") + key + "`"}; }
ShapeFault duplicate(const char* key) {
  return ShapeFault{std::string("duplicate field `") + key + "`"};
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Transcript transcript() {
    Transcript t;
    int c = whitespace();
    if (c < 0) peek_fault("EOF while parsing a value");
    if (c != '{') invalid_type_here("struct Transcript");
    enter();
    finish([&] { transcript_members(t); }, [&] { end_map(); });
    leave();
    if (whitespace() >= 0) peek_fault("trailing characters");
    return t;
  }

  [[noreturn]] void fault_at(const std::string& text, size_t consumed) {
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

 private:
  // --- positions and bytes ---
  [[noreturn]] void fault(const std::string& text) { fault_at(text, pos_); }
  [[noreturn]] void peek_fault(const std::string& text) {
    fault_at(text, std::min(s_.size(), pos_ + 1));
  }
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }
  int next() { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : -1; }
  int whitespace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      pos_++;
    }
    return peek();
  }
  void enter() {
    if (--depth_ == 0) peek_fault("recursion limit exceeded");
    pos_++;
  }
  void leave() { depth_++; }

  // Runs a value's body, then its closing step. A shape fault raised by the
  // body is placed where the closing step left the reader.
  void finish(const std::function<void()>& body, const std::function<void()>& close) {
    try {
      body();
    } catch (const ShapeFault& f) {
      try {
        close();
      } catch (const Fault&) {
      }
      fault(f.text);
    }
    close();
  }
  template <class F>
  auto placed(F&& f) {
    try {
      return f();
    } catch (const ShapeFault& sf) {
      fault(sf.text);
    }
  }

  // --- grammar ---
  void ident(const char* rest) {
    for (const char* p = rest; *p; p++) {
      int c = next();
      if (c < 0) fault("EOF while parsing a value");
      if (c != *p) fault("expected ident");
    }
  }

  Number number(bool positive) {
    const size_t start = positive ? pos_ : pos_ - 1;
    int c = next();
    if (c < 0) fault("EOF while parsing a value");
    if (c == '0') {
      int p = peek();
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
      int d = next();
      if (d < 0) fault("EOF while parsing a value");
      if (d < '0' || d > '9') fault("invalid number");
      while (peek() >= '0' && peek() <= '9') pos_++;
    }
    const std::string text(s_.substr(start, pos_ - start));
    Number n;
    if (!is_float) {
      const std::string digits = positive ? text : text.substr(1);
      errno = 0;
      char* end = nullptr;
      unsigned long long u = std::strtoull(digits.c_str(), &end, 10);
      if (errno != ERANGE) {
        if (positive) {
          n.kind = Number::U64;
          n.u = u;
          return n;
        }
        if (u != 0 && u <= (1ULL << 63)) {
          n.kind = Number::I64;
          n.i = static_cast<int64_t>(0 - u);
          return n;
        }
      }
    }
    n.kind = Number::F64;
    n.f = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(n.f)) fault("number out of range");
    return n;
  }

  void utf8(std::string& out, unsigned cp) {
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

  unsigned hex4() {
    if (s_.size() - pos_ < 4) {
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
        pos_ += 4;
        fault("invalid escape");
      }
    }
    pos_ += 4;
    return v;
  }

  // After the opening quote.
  std::string string() {
    std::string out;
    for (;;) {
      size_t run = pos_;
      while (run < s_.size() && s_[run] != '"' && s_[run] != '\\' &&
             static_cast<unsigned char>(s_[run]) >= 0x20)
        run++;
      out.append(s_.substr(pos_, run - pos_));
      pos_ = run;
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
            n1 = 0x10000 + ((n1 - 0xD800) << 10) + (n2 - 0xDC00);
          }
          utf8(out, n1);
          break;
        }
        default: fault("invalid escape");
      }
    }
  }

  // The description of the value ahead, consumed, for an invalid-type fault.
  [[noreturn]] void invalid_type_here(const char* wanted) {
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

  int value_start() {
    int c = whitespace();
    if (c < 0) peek_fault("EOF while parsing a value");
    return c;
  }

  // --- maps and sequences ---
  // The next key of an object, or none at its closing brace (not consumed).
  std::optional<std::string> next_key(bool& first) {
    int c = whitespace();
    if (c == '}') return std::nullopt;
    if (c == ',' && !first) {
      pos_++;
      c = whitespace();
    } else if (c >= 0) {
      if (!first) peek_fault("expected `,` or `}`");
      first = false;
    } else {
      peek_fault("EOF while parsing an object");
    }
    if (c == '"') {
      pos_++;
      return string();
    }
    if (c == '}') peek_fault("trailing comma");
    if (c >= 0) peek_fault("key must be a string");
    peek_fault("EOF while parsing a value");
  }
  void colon() {
    int c = whitespace();
    if (c == ':') pos_++;
    else if (c >= 0) peek_fault("expected `:`");
    else peek_fault("EOF while parsing an object");
  }
  void end_map() {
    int c = whitespace();
    if (c == '}') pos_++;
    else if (c == ',') peek_fault("trailing comma");
    else if (c >= 0) peek_fault("trailing characters");
    else peek_fault("EOF while parsing an object");
  }
  bool next_element(bool& first) {
    int c = whitespace();
    if (c == ']') return false;
    if (c == ',' && !first) {
      pos_++;
      c = whitespace();
    } else if (c >= 0) {
      if (!first) peek_fault("expected `,` or `]`");
      first = false;
    } else {
      peek_fault("EOF while parsing a list");
    }
    if (c == ']') peek_fault("trailing comma");
    if (c < 0) peek_fault("EOF while parsing a value");
    return true;
  }
  void end_seq() {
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
  template <class T, class F>
  std::vector<T> sequence(F&& element) {
    if (value_start() != '[') invalid_type_here("a sequence");
    enter();
    std::vector<T> out;
    finish(
        [&] {
          bool first = true;
          while (next_element(first)) out.push_back(element());
        },
        [&] { end_seq(); });
    leave();
    return out;
  }

  // --- typed values ---
  Number number_value(const char* wanted) {
    int c = value_start();
    if (c == '-') {
      pos_++;
      return number(false);
    }
    if (c >= '0' && c <= '9') return number(true);
    invalid_type_here(wanted);
  }
  double f64() {
    Number n = number_value("f64");
    return n.kind == Number::U64 ? double(n.u) : n.kind == Number::I64 ? double(n.i) : n.f;
  }
  uint64_t unsigned_value(const char* wanted, uint64_t max) {
    Number n = number_value(wanted);
    return placed([&] { return unsigned_of(n, wanted, max); });
  }
  static uint64_t unsigned_of(const Number& n, const char* wanted, uint64_t max) {
    if (n.kind == Number::F64) throw invalid_type(describe(n), wanted);
    if (n.kind == Number::I64 || n.u > max) throw invalid_value(describe(n), wanted);
    return n.u;
  }
  std::string text() {
    if (value_start() != '"') invalid_type_here("a string");
    pos_++;
    return string();
  }
  bool boolean() {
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
  std::optional<uint32_t> optional_speaker() {
    if (value_start() == 'n') {
      pos_++;
      ident("ull");
      return std::nullopt;
    }
    return static_cast<uint32_t>(unsigned_value("u32", UINT32_MAX));
  }

  // A value of an unknown key at the top level, kept for the item's keys.
  Kept kept() {
    Kept k;
    int c = value_start();
    switch (c) {
      case 'n': pos_++; ident("ull"); return k;
      case 't': pos_++; ident("rue"); k.kind = Kept::Bool; k.b = true; return k;
      case 'f': pos_++; ident("alse"); k.kind = Kept::Bool; return k;
      case '-': pos_++; k.kind = Kept::Num; k.n = number(false); return k;
      case '"': pos_++; k.kind = Kept::Str; k.s = string(); return k;
      case '[':
        enter();
        finish([&] {
          bool first = true;
          while (next_element(first)) kept();
        }, [&] { end_seq(); });
        leave();
        k.kind = Kept::Seq;
        return k;
      case '{':
        enter();
        finish([&] {
          bool first = true;
          while (next_key(first)) {
            colon();
            kept();
          }
        }, [&] { end_map(); });
        leave();
        k.kind = Kept::Map;
        return k;
      default:
        if (c >= '0' && c <= '9') {
          k.kind = Kept::Num;
          k.n = number(true);
          return k;
        }
        peek_fault("expected value");
    }
  }

  // Skips a value of an unknown key inside a record, at any depth.
  void skip() {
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
      bool after_value = !container;
      if (!container && open.empty()) return;
      // Close whatever ends here; then expect the next element or member.
      for (;;) {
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
          continue;
        }
        if (p >= 0) {
          if (after_value) peek_fault(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
          break;
        }
        peek_fault(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      }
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
  void skip_number() {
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

  // --- records: each as an object of named members or an array in key order ---
  template <size_t N, class Seq, class Map>
  void record(const char* name, Seq&& by_position, Map&& by_name) {
    int c = value_start();
    if (c == '[') {
      enter();
      finish([&] { by_position(); }, [&] { end_seq(); });
      leave();
    } else if (c == '{') {
      enter();
      finish([&] { by_name(); }, [&] { end_map(); });
      leave();
    } else {
      invalid_type_here(name);
    }
  }
  void need(bool& first, size_t i, const char* expected) {
    if (!next_element(first))
      throw ShapeFault{"invalid length " + std::to_string(i) + ", expected " + expected};
  }

  // Reads members by name: `member(key)` reads the value of a known key and
  // returns false for an unknown one, which is then skipped.
  template <class F>
  void members(F&& member) {
    bool first = true;
    while (auto key = next_key(first)) {
      if (!member(*key)) {
        colon();
        skip();
      }
    }
  }
  template <class T>
  void once(std::optional<T>& slot, const char* key, const std::function<T()>& read) {
    if (slot) throw duplicate(key);
    colon();
    slot = read();
  }

  Word word() {
    Word w;
    constexpr const char* kLen = "struct Word with 3 elements";
    record<3>("struct Word",
        [&] {
          bool first = true;
          need(first, 0, kLen); w.start = f64();
          need(first, 1, kLen); w.end = f64();
          need(first, 2, kLen); w.text = text();
        },
        [&] {
          std::optional<double> start, end;
          std::optional<std::string> txt;
          members([&](const std::string& k) {
            if (k == "start") once<double>(start, "start", [&] { return f64(); });
            else if (k == "end") once<double>(end, "end", [&] { return f64(); });
            else if (k == "text") once<std::string>(txt, "text", [&] { return text(); });
            else return false;
            return true;
          });
          if (!start) throw missing("start");
          if (!end) throw missing("end");
          if (!txt) throw missing("text");
          w = Word{*start, *end, std::move(*txt)};
        });
    return w;
  }

  Stretch stretch() {
    Stretch st;
    constexpr const char* kLen = "struct Stretch with 3 elements";
    record<3>("struct Stretch",
        [&] {
          bool first = true;
          need(first, 0, kLen); st.start = f64();
          need(first, 1, kLen); st.end = f64();
          need(first, 2, kLen); st.speaker = static_cast<uint32_t>(unsigned_value("u32", UINT32_MAX));
        },
        [&] {
          std::optional<double> start, end;
          std::optional<uint32_t> speaker;
          members([&](const std::string& k) {
            if (k == "start") once<double>(start, "start", [&] { return f64(); });
            else if (k == "end") once<double>(end, "end", [&] { return f64(); });
            else if (k == "speaker")
              once<uint32_t>(speaker, "speaker",
                             [&] { return static_cast<uint32_t>(unsigned_value("u32", UINT32_MAX)); });
            else return false;
            return true;
          });
          if (!start) throw missing("start");
          if (!end) throw missing("end");
          if (!speaker) throw missing("speaker");
          st = Stretch{*start, *end, *speaker};
        });
    return st;
  }

  Segment segment() {
    Segment seg;
    constexpr const char* kLen = "struct Segment with 5 elements";
    auto words = [&] { return sequence<Word>([&] { return word(); }); };
    record<5>("struct Segment",
        [&] {
          bool first = true;
          need(first, 0, kLen); seg.start = f64();
          need(first, 1, kLen); seg.end = f64();
          need(first, 2, kLen); seg.text = text();
          need(first, 3, kLen); seg.words = words();
          if (next_element(first)) seg.speaker = optional_speaker();
        },
        [&] {
          std::optional<double> start, end;
          std::optional<std::string> txt;
          std::optional<std::vector<Word>> ws;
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
          seg = Segment{*start, *end, std::move(*txt), std::move(*ws),
                        speaker ? *speaker : std::nullopt};
        });
    return seg;
  }

  void transcript_members(Transcript& t) {
    std::optional<std::vector<uint8_t>> peaks;
    std::optional<std::vector<Segment>> segments;
    std::optional<std::vector<std::string>> names;
    std::optional<std::vector<Stretch>> stretches;
    std::optional<std::string> diarizer;
    std::optional<bool> hidden;
    std::vector<std::pair<std::string, Kept>> kept_members;
    bool first = true;
    while (auto key = next_key(first)) {
      const std::string& k = *key;
      if (k == "peaks")
        once<std::vector<uint8_t>>(peaks, "peaks", [&] {
          return sequence<uint8_t>([&] { return static_cast<uint8_t>(unsigned_value("u8", 255)); });
        });
      else if (k == "segments")
        once<std::vector<Segment>>(segments, "segments",
                                   [&] { return sequence<Segment>([&] { return segment(); }); });
      else if (k == "names")
        once<std::vector<std::string>>(names, "names",
                                       [&] { return sequence<std::string>([&] { return text(); }); });
      else if (k == "stretches")
        once<std::vector<Stretch>>(stretches, "stretches",
                                   [&] { return sequence<Stretch>([&] { return stretch(); }); });
      else if (k == "diarizer") once<std::string>(diarizer, "diarizer", [&] { return text(); });
      else if (k == "hidden") once<bool>(hidden, "hidden", [&] { return boolean(); });
      else {
        colon();
        Kept v = kept();
        kept_members.emplace_back(k, std::move(v));
      }
    }
    if (!peaks) throw missing("peaks");
    if (!segments) throw missing("segments");
    t.peaks = std::move(*peaks);
    t.segments = std::move(*segments);
    if (names) t.names = std::move(*names);
    if (stretches) t.stretches = std::move(*stretches);
    if (diarizer) t.diarizer = std::move(*diarizer);
    if (hidden) t.hidden = *hidden;
    t.item = item_of(kept_members);
  }

  static Item item_of(const std::vector<std::pair<std::string, Kept>>& kept_members) {
    static const char* const kKeys[] = {"id",          "path",  "name", "duration", "finished", "took",
                                        "transcribed", "model", "fps",  "size",     "modified"};
    bool seen[11] = {};
    Item item;
    auto text_of = [](const Kept& v, const char* wanted) {
      if (v.kind != Kept::Str) throw invalid_type(describe(v), wanted);
      return v.s;
    };
    auto f64_of = [](const Kept& v) {
      if (v.kind != Kept::Num) throw invalid_type(describe(v), "f64");
      const Number& n = v.n;
      return n.kind == Number::U64 ? double(n.u) : n.kind == Number::I64 ? double(n.i) : n.f;
    };
    auto u64_of = [](const Kept& v) {
      if (v.kind != Kept::Num) throw invalid_type(describe(v), "u64");
      return unsigned_of(v.n, "u64", UINT64_MAX);
    };
    for (const auto& [key, v] : kept_members) {
      size_t i = 0;
      while (i < 11 && key != kKeys[i]) i++;
      if (i == 11) continue;
      if (seen[i]) throw duplicate(kKeys[i]);
      seen[i] = true;
      switch (i) {
        case 0: item.id = text_of(v, "a string"); break;
        case 1: item.path = fs::path(text_of(v, "path string")); break;
        case 2: item.name = text_of(v, "a string"); break;
        case 3: item.duration = f64_of(v); break;
        case 4: item.finished = u64_of(v); break;
        case 5: item.took = f64_of(v); break;
        case 6: item.transcribed = f64_of(v); break;
        case 7: item.model = text_of(v, "a string"); break;
        case 8: item.fps = f64_of(v); break;
        case 9: item.size = u64_of(v); break;
        case 10: item.modified = u64_of(v); break;
      }
    }
    for (size_t i : {0, 1, 2, 3, 4, 5, 7})
      if (!seen[i]) throw missing(kKeys[i]);
    return item;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 128;  // the top-level object takes one level; a 128th fails
};

void append_key(std::string& out, const char* key) {
  out += ",\"";
  out += key;
  out += "\":";
}

bool append_words(std::string& out, const std::vector<Word>& words) {
  bool ok = true;
  out += '[';
  for (size_t i = 0; i < words.size(); i++) {
    if (i) out += ',';
    out += "{\"start\":";
    append_json_number(out, words[i].start);
    append_key(out, "end");
    append_json_number(out, words[i].end);
    append_key(out, "text");
    ok = append_json_string(out, words[i].text) && ok;
    out += '}';
  }
  out += ']';
  return ok;
}

}  // namespace

std::variant<Transcript, Problem> parse_transcript(std::string_view text) {
  try {
    return Reader(text).transcript();
  } catch (const Fault& f) {
    return with_detail(make_problem("recent.unreadable"), f.text);
  }
}

std::variant<Transcript, Problem> read_transcript(const fs::path& data_dir, const std::string& id) {
  if (!is_recent_id(id)) return unexpected_problem("no such transcript");
  auto text = read_file(transcript_path(data_dir, id));
  if (!text || !is_valid_utf8(*text)) return make_problem("recent.gone");
  return parse_transcript(*text);
}

std::optional<std::string> write_transcript(const Transcript& t) {
  std::string out;
  bool ok = true;
  std::optional<std::string> index = recent_index_text({t.item});
  if (!index) return std::nullopt;
  // The item's eleven members, as the index writes them, stand first.
  out.append(*index, 1, index->size() - 3);
  append_key(out, "peaks");
  out += '[';
  for (size_t i = 0; i < t.peaks.size(); i++) {
    if (i) out += ',';
    out += std::to_string(t.peaks[i]);
  }
  out += ']';
  append_key(out, "segments");
  out += '[';
  for (size_t i = 0; i < t.segments.size(); i++) {
    const Segment& s = t.segments[i];
    if (i) out += ',';
    out += "{\"start\":";
    append_json_number(out, s.start);
    append_key(out, "end");
    append_json_number(out, s.end);
    append_key(out, "text");
    ok = append_json_string(out, s.text) && ok;
    append_key(out, "words");
    ok = append_words(out, s.words) && ok;
    if (s.speaker) {
      append_key(out, "speaker");
      out += std::to_string(*s.speaker);
    }
    out += '}';
  }
  out += ']';
  if (!t.names.empty()) {
    append_key(out, "names");
    out += '[';
    for (size_t i = 0; i < t.names.size(); i++) {
      if (i) out += ',';
      ok = append_json_string(out, t.names[i]) && ok;
    }
    out += ']';
  }
  if (!t.stretches.empty()) {
    append_key(out, "stretches");
    out += '[';
    for (size_t i = 0; i < t.stretches.size(); i++) {
      if (i) out += ',';
      out += "{\"start\":";
      append_json_number(out, t.stretches[i].start);
      append_key(out, "end");
      append_json_number(out, t.stretches[i].end);
      append_key(out, "speaker");
      out += std::to_string(t.stretches[i].speaker);
      out += '}';
    }
    out += ']';
  }
  if (!t.diarizer.empty()) {
    append_key(out, "diarizer");
    ok = append_json_string(out, t.diarizer) && ok;
  }
  if (t.hidden) out += ",\"hidden\":true";
  out += '}';
  if (!ok) return std::nullopt;
  return out;
}

std::optional<Problem> save_transcript(const fs::path& data_dir, const Transcript& t) {
  if (!is_recent_id(t.item.id)) return unexpected_problem("no such transcript");
  auto bytes = write_transcript(t);
  if (!bytes) return unexpected_problem(kInvalidPathText);
  if (auto err = write_file_atomic(transcript_path(data_dir, t.item.id), *bytes))
    return unexpected_problem(*err);
  return std::nullopt;
}

std::optional<Problem> save_speakers(const std::string& id, const std::vector<Segment>& segments,
                                     const std::vector<std::string>& names,
                                     const std::vector<Stretch>& stretches, bool hidden) {
  auto dir = data_dir();
  if (!dir) return unexpected_problem("cannot find the home folder");
  return save_speakers(*dir, id, segments, names, stretches, hidden);
}

std::optional<Problem> save_speakers(const fs::path& data_dir, const std::string& id,
                                     const std::vector<Segment>& segments,
                                     const std::vector<std::string>& names,
                                     const std::vector<Stretch>& stretches, bool hidden) {
  // Held across read and write, so a concurrent save of the same transcript
  // in this process is never lost.
  auto held = is_recent_id(id) ? lock_file(transcript_path(data_dir, id))
                               : std::unique_lock<std::recursive_mutex>();
  auto read = read_transcript(data_dir, id);
  if (auto* problem = std::get_if<Problem>(&read)) return std::move(*problem);
  Transcript t = std::move(std::get<Transcript>(read));

  auto [old_words, old_text] = words_and_text(t.segments);
  auto [new_words, new_text] = words_and_text(segments);
  bool same = old_words.size() == new_words.size() && old_text == new_text;
  for (size_t i = 0; same && i < old_words.size(); i++)
    same = old_words[i].start == new_words[i].start && old_words[i].end == new_words[i].end &&
           old_words[i].text == new_words[i].text;
  if (!same) return unexpected_problem("the speakers don't match the transcript");

  t.segments = segments;
  t.names = names;
  t.stretches = stretches;
  t.hidden = hidden;
  return save_transcript(data_dir, t);
}

std::pair<std::vector<Word>, std::string> words_and_text(const std::vector<Segment>& segments) {
  std::vector<Word> words;
  std::string text;
  for (size_t i = 0; i < segments.size(); i++) {
    if (i) text += ' ';
    text += segments[i].text;
    words.insert(words.end(), segments[i].words.begin(), segments[i].words.end());
  }
  return {std::move(words), std::move(text)};
}

Problem unexpected_io_problem(int err) { return unexpected_problem(error_text(err)); }

}  // namespace vesmer
