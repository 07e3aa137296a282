/*
 * Stands in for a real window with plain fields, so a test can drive the back end and then inspect
 * what it did. Calls from the back end change those fields or append to logs, and the getters hand
 * out copies taken under the same mutex. Window state reads as none until create_main_window has
 * run. Dialog answers have to be queued before the dialog is shown, since show_dialog never waits.
 */
#include "shell/fake_shell.h"

#include <cmath>
#include <stdexcept>

namespace vesmer::shell {

Json read_back(const std::string& text) {
  Json value = Json::parse(text);
  // Only an array opening with a line break counts as a message in parts; "[1,2]" comes back
  // unchanged.
  if (!text.starts_with("[\n")) return value;
  Json whole = Json::object();
  for (Json& part : value) {
    if (!part.is_object()) throw std::runtime_error("a part is no object");
    for (auto& [key, v] : part.items()) {
      // A new key starts as null, so its first list is moved in whole and only later ones append:
      // parts {"a":[1],"n":1} and {"a":[2],"n":2} give {"a":[1,2],"n":2}.
      Json& to = whole[key];
      if (v.is_array() && to.is_array()) {
        for (Json& x : v) to.push_back(std::move(x));
      } else {
        to = std::move(v);
      }
    }
  }
  return whole;
}

void FakeShell::emit_text(std::string_view event, std::string json_text) {
  // Read back strictly, so a test sees what the page would parse, or fails.
  const Json payload = read_back(json_text);
  // Copied under the lock but called after it is released, because a hook that calls back into
  // this object would otherwise deadlock on the non-recursive mutex.
  std::function<void(std::string_view, const Json&)> hook;
  {
    std::lock_guard l(mutex_);
    events_.emplace_back(std::string(event), payload);
    hook = on_emit_;
  }
  if (hook) hook(event, payload);
}

Result<> FakeShell::create_main_window(const WindowEntry& entry, const std::vector<std::string>& init_scripts) {
  std::lock_guard l(mutex_);
  if (window_) return fail("the main window exists already");
  window_ = true;
  size_ = entry.size;
  scripts_ = init_scripts;
  calls_.push_back("create");
  return {};
}

bool FakeShell::has_main_window() {
  std::lock_guard l(mutex_);
  return window_;
}

std::optional<Monitor> FakeShell::monitor() {
  std::lock_guard l(mutex_);
  if (!window_) return std::nullopt;
  return monitor_;
}

std::optional<double> FakeShell::scale_factor() {
  std::lock_guard l(mutex_);
  if (!window_) return std::nullopt;
  return monitor_ ? monitor_->scale : 1.0;
}

std::optional<PhysicalSize> FakeShell::inner_size() {
  std::lock_guard l(mutex_);
  if (!window_) return std::nullopt;
  double s = monitor_ ? monitor_->scale : 1.0;
  // Logical to physical pixels: 680x800 at scale 1.5 gives 1020x1200.
  return PhysicalSize{static_cast<int>(std::lround(size_.width * s)), static_cast<int>(std::lround(size_.height * s))};
}

std::optional<PhysicalSize> FakeShell::outer_size() {
  // Has to come before the lock, since inner_size takes the same mutex itself.
  auto inner = inner_size();
  std::lock_guard l(mutex_);
  if (!inner) return std::nullopt;
  return PhysicalSize{inner->width + frame_.width, inner->height + frame_.height};
}

void FakeShell::set_inner_size(LogicalSize size) {
  std::lock_guard l(mutex_);
  size_ = size;
  calls_.push_back("size " + std::to_string(std::lround(size.width)) + "x" + std::to_string(std::lround(size.height)));
}

std::optional<bool> FakeShell::is_maximized() {
  std::lock_guard l(mutex_);
  if (!window_) return std::nullopt;
  return maximized_;
}

std::optional<bool> FakeShell::is_minimized() {
  std::lock_guard l(mutex_);
  if (!window_) return std::nullopt;
  return minimized_;
}

std::optional<bool> FakeShell::is_fullscreen() {
  std::lock_guard l(mutex_);
  if (!window_) return std::nullopt;
  return false;
}

DialogResult FakeShell::show_dialog(const DialogSpec& spec) {
  std::lock_guard l(mutex_);
  dialogs_.push_back(spec);
  // With no answer queued, a dialog returns a default result at once; queued ones are used up
  // first in, first out.
  if (answers_.empty()) return DialogResult{};
  DialogResult r = std::move(answers_.front());
  answers_.pop_front();
  return r;
}

Result<> FakeShell::show_window_menu(const std::vector<MenuItem>& items, bool at_cursor) {
  std::lock_guard l(mutex_);
  if (!window_) return fail("there is no window");
  menu_ = items;
  calls_.push_back(at_cursor ? "menu at cursor" : "menu at 0,60");
  return {};
}

Result<void, OpenFailure> FakeShell::reveal_in_folder(const std::string& path) {
  std::lock_guard l(mutex_);
  // Logged ahead of the failure check, so a test sees failed attempts too.
  calls_.push_back("reveal " + path);
  if (open_failure_) return fail(*open_failure_);
  return {};
}

Result<void, OpenFailure> FakeShell::open_uri(const std::string& uri) {
  std::lock_guard l(mutex_);
  calls_.push_back("open " + uri);
  if (open_failure_) return fail(*open_failure_);
  return {};
}

std::vector<MenuItem> FakeShell::last_menu() {
  std::lock_guard l(mutex_);
  return menu_;
}

void FakeShell::keep_awake_begin() { awake_.begin(); }

void FakeShell::keep_awake_end() { awake_.end(); }

void FakeShell::answer_next_dialog(DialogResult result) {
  std::lock_guard l(mutex_);
  answers_.push_back(std::move(result));
}

std::vector<std::pair<std::string, Json>> FakeShell::events() {
  std::lock_guard l(mutex_);
  return events_;
}

std::vector<std::string> FakeShell::window_calls() {
  std::lock_guard l(mutex_);
  return calls_;
}

std::vector<DialogSpec> FakeShell::dialogs() {
  std::lock_guard l(mutex_);
  return dialogs_;
}

std::vector<std::string> FakeShell::init_scripts() {
  std::lock_guard l(mutex_);
  return scripts_;
}

bool FakeShell::kept_awake() { return awake_.holders() > 0; }

void FakeShell::record(std::string call) {
  std::lock_guard l(mutex_);
  calls_.push_back(std::move(call));
}

Request FakeShell::request(std::string name, std::string args, std::shared_ptr<Answer> answer) {
  Request r;
  // Copied, not moved, because the name is needed again for the Reply below.
  r.name = name;
  r.args = std::move(args);
  // The callback shares ownership of the answer, so it stays valid however late the reply comes. A
  // rejection is parsed as JSON just like a value.
  r.reply = Reply(std::move(name), [answer](bool ok, std::string text) {
    answer->answered = true;
    answer->ok = ok;
    answer->value = Json::parse(text);
  });
  return r;
}

}  // namespace vesmer::shell
