// The main window and its views: creating them, the window's events, its size and state, and
// the window operations the page may call.

#include "shell/gtk_shell.h"

#include <cstdio>

namespace vesmer::shell::gtk {

// Builds the window and its WebKit views, turns their signals into handler calls and page events,
// and answers requests about size and state. The settings and scripts stored by create_main_window
// feed new_view and load_page, whether the view is made at once or later for an automation driver.
// Sizes handed to GTK or read from it are logical pixels; the physical results are multiplied by
// the scale factor. A null window_ means that there is no main window, and the queries then give
// nullopt. The number that page_of reads tells one page of a view from the next.
unsigned page_of(WebKitWebView* view) {
  return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(view), "vs-page"));
}

namespace {

// Must stay equal to the detail in "script-message-received::vesmer" below, or messages posted to
// this handler never reach on_script_message.
constexpr const char* kHandler = "vesmer";

// Unset data reads as null, so a new view is at page 0 and its first committed load makes it 1.
void next_page(WebKitWebView* view) {
  g_object_set_data(G_OBJECT(view), "vs-page", GUINT_TO_POINTER(page_of(view) + 1));
}

}  // namespace

Result<> GtkShell::create_main_window(const WindowEntry& entry, const std::vector<std::string>& init_scripts) {
  return on_main([&]() -> Result<> {
    // window_ goes back to null when the main window is destroyed, so this refuses a second window
    // only while the first one lives.
    if (window_) return fail("the main window exists already");
    if (!app_ || !web_) return fail("the application has not started");
    // Copied because new_view and load_page read it, and under automation new_view runs only after
    // this call has returned.
    entry_ = entry;
    // Has to come before new_view, which hands the scripts to a view once, while creating it.
    page_scripts_.insert(page_scripts_.end(), init_scripts.begin(), init_scripts.end());
    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, entry.title.c_str());
    gtk_window_set_default_size(window_, static_cast<int>(entry.size.width), static_cast<int>(entry.size.height));
    // The flag tells GTK to heed the two minimum fields alone; the zeros in the others are no
    // limits.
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
      // Shows the view inside its window; the window itself stays hidden until show().
      gtk_widget_show(GTK_WIDGET(view_));
      load_page(view_);
    }
    return {};
  });
}

// Each view has a content manager of its own, so that a message tells which page sent it.
WebKitWebView* GtkShell::new_view(bool controlled) {
  // The local reference is dropped on return; the view keeps its own.
  g_autoptr(WebKitUserContentManager) ucm = webkit_user_content_manager_new();
  for (const auto& source : page_scripts_) {
    g_autoptr(WebKitUserScript) script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
  }
  // These four properties can be set only at construction, so they cannot move down to the
  // settings. The new widget's reference is floating: the caller must put the view in a container,
  // which takes it over.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_, "user-content-manager", ucm,
                                            "website-policies", policies_, "is-controlled-by-automation",
                                            controlled ? TRUE : FALSE, nullptr));
  // The message handler below gets the view as its user data, not the shell; this leads from one
  // to the other.
  g_object_set_data(G_OBJECT(view), "vs-shell", this);
  // Tied to the view's lifetime: GObject drops the connection when the view goes, even if the
  // content manager lives on.
  g_signal_connect_object(ucm, "script-message-received::vesmer", G_CALLBACK(on_script_message), view,
                          static_cast<GConnectFlags>(0));
  // Registered after the signal is connected, so that no message can arrive before somebody
  // listens.
  webkit_user_content_manager_register_script_message_handler(ucm, kHandler);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (automation_) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  // An extra automation window gets no geometry hints, so there this request alone keeps the
  // minimum size.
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
  // The page is named without a leading slash: "index.html" becomes the origin followed by
  // "/index.html".
  std::string uri = std::string(kOrigin) + "/" + entry_.page;
  webkit_web_view_load_uri(view, uri.c_str());
}

void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, s->ctx_.name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // Parts that the text lacks stay 0: "2.1" is reported as 2.1.0.
  std::sscanf(s->ctx_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_automation_view), self);
}

WebKitWebView* GtkShell::on_create_automation_view(WebKitAutomationSession*, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  WebKitWebView* view = s->new_view(true);
  GtkWindow* window = nullptr;
  // The first view fills the main window left empty at creation and becomes view_; each later one,
  // or one asked for without a main window, gets a window of its own.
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
    // From here on the window's queries and operations find null instead of a destroyed widget.
    s->window_ = nullptr;
    s->view_ = nullptr;
  }
  s->views_.clear();
}

void GtkShell::on_view_close(WebKitWebView* view, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // For a view in no window, gtk_widget_get_toplevel returns the topmost widget it finds, possibly
  // the view itself, hence the check.
  if (GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  // Commit is the moment the new document replaces the old one; the earlier stages still belong to
  // the old page, and a load that fails before it changes nothing here.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // Raised first, so that whatever the calls below trigger already sees the new page's number.
  next_page(view);
  auto* s = static_cast<GtkShell*>(self);
  s->outbox()->page_gone();
  s->greet_extension(view);
  if (s->handlers_.page_gone) s->handlers_.page_gone(*s);
}

// The page's web process ended without being asked to (it crashed or ran out of memory): the
// page is loaded again, and it asks the back end for what it shows. Once: a page whose process
// ends again within a minute of that reload is left as it is, not reloaded in a loop.
void GtkShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                         gpointer self) {
  // The dead page counts as gone at once, and the commit of its reload counts again: page 3
  // becomes 4 here and 5 in on_load_changed.
  next_page(view);
  auto* s = static_cast<GtkShell*>(self);
  s->outbox()->page_gone();
  if (s->handlers_.page_gone) s->handlers_.page_gone(*s);
  // An end the application asked for is still reported as a gone page, but brings no reload.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  constexpr gint64 kMinute = 60 * G_USEC_PER_SEC;
  auto* last = static_cast<gint64*>(g_object_get_data(G_OBJECT(view), "vs-reloaded"));
  // Monotonic microseconds, so setting the system clock cannot stretch or shorten the minute.
  const gint64 now = g_get_monotonic_time();
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
  // With a reload at 10 s, an end at 50 s is 40 s later and the page is left; an end at 75 s is 65
  // s later and reloads it, which starts a new minute.
  if (last && now - *last < kMinute) {
    std::fprintf(stderr, "vesmer: the page's web process %s again; not reloading it\n", why);
    return;
  }
  auto* at = g_new(gint64, 1);
  *at = now;
  // Replacing the value frees the former timestamp, so `last` must not be read after this.
  g_object_set_data_full(G_OBJECT(view), "vs-reloaded", at, g_free);
  std::fprintf(stderr, "vesmer: the page's web process %s; reloading the page\n", why);
  webkit_web_view_reload(view);
}

gboolean GtkShell::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  // GTK sends configure events for moves too, so this and the page's event can come with an
  // unchanged size.
  if (s->handlers_.window_event) s->handlers_.window_event(*s, WindowEvent::resized);
  int w = 0, h = 0;
  gtk_window_get_size(s->window_, &w, &h);
  s->emit("shell:resize", Json{{"width", w}, {"height", h}});
  // FALSE lets GTK's own handling of the event go on, which the window's layout depends on.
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
  // Before the window is realized it has no GdkWindow; the primary monitor then stands in, and the
  // first one where the display names no primary, as under Wayland.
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
    // The work area leaves out panels and docks and comes in logical pixels: 1920 x 1040 at scale
    // 2 gives 3840 x 2080.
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
    // The frame extents include the window manager's decorations; until the window is realized,
    // the inner size is the best answer there is.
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
    // Adding 0.5 rounds to the nearest pixel where the cast alone would cut off: 799.6 becomes
    // 800, not 799.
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
    // The area's origin matters with several monitors: at x 1920 and 1920 wide, a window of 1200
    // goes to 1920 + 360 = 2280. All values are logical, so no scale enters.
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
  // The state lives in the GdkWindow, so minimized and fullscreen are unknown (nullopt) until the
  // window is realized, while is_maximized asks the GtkWindow and can answer before.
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
  // Calls GTK without going through on_main, so it must already run on GTK's thread. Every path
  // answers the reply exactly once: the rejections and the query return early, the rest reach the
  // resolve at the end.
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
    // Acts like the title bar's close button: a delete-event handler can still keep the window
    // open.
    gtk_window_close(window_);
  } else if (op == "window.is_maximized") {
    reply.resolve(gtk_window_is_maximized(window_) != 0);
    return;
  } else if (op == "window.start_dragging") {
    // The move needs the button, root position and time of a real press; with button 0 there is
    // none, and the call resolves without moving anything.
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

}  // namespace vesmer::shell::gtk
