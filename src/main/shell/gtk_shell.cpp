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
// that the page joins (piece, settleWhole, deliverWhole). Replies and events wait in one queue that
// the main thread empties in order, so they reach the page in the order given.
//
// Automation (--automation): WebKitWebDriver drives the window; the view is created when the
// driver asks for it. Dialogs are then answered by the test provider: VESMER_TEST_DIALOGS
// holds a JSON array with one answer per dialog in order (null: cancelled; an array: the
// chosen paths); when it runs out, dialogs are cancelled.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/assets.h"
#include "shell/audio_server.h"
#include "shell/context_menu.h"
#include "shell/drop.h"
#include "shell/gobject_ptr.h"
#include "shell/icon.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "vesmer/data.h"

extern const std::string_view vs_shell_script;

namespace vesmer::shell {

namespace {

constexpr const char* kScheme = "vesmer";
constexpr const char* kOrigin = "vesmer://app";
constexpr const char* kHandler = "vesmer";

// Under automation the page keeps what went wrong in it where a test can read it
// (window.__vsPageErrors): uncaught errors, unhandled rejections, console errors and
// content-security reports. The console itself does not reach the driver.
constexpr const char* kErrorRecorder = R"JS((() => {
  const seen = [];
  Object.defineProperty(window, '__vsPageErrors', { value: seen });
  const text = (v) => { try { return typeof v === 'string' ? v : JSON.stringify(v); } catch (e) { return String(v); } };
  window.addEventListener('error', (e) => seen.push('error: ' + e.message + ' at ' + e.filename + ':' + e.lineno));
  window.addEventListener('unhandledrejection', (e) => seen.push('unhandled rejection: ' + text(e.reason)));
  document.addEventListener('securitypolicyviolation',
    (e) => seen.push('policy report: ' + e.violatedDirective + ' ' + e.blockedURI));
  const error = console.error.bind(console);
  console.error = (...args) => { seen.push('console: ' + args.map(text).join(' ')); error(...args); };
})();)JS";

// The page a view holds now: counted up by every load and by the end of its web process, so
// that an answer to a request of an earlier page never settles a request of the page after
// it (each page numbers its requests from 1).
unsigned page_of(WebKitWebView* view) {
  return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(view), "vs-page"));
}

void next_page(WebKitWebView* view) {
  g_object_set_data(G_OBJECT(view), "vs-page", GUINT_TO_POINTER(page_of(view) + 1));
}

// One answer or event on its way to the page.
struct Outgoing {
  GObjectPtr<WebKitWebView> view;  // the page that asked, null for an event
  unsigned page = 0;               // which of the view's pages asked
  long long id = 0;               // the page's number of the request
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

private:
  static gboolean drain_cb(gpointer self) {
    static_cast<Outbox*>(self)->drain();
    return G_SOURCE_REMOVE;
  }

  GtkShell* shell_;
  std::mutex mutex_;
  std::deque<Outgoing> queue_;
  bool scheduled_ = false;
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
  void emit(std::string_view event, const Json& payload) override;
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
  WebKitWebsitePolicies* policies_ = nullptr;
  AudioServer audio_;
  bool launched_ = false;
  int exit_code_ = 0;

  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<WebKitWebView*> views_;
  WindowEntry entry_;
  PressInfo press_;
  DragState drag_;

  AwakeCounter awake_;
  guint inhibit_cookie_ = 0;
  std::mutex test_dialogs_mutex_;
  std::deque<Json> test_dialogs_;
};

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

// ---- start ---------------------------------------------------------------------------------

int GtkShell::run(int argc, char** argv) {
  if (automation_) {
    if (const char* answers = g_getenv("VESMER_TEST_DIALOGS")) {
      Json list = Json::parse(answers, nullptr, false);
      if (list.is_array()) {
        for (auto& a : list) test_dialogs_.push_back(a);
      }
    }
  }
  // GtkApplication's own start ends the process with code 1 when no display opens; the
  // display is tried here first so that the program says so and ends as any failed start.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* name = gdk_get_display_arg_name();
    if (!name) name = g_getenv("DISPLAY");
    std::fprintf(stderr, "vesmer could not start: cannot open display: %s\n", name ? name : "");
    return 101;
  }
  app_ = gtk_application_new(ctx_.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "startup", G_CALLBACK(on_startup), this);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
  int status = g_application_run(G_APPLICATION(app_), argc, argv);
  return exit_code_ ? exit_code_ : status;
}

void GtkShell::startup() {
  g_set_application_name(ctx_.name.c_str());
  web_ = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web_, kScheme, on_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_, TRUE);
    g_signal_connect(web_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  if (auto started = audio_.start(audio_dir().value_or("")); !started)
    std::fprintf(stderr, "vesmer: %s\n", started.error().c_str());

  std::string interface(vs_shell_script);
  for (auto at = interface.find("@AUDIO_BASE@"); at != std::string::npos; at = interface.find("@AUDIO_BASE@")) {
    interface.replace(at, std::strlen("@AUDIO_BASE@"), audio_.base_url());
  }
  if (automation_) page_scripts_.push_back(kErrorRecorder);
  page_scripts_.push_back(interface);
  page_scripts_.insert(page_scripts_.end(), ctx_.init_scripts.begin(), ctx_.init_scripts.end());
  policies_ = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

  g_autolist(GdkPixbuf) icons = nullptr;
  for (int size : kIconSizes) {
    cairo_surface_t* surface = draw_app_icon(size);
    icons = g_list_append(icons, gdk_pixbuf_get_from_surface(surface, 0, 0, size, size));
    cairo_surface_destroy(surface);
  }
  gtk_window_set_default_icon_list(icons);
}

int GtkShell::command_line(GApplicationCommandLine* cl) {
  int argc = 0;
  g_auto(GStrv) argv = g_application_command_line_get_arguments(cl, &argc);
  std::vector<std::string> args(argv, argv + argc);
  if (g_application_command_line_get_is_remote(cl) || launched_) {
    const char* cwd = g_application_command_line_get_cwd(cl);
    if (handlers_.hand_over) handlers_.hand_over(*this, std::move(args), cwd ? cwd : "");
    return 0;
  }
  launched_ = true;
  Result<> set_up;
  if (handlers_.setup) set_up = handlers_.setup(*this);
  if (!set_up) {
    std::fprintf(stderr, "vesmer could not start: %s\n", set_up.error().c_str());
    exit_code_ = 101;
    g_application_quit(G_APPLICATION(app_));
    return 101;
  }
  return 0;
}

// ---- the window ----------------------------------------------------------------------------

Result<> GtkShell::create_main_window(const WindowEntry& entry, const std::vector<std::string>& init_scripts) {
  return on_main([&]() -> Result<> {
    if (window_) return fail("the main window exists already");
    if (!app_ || !web_) return fail("the application has not started");
    entry_ = entry;
    page_scripts_.insert(page_scripts_.end(), init_scripts.begin(), init_scripts.end());
    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, entry.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(entry.size.width), static_cast<int>(entry.size.height));
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(entry.min_size.width);
    hints.min_height = static_cast<int>(entry.min_size.height);
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_change), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_change), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroy), this);
    // Under automation the driver asks for the view (create-web-view); until then the
    // window stays empty.
    if (!automation_) {
      view_ = new_view(false);
      gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
      gtk_widget_show(GTK_WIDGET(view_));
      load_page(view_);
    }
    return {};
  });
}

// Each view has a content manager of its own, so that a message tells which page sent it.
WebKitWebView* GtkShell::new_view(bool controlled) {
  g_autoptr(WebKitUserContentManager) ucm = webkit_user_content_manager_new();
  for (const auto& source : page_scripts_) {
    g_autoptr(WebKitUserScript) script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_, "user-content-manager", ucm,
                                            "website-policies", policies_, "is-controlled-by-automation",
                                            controlled ? TRUE : FALSE, nullptr));
  g_object_set_data(G_OBJECT(view), "vs-shell", this);
  g_signal_connect_object(ucm, "script-message-received::vesmer", G_CALLBACK(on_script_message), view,
                          static_cast<GConnectFlags>(0));
  webkit_user_content_manager_register_script_message_handler(ucm, kHandler);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (automation_) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(entry_.min_size.width),
                              static_cast<int>(entry_.min_size.height));
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), this);
  views_.push_back(view);
  return view;
}

void GtkShell::load_page(WebKitWebView* view) {
  std::string uri = std::string(kOrigin) + "/" + entry_.page;
  webkit_web_view_load_uri(view, uri.c_str());
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, s->ctx_.name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(s->ctx_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), self);
}

WebKitWebView* GtkShell::on_create_automation_view(WebKitAutomationSession*, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  WebKitWebView* view = s->new_view(true);
  GtkWindow* window = nullptr;
  if (s->window_ && !s->view_) {
    s->view_ = view;
    window = s->window_;
  } else {
    window = GTK_WINDOW(gtk_application_window_new(s->app_));
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(GTK_WIDGET(window));
  // The driver loads the page itself.
  return view;
}

void GtkShell::on_window_destroy(GtkWidget* widget, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (GTK_WINDOW(widget) == s->window_) {
    s->window_ = nullptr;
    s->view_ = nullptr;
  }
  s->views_.clear();
}

void GtkShell::on_view_close(WebKitWebView* view, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  next_page(view);
  auto* s = static_cast<GtkShell*>(self);
  if (s->handlers_.page_gone) s->handlers_.page_gone(*s);
}

// The page's web process ended without being asked to (it crashed or ran out of memory): the
// page is loaded again, and it asks the back end for what it shows. Once: a page whose process
// ends again within a minute of that reload is left as it is, not reloaded in a loop.
void GtkShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                         gpointer self) {
  next_page(view);
  auto* s = static_cast<GtkShell*>(self);
  if (s->handlers_.page_gone) s->handlers_.page_gone(*s);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  constexpr gint64 kMinute = 60 * G_USEC_PER_SEC;
  auto* last = static_cast<gint64*>(g_object_get_data(G_OBJECT(view), "vs-reloaded"));
  const gint64 now = g_get_monotonic_time();
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
  if (last && now - *last < kMinute) {
    std::fprintf(stderr, "vesmer: the page's web process %s again; not reloading it\n", why);
    return;
  }
  auto* at = g_new(gint64, 1);
  *at = now;
  g_object_set_data_full(G_OBJECT(view), "vs-reloaded", at, g_free);
  std::fprintf(stderr, "vesmer: the page's web process %s; reloading the page\n", why);
  webkit_web_view_reload(view);
}

gboolean GtkShell::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (s->handlers_.window_event) s->handlers_.window_event(*s, WindowEvent::resized);
  int w = 0, h = 0;
  gtk_window_get_size(s->window_, &w, &h);
  s->emit("shell:resize", Json{{"width", w}, {"height", h}});
  return FALSE;
}

gboolean GtkShell::on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  bool in = event->in != 0;
  if (s->handlers_.window_event) s->handlers_.window_event(*s, in ? WindowEvent::focused : WindowEvent::unfocused);
  s->emit("shell:focus", in);
  return FALSE;
}

GdkMonitor* GtkShell::current_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  GdkWindow* gdk = window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
  GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

std::optional<Monitor> GtkShell::monitor() {
  return on_main([&]() -> std::optional<Monitor> {
    if (!window_) return std::nullopt;
    GdkMonitor* m = current_monitor();
    if (!m) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_workarea(m, &area);
    int scale = gdk_monitor_get_scale_factor(m);
    return Monitor{{area.width * scale, area.height * scale}, static_cast<double>(scale)};
  });
}

std::optional<double> GtkShell::scale_factor() {
  return on_main([&]() -> std::optional<double> {
    if (!window_) return std::nullopt;
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  });
}

std::optional<PhysicalSize> GtkShell::inner_size() {
  return on_main([&]() -> std::optional<PhysicalSize> {
    if (!window_) return std::nullopt;
    int w = 0, h = 0, scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    gtk_window_get_size(window_, &w, &h);
    return PhysicalSize{w * scale, h * scale};
  });
}

std::optional<PhysicalSize> GtkShell::outer_size() {
  return on_main([&]() -> std::optional<PhysicalSize> {
    if (!window_) return std::nullopt;
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gdk) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      return PhysicalSize{frame.width * scale, frame.height * scale};
    }
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return PhysicalSize{w * scale, h * scale};
  });
}

void GtkShell::set_inner_size(LogicalSize size) {
  on_main([&] {
    if (window_) gtk_window_resize(window_, static_cast<int>(size.width + 0.5), static_cast<int>(size.height + 0.5));
  });
}

void GtkShell::center() {
  on_main([&] {
    if (!window_) return;
    GdkMonitor* m = current_monitor();
    if (!m) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(m, &area);
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    gtk_window_move(window_, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
  });
}

void GtkShell::show() {
  on_main([&] {
    if (window_) gtk_widget_show_all(GTK_WIDGET(window_));
  });
}

void GtkShell::unminimize() {
  on_main([&] {
    if (window_) gtk_window_deiconify(window_);
  });
}

void GtkShell::focus() {
  on_main([&] {
    if (window_) gtk_window_present(window_);
  });
}

std::optional<bool> GtkShell::is_maximized() {
  return on_main([&]() -> std::optional<bool> {
    if (!window_) return std::nullopt;
    return gtk_window_is_maximized(window_) != 0;
  });
}

static std::optional<GdkWindowState> window_state(GtkWindow* window) {
  GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (!gdk) return std::nullopt;
  return gdk_window_get_state(gdk);
}

std::optional<bool> GtkShell::is_minimized() {
  return on_main([&]() -> std::optional<bool> {
    auto state = window_state(window_);
    if (!state) return std::nullopt;
    return (*state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

std::optional<bool> GtkShell::is_fullscreen() {
  return on_main([&]() -> std::optional<bool> {
    auto state = window_state(window_);
    if (!state) return std::nullopt;
    return (*state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  });
}

// The shell's own operations that the page may call; nothing else is granted.
void GtkShell::window_op(const std::string& op, const Reply& reply) {
  if (!window_) {
    reply.reject(Json("the page has no window"));
    return;
  }
  if (op == "window.minimize") {
    gtk_window_iconify(window_);
  } else if (op == "window.toggle_maximize") {
    if (gtk_window_is_maximized(window_)) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
  } else if (op == "window.close") {
    gtk_window_close(window_);
  } else if (op == "window.is_maximized") {
    reply.resolve(gtk_window_is_maximized(window_) != 0);
    return;
  } else if (op == "window.start_dragging") {
    if (press_.button != 0) {
      gtk_window_begin_move_drag(window_, static_cast<gint>(press_.button), press_.x_root, press_.y_root,
                                 press_.time);
    }
  } else {
    reply.reject(Json("shell operation " + op + " is not allowed"));
    return;
  }
  reply.resolve(nullptr);
}

// ---- page scheme ---------------------------------------------------------------------------

void GtkShell::serve(WebKitURISchemeRequest* request) {
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  g_autoptr(GUri) uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  std::string path = uri ? g_uri_get_path(uri) : "";
  if (path.empty() || path == "/") path = "/" + entry_.page;

  std::optional<std::string> body;
  int status = 200;
  if (method && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    status = 405;
  } else if (host == "app" && ctx_.assets) {
    body = find_asset(*ctx_.assets, path);
    if (!body) status = 404;
  } else {
    status = 404;
  }
  auto* data = new std::string(body ? std::move(*body) : std::string());
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(data->data(), data->size(),
                                                       [](gpointer p) { delete static_cast<std::string*>(p); }, data);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  std::string type(mime_type(path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The header map replaces the response's headers: it must carry the type too, or nosniff
  // refuses the scripts.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (ctx_.assets) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                content_security_policy(*ctx_.assets, path).c_str());
  }
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view u = uri ? uri : "";
  std::string own = std::string(kOrigin) + "/";
  // The page stays the application's own: no other site, no dropped file, no new window.
  bool allowed = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                 (u.substr(0, own.size()) == own || u == kOrigin || u == "about:blank");
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// ---- bridge --------------------------------------------------------------------------------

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

void GtkShell::emit(std::string_view event, const Json& payload) {
  Outgoing item;
  item.event = std::string(event);
  try {
    item.text = payload.dump();
  } catch (const Json::exception& e) {
    std::fprintf(stderr, "vesmer: event %s not sent: %s\n", item.event.c_str(), e.what());
    return;
  }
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

// ---- context menu, drag and drop -------------------------------------------------------------

gboolean GtkShell::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                   gpointer) {
  return trim_context_menu(menu);
}

gboolean GtkShell::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  s->press_ = PressInfo{event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time};
  return FALSE;
}

static bool offers_uris(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

void GtkShell::drag_event(const char* type, const std::vector<std::string>* paths) {
  Json payload{{"type", type}};
  if (paths) payload["paths"] = *paths;
  emit("shell:drag", payload);
}

// File drags are the shell's: the page hears of them with their paths, and the view never
// navigates to a dropped file. Other drags (text inside the page) stay the view's.
gboolean GtkShell::on_drag_motion(GtkWidget* w, GdkDragContext* c, gint x, gint y, guint time, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (!offers_uris(c)) return FALSE;
  if (s->drag_.leave_source && s->drag_.context == c) {
    g_source_remove(s->drag_.leave_source);
    s->drag_.leave_source = 0;
  }
  if (s->drag_.context != c) {
    s->drag_ = DragState{c, false, false, 0};
    gtk_drag_get_data(w, c, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (s->drag_.entered) {
    s->emit("shell:drag", Json{{"type", "over"}, {"position", {{"x", x}, {"y", y}}}});
  }
  gdk_drag_status(c, GDK_ACTION_COPY, time);
  return TRUE;
}

void GtkShell::on_drag_leave(GtkWidget*, GdkDragContext* c, guint, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (s->drag_.context != c || s->drag_.dropping) return;
  // GTK also sends a leave just before a drop: wait a moment to tell the two apart.
  if (s->drag_.leave_source) g_source_remove(s->drag_.leave_source);
  s->drag_.leave_source = g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        auto* shell = static_cast<GtkShell*>(p);
        bool entered = shell->drag_.entered;
        shell->drag_ = DragState{};
        if (entered) shell->drag_event("leave", nullptr);
        return G_SOURCE_REMOVE;
      },
      s);
}

gboolean GtkShell::on_drag_drop(GtkWidget* w, GdkDragContext* c, gint, gint, guint time, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (!offers_uris(c)) return FALSE;
  if (s->drag_.leave_source) {
    g_source_remove(s->drag_.leave_source);
    s->drag_.leave_source = 0;
  }
  s->drag_.context = c;
  s->drag_.dropping = true;
  gtk_drag_get_data(w, c, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void GtkShell::on_drag_data(GtkWidget* w, GdkDragContext* c, gint, gint, GtkSelectionData* data, guint, guint time,
                            gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  if (s->drag_.context != c) return;
  g_signal_stop_emission_by_name(w, "drag-data-received");
  std::vector<std::string> uris;
  g_auto(GStrv) list = gtk_selection_data_get_uris(data);
  for (gchar** u = list; u && *u; ++u) uris.emplace_back(*u);
  std::vector<std::string> paths = paths_from_uris(uris);
  if (s->drag_.dropping) {
    bool entered = s->drag_.entered;
    s->drag_ = DragState{};
    if (!entered) s->drag_event("enter", &paths);
    s->drag_event("drop", &paths);
    gtk_drag_finish(c, TRUE, FALSE, time);
  } else if (!s->drag_.entered) {
    s->drag_.entered = true;
    s->drag_event("enter", &paths);
  }
}

// ---- dialogs and keep-awake -------------------------------------------------------------------

namespace {

// A case-insensitive glob for one extension: "wav" -> "*.[wW][aA][vV]".
std::string extension_pattern(const std::string& ext) {
  std::string p = "*.";
  for (char ch : ext) {
    if (g_ascii_isalpha(ch)) {
      p += '[';
      p += g_ascii_tolower(ch);
      p += g_ascii_toupper(ch);
      p += ']';
    } else {
      p += ch;
    }
  }
  return p;
}

struct NativeDialog {
  GObjectPtr<GtkFileChooserNative> chooser;
  std::promise<DialogResult> done;
};

DialogResult chooser_result(GtkFileChooser* chooser, gint response) {
  DialogResult result;
  if (response != GTK_RESPONSE_ACCEPT) return result;
  result.cancelled = false;
  g_autoslist(GFile) files = gtk_file_chooser_get_files(chooser);
  for (GSList* f = files; f; f = f->next) {
    // The path's own bytes: a file is written where the user chose, even when its name is
    // not UTF-8.
    if (g_autofree gchar* path = g_file_get_path(G_FILE(f->data))) {
      result.paths.emplace_back(path);
    } else {
      g_autofree gchar* uri = g_file_get_uri(G_FILE(f->data));
      result.not_local.emplace_back(uri ? uri : "");
    }
  }
  return result;
}

}  // namespace

DialogResult GtkShell::show_dialog(const DialogSpec& spec) {
  if (automation_) {
    std::lock_guard lock(test_dialogs_mutex_);
    DialogResult result;
    if (test_dialogs_.empty()) return result;
    Json answer = std::move(test_dialogs_.front());
    test_dialogs_.pop_front();
    if (answer.is_array()) {
      result.cancelled = false;
      for (auto& p : answer) {
        if (p.is_string()) result.paths.push_back(p.get<std::string>());
      }
    }
    return result;
  }

  auto open = [&](NativeDialog* d) {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    if (spec.kind == DialogKind::pick_folder) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    if (spec.kind == DialogKind::save_file) action = GTK_FILE_CHOOSER_ACTION_SAVE;
    d->chooser.reset(gtk_file_chooser_native_new(spec.title.empty() ? nullptr : spec.title.c_str(), window_, action,
                                                 nullptr, nullptr));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d->chooser.get());
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d->chooser.get()), TRUE);
    gtk_file_chooser_set_local_only(chooser, FALSE);
    gtk_file_chooser_set_select_multiple(chooser, spec.kind == DialogKind::open_files);
    if (spec.kind == DialogKind::save_file) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!spec.proposed_name.empty()) gtk_file_chooser_set_current_name(chooser, spec.proposed_name.c_str());
    }
    if (!spec.start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, spec.start_folder.c_str());
    for (const DialogFilter& f : spec.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
  };

  if (std::this_thread::get_id() == main_) {
    NativeDialog d;
    open(&d);
    gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(d.chooser.get()));
    return chooser_result(GTK_FILE_CHOOSER(d.chooser.get()), response);
  }
  NativeDialog d;
  auto future = d.done.get_future();
  on_main([&] {
    open(&d);
    // The dialog is the response handler's to let go, on the main thread.
    GtkFileChooserNative* chooser = d.chooser.release();
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer p) {
                       GObjectPtr<GtkNativeDialog> owned(dialog);
                       static_cast<NativeDialog*>(p)->done.set_value(chooser_result(GTK_FILE_CHOOSER(dialog), response));
                     }),
                     &d);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return future.get();
}

// ---- the window's menu --------------------------------------------------------------------

namespace {

void run_window_command(GtkWindow* window, WindowCommand command) {
  gint x = 0, y = 0;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) gdk_device_get_position(pointer, nullptr, &x, &y);
  }
  // Button 0 asks the window manager for a move or resize by keyboard, as a system menu does.
  switch (command) {
    case WindowCommand::restore: gtk_window_unmaximize(window); break;
    case WindowCommand::move: gtk_window_begin_move_drag(window, 0, x, y, GDK_CURRENT_TIME); break;
    case WindowCommand::size:
      gtk_window_begin_resize_drag(window, GDK_WINDOW_EDGE_SOUTH_EAST, 0, x, y, GDK_CURRENT_TIME);
      break;
    case WindowCommand::minimize: gtk_window_iconify(window); break;
    case WindowCommand::maximize: gtk_window_maximize(window); break;
    case WindowCommand::close: gtk_window_close(window); break;
  }
}

// A command picked in the window's menu, run once the menu has let go of the pointer.
struct PickedCommand {
  GObjectPtr<GtkWindow> window;
  int command;  // a WindowCommand, or -1 for none
};

GtkWidget* menu_item(const MenuItem& item) {
  if (!item.command) return gtk_separator_menu_item_new();
  std::string text = item.text;
  std::string shortcut;
  if (auto tab = text.find('\t'); tab != std::string::npos) {
    shortcut = text.substr(tab + 1);
    text.resize(tab);
  }
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
  GtkWidget* label = gtk_label_new(nullptr);
  g_autofree gchar* escaped = g_markup_escape_text(text.c_str(), -1);
  std::string markup = item.is_default ? std::string("<b>") + escaped + "</b>" : std::string(escaped);
  gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
  if (!shortcut.empty()) {
    GtkWidget* keys = gtk_label_new(shortcut.c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(keys), "accelerator");
    gtk_box_pack_end(GTK_BOX(row), keys, FALSE, FALSE, 0);
  }
  GtkWidget* widget = gtk_menu_item_new();
  gtk_container_add(GTK_CONTAINER(widget), row);
  gtk_widget_set_sensitive(widget, item.enabled);
  return widget;
}

}  // namespace

Result<> GtkShell::show_window_menu(const std::vector<MenuItem>& items, bool at_cursor) {
  return on_main([&]() -> Result<> {
    if (!window_) return fail("there is no window");
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(window_), nullptr);
    for (const MenuItem& item : items) {
      GtkWidget* widget = menu_item(item);
      if (item.command) {
        g_object_set_data(G_OBJECT(widget), "vs-command", GINT_TO_POINTER(static_cast<int>(*item.command) + 1));
        g_signal_connect(widget, "activate", G_CALLBACK(+[](GtkMenuItem* w, gpointer) {
                           g_object_set_data(G_OBJECT(gtk_widget_get_parent(GTK_WIDGET(w))), "vs-picked",
                                             g_object_get_data(G_OBJECT(w), "vs-command"));
                         }),
                         nullptr);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    // The picked command runs after the menu has closed and let go of the pointer.
    g_signal_connect(menu, "selection-done", G_CALLBACK(+[](GtkMenuShell* m, gpointer window) {
                       int picked = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(m), "vs-picked")) - 1;
                       auto run = std::make_unique<PickedCommand>(PickedCommand{new_ref(GTK_WINDOW(window)), picked});
                       g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer p) -> gboolean {
                         auto* run = static_cast<PickedCommand*>(p);
                         if (run->command >= 0) run_window_command(run->window.get(), static_cast<WindowCommand>(run->command));
                         return G_SOURCE_REMOVE;
                       }, run.release(), +[](gpointer p) { delete static_cast<PickedCommand*>(p); });
                     }),
                     window_);
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                       g_idle_add(+[](gpointer w) -> gboolean {
                         gtk_widget_destroy(GTK_WIDGET(w));
                         return G_SOURCE_REMOVE;
                       }, m);
                     }),
                     nullptr);
    if (at_cursor) {
      gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
    } else {
      GdkRectangle at{0, 60, 1, 1};
      gtk_menu_popup_at_rect(GTK_MENU(menu), gtk_widget_get_window(GTK_WIDGET(window_)), &at,
                             GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    }
    return {};
  });
}

// ---- file manager and links ------------------------------------------------------------------

namespace {

OpenFailure open_failure(const GError* error) {
  OpenFailure failure;
  failure.text = error ? error->message : "unknown error";
  // GIO's answer when no application is registered for the address or the folder.
  failure.no_handler = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED);
  return failure;
}

}  // namespace

Result<void, OpenFailure> GtkShell::open_uri(const std::string& uri) {
  g_autoptr(GError) error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return fail(open_failure(error));
  return {};
}

Result<void, OpenFailure> GtkShell::reveal_in_folder(const std::string& path) {
  g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
  if (!g_file_query_exists(file, nullptr)) return fail(OpenFailure{false, "No such file or folder: " + path});
  g_autofree gchar* file_uri = g_file_get_uri(file);
  g_autoptr(GFile) parent = g_file_get_parent(file);

  g_autoptr(GError) error = nullptr;
  if (g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    const gchar* uris[] = {file_uri, nullptr};
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) return {};
  }
  // No file manager on the bus: open the folder that holds it.
  OpenFailure shown = open_failure(error);
  if (!parent) return fail(shown);
  g_autofree gchar* folder_uri = g_file_get_uri(parent);
  auto opened = open_uri(folder_uri);
  if (opened) return {};
  return fail(OpenFailure{opened.error().no_handler, shown.text + "; " + opened.error().text});
}

// Counted on the main thread, so switching on and off keeps the order of the calls.
void GtkShell::keep_awake_begin() {
  on_main([&] {
    if (!awake_.begin() || inhibit_cookie_ != 0) return;
    auto flags = static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_SUSPEND | GTK_APPLICATION_INHIBIT_IDLE);
    inhibit_cookie_ = gtk_application_inhibit(app_, window_, flags, "Transcribing");
  });
}

void GtkShell::keep_awake_end() {
  on_main([&] {
    if (!awake_.end() || inhibit_cookie_ == 0) return;
    gtk_application_uninhibit(app_, inhibit_cookie_);
    inhibit_cookie_ = 0;
  });
}

}  // namespace

int run_app(const AppContext& context, Handlers handlers, int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  }
  // The shell lives as long as the process: replies may still arrive after the loop ended.
  auto* shell = new GtkShell(context, std::move(handlers), automation);
  return shell->run(argc, argv);
}

}  // namespace vesmer::shell
