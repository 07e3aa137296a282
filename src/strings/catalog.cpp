/*
 * Words the program's messages from a JSON catalog linked in as bytes. The first tr call parses
 * it, once for the process; problem_message and problem_line build on tr, and decode_problem turns
 * a decoder's failure into the record they take.
 */
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "strings/problem.h"

extern "C" const unsigned char vs_catalog_text[];
extern "C" const unsigned long vs_catalog_size;

namespace vesmer {
namespace {

const nlohmann::json* catalog = nullptr;

void load_catalog() {
  static std::once_flag once;
  // Parsing without exceptions gives a discarded value for bad text, which is no object, so it
  // ends in the same throw; call_once then lets the next call try again.
  std::call_once(once, [] {
    auto* parsed = new nlohmann::json(nlohmann::json::parse(catalog_json(), nullptr, false));
    if (!parsed->is_object()) throw std::runtime_error("ui/locales' catalog is a JSON object");
    catalog = parsed;  // kept for the life of the process
  });
}

// `pattern` must not be empty, or `from` would never move on. Inserted values are not searched
// again within one call.
void replace_all(std::string& text, const std::string& pattern, const std::string& value) {
  std::string out;
  size_t from = 0;
  for (size_t at; (at = text.find(pattern, from)) != std::string::npos; from = at + pattern.size()) {
    out.append(text, from, at - from);
    out += value;
  }
  if (from == 0) return;
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string_view catalog_json() { return std::string_view(reinterpret_cast<const char*>(vs_catalog_text), vs_catalog_size); }

std::string tr(std::string_view key, const std::vector<std::pair<std::string, std::string>>& args) {
  load_catalog();
  std::string text(key);
  auto it = catalog->find(std::string(key));
  if (it != catalog->end()) {
    if (it->is_string()) {
      text = it->get<std::string>();
    } else if (it->is_object()) {
      auto other = it->find("other");
      if (other != it->end() && other->is_string()) text = other->get<std::string>();
    }
  }
  // A later pair also replaces its placeholder inside values put in earlier, so the order of args
  // can matter.
  for (const auto& [name, value] : args) replace_all(text, "{" + name + "}", value);
  return text;
}

std::string problem_message(const Problem& problem) {
  return tr(problem.key, {problem.args.begin(), problem.args.end()});
}

std::string problem_line(const Problem& problem) {
  std::string line = problem_message(problem);
  if (problem.detail.empty()) return line;
  std::string detail = problem.detail;
  replace_all(detail, "\n", "; ");
  return line + " (" + detail + ")";
}

Problem decode_problem(const DecodeError& error) {
  if (error.kind == DecodeError::Kind::NoAudio) return make_problem("decode.no_audio");
  return Problem{error.key, {}, error.detail};
}

}  // namespace vesmer
