#include "window_integration.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "model/settings.h"
#include "vesmer/data.h"
#include "vesmer/text.h"

namespace vesmer {

bool is_web_address(std::string_view url) {
  return url.size() > 7 && url.starts_with("https://") && !has_space_or_control(url);
}

Result<void, Problem> open_link(shell::Shell& shell, const std::string& url) {
  if (!is_web_address(url)) return fail(unexpected_problem("Not a web address: " + url));
  auto opened = shell.open_uri(url);
  if (opened) return {};
  const auto& failure = opened.error();
  return fail(with_detail(make_problem(failure.no_handler ? "link.needs_xdg" : "link.failed"), failure.text));
}

Problem reveal_problem(const shell::OpenFailure& failure) {
  return with_detail(make_problem(failure.no_handler ? "reveal.needs_xdg" : "reveal.failed"), failure.text);
}

Result<void, Problem> reveal(shell::Shell& shell, const std::string& path) {
  auto shown = shell.reveal_in_folder(path);
  if (!shown) return fail(reveal_problem(shown.error()));
  return {};
}

std::vector<shell::MenuItem> fallback_window_menu(bool maximized) {
  using shell::WindowCommand;
  return {
      {WindowCommand::restore, tr("window.restore"), maximized, false},
      {WindowCommand::move, tr("window.move"), !maximized, false},
      {WindowCommand::size, tr("window.size"), !maximized, false},
      {WindowCommand::minimize, tr("window.minimize"), true, false},
      {WindowCommand::maximize, tr("window.maximize"), !maximized, false},
      {std::nullopt, "", true, false},
      {WindowCommand::close, tr("window.close") + "\tAlt+F4", true, true},
  };
}

Result<> window_menu(shell::Shell& shell, bool at_cursor) {
  auto maximized = shell.is_maximized();
  if (!maximized) return fail("there is no window");
  return shell.show_window_menu(fallback_window_menu(*maximized), at_cursor);
}

// ---- the window's size ---------------------------------------------------------------------

void WindowSizeSaver::wait() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

void WindowSizeSaver::set_restored(shell::LogicalSize size) {
  std::lock_guard lock(mutex_);
  last_ = std::pair(std::round(size.width), std::round(size.height));
}

void WindowSizeSaver::on_window_event(shell::Shell& shell, shell::WindowEvent event) {
  if (event != shell::WindowEvent::resized) return;
  // A maximized, minimized or full-screen size is not the user's choice of size.
  for (auto state : {shell.is_maximized(), shell.is_minimized(), shell.is_fullscreen()}) {
    if (!state || *state) return;
  }
  auto inner = shell.inner_size();
  auto scale = shell.scale_factor();
  if (!inner || !scale || !std::isfinite(*scale) || *scale <= 0) return;
  double width = std::round(inner->width / *scale);
  double height = std::round(inner->height / *scale);
  {
    // The size applied at start, or the one a save is already under way for: nothing new.
    // Following the last size (not only the start one) saves a return to the start size.
    std::lock_guard lock(mutex_);
    if (last_ && last_->first == width && last_->second == height) return;
    last_ = std::pair(width, height);
    ++running_;
  }
  uint32_t ticket = ++ticket_;
  try {
    std::thread([this, &shell, ticket, width, height] { save(shell, ticket, width, height); }).detach();
  } catch (const std::system_error&) {
    // No thread for it: this size is not saved; a later resize tries again.
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }
}

void WindowSizeSaver::save(shell::Shell& shell, uint32_t ticket, double width, double height) {
  std::this_thread::sleep_for(pause_);
  // A later resize has its own thread, which saves.
  if (ticket_.load() == ticket) {
    // A failed write keeps the size saved before.
    if (auto dir = shell.data_dir()) {
      if (auto wrote = update_settings(*dir, [&](Settings& s) { s.window = std::pair(width, height); }); !wrote)
        std::fprintf(stderr, "vesmer: the window size was not saved: %s\n", wrote.error().c_str());
    }
  }
  std::lock_guard lock(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

}  // namespace vesmer
