#include "shell/page_message.h"

#include "shell/shell.h"

namespace vesmer::shell {

namespace {

// The four hex digits of a "\uXXXX" escape at `at`, or -1.
long escaped_unit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Where the next escape of a lone UTF-16 surrogate starts, from `from` (the start of the text
// or just past an escape), or npos. JSON.stringify writes one for a string that is no Unicode
// text; readers refuse it.
size_t lone_surrogate(std::string_view text, size_t from) {
  for (size_t i = text.find('\\', from); i != std::string_view::npos; i = text.find('\\', i)) {
    long unit = escaped_unit(text, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      long next = escaped_unit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) return i;
    i += unit >= 0 ? 6 : 2;  // past the escape
  }
  return std::string_view::npos;
}

// The text with each lone surrogate's escape made U+FFFD, so that the request's id and name
// can still be read to answer it.
std::string without_lone_surrogates(std::string text) {
  for (size_t at = lone_surrogate(text, 0); at != std::string::npos; at = lone_surrogate(text, at + 6))
    text.replace(at, 6, "\\ufffd");
  return text;
}

constexpr const char* kNotUnicode = "it holds text that is not Unicode (a lone UTF-16 surrogate)";

}  // namespace

std::optional<PageMessage> read_page_message(std::string_view text, std::string before) {
  const size_t line_end = text.find('\n');
  const std::string_view head = text.substr(0, line_end);
  PageMessage message;
  Json fields = Json::parse(head, nullptr, false);
  if (fields.is_discarded()) {
    fields = Json::parse(without_lone_surrogates(std::string(head)), nullptr, false);
    if (!fields.is_discarded()) message.unreadable = kNotUnicode;
  }
  if (!fields.is_object() || !fields.contains("id") || !fields["id"].is_number_integer()) return std::nullopt;
  message.id = fields["id"].get<long long>();

  if (fields.contains("cmd") && fields["cmd"].is_string()) {
    message.kind = PageMessage::Kind::command;
    message.name = fields["cmd"].get<std::string>();
  } else if (fields.contains("op") && fields["op"].is_string()) {
    message.kind = PageMessage::Kind::op;
    message.name = fields["op"].get<std::string>();
  }
  if (message.kind == PageMessage::Kind::command && line_end != std::string_view::npos) {
    // Read whole: an escape may be cut between two pieces.
    std::string args = std::move(before);
    args.append(text.substr(line_end + 1));
    if (lone_surrogate(args, 0) != std::string_view::npos) message.unreadable = kNotUnicode;
    else message.args = std::move(args);
  }
  return message;
}

std::optional<PageMessage> read_job_control(std::string_view text) {
  // As shell.js sends them at once: their arguments are a job's id.
  constexpr size_t kLongest = 256;
  if (text.size() > kLongest) return std::nullopt;
  std::optional<PageMessage> message = read_page_message(text);
  if (!message || message->kind != PageMessage::Kind::command || !message->unreadable.empty()) return std::nullopt;
  const std::string& name = message->name;
  if (name != "stop" && name != "quiet" && name != "job_seen") return std::nullopt;
  return message;
}

namespace {

// The message's first line, read as JSON; a discarded value when it is none.
Json head_of(std::string_view message) { return Json::parse(message.substr(0, message.find('\n')), nullptr, false); }

}  // namespace

std::optional<PieceOfRequest> read_request_piece(std::string_view message) {
  const size_t line_end = message.find('\n');
  // Only a piece's short head is read as JSON: any other message is read once, later.
  if (line_end == std::string_view::npos || line_end > 64 || message.substr(0, line_end).find("\"more\"") == std::string_view::npos)
    return std::nullopt;
  const Json head = head_of(message);
  if (!head.is_object() || !head.contains("id") || !head["id"].is_number_integer() || head.value("more", false) != true)
    return std::nullopt;
  return PieceOfRequest{head["id"].get<long long>(), message.substr(line_end + 1)};
}

std::optional<long long> request_id(std::string_view message) {
  const size_t line_end = message.find('\n');
  if (line_end == std::string_view::npos) return std::nullopt;
  const Json head = head_of(message);
  if (!head.is_object() || !head.contains("id") || !head["id"].is_number_integer()) return std::nullopt;
  return head["id"].get<long long>();
}

}  // namespace vesmer::shell
