#pragma once
// A shell without a display, for tests of the back end: it records what the back end sends
// and does to the window, and answers dialogs from a queue.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/runtime.h"
#include "shell/shell.h"

namespace vesmer::shell {

// A message's text read back as the page reads it: a message in parts (a JSON array of objects,
// one a line) made one, each part's lists added to the same lists of the parts before it, its
// other members set.
Json read_back(const std::string& text);

class FakeShell final : public Shell {
public:
  // The folders under `root`: root/data and root/cache.
  explicit FakeShell(std::string root) : root_(std::move(root)) {}

  void emit_text(std::string_view event, std::string json_text) override;
  std::optional<std::string> data_dir() override { return root_ + "/data"; }
  std::optional<std::string> cache_dir() override { return root_ + "/cache"; }
  Result<> create_main_window(const WindowEntry& entry,
                                                const std::vector<std::string>& init_scripts) override;
  bool has_main_window() override;
  std::optional<Monitor> monitor() override;
  std::optional<PhysicalSize> inner_size() override;
  std::optional<PhysicalSize> outer_size() override;
  std::optional<double> scale_factor() override;
  void set_inner_size(LogicalSize size) override;
  void center() override { record("center"); }
  void show() override { record("show"); }
  void unminimize() override { record("unminimize"); }
  void focus() override { record("focus"); }
  std::optional<bool> is_maximized() override;
  std::optional<bool> is_minimized() override;
  std::optional<bool> is_fullscreen() override;
  DialogResult show_dialog(const DialogSpec& spec) override;
  Result<> show_window_menu(const std::vector<MenuItem>& items, bool at_cursor) override;
  Result<void, OpenFailure> reveal_in_folder(const std::string& path) override;
  Result<void, OpenFailure> open_uri(const std::string& uri) override;
  void keep_awake_begin() override;
  void keep_awake_end() override;

  // ---- what the test sets ----
  void answer_next_dialog(DialogResult result);
  void set_monitor(std::optional<Monitor> m) { std::lock_guard l(mutex_); monitor_ = m; }
  void set_frame(PhysicalSize extra) { std::lock_guard l(mutex_); frame_ = extra; }
  void set_maximized(bool on) { std::lock_guard l(mutex_); maximized_ = on; }
  void set_minimized(bool on) { std::lock_guard l(mutex_); minimized_ = on; }
  void set_scale(double scale) { std::lock_guard l(mutex_); if (monitor_) monitor_->scale = scale; }
  // Called with every event after it is recorded, on the sender's thread (null: none).
  void on_emit(std::function<void(std::string_view, const Json&)> hook) {
    std::lock_guard l(mutex_);
    on_emit_ = std::move(hook);
  }
  // Every later reveal and open fails so (none: they succeed again).
  void set_open_failure(std::optional<OpenFailure> failure) { std::lock_guard l(mutex_); open_failure_ = failure; }

  // ---- what the test reads ----
  std::vector<std::pair<std::string, Json>> events();  // name, payload; in order
  // "create", "size 680x800", "center", "reveal {path}", "open {uri}", "menu at cursor|at 0,60"
  std::vector<std::string> window_calls();
  std::vector<MenuItem> last_menu();
  std::vector<DialogSpec> dialogs();                    // every dialog asked for
  std::vector<std::string> init_scripts();
  bool kept_awake();

  // A request whose answer is recorded: ok with the value, or not ok with the rejection.
  struct Answer {
    bool answered = false;
    bool ok = false;
    Json value;
  };
  // `args`: JSON text.
  static Request request(std::string name, std::string args, std::shared_ptr<Answer> answer);

private:
  void record(std::string call);

  std::string root_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  std::function<void(std::string_view, const Json&)> on_emit_;
  std::vector<std::string> calls_;
  std::vector<std::string> scripts_;
  std::vector<DialogSpec> dialogs_;
  std::deque<DialogResult> answers_;
  bool window_ = false;
  LogicalSize size_{};
  PhysicalSize frame_{};
  std::optional<Monitor> monitor_ = Monitor{{1920, 1040}, 1};
  bool maximized_ = false;
  bool minimized_ = false;
  std::optional<OpenFailure> open_failure_;
  std::vector<MenuItem> menu_;
  AwakeCounter awake_;
};

}  // namespace vesmer::shell
