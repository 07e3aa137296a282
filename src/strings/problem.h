#pragma once
// The record every user-facing failure travels as, the decoder's failure record,
// and the catalog lookup that words them.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesmer {

struct Problem {
  std::string key;                          // a catalog key fixed in the program
  std::map<std::string, std::string> args;  // placeholder name -> value, ascending byte order
  std::string detail;                       // the failing part's own words; may be empty
};

inline Problem make_problem(std::string key) { return Problem{std::move(key), {}, {}}; }

// The failure of decoding a media file: no audio at all, or a failure worded by a
// key of the "decode" group (or "problem.memory") with the failing part's detail.
struct DecodeError {
  enum class Kind { NoAudio, Failed, Stopped };
  Kind kind = Kind::Failed;
  std::string key;
  std::string detail;
  double seconds = 0;  // Stopped: the file's length as far as the decoder knew it
};

inline DecodeError no_audio() { return DecodeError{DecodeError::Kind::NoAudio, {}, {}}; }
// The caller's stop ended the read: nothing to report but the file's length.
inline DecodeError decode_stopped(double seconds) { return DecodeError{DecodeError::Kind::Stopped, {}, {}, seconds}; }
inline DecodeError decode_failed(std::string key, std::string detail = {}) {
  return DecodeError{DecodeError::Kind::Failed, std::move(key), std::move(detail)};
}

// The catalog's template for `key` with each "{name}" replaced by its value, the
// pairs applied in the order given; an unknown key is returned as itself. Never fails.
std::string tr(std::string_view key, const std::vector<std::pair<std::string, std::string>>& args = {});

// `tr` of the problem's key with its arguments in ascending order of name.
std::string problem_message(const Problem& problem);

// One console line: the message, then " (detail)" with line feeds as "; ".
std::string problem_line(const Problem& problem);

// "decode.no_audio" for NoAudio; the failure's own key and detail otherwise.
Problem decode_problem(const DecodeError& error);

// The catalog text compiled into the library (ui/locales/en.json).
std::string_view catalog_json();

}  // namespace vesmer
