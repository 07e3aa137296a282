#include "hand_over.h"

#include <system_error>

#include "vesmer/text.h"

namespace vesmer {

namespace fs = std::filesystem;

std::vector<std::string> absolute_paths(const std::vector<std::string>& args, size_t skip, const fs::path& base) {
  std::vector<std::string> paths;
  for (size_t i = skip; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.empty() && arg[0] == '-') continue;
    fs::path p = base.empty() ? fs::path(arg) : base / arg;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    fs::path full = fs::absolute(p, ec);
    if (!ec) p = full.lexically_normal();
    paths.push_back(lossy_utf8(p.native()));
  }
  return paths;
}

void hand_over(App& app, const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> paths = absolute_paths(args, 1, cwd);
  // Under the lock that `initial_files` moves `pending` and sets `page_ready` with.
  auto pending = app.state.pending.lock();
  if (!app.state.page_ready.load()) {
    pending->insert(pending->end(), paths.begin(), paths.end());
    // Before the first page the window may not be up; a page that went left it up.
    if (!app.state.page_lost.load()) return;
  } else if (!paths.empty()) {
    app.shell.emit("open", Json(paths));
  }
  app.shell.unminimize();
  app.shell.focus();
}

void page_gone(App& app) {
  auto pending = app.state.pending.lock();
  if (!app.state.page_ready.load()) return;
  app.state.page_ready.store(false);
  app.state.page_lost.store(true);
}

}  // namespace vesmer
