// vesmer, the desktop program. Until its back end is built it opens the shell's window with
// the page and answers no command.
#include <filesystem>

#include "catalog.h"
#include "model/settings.h"
#include "shell/shell.h"
#include "shell/window_fit.h"
#include "vesmer/version.h"

extern const vesmer::shell::AssetTable vs_ui_assets;

namespace {

namespace fs = std::filesystem;
using namespace vesmer;

// The window size kept in settings.json, when there is one.
std::optional<shell::LogicalSize> saved_window_size(shell::Shell& s) {
  auto dir = s.data_dir();
  if (!dir) return std::nullopt;
  auto window = read_settings(*dir).window;
  if (!window) return std::nullopt;
  return shell::LogicalSize{window->first, window->second};
}

std::optional<std::string> setup(shell::Shell& s, const shell::WindowEntry& entry) {
  if (auto error = s.create_main_window(entry, {})) return error;
  auto size = shell::fit_window_size(saved_window_size(s), s.monitor(), s.outer_size(), s.inner_size());
  s.set_inner_size(size);
  s.center();
  s.show();
  return std::nullopt;
}

// The files a later launch names reach the page as "open".
void hand_over(shell::Shell& s, const std::vector<std::string>& args, const std::string& cwd) {
  shell::Json paths = shell::Json::array();
  for (size_t i = 1; i < args.size(); ++i) {
    if (!args[i].empty() && args[i][0] == '-') continue;
    std::error_code ec;
    fs::path p = fs::path(cwd) / args[i];
    if (!fs::is_regular_file(p, ec)) continue;
    paths.push_back(fs::absolute(p, ec).lexically_normal().string());
  }
  if (!paths.empty()) s.emit("open", paths);
  s.unminimize();
  s.focus();
}

}  // namespace

int main(int argc, char** argv) {
  shell::AppContext context;
  context.version = kVersion;
  context.app_id = kAppId;
  context.assets = &vs_ui_assets;
  context.init_scripts.push_back(shell::strings_script(catalog_text()));

  shell::Handlers handlers;
  handlers.invoke = [](shell::Request) { return false; };
  handlers.hand_over = [](shell::Shell& s, std::vector<std::string> args, std::string cwd) {
    hand_over(s, args, cwd);
  };
  handlers.setup = [&context](shell::Shell& s) { return setup(s, context.window); };
  return shell::run_app(context, std::move(handlers), argc, argv);
}
