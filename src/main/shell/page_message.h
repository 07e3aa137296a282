#pragma once
// The messages the page's bridge posts (shell.js), read alike by every shell: a command request
// is `{"id", "cmd"}`, a line feed and its arguments' JSON text; a window operation is
// `{"id", "op"}`. The arguments stay text: the command reads them itself, in one pass.

#include <optional>
#include <string>
#include <string_view>

namespace vesmer::shell {

struct PageMessage {
  enum class Kind { command, op, other };
  long long id = 0;
  Kind kind = Kind::other;
  std::string name = "(none)";  // the command's or the operation's
  std::string args = "{}";      // a command's arguments, as JSON text
  // Why the message cannot be read, when it cannot; it is then answered with a rejection.
  std::string unreadable;
};

// None for a message without an id to answer it by. `before`: the arguments' text that came ahead
// of the message in pieces, which its own text follows.
std::optional<PageMessage> read_page_message(std::string_view text, std::string before = {});
// The message when it is a request for one of the job's controls (stop, quiet, job_seen), which
// the page sends at once, ahead of what it holds: read and answered as it comes, ahead of the
// requests still being read. None for any other message.
std::optional<PageMessage> read_job_control(std::string_view text);

// A request whose arguments' text is large comes as pieces, `{"id", "more": true}`, a line feed and
// the next part of the text, then as the request itself with the last part.
struct PieceOfRequest {
  long long id = 0;
  std::string_view text;  // within the message
};
std::optional<PieceOfRequest> read_request_piece(std::string_view message);
// The id a message names, when its first line can be read.
std::optional<long long> request_id(std::string_view message);

}  // namespace vesmer::shell
