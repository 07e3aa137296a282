#pragma once
// The desktop shell: the native window with its web view, as the back end sees it.
//
// The back end talks to the page through this interface only: it answers command requests
// (a JSON reply or a rejection), sends named events, and uses the window, the dialogs and
// keep-awake. `run_app` (gtk_start.cpp) is the GTK + WebKitGTK implementation; FakeShell
// (fake_shell.h) stands in for it in tests that have no display.
//
// Threads: every member of Shell may be called from any thread. Window operations are carried
// out on the GTK main thread and return when done; dialogs block the calling thread until the
// user has chosen. Replies and events reach the page in the order in which they were given.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "strings/problem.h"
#include "vesmer/result.h"

namespace vesmer::shell {

// Objects keep their keys in the order written: records cross with a fixed key order.
using Json = nlohmann::ordered_json;

// How a request is answered in the end: ok with the JSON text of the value, or not ok with the
// JSON text of the rejection. Called exactly once.
using ReplySink = std::function<void(bool ok, std::string json_text)>;
// Where a reply's JSON text may go ahead of its answer: each call with the next piece of the
// text; a call with none drops every piece sent ahead, the answer then coming whole.
using AheadSink = std::function<void(std::optional<std::string> piece)>;

namespace detail {
struct ReplyState;
}

// The answer handle of one command request. Copies share one state; the first answer wins and
// later ones are ignored. A request that every copy has dropped unanswered is rejected with
// "command {} ended without a reply", so no promise of the page waits forever.
class Reply {
public:
  Reply() = default;
  // Without an `ahead` sink, pieces sent ahead are held and answered with the rest.
  Reply(std::string command, ReplySink sink, AheadSink ahead = {});

  // Resolves with the value. A value that cannot be written as JSON (text that is not UTF-8)
  // rejects with the writer's error text instead.
  void resolve(const Json& value) const;
  // Resolves with a value's JSON text as written.
  void resolve_text(std::string json_text) const;
  // Rejects with the value: a problem record object, or a text.
  void reject(const Json& value) const;
  // Sends the next bytes of the value's JSON text (UTF-8, cut between characters) before the
  // answer, so that a long text is on its way while the rest is made. The page uses none of it
  // before the answer: resolve_rest completes it, any other answer drops it.
  void send_ahead(std::string piece) const;
  // Resolves with the value whose JSON text is what went ahead followed by `rest`.
  void resolve_rest(std::string rest) const;
  bool answered() const;

private:
  std::shared_ptr<detail::ReplyState> state_;
};

// One command request of the page: the command name, its arguments as the page sent them
// (JSON text, an object, which the command reads itself) and the handle that answers it.
struct Request {
  std::string name;
  std::string args = "{}";
  Reply reply;
};

// A problem record as the page receives it: {"args", "detail", "key"}, args keys sorted.
Json problem_json(const Problem& problem);

// ---- window --------------------------------------------------------------------------------

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct PhysicalSize {
  int width = 0;
  int height = 0;
};

struct Monitor {
  PhysicalSize work_area;  // physical pixels
  double scale = 1;        // physical pixels per logical pixel
};

// The one window the application opens, as its configuration describes it.
struct WindowEntry {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "vesmer";
  LogicalSize size{680, 800};
  LogicalSize min_size{480, 480};
};

enum class WindowEvent { resized, focused, unfocused };

// ---- dialogs -------------------------------------------------------------------------------

enum class DialogKind { open_file, open_files, pick_folder, save_file };

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct DialogSpec {
  DialogKind kind = DialogKind::open_file;
  std::string title;
  std::vector<DialogFilter> filters;
  std::string start_folder;   // empty: the system's choice
  std::string proposed_name;  // save dialogs only
};

struct DialogResult {
  bool cancelled = true;
  std::vector<std::string> paths;      // the chosen local paths
  std::vector<std::string> not_local;  // the URIs of chosen entries that are no local path
};

// ---- the window's menu ---------------------------------------------------------------------

enum class WindowCommand { restore, move, size, minimize, maximize, close };

struct MenuItem {
  std::optional<WindowCommand> command;  // none: a separator
  std::string text;  // a tab starts the shortcut shown at the right ("Close\tAlt+F4")
  bool enabled = true;
  bool is_default = false;  // shown in bold
};

// ---- the system's file manager and default applications -----------------------------------

// Why the system did not show or open something.
struct OpenFailure {
  bool no_handler = false;  // nothing on this system can: no file manager, no default application
  std::string text;         // the system's message
};

// ---- the shell -----------------------------------------------------------------------------

class Shell {
public:
  virtual ~Shell() = default;

  // Sends a named event with its JSON payload to the page. A payload that cannot be written
  // (text that is not UTF-8) is not sent, and told on standard error.
  void emit(std::string_view event, const Json& payload);
  // The same with the payload's JSON text already written, for records too long to build as a tree.
  virtual void emit_text(std::string_view event, std::string json_text) = 0;

  // The application's folders: $XDG_DATA_HOME/<app id> and $XDG_CACHE_HOME/<app id>; none
  // when the user has no home folder.
  virtual std::optional<std::string> data_dir() = 0;
  virtual std::optional<std::string> cache_dir() = 0;
  // The playback audio cache: cache_dir()/audio. The page can play files directly in it.
  std::optional<std::string> audio_dir() {
    auto cache = cache_dir();
    if (!cache) return std::nullopt;
    return *cache + "/audio";
  }

  // Creates the main window (hidden) with its web view and the page; init_scripts run in the
  // page before its own scripts.
  virtual Result<> create_main_window(const WindowEntry& entry, const std::vector<std::string>& init_scripts) = 0;
  virtual bool has_main_window() = 0;
  // The window's monitor (its current one, else the primary one); none without a window.
  virtual std::optional<Monitor> monitor() = 0;
  virtual std::optional<PhysicalSize> inner_size() = 0;
  virtual std::optional<PhysicalSize> outer_size() = 0;
  virtual std::optional<double> scale_factor() = 0;
  virtual void set_inner_size(LogicalSize size) = 0;
  virtual void center() = 0;
  virtual void show() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual std::optional<bool> is_maximized() = 0;
  virtual std::optional<bool> is_minimized() = 0;
  virtual std::optional<bool> is_fullscreen() = 0;

  // Shows a native dialog over the main window and waits for the user's choice.
  virtual DialogResult show_dialog(const DialogSpec& spec) = 0;

  // Pops up the window's own menu at the pointer, or at the window's point (0, 60); the command
  // picked is carried out once the menu has closed. Returns when the menu is shown; an error
  // text when there is no window to show it on.
  virtual Result<> show_window_menu(const std::vector<MenuItem>& items, bool at_cursor) = 0;

  // Shows the file or folder selected in the system's file manager (over D-Bus,
  // org.freedesktop.FileManager1), else opens the folder that holds it.
  virtual Result<void, OpenFailure> reveal_in_folder(const std::string& path) = 0;
  // Opens a web address or a folder with the system's default handler.
  virtual Result<void, OpenFailure> open_uri(const std::string& uri) = 0;

  // Keeps the system from sleeping or idling while at least one holder has asked for it.
  virtual void keep_awake_begin() = 0;
  virtual void keep_awake_end() = 0;
};

// Holds keep-awake for its lifetime.
class KeepAwake {
public:
  explicit KeepAwake(Shell& shell) : shell_(&shell) { shell_->keep_awake_begin(); }
  ~KeepAwake() {
    if (shell_) shell_->keep_awake_end();
  }
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

private:
  Shell* shell_;
};

// ---- the application -----------------------------------------------------------------------

struct AssetTable;

// Everything the shell must know before any window exists.
struct AppContext {
  std::string name = "vesmer";
  std::string version;
  std::string app_id;
  WindowEntry window;
  const AssetTable* assets = nullptr;
  // Run in every page before its own scripts (the string catalog, for one).
  std::vector<std::string> init_scripts;
  // Large messages reach the page through the shell's part in its process where that is found;
  // false sends them as script pieces always (the probe's check of that way).
  bool page_extension = true;
};

// What the back end hands the shell. Every handler runs on the GTK main thread.
struct Handlers {
  // A command request of the page; false for an unknown command (the shell then rejects it
  // with "Command {} not found").
  std::function<bool(Request)> invoke;
  // A later launch of the program handed over its arguments (the program's path first) and
  // its working folder.
  std::function<void(Shell&, std::vector<std::string> args, std::string cwd)> hand_over;
  std::function<void(Shell&, WindowEvent)> window_event;
  // The window's page went: its web process ended, or a page was loaded in its place (the first
  // page's load too). Events sent from then on reach no page until the next one listens.
  std::function<void(Shell&)> page_gone;
  // Runs once before the event loop: creates the main window. An error text stops the program.
  std::function<Result<>(Shell&)> setup;
};

// Builds the application and runs its event loop; returns the process's exit code. A launch
// while another instance runs hands its arguments over and returns 0. With "--automation"
// among the arguments, WebKitWebDriver may drive the window, and dialogs are answered by the
// test provider (VESMER_TEST_DIALOGS, see gtk_shell.h).
int run_app(const AppContext& context, Handlers handlers, int argc, char** argv);

// The init script that hands the page the string catalog.
std::string strings_script(std::string_view catalog_json);

}  // namespace vesmer::shell
