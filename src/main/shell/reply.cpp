// Command replies: exactly one answer per request, whatever the back end does with it.
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include "shell/shell.h"

namespace vesmer::shell {

namespace detail {

struct ReplyState {
  std::string command;
  ReplySink sink;
  AheadSink ahead;
  std::atomic<bool> answered{false};
  // Pieces go ahead strictly before the answer, whichever thread gives them.
  std::mutex mutex;
  bool sent_ahead = false;
  std::string held;  // what went ahead, without an `ahead` sink

  void send_ahead(std::string piece) {
    std::lock_guard lock(mutex);
    if (answered.load()) return;
    sent_ahead = true;
    if (ahead) ahead(std::move(piece));
    else held += piece;
  }

  // `rest`: the text follows what went ahead; else it is the whole answer.
  void answer(bool ok, std::string text, bool rest = false) {
    {
      std::lock_guard lock(mutex);
      if (answered.exchange(true)) return;
      if (sent_ahead && !(rest && ok) && ahead) ahead(std::nullopt);
      if (rest && ok && !ahead) text.insert(0, held);
      held = {};
    }
    if (sink) sink(ok, std::move(text));
  }

  ~ReplyState() {
    if (!answered.load()) answer(false, Json("command " + command + " ended without a reply").dump());
  }
};

}  // namespace detail

namespace {

void settle(detail::ReplyState* state, bool ok, const Json& value) {
  if (!state) return;
  std::string text;
  try {
    text = value.dump();
  } catch (const Json::exception& e) {
    ok = false;
    text = Json(std::string(e.what())).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  state->answer(ok, std::move(text));
}

}  // namespace

Reply::Reply(std::string command, ReplySink sink, AheadSink ahead)
    : state_(std::make_shared<detail::ReplyState>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
  state_->ahead = std::move(ahead);
}

void Reply::resolve(const Json& value) const { settle(state_.get(), true, value); }

void Reply::resolve_text(std::string json_text) const {
  if (state_) state_->answer(true, std::move(json_text));
}

void Reply::reject(const Json& value) const { settle(state_.get(), false, value); }

void Reply::send_ahead(std::string piece) const {
  if (state_) state_->send_ahead(std::move(piece));
}

void Reply::resolve_rest(std::string rest) const {
  if (state_) state_->answer(true, std::move(rest), true);
}

bool Reply::answered() const { return !state_ || state_->answered.load(); }

void Shell::emit(std::string_view event, const Json& payload) {
  std::string text;
  try {
    text = payload.dump();
  } catch (const Json::exception& e) {
    std::fprintf(stderr, "vesmer: event %.*s not sent: %s\n", int(event.size()), event.data(), e.what());
    return;
  }
  emit_text(event, std::move(text));
}

Json problem_json(const Problem& problem) {
  // Keys in ascending order, "args", "detail", "key", as a generic object writes them;
  // problem.args is a std::map, so its names come sorted too.
  Json args = Json::object();
  for (const auto& [name, value] : problem.args) args[name] = value;
  Json j = Json::object();
  j["args"] = std::move(args);
  j["detail"] = problem.detail;
  j["key"] = problem.key;
  return j;
}

std::string strings_script(std::string_view catalog_json) {
  std::string s = "window.VS_STRINGS = ";
  s += catalog_json;
  s += ";";
  return s;
}

}  // namespace vesmer::shell
