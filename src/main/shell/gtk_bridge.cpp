// The bridge: requests from the page, and replies and events on their way to it.

#include "shell/gtk_shell.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace vesmer::shell::gtk {

void Outbox::drain() {
  for (;;) {
    Outgoing item;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        scheduled_ = false;
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    shell_->deliver(item);
  }
}

void GtkShell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  auto* s = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(view), "vs-shell"));
  s->on_message(WEBKIT_WEB_VIEW(view), webkit_javascript_result_get_js_value(result));
}

namespace {

// The four hex digits of a "\uXXXX" escape at `at`, or -1.
long escaped_unit(const std::string& text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int digit = g_ascii_xdigit_value(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// JSON text with each escape of a lone UTF-16 surrogate, which JSON.stringify writes for a
// string that is no Unicode text, made U+FFFD: the reader refuses them, and the request's
// id and name are still needed to answer it.
std::string without_lone_surrogates(std::string text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    long unit = escaped_unit(text, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      long next = escaped_unit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) text.replace(i, 6, "\\ufffd");
    i += unit >= 0 ? 5 : 1;  // past the escape
  }
  return text;
}

}  // namespace

void GtkShell::on_message(WebKitWebView* view, JSCValue* value) {
  // The page's bridge posts JSON text (shell.js).
  g_autofree gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  Json message = Json::parse(text ? text : "null", nullptr, false);
  // A message that cannot be read is still answered, when its id can be found.
  std::string unreadable;
  if (message.is_discarded() && text) {
    message = Json::parse(without_lone_surrogates(text), nullptr, false);
    if (!message.is_discarded()) unreadable = "it holds text that is not Unicode (a lone UTF-16 surrogate)";
  }
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer()) return;

  Outbox* outbox = outbox_;
  long long id = message["id"].get<long long>();
  unsigned page = page_of(view);
  // The reply holds the page's view until it is delivered: the sink runs exactly once.
  WebKitWebView* held = new_ref(view).release();
  auto sink = [outbox, held, page, id](bool ok, std::string json) {
    Outgoing item;
    item.view.reset(held);
    item.page = page;
    item.id = id;
    item.ok = ok;
    item.text = std::move(json);
    outbox->push(std::move(item));
  };

  const bool is_cmd = message.contains("cmd") && message["cmd"].is_string();
  const bool is_op = !is_cmd && message.contains("op") && message["op"].is_string();
  const std::string name = is_cmd ? message["cmd"].get<std::string>()
                           : is_op ? message["op"].get<std::string>()
                                   : std::string("(none)");
  if (!unreadable.empty()) {
    Reply(name, std::move(sink)).reject(Json("the request for " + name + " could not be read: " + unreadable));
    return;
  }
  if (is_cmd) {
    Request request;
    request.name = name;
    if (message.contains("args")) request.args = message["args"];
    request.reply = Reply(request.name, std::move(sink));
    Reply reply = request.reply;
    bool known = handlers_.invoke && handlers_.invoke(std::move(request));
    if (!known && !reply.answered()) reply.reject(Json("Command " + name + " not found"));
    return;
  }
  if (is_op) {
    Reply reply(name, std::move(sink));
    window_op(name, reply);
    return;
  }
  Reply(name, std::move(sink)).reject(Json("not a command request"));
}

void GtkShell::emit_text(std::string_view event, std::string json_text) {
  Outgoing item;
  item.event = std::string(event);
  item.text = std::move(json_text);
  outbox_->push(std::move(item));
}

namespace {

// WebKit fails a script of tens of megabytes as a whole ("Script error."), so a message larger
// than this goes as pieces of its JSON text, each a string, that the page joins and parses.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// What a script that failed in the page was carrying: a reply is then rejected, so that its
// request does not wait for good; an event is told on standard error.
struct Carried {
  unsigned page = 0;
  long long id = 0;
  bool reply = false;
  std::string what;
};

void carried(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Carried> c(static_cast<Carried*>(data));
  auto* view = WEBKIT_WEB_VIEW(source);
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(view, result, &error);
  if (!error) return;
  std::fprintf(stderr, "vesmer: %s did not reach the page: %s\n", c->what.c_str(), error->message);
  if (!c->reply || c->page != page_of(view)) return;
  std::string script = "window.__VS__&&window.__VS__.settle(" + std::to_string(c->id) + ",false," +
                       Json(c->what + " did not reach the page: " + error->message)
                           .dump(-1, ' ', false, Json::error_handler_t::replace) +
                       ")";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void run_script(WebKitWebView* view, const std::string& script, const Carried& what) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, carried, new Carried(what));
}

// Sends `text` (JSON) to the page: in one script `call(head, text)` when it is small, else as
// pieces followed by `whole_call(head, count)`.
void send_json(WebKitWebView* view, const std::string& call, const std::string& whole_call, const std::string& head,
               const std::string& text, const Carried& what) {
  if (text.size() <= kPieceBytes) {
    run_script(view, "window.__VS__&&window.__VS__." + call + "(" + head + text + ")", what);
    return;
  }
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    std::size_t end = std::min(text.size(), at + kPieceBytes);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // The text is UTF-8 as written; cut between characters, each piece is too.
    std::string piece = Json(text.substr(at, end - at)).dump();
    run_script(view, "window.__VS__&&window.__VS__.piece(" + piece + ")", what);
    at = end;
  }
  run_script(view, "window.__VS__&&window.__VS__." + whole_call + "(" + head + std::to_string(count) + ")", what);
}

}  // namespace

void GtkShell::deliver(Outgoing& item) {
  if (item.view) {
    if (item.page != page_of(item.view.get())) return;  // the page that asked is gone
    Carried what{item.page, item.id, true, "the reply to request " + std::to_string(item.id)};
    send_json(item.view.get(), "settle", "settleWhole",
              std::to_string(item.id) + "," + (item.ok ? "true," : "false,"), item.text, what);
    return;
  }
  Carried what{0, 0, false, "event " + item.event};
  for (WebKitWebView* view : views_) send_json(view, "deliver", "deliverWhole", Json(item.event).dump() + ",", item.text, what);
}

}  // namespace vesmer::shell::gtk
