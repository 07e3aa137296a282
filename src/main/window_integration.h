#pragma once
// What a window gets from the system that the page cannot do itself: the window's own menu,
// web links opened in the user's browser, files shown in the file manager, and the window's
// size remembered in the settings.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/shell.h"
#include "strings/problem.h"
#include "vesmer/result.h"

namespace vesmer {

// A plain https address: it begins with "https://" in lower case and holds no white space or
// control character anywhere.
bool is_web_address(std::string_view url);

// Opens a web address in the user's browser. "problem.unexpected" ("Not a web address: {url}")
// for anything else; "link.failed" when the system cannot open it, "link.needs_xdg" when
// nothing on this system opens web links.
Result<void, Problem> open_link(shell::Shell& shell, const std::string& url);

// A failed reveal as the page words it: "reveal.needs_xdg" when there is neither a file
// manager nor a folder handler, else "reveal.failed"; the system's message as detail.
Problem reveal_problem(const shell::OpenFailure& failure);

// Shows the file or folder selected in the file manager.
Result<void, Problem> reveal(shell::Shell& shell, const std::string& path);

// The window's menu: restore, move, size, minimize, maximize, a separator and close (the
// default, with its shortcut), enabled as the window's state allows.
std::vector<shell::MenuItem> fallback_window_menu(bool maximized);

// Pops up that menu at the pointer or below the window's top left corner; the shell's text
// when there is no window to show it on.
Result<> window_menu(shell::Shell& shell, bool at_cursor);

// Remembers the window's size in settings.json: a resize of a normal window (neither
// maximized, minimized nor full screen) saves its inner size in logical pixels, rounded, once
// the user's hand has paused; a size equal to the one applied at start, or to the last one
// acted on, is not written again. One thread of its own, started at the first such resize,
// waits for the pause and writes; a newer resize moves its wait on.
class WindowSizeSaver {
public:
  explicit WindowSizeSaver(std::chrono::milliseconds pause = std::chrono::milliseconds(500)) : pause_(pause) {}
  // Writes a size still waiting for its pause at once, and joins the thread.
  ~WindowSizeSaver();
  WindowSizeSaver(const WindowSizeSaver&) = delete;
  WindowSizeSaver& operator=(const WindowSizeSaver&) = delete;

  // The size the window was given at start; the resize that causes is not saved.
  void set_restored(shell::LogicalSize size);
  // For the window-event handler; acts on resizes only. Returns at once: the saver thread
  // writes the size after the pause, unless a newer resize came meanwhile.
  void on_window_event(shell::Shell& shell, shell::WindowEvent event);
  // Returns once no size waits to be written.
  void wait();
  // Writes a size still waiting for its pause at once, and returns once it is written: for
  // the program's end, which does not wait for the pause.
  void save_now();

private:
  struct Due {
    shell::Shell* shell;
    double width, height;
    std::chrono::steady_clock::time_point at;
  };
  void run();

  std::chrono::milliseconds pause_;
  std::mutex mutex_;
  std::condition_variable wake_;  // a newer size, or the saver's end
  std::condition_variable idle_;  // nothing waits to be written
  std::optional<std::pair<double, double>> last_;  // logical width, height
  std::optional<Due> due_;  // the size waiting for the pause
  bool writing_ = false;
  bool ending_ = false;
  std::thread thread_;  // started at the first size to save
};

}  // namespace vesmer
