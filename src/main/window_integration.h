#pragma once
// What a window gets from the system that the page cannot do itself: the window's own menu,
// web links opened in the user's browser, files shown in the file manager, and the window's
// size remembered in the settings.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
// acted on, is not written again.
class WindowSizeSaver {
public:
  explicit WindowSizeSaver(std::chrono::milliseconds pause = std::chrono::milliseconds(500)) : pause_(pause) {}
  // Waits for the saves under way.
  ~WindowSizeSaver() { wait(); }
  WindowSizeSaver(const WindowSizeSaver&) = delete;
  WindowSizeSaver& operator=(const WindowSizeSaver&) = delete;

  // The size the window was given at start; the resize that causes is not saved.
  void set_restored(shell::LogicalSize size);
  // For the window-event handler; acts on resizes only. Returns at once: the save runs on a
  // thread of its own after the pause, and only when no newer resize came meanwhile.
  void on_window_event(shell::Shell& shell, shell::WindowEvent event);
  // Returns once every save started so far has ended.
  void wait();

private:
  void save(shell::Shell& shell, uint32_t ticket, double width, double height);

  std::chrono::milliseconds pause_;
  std::mutex mutex_;
  std::optional<std::pair<double, double>> last_;  // logical width, height
  std::atomic<uint32_t> ticket_{0};
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace vesmer
