#pragma once
// A strict JSON reader for records whose fault texts are shown to the user:
// the stored transcripts (with the fault's line and column) and the records
// the page sends with a command (without). Its texts follow the wording the
// page and the stored files have always used ("missing field `start`",
// "invalid length 2, expected struct Word with 3 elements", ...).
//
// A fault found by the grammar carries its position at once; a fault of the
// record's shape (missing, duplicate, wrong type) gets the position where the
// enclosing value's reading ended.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesmer/transcript_types.h"

namespace vesmer {

class JsonReader {
 public:
  // With `positions`, every fault text ends " at line L column C".
  explicit JsonReader(std::string_view text, bool positions = true) : s_(text), positions_(positions) {}
  virtual ~JsonReader() = default;

  // A fault that ends the reading: its whole text.
  struct Fault {
    std::string text;
  };
  // A fault of a record's shape, placed when its enclosing value is closed.
  struct ShapeFault {
    std::string text;
  };

  struct Number {
    enum Kind { U64, I64, F64 } kind = U64;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };

  // ---- typed values (each skips leading whitespace) ----
  double f64();
  std::string text();
  bool boolean();
  uint64_t unsigned_value(const char* wanted, uint64_t max);
  std::optional<uint32_t> optional_speaker();
  // Reads a null when one is ahead.
  bool null();
  Word word();
  // `as_written`, when given, is set when the record's text is the writer's own bytes of it.
  Stretch stretch(bool* as_written = nullptr);
  Segment segment(bool* as_written = nullptr);

  // A JSON array, each element read by `each()`.
  template <class F>
  void elements(F&& each) {
    if (value_start() != '[') invalid_type_here("a sequence");
    enter();
    finish(
        [&] {
          bool first = true;
          while (next_element(first)) each();
        },
        [&] { end_seq(); });
    leave();
  }
  // A JSON array of `element()`s, put in `out` (which may come with room made).
  template <class T, class F>
  std::vector<T> sequence(F&& element, std::vector<T> out = {}) {
    elements([&] { out.push_back(element()); });
    return out;
  }

  // Nothing but whitespace may follow the value read.
  void end();

  // Reads every word, segment and stretch by the grammar alone, never at once in the form the
  // writer gives it: what that fast way is checked against.
  void grammar_only() { fast_paths_ = false; }

  // Where the last fault stopped the reader: the bytes it had taken in.
  size_t fault_consumed() const { return fault_consumed_; }

  // ---- records: each as an object of named members or an array in member order ----
  template <class Seq, class Map>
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
  // The array form's element `i` must be there.
  void need(bool& first, size_t i, const char* expected);
  // Whether another element of an array follows (consumes the comma).
  bool next_element(bool& first);
  // The colon after an object's key.
  void colon();
  // Past the array form's last member (`read` elements): more are refused.
  void no_more(bool& first, size_t read);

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
  template <class T, class Read>
  void once(std::optional<T>& slot, const char* key, Read&& read) {
    if (slot) throw duplicate(key);
    colon();
    slot = read();
  }

  static ShapeFault invalid_type(const std::string& met, const char* wanted);
  static ShapeFault invalid_value(const std::string& met, const char* wanted);
  static ShapeFault missing(const char* key);
  static ShapeFault duplicate(const char* key);
  static std::string describe(const Number& n);
  static uint64_t unsigned_of(const Number& n, const char* wanted, uint64_t max);

 protected:
  [[noreturn]] void fault_at(const std::string& text, size_t consumed);
  [[noreturn]] void fault(const std::string& text) { fault_at(text, pos_); }
  [[noreturn]] void peek_fault(const std::string& text);
  int peek() { return pos_ < s_.size() || refill() ? static_cast<unsigned char>(s_[pos_]) : -1; }
  int next() { return pos_ < s_.size() || refill() ? static_cast<unsigned char>(s_[pos_++]) : -1; }
  // A text that comes a piece at a time: gives it longer than the `have` bytes
  // the reader has (those unchanged), or none at its end.
  virtual std::optional<std::string_view> more(size_t /*have*/) { return std::nullopt; }

  void step() { pos_++; }
  int whitespace();
  void enter();
  void leave() { depth_++; }

  // Where the reader is, to come back to after a fault inside a value.
  struct Mark {
    size_t pos;
    int depth;
  };
  Mark mark() const { return {pos_, depth_}; }
  void back_to(Mark m) {
    pos_ = m.pos;
    depth_ = m.depth;
  }

  // Runs a value's body, then its closing step. A shape fault raised by the
  // body is placed where the closing step left the reader.
  // (Templates, not std::function: they run for every word and stretch.)
  template <class Body, class Close>
  void finish(Body&& body, Close&& close) {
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

  void ident(const char* rest);
  Number number(bool positive);
  std::string string();  // after the opening quote
  // The description of the value ahead, consumed, for an invalid-type fault.
  [[noreturn]] void invalid_type_here(const char* wanted);
  int value_start();
  Number number_value(const char* wanted);

  // The next key of an object, or none at its closing brace (not consumed).
  std::optional<std::string> next_key(bool& first);
  void end_map();
  void end_seq();
  // Skips a value of an unknown key inside a record, at any depth.
  void skip();

  // How many more words, segments and stretches may be read; one past faults
  // with `entries_text_`. A reader of a stored file sets it from what the
  // program itself ever writes there.
  uint64_t entries_left_ = UINT64_MAX;
  std::string entries_text_;
  void count_entry();

 private:
  void utf8(std::string& out, unsigned cp);
  unsigned hex4();
  // Steps over the `,` before every item but the first. Returns the item's first
  // character (not consumed), `close` at the end, or -1 at the end of the text.
  int item_start(bool& first, char close, const char* expected, const char* eof);
  // A record of a start, an end and one more field (`key`, read by `read`), as a
  // list of three or as a map.
  template <typename R, typename T, typename Read>
  R timed(const char* name, const char* length, T R::*field, const char* key, Read read);
  void skip_number();
  // A stretch in the form the writer gives it, {"start":S,"end":E,"speaker":N} with
  // plain decimal times, read where it stands: none, the reader unmoved, for any
  // other text. `as_written`: its times are as the writer writes their values.
  std::optional<Stretch> plain_stretch(bool& as_written);
  // A word so, {"start":S,"end":E,"text":"..."} with a text without escapes.
  std::optional<Word> plain_word(bool& as_written);
  // A segment so, {"start":S,"end":E,"text":"...","words":[...]} with each word so and
  // ,"speaker":N before its end or not; the count of entries unmoved too when none.
  std::optional<Segment> plain_segment(bool& as_written);
  // Takes in more of the text once the reader is at the end of what it has.
  bool refill();
  // Takes in more of the text until `n` bytes lie ahead of the reader; false when it ends sooner.
  bool ahead(size_t n);

  std::string_view s_;
  size_t fault_consumed_ = 0;
  bool positions_ = true;
  bool fast_paths_ = true;
  size_t pos_ = 0;
  int depth_ = 128;  // the outermost value takes one level; a 128th fails
};

}  // namespace vesmer
