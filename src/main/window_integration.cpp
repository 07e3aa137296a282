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

WindowSizeSaver::~WindowSizeSaver() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WindowSizeSaver::wait() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return !due_ && !writing_; });
}

void WindowSizeSaver::save_now() {
  std::unique_lock lock(mutex_);
  if (due_) due_->at = std::chrono::steady_clock::time_point::min();
  wake_.notify_all();
  idle_.wait(lock, [&] { return !due_ && !writing_; });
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
    due_ = Due{&shell, width, height, std::chrono::steady_clock::now() + pause_};
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // No thread for it: this size is not saved; a later resize tries again.
        due_.reset();
        return;
      }
    }
  }
  wake_.notify_all();
}

void WindowSizeSaver::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!due_) {
      if (ending_) return;
      wake_.wait(lock);
      continue;
    }
    // A newer resize moves the time on; the saver's end writes what waits at once.
    if (!ending_ && std::chrono::steady_clock::now() < due_->at) {
      wake_.wait_until(lock, due_->at);
      continue;
    }
    const Due due = *due_;
    due_.reset();
    writing_ = true;
    lock.unlock();
    // A failed write keeps the size saved before.
    if (auto dir = due.shell->data_dir()) {
      if (auto wrote = update_settings(*dir, [&](Settings& s) { s.window = std::pair(due.width, due.height); }); !wrote)
        std::fprintf(stderr, "vesmer: the window size was not saved: %s\n", wrote.error().c_str());
    }
    lock.lock();
    writing_ = false;
    if (!due_) idle_.notify_all();
  }
}

}  // namespace vesmer
