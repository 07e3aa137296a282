// The shell's start: the display, the application and its web context, the page's scripts,
// and the command line of the first launch (a later launch's is handed over).

#include "shell/gtk_shell.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "shell/icon.h"

extern const std::string_view vs_shell_script;

namespace vesmer::shell::gtk {

namespace {

constexpr const char* kScheme = "vesmer";

// Under automation the page keeps what went wrong in it where a test can read it
// (window.__vsPageErrors): uncaught errors, unhandled rejections, console errors and
// content-security reports. The console itself does not reach the driver. Left out: the web
// view's note that a resize observed in a frame is delivered in the next. The transcript keeps
// the rows in sight in place from inside its observer, and a busy machine then sometimes sees
// another block come into sight within the same frame; nothing fails.
constexpr const char* kErrorRecorder = R"JS((() => {
  const seen = [];
  Object.defineProperty(window, '__vsPageErrors', { value: seen });
  const text = (v) => { try { return typeof v === 'string' ? v : JSON.stringify(v); } catch (e) { return String(v); } };
  const deferred = 'ResizeObserver loop completed with undelivered notifications.';
  window.addEventListener('error', (e) => {
    if (e.message !== deferred) seen.push('error: ' + e.message + ' at ' + e.filename + ':' + e.lineno);
  });
  window.addEventListener('unhandledrejection', (e) => seen.push('unhandled rejection: ' + text(e.reason)));
  document.addEventListener('securitypolicyviolation',
    (e) => seen.push('policy report: ' + e.violatedDirective + ' ' + e.blockedURI));
  const error = console.error.bind(console);
  console.error = (...args) => { seen.push('console: ' + args.map(text).join(' ')); error(...args); };
})();)JS";

// The folder of the shell's part in the page's process: beside the program as installed, or, for
// a program that runs from its build, where the build put it (an installed program loads no code
// from a build's folder, which may since be anyone's).
std::string extensions_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  std::filesystem::path dir = exe.parent_path() / VS_EXTENSIONS_FROM_PROGRAM;
  const std::string build = VS_BUILD_TREE "/";
  if (exe.string().starts_with(build)) dir = VS_EXTENSIONS_BUILT;
  if (!std::filesystem::is_regular_file(dir / VS_EXTENSION_FILE, ec)) return {};
  return dir.lexically_normal().string();
}

// With no GPU render node, GL is Mesa's software rasterizer. There the web view's GPU painting
// threads are slower than painting on the CPU, and they have crashed the page's process (a
// fault in swrast_dri on a SkiaGPUWorker thread, which takes the page down mid-task). A choice
// the user made in the environment stands; the page's process inherits ours.
void paint_on_cpu_without_gpu() {
  std::error_code ec;
  for (const auto& node : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (node.path().filename().string().starts_with("renderD")) return;
  }
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

}  // namespace

int GtkShell::run(int argc, char** argv) {
  if (automation_) {
    if (const char* answers = g_getenv("VESMER_TEST_DIALOGS")) {
      Json list = Json::parse(answers, nullptr, false);
      if (list.is_array()) {
        for (auto& a : list) test_dialogs_.push_back(a);
      }
    }
  }
  paint_on_cpu_without_gpu();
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
  if (std::string dir = ctx_.page_extension ? extensions_dir() : ""; !dir.empty()) {
    webkit_web_context_set_web_extensions_directory(web_, dir.c_str());
    extension_ = true;
  } else if (ctx_.page_extension) {
    std::fprintf(stderr, "vesmer: the page's extension was not found; large messages go as script\n");
  }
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

}  // namespace vesmer::shell::gtk

namespace vesmer::shell {

int run_app(const AppContext& context, Handlers handlers, int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  }
  // The shell lives as long as the process: replies may still arrive after the loop ended.
  auto* shell = new gtk::GtkShell(context, std::move(handlers), automation);
  return shell->run(argc, argv);
}

}  // namespace vesmer::shell
