#pragma once
// The shell on GTK 3 and WebKitGTK 4.1.
//
// One GtkApplication (single instance over D-Bus: a later launch's command line reaches the
// first instance), one web context with the page scheme "vesmer://app/", one user content
// manager holding the init scripts and the bridge's script-message handler, the loopback
// audio server, and the main window with its web view.
//
// The bridge: the page posts {id, cmd, args} (or {id, op} for the shell's own window
// operations) as JSON text; the answer, like every event, is run as script in the page (settle, deliver),
// which resolves or rejects the request's promise; a large one comes as pieces of its JSON text
// that the page joins (piece, settleWhole, deliverWhole); a reply's pieces may go ahead of its
// answer, kept by the page under the request's id until the answer uses or drops them. Requests
// are read on a thread of their own, in the order they came (the main thread only takes their
// bytes), but for the job's controls, acted on as they come. Replies and events wait in one queue
// that the main thread empties in order, so they reach the page in the order given.
//
// Automation (--automation): WebKitWebDriver drives the window; the view is created when the
// driver asks for it. Dialogs are then answered by the test provider: VESMER_TEST_DIALOGS
// holds a JSON array with one answer per dialog in order (null: cancelled; an array: the
// chosen paths); when it runs out, dialogs are cancelled.
//
// Where the shell's part in the page's process is found (shell/extension/), a large message's
// pieces go to it as memory files instead, and it hands them to the page as bytes.
//
// This header is private to the shell's GTK files: the class is declared here and each of its
// parts is defined in a file of its own (gtk_start, gtk_window, gtk_scheme, gtk_bridge,
// gtk_drop, gtk_dialogs, gtk_menu, gtk_links).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "shell/audio_server.h"
#include "shell/gobject_ptr.h"
#include "shell/page_message.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "vesmer/data.h"

namespace vesmer::shell::gtk {

constexpr const char* kOrigin = "vesmer://app";

// The page a view holds now: counted up by every load and by the end of its web process, so
// that an answer to a request of an earlier page never settles a request of the page after
// it (each page numbers its requests from 1).
unsigned page_of(WebKitWebView* view);

// One answer or event on its way to the page.
struct Outgoing {
  // A reply's answer, a piece of its text ahead of the answer, or the word to drop those pieces.
  enum class Part { answer, ahead, drop };
  GObjectPtr<WebKitWebView> view;  // the page that asked, null for an event
  unsigned page = 0;               // which of the view's pages asked
  long long id = 0;               // the page's number of the request
  Part part = Part::answer;
  bool ok = true;
  std::string text;   // JSON
  std::string event;  // the event's name
};

class GtkShell;

// Replies and events, in the order given, delivered on the main thread.
class Outbox {
public:
  explicit Outbox(GtkShell* shell) : shell_(shell) {}

  void push(Outgoing item) {
    bool schedule;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(item));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    // Always from the loop, never inside a script-message handler: WebKit sends a reply given
    // there only when the handler returns, after events sent meanwhile.
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &Outbox::drain_cb, this, nullptr);
  }

  void drain();
  // A step of the item being delivered (a piece of a large message, then the call that reads them),
  // run in order before the next item, each only while fewer than kPiecesOut pieces are on their
  // way: one large message holds to that limit as a run of small ones does. Main thread.
  void then(std::function<void()> step) { steps_.push_back(std::move(step)); }
  // A piece handed to the page's process as bytes was taken: the queue goes on if it waited.
  void piece_taken();
  void piece_sent();
  // The page went: what it had on its way is not waited for.
  void page_gone() {
    pieces_out_ = 0;
    resume();
  }

private:
  // Bytes pieces on their way at once: the page's process takes the next few while it reads one,
  // and between them it can draw a frame (with all of a reply's pieces queued there, it drew none
  // until the last). What follows them in the queue waits, so that everything keeps its order.
  static constexpr unsigned kPiecesOut = 4;
  void resume();  // drains again, if it waited and there is room

  static gboolean drain_cb(gpointer self) {
    static_cast<Outbox*>(self)->drain();
    return G_SOURCE_REMOVE;
  }

  GtkShell* shell_;
  std::mutex mutex_;
  std::deque<Outgoing> queue_;
  std::deque<std::function<void()>> steps_;  // main thread
  bool scheduled_ = false;
  unsigned pieces_out_ = 0;  // main thread
  bool waiting_ = false;     // main thread: drained no further until pieces are taken
};

struct PressInfo {
  guint button = 0;
  int x_root = 0;
  int y_root = 0;
  guint32 time = 0;
};

struct DragState {
  GdkDragContext* context = nullptr;
  bool entered = false;
  bool dropping = false;
  guint leave_source = 0;
};

class GtkShell final : public Shell {
public:
  GtkShell(const AppContext& context, Handlers handlers, bool automation)
      : ctx_(context), handlers_(std::move(handlers)), automation_(automation),
        main_(std::this_thread::get_id()), outbox_(new Outbox(this)) {}

  int run(int argc, char** argv);

  // ---- Shell ----
  void emit_text(std::string_view event, std::string json_text) override;
  std::optional<std::string> data_dir() override {
    auto dir = vesmer::data_dir();
    if (!dir) return std::nullopt;
    return dir->string();
  }
  std::optional<std::string> cache_dir() override {
    return std::string(g_get_user_cache_dir()) + "/" + ctx_.app_id;
  }
  Result<> create_main_window(const WindowEntry& entry, const std::vector<std::string>& init_scripts) override;
  bool has_main_window() override {
    return on_main([&] { return window_ != nullptr; });
  }
  std::optional<Monitor> monitor() override;
  std::optional<PhysicalSize> inner_size() override;
  std::optional<PhysicalSize> outer_size() override;
  std::optional<double> scale_factor() override;
  void set_inner_size(LogicalSize size) override;
  void center() override;
  void show() override;
  void unminimize() override;
  void focus() override;
  std::optional<bool> is_maximized() override;
  std::optional<bool> is_minimized() override;
  std::optional<bool> is_fullscreen() override;
  DialogResult show_dialog(const DialogSpec& spec) override;
  Result<> show_window_menu(const std::vector<MenuItem>& items, bool at_cursor) override;
  Result<void, OpenFailure> reveal_in_folder(const std::string& path) override;
  Result<void, OpenFailure> open_uri(const std::string& uri) override;
  void keep_awake_begin() override;
  void keep_awake_end() override;

  void deliver(Outgoing& item);
  Outbox* outbox() { return outbox_; }
  // Asks the shell's part in the view's process whether it is there; pieces of large messages
  // go through it to the page that answered (else as script).
  void greet_extension(WebKitWebView* view);

private:
  template <typename F>
  auto on_main(F&& f) -> decltype(f()) {
    if (std::this_thread::get_id() == main_) return f();
    using R = decltype(f());
    struct Call {
      F* f;
      std::promise<R> done;
    } call{&f, {}};
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          auto* c = static_cast<Call*>(p);
          if constexpr (std::is_void_v<R>) {
            (*c->f)();
            c->done.set_value();
          } else {
            c->done.set_value((*c->f)());
          }
          return G_SOURCE_REMOVE;
        },
        &call);
    return call.done.get_future().get();
  }

  void startup();
  int command_line(GApplicationCommandLine* cl);
  WebKitWebView* new_view(bool controlled);
  void load_page(WebKitWebView* view);
  void serve(WebKitURISchemeRequest* request);
  void on_message(WebKitWebView* view, JSCValue* value);
  // On the reader's thread: a message the page posted, with a reference of the view's own.
  void read_posted(WebKitWebView* view, unsigned page, std::string_view posted);
  // Answers a request (any thread), its reply taking over the reference `held` to the view.
  void answer(WebKitWebView* held, unsigned page, PageMessage message);
  void window_op(const std::string& op, const Reply& reply);
  GdkMonitor* current_monitor();
  void drag_event(const char* type, const std::vector<std::string>* paths);

  // GTK signal trampolines.
  static void on_startup(GApplication*, gpointer self) { static_cast<GtkShell*>(self)->startup(); }
  static int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self) {
    return static_cast<GtkShell*>(self)->command_line(cl);
  }
  static void on_scheme(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<GtkShell*>(self)->serve(request);
  }
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_automation_view(WebKitAutomationSession*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer self);
  static void on_window_destroy(GtkWidget* widget, gpointer self);
  static void on_view_close(WebKitWebView* view, gpointer);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static gboolean on_drag_motion(GtkWidget* w, GdkDragContext* c, gint x, gint y, guint time, gpointer self);
  static void on_drag_leave(GtkWidget* w, GdkDragContext* c, guint time, gpointer self);
  static gboolean on_drag_drop(GtkWidget* w, GdkDragContext* c, gint x, gint y, guint time, gpointer self);
  static void on_drag_data(GtkWidget* w, GdkDragContext* c, gint x, gint y, GtkSelectionData* data, guint info,
                           guint time, gpointer self);

  const AppContext& ctx_;
  Handlers handlers_;
  bool automation_;
  std::thread::id main_;
  Outbox* outbox_;  // lives as long as the process: late replies may still come

  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_ = nullptr;
  std::vector<std::string> page_scripts_;  // every page's init scripts, in order
  bool extension_ = false;                 // the shell's part in the page's process was found
  WebKitWebsitePolicies* policies_ = nullptr;
  AudioServer audio_;
  bool launched_ = false;
  int exit_code_ = 0;

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<WebKitWebView*> views_;
  // The pieces each reply has sent ahead of its answer, by view, page and request (main thread).
  std::map<std::tuple<WebKitWebView*, unsigned, long long>, std::size_t> ahead_;
  // The arguments' text of a large request so far, by view, page and request (the reader's thread):
  // the page posts it in pieces, so that no one message holds the main loop for long.
  std::map<std::tuple<WebKitWebView*, unsigned, long long>, std::string> coming_;
  WindowEntry entry_;
  PressInfo press_;
  DragState drag_;

  AwakeCounter awake_;
  guint inhibit_cookie_ = 0;
  std::mutex test_dialogs_mutex_;
  std::deque<Json> test_dialogs_;
};

}  // namespace vesmer::shell::gtk
