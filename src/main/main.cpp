// vesmer, the desktop program: two console modes, else the window with the page
// and the back end that answers its commands.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app_state.h"
#include "console_modes.h"
#include "dispatch.h"
#include "hand_over.h"
#include "startup.h"
#include "shell/shell.h"
#include "strings/problem.h"
#include "vesmer/version.h"

extern const vesmer::shell::AssetTable vs_ui_assets;

namespace {

using namespace vesmer;

int window_program(int argc, char** argv) {
  // Made once and never freed: jobs of the runtime's pools may still use them while
  // the process ends (see the end of main).
  auto* state = new AppState();
  App* app = nullptr;
  std::vector<std::string> launch_args(argv, argv + argc);

  shell::AppContext context;
  context.version = kVersion;
  context.app_id = kAppId;
  context.assets = &vs_ui_assets;
  context.init_scripts.push_back(shell::strings_script(catalog_json()));

  shell::Handlers handlers;
  handlers.invoke = [&app](shell::Request request) { return app && dispatch_command(*app, std::move(request)); };
  handlers.hand_over = [&app](shell::Shell&, std::vector<std::string> args, std::string cwd) {
    if (app) hand_over(*app, args, cwd);
  };
  handlers.window_event = [&app](shell::Shell&, shell::WindowEvent event) {
    if (app) on_window_event(*app, event);
  };
  handlers.page_gone = [&app](shell::Shell&) {
    if (app) page_gone(*app);
  };
  handlers.setup = [&](shell::Shell& s) {
    app = new App{s, *state, launch_args};
    return setup(*app, context.window);
  };
  const int code = shell::run_app(context, std::move(handlers), argc, argv);
  // The process ends without the saver's pause: a size the window was given just before it
  // closed is written now.
  if (app) app->window.save_now();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // Fixed thresholds: glibc otherwise raises them as the decode frees its large buffers, and
  // then keeps every later large block (a run's arrays, a transcript's text) in its arenas for good.
  // The trim threshold is glibc's own first one: a thread's heap gives its free top back only
  // above it, and malloc_trim never does, so at 4 MB each long run left megabytes resident in
  // the heap of a thread it ran on, beneath the next run's peak.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code;
  if (!args.empty() && args[0] == "--transcribe") {
    code = transcribe_mode(args);
  } else if (!args.empty() && args[0] == "--download") {
    code = download_mode(args);
  } else {
    code = window_program(argc, argv);
  }
  // The process ends here without ending the App or the shell. Our files are written
  // whole before each command answers, so nothing is lost; but jobs of the runtime's
  // pools (a transcription, a speaker search, an audio reload, a dialog) may still run
  // with the App, the shell and the engine's models, and only stop between chunks or
  // not at all, while the shell (GTK, the WebKit context and its processes, the audio
  // server's GLib threads) cannot be torn down off its loop. Neither they nor the
  // App's own threads (downloads, the window-size saver) may meet static destructors.
  std::fflush(nullptr);
  _exit(code);
}
