// The bridge: requests from the page, and replies and events on their way to it.

#include "shell/gtk_shell.h"
#include "shell/page_message.h"
#include "shell/in_flight.h"
#include "vesmer/files.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace vesmer::shell::gtk {

void Outbox::drain() {
  for (;;) {
    if (pieces_out_ >= kPiecesOut) {
      waiting_ = true;  // still scheduled: a push adds to the queue and waits too
      return;
    }
    if (!steps_.empty()) {
      std::function<void()> step = std::move(steps_.front());
      steps_.pop_front();
      step();
      continue;
    }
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

namespace {

// The most bytes pieces on their way at once, for take_most_pieces_out.
std::atomic<unsigned> most_pieces_out{0};

}  // namespace

void Outbox::piece_sent() {
  ++pieces_out_;
  if (pieces_out_ > most_pieces_out.load()) most_pieces_out.store(pieces_out_);
}

void Outbox::piece_taken() {
  if (pieces_out_ > 0) --pieces_out_;
  resume();
}

void Outbox::resume() {
  if (!waiting_ || pieces_out_ >= kPiecesOut) return;
  waiting_ = false;
  g_idle_add_full(G_PRIORITY_DEFAULT, &Outbox::drain_cb, this, nullptr);
}

void GtkShell::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  auto* s = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(view), "vs-shell"));
  s->on_message(WEBKIT_WEB_VIEW(view), webkit_javascript_result_get_js_value(result));
}

namespace {

// The text the page posted, UTF-8 (shell.js posts text; anything else as its JSON).
std::shared_ptr<GBytes> posted_text(JSCValue* value) {
  GBytes* bytes = nullptr;
  if (jsc_value_is_string(value)) bytes = jsc_value_to_string_as_bytes(value);
  else if (gchar* json = jsc_value_to_json(value, 0)) bytes = g_bytes_new_take(json, std::strlen(json));
  if (!bytes) bytes = g_bytes_new_static("null", 4);
  return {bytes, g_bytes_unref};
}

std::string_view text_of(GBytes* bytes) {
  gsize size = 0;
  const void* data = g_bytes_get_data(bytes, &size);
  return {static_cast<const char*>(data), size};
}

// Lets go of a reference to a view on the main thread, where a view may end.
void unref_on_main(WebKitWebView* view) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer v) {
        g_object_unref(v);
        return G_SOURCE_REMOVE;
      },
      view, nullptr);
}

}  // namespace

void GtkShell::on_message(WebKitWebView* view, JSCValue* value) {
  // Only the message's bytes are taken on the main loop: a request is joined from its pieces, read
  // and handed to its command on the reader's thread, in the order the requests came, so that a
  // large one never holds the window. A job's control is acted on here, as it comes, ahead of them.
  std::shared_ptr<GBytes> text = posted_text(value);
  const unsigned page = page_of(view);
  WebKitWebView* held = new_ref(view).release();
  if (std::optional<PageMessage> control = read_job_control(text_of(text.get()))) {
    answer(held, page, std::move(*control));
    return;
  }
  spawn_reading([this, held, page, text] { read_posted(held, page, text_of(text.get())); });
}

void GtkShell::read_posted(WebKitWebView* view, unsigned page, std::string_view posted) {
  // A piece of a large request's arguments: kept until the request itself comes with the last.
  if (std::optional<PieceOfRequest> piece = read_request_piece(posted)) {
    std::erase_if(coming_, [&](const auto& c) { return std::get<0>(c.first) == view && std::get<1>(c.first) != page; });
    coming_[{view, page, piece->id}] += piece->text;
    unref_on_main(view);
    return;
  }
  std::string before;
  if (std::optional<long long> asked = request_id(posted)) {
    if (auto it = coming_.find({view, page, *asked}); it != coming_.end()) {
      before = std::move(it->second);
      coming_.erase(it);
    }
  }
  // A message that cannot be read is still answered, when its id can be found.
  std::optional<PageMessage> message = read_page_message(posted, std::move(before));
  if (!message) {
    unref_on_main(view);
    return;
  }
  answer(view, page, std::move(*message));
}

void GtkShell::answer(WebKitWebView* held, unsigned page, PageMessage message) {
  Outbox* outbox = outbox_;
  long long id = message.id;
  // The reply holds the page's view until it is delivered: the sink runs exactly once.
  auto sink = [outbox, held, page, id](bool ok, std::string json) {
    Outgoing item;
    item.view.reset(held);
    item.page = page;
    item.id = id;
    item.ok = ok;
    item.text = std::move(json);
    outbox->push(std::move(item));
  };

  const std::string& name = message.name;
  if (!message.unreadable.empty()) {
    Reply(name, std::move(sink)).reject(Json("the request for " + name + " could not be read: " + message.unreadable));
    return;
  }
  switch (message.kind) {
    case PageMessage::Kind::command: {
      // Pieces ahead hold the view each of their own, as the answer does; the answer's hold keeps it
      // alive until then.
      WebKitWebView* view = held;
      auto ahead = [outbox, view, page, id](std::optional<std::string> piece) {
        Outgoing item;
        item.view = new_ref(view);
        item.page = page;
        item.id = id;
        item.part = piece ? Outgoing::Part::ahead : Outgoing::Part::drop;
        if (piece) item.text = std::move(*piece);
        outbox->push(std::move(item));
      };
      Request request;
      request.name = name;
      request.args = std::move(message.args);
      request.reply = Reply(request.name, std::move(sink), std::move(ahead));
      Reply reply = request.reply;
      bool known = handlers_.invoke && handlers_.invoke(std::move(request));
      if (!known && !reply.answered()) reply.reject(Json("Command " + name + " not found"));
      return;
    }
    case PageMessage::Kind::op: {
      Reply reply(name, std::move(sink));
      on_main([&] { window_op(name, reply); });
      return;
    }
    case PageMessage::Kind::other:
      Reply(name, std::move(sink)).reject(Json("not a command request"));
      return;
  }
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
// Pieces are faster than the ways without them: for 56 MB, a fetch of the text from a URI scheme
// of the shell's took 2.5-4.4 times as long (WebKitGTK 2.50 reads a scheme's response 8 KB at a
// time, each read its own message to the page's process), and the text as an argument of a
// function call about 1.7 times as long.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
// A message larger than this goes as text that the page parses too, even in one piece: a script
// makes an object of every record as it runs (a speaker search's report of thousands of turns
// took tens of milliseconds), the page's JSON reader several times faster.
constexpr std::size_t kScriptBytes = std::size_t{64} << 10;

// What a script that failed in the page was carrying: a reply is then rejected, so that its
// request does not wait for good; an event is told on standard error.
struct Carried {
  unsigned page = 0;
  long long id = 0;
  bool reply = false;
  std::string what;
  Outbox* piece_of = nullptr;  // a piece's script: taken once it ran
};

void carried(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Carried> c(static_cast<Carried*>(data));
  if (c->piece_of) c->piece_of->piece_taken();
  auto* view = WEBKIT_WEB_VIEW(source);
  g_autoptr(GError) error = nullptr;
  // Only whether the script ran matters, not its value.
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, &error)) g_object_unref(value);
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

constexpr const char* kHello = "vesmer.hello";
constexpr const char* kPiece = "vesmer.piece";
constexpr const char* kGreeted = "vs-extension-page";  // on a view: its page whose process answered

// A sealed memory file holding `text`; -1 when one cannot be made.
int text_file(std::string_view text) {
  int fd = memfd_create("vesmer-piece", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  // Sealed, what the page's process reads is what was written.
  if (write_all(fd, text) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void greeted(GObject* source, GAsyncResult* result, gpointer data) {
  auto* view = WEBKIT_WEB_VIEW(source);
  const unsigned page = GPOINTER_TO_UINT(data);
  g_autoptr(GError) error = nullptr;
  // That an answer came is all it says.
  if (WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(view, result, &error))
    g_object_unref(reply);
  if (error) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      std::fprintf(stderr, "vesmer: the page's extension did not answer (%s); large messages go as script\n",
                   error->message);
    return;
  }
  if (page == page_of(view)) g_object_set_data(G_OBJECT(view), kGreeted, GUINT_TO_POINTER(page));
}

// A piece handed over as bytes, until the page's process says it took it.
struct PieceOut {
  Carried what;
  Outbox* outbox;
};

void piece_taken(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PieceOut> out(static_cast<PieceOut*>(data));
  out->outbox->piece_taken();
  const Carried* what = &out->what;
  auto* view = WEBKIT_WEB_VIEW(source);
  g_autoptr(GError) error = nullptr;
  g_autoptr(WebKitUserMessage) reply = webkit_web_view_send_message_to_page_finish(view, result, &error);
  if (what->page != page_of(view)) return;  // the page it was for went (its process ended, say)
  const char* problem = error ? error->message : "";
  if (reply) {
    GVariant* p = webkit_user_message_get_parameters(reply);
    if (p && g_variant_is_of_type(p, G_VARIANT_TYPE("(s)"))) g_variant_get(p, "(&s)", &problem);
  }
  // The page then finds a piece missing when it reads the whole, and says so.
  if (*problem) std::fprintf(stderr, "vesmer: a piece of %s did not reach the page: %s\n", what->what.c_str(), problem);
}

// `piece` as a script that hands it to the page as a string, kept under `key` (a request's id;
// 0 for an event's). Quoted with ', with a backslash before its few ' and backslashes (and line
// breaks as \n, \r, which a literal may not hold), the literal is as long as the JSON text and
// the page's script reader takes it as it stands; as a JSON string, each of its hundreds of
// thousands of " took an escape to write and another to read.
std::string piece_script(long long key, std::string_view piece) {
  const std::string head = "window.__VS__&&window.__VS__.piece(" + std::to_string(key) + ",'";
  std::string script;
  script.reserve(head.size() + piece.size() + piece.size() / 64 + 8);
  script += head;
  std::size_t run = 0;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    const char* escape = c == '\\' ? "\\\\" : c == '\'' ? "\\'" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : nullptr;
    if (!escape) continue;
    script.append(piece, run, i - run);
    script += escape;
    run = i + 1;
  }
  script.append(piece, run);
  script += "')";
  return script;
}

// Hands the page `piece` under `key`: through the shell's part in its process when that answered,
// else as script. Either way it reaches the page in its place among the scripts.
void send_piece(Outbox* outbox, WebKitWebView* view, long long key, std::string_view piece, const Carried& what) {
  const unsigned page = page_of(view);
  if (page == GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(view), kGreeted))) {
    if (int fd = text_file(piece); fd >= 0) {
      g_autoptr(GUnixFDList) fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the descriptor
      WebKitUserMessage* message = webkit_user_message_new_with_fd_list(kPiece, g_variant_new("(x)", gint64{key}), fds);
      auto* out = new PieceOut{what, outbox};
      out->what.page = page;
      outbox->piece_sent();
      webkit_web_view_send_message_to_page(view, message, nullptr, piece_taken, out);
      return;
    }
  }
  // As script, it keeps to the limit of pieces on their way as well.
  Carried script_of = what;
  script_of.piece_of = outbox;
  outbox->piece_sent();
  run_script(view, piece_script(key, piece), script_of);
}

// Sends `text` (JSON) to the page: in one script `call(head, text)` when it is small and no
// piece of it went ahead, else as pieces under `key` followed by `whole_call(head, count)`,
// the count taking in the `ahead` pieces sent before.
void send_json(Outbox* outbox, WebKitWebView* view, const std::string& call, const std::string& whole_call, const std::string& head,
               long long key, const std::shared_ptr<const std::string>& shared, std::size_t ahead, const Carried& what) {
  const std::string& text = *shared;
  if (text.size() <= kScriptBytes && ahead == 0) {
    run_script(view, "window.__VS__&&window.__VS__." + call + "(" + head + text + ")", what);
    return;
  }
  // Each piece a step of the outbox's, so that pieces on their way stay within its limit; the view
  // held until the last step, which the page it had then must still hold.
  auto held = std::shared_ptr<WebKitWebView>(new_ref(view).release(), g_object_unref);
  const unsigned page = page_of(view);
  std::size_t count = ahead;
  for (std::size_t at = 0; at < text.size(); ++count) {
    std::size_t end = std::min(text.size(), at + kPieceBytes);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    // The text is UTF-8 as written; cut between characters, each piece is too.
    outbox->then([outbox, held, page, shared, key, at, end, what] {
      if (page_of(held.get()) == page)
        send_piece(outbox, held.get(), key, std::string_view(*shared).substr(at, end - at), what);
    });
    at = end;
  }
  outbox->then([held, page, what, script = "window.__VS__&&window.__VS__." + whole_call + "(" + head + std::to_string(count) + ")"] {
    if (page_of(held.get()) == page) run_script(held.get(), script, what);
  });
}

}  // namespace

void GtkShell::greet_extension(WebKitWebView* view) {
  g_object_set_data(G_OBJECT(view), kGreeted, nullptr);
  if (!extension_) return;
  webkit_web_view_send_message_to_page(view, webkit_user_message_new(kHello, nullptr), nullptr, greeted,
                                       GUINT_TO_POINTER(page_of(view)));
}

void GtkShell::deliver(Outgoing& item) {
  if (item.view) {
    WebKitWebView* view = item.view.get();
    const bool here = item.page == page_of(view);  // else the page that asked is gone
    const auto key = std::make_tuple(view, item.page, item.id);
    Carried what{item.page, item.id, true, "the reply to request " + std::to_string(item.id)};
    if (item.part == Outgoing::Part::ahead) {
      if (!here) return;
      send_piece(outbox_, view, item.id, item.text, what);
      ++ahead_[key];
      return;
    }
    std::size_t ahead = 0;
    if (auto it = ahead_.find(key); it != ahead_.end()) {
      ahead = it->second;
      ahead_.erase(it);
    }
    if (!here) return;
    if (item.part == Outgoing::Part::drop) {
      if (ahead) {
        const std::string script = "window.__VS__&&window.__VS__.drop(" + std::to_string(item.id) + ")";
        run_script(view, script, what);
      }
      return;
    }
    send_json(outbox_, view, "settle", "settleWhole", std::to_string(item.id) + "," + (item.ok ? "true," : "false,"), item.id,
              std::make_shared<const std::string>(std::move(item.text)), ahead, what);
    return;
  }
  Carried what{0, 0, false, "event " + item.event};
  const auto text = std::make_shared<const std::string>(std::move(item.text));
  for (WebKitWebView* view : views_)
    send_json(outbox_, view, "deliver", "deliverWhole", Json(item.event).dump() + ",", 0, text, 0, what);
}

}  // namespace vesmer::shell::gtk

namespace vesmer::shell {

unsigned take_most_pieces_out() { return gtk::most_pieces_out.exchange(0); }

}  // namespace vesmer::shell
