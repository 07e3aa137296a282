// The page host: the real page (its embedded files, the page scheme and its content-security
// policy, the real catalog) in the real shell, with a scripted back end in place of vesmer's.
//
// Every command the page sends is recorded and answered from the script the test gives. The
// test speaks to the host through the same bridge, with commands named "host.*":
//   host.script {commands: {name: answer | [answer, ...]}}: the answers of those commands, used
//       in order, the last one for every later call; an answer is {reply: value},
//       {reject: value}, {hold: true} (kept until host.settle answers it) or {file: path} (a reply
//       whose JSON text is that file's, as large as a long transcript's)
//   host.reset: forgets the script, the recorded calls and the held requests; until the next
//       page announces itself (host.page, sent by every page as it starts), what the page being
//       left still asks is neither recorded nor answered
//   host.calls: the recorded calls, [{name, args}, ...] in order
//   host.settle {call, ok, value} or {call, file}: answers a held call (its index in host.calls),
//       with a file's JSON text as its reply when one is named
//   host.emit {event, payload} or {event, file}: sends an event to the page, its payload the JSON
//       text of the file when one is named
//   host.dark {on}: switches the system's dark appearance on or off
//   host.clipboard: the text on the system clipboard, read through GTK, or null
// The page's window.__vsSettled() resolves once the page has taken in everything sent to it and
// has nothing left to do of its own accord (see kHostScript).
// A command without an answer is rejected with "no answer scripted for {name}", so that a test
// sees what the page asked for unexpectedly.
#include <gtk/gtk.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "strings/problem.h"

extern const vesmer::shell::AssetTable vs_ui_assets;

using namespace vesmer::shell;

namespace {

// Run at document start after the catalog: lets a test start the page without a catalog or with
// the Windows caption buttons (options kept in the tab's session storage across reloads).
constexpr const char* kHostScript = R"JS(
(() => {
  let options = {};
  try { options = JSON.parse(sessionStorage.getItem('vs-host') || '{}'); } catch (e) {}
  // A case's first load: the files kept are the case's own (none unless it gives some). The page
  // before could still keep its files after the case cleared them, as its last replies came in.
  if ('files' in options) {
    if (options.files) sessionStorage.setItem('vs-files', options.files);
    else sessionStorage.removeItem('vs-files');
    delete options.files;
    sessionStorage.setItem('vs-host', JSON.stringify(options));
  }
  if (options.strings === false) delete window.VS_STRINGS;
  if (options.chrome) window.__VS_CHROME = options.chrome;

  // Timers of under a second that the page set and that have not run yet. Longer ones (a
  // toast's stay) and intervals (playback's watch) belong to a page at rest.
  const timers = new Set();
  const setTimer = window.setTimeout.bind(window);
  const clearTimer = window.clearTimeout.bind(window);
  window.setTimeout = (fn, ms, ...rest) => {
    if (typeof fn !== 'function' || !(Number(ms) < 1000)) return setTimer(fn, ms, ...rest);
    const id = setTimer(() => {
      timers.delete(id);
      fn(...rest);
    }, ms);
    timers.add(id);
    return id;
  };
  window.clearTimeout = (id) => {
    timers.delete(id);
    clearTimer(id);
  };
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const calls = async () => (await window.__VS__.invoke('host.calls')).length;

  // Transitions and animations that end (a spinner's never does), cancelled ones too.
  const moving = () => document.getAnimations().filter((a) => a.playState === 'running' &&
    a.effect && a.effect.getComputedTiming().endTime !== Infinity);

  // Find's search goes on in tasks of its own, not timers; its end draws the marks and ticks
  // and may move the view.
  const searching = () => typeof search !== 'undefined' && !!search.job;

  // The page's work queued for after a frame (Only matches' far blocks, the rows within reach, the
  // idle work, Find's ticks): null when there is none, else a promise of its end.
  const pageWork = () => (typeof queuedWork === 'function' ? queuedWork() : null);

  // Resolves once the page has settled: every answer and event sent before has been taken in
  // (they come back in order, before the host's own answer), two frames were drawn (resize
  // observers and frame callbacks ran), its transitions have ended, no short timer is pending,
  // no search is under way, the page has done the work it queued, and the page asked
  // nothing new meanwhile.
  window.__vsSettled = async () => {
    for (;;) {
      const before = await calls();
      await frame();
      await frame();
      await Promise.all(moving().map((a) => a.finished.catch(() => {})));
      await pageWork();
      while (timers.size || searching()) await new Promise((r) => setTimer(r, 10));
      if ((await calls()) === before && !timers.size && !searching() && !pageWork() && !moving().length) return before;
    }
  };
  window.__VS__.invoke('host.page');
})();
)JS";

struct Call {
  Json record;
  Reply reply;  // held until settled
};

std::mutex mutex;

// Commands arrive on the shell's reading thread, and GTK belongs to the main thread: a clipboard
// read made there took the X events the main loop waited for, and both waited for good.
template <typename F>
void on_main(F f) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      new F(std::move(f)), [](gpointer data) { delete static_cast<F*>(data); });
}

Json script = Json::object();
std::vector<Call> calls;
std::vector<Reply> parked;
bool between_pages = false;  // from host.reset until the next page's host.page
Shell* the_shell = nullptr;

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Json next_answer(const std::string& name) {
  if (!script.contains(name)) return nullptr;
  Json& answers = script[name];
  if (!answers.is_array()) return answers;
  if (answers.empty()) return nullptr;
  Json first = answers.front();
  if (answers.size() > 1) answers.erase(answers.begin());
  return first;
}

bool host_command(const Request& r) {
  std::lock_guard lock(mutex);
  const Json args = Json::parse(r.args);
  if (r.name == "host.script") {
    Json commands = args.value("commands", Json::object());
    for (auto& [name, answer] : commands.items()) script[name] = answer;
    r.reply.resolve(nullptr);
  } else if (r.name == "host.reset") {
    script = Json::object();
    // A held call of the page being left is never answered: an answer now would reach that
    // page's script while it still runs, and its reaction would count for the next case.
    for (const auto& c : calls) {
      if (!c.reply.answered()) parked.push_back(c.reply);
    }
    calls.clear();
    between_pages = true;
    r.reply.resolve(nullptr);
  } else if (r.name == "host.page") {
    // Messages of one view arrive in order: whatever the left page sent came before this.
    between_pages = false;
    r.reply.resolve(nullptr);
  } else if (r.name == "host.calls") {
    Json list = Json::array();
    for (const auto& c : calls) list.push_back(c.record);
    r.reply.resolve(list);
  } else if (r.name == "host.settle") {
    size_t at = args.value("call", static_cast<size_t>(-1));
    if (at >= calls.size() || calls[at].reply.answered()) {
      r.reply.reject("no held call " + std::to_string(at));
      return true;
    }
    if (args.contains("file")) {
      calls[at].reply.resolve_text(file_text(args.value("file", "")));
    } else if (args.value("ok", true)) {
      calls[at].reply.resolve(args.value("value", Json()));
    } else {
      calls[at].reply.reject(args.value("value", Json()));
    }
    r.reply.resolve(nullptr);
  } else if (r.name == "host.dark") {
    on_main([on = args.value("on", false), reply = r.reply] {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", on ? TRUE : FALSE, nullptr);
      reply.resolve(nullptr);
    });
  } else if (r.name == "host.emit") {
    if (args.contains("file")) {
      the_shell->emit_text(args.value("event", ""), file_text(args.value("file", "")));
    } else {
      the_shell->emit(args.value("event", ""), args.value("payload", Json()));
    }
    r.reply.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

// What the system clipboard holds as text, read through GTK as another program would; null when
// it holds no text. Asked for on the main thread and answered when the owner has answered.
void read_clipboard(const Request& r) {
  on_main([reply = r.reply] {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
          reply->resolve(text ? Json(std::string(text)) : Json());
        },
        new Reply(reply));
  });
}

bool invoke(Request r) {
  if (r.name == "host.clipboard") {
    read_clipboard(r);
    return true;
  }
  if (r.name.rfind("host.", 0) == 0) return host_command(r);
  std::lock_guard lock(mutex);
  // A call of the page being left: it must not take the next case's answers or count as its
  // call, and an answer would reach that page's script while it still runs.
  if (between_pages) {
    parked.push_back(r.reply);
    return true;
  }
  calls.push_back({Json{{"name", r.name}, {"args", Json::parse(r.args)}}, r.reply});
  Json answer = next_answer(r.name);
  if (answer.is_object() && answer.contains("reply")) {
    r.reply.resolve(answer["reply"]);
  } else if (answer.is_object() && answer.contains("file")) {
    r.reply.resolve_text(file_text(answer.value("file", "")));
  } else if (answer.is_object() && answer.contains("reject")) {
    r.reply.reject(answer["reject"]);
  } else if (!(answer.is_object() && answer.value("hold", false))) {
    r.reply.reject("no answer scripted for " + r.name);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  AppContext context;
  context.version = "0.9.8";
  context.app_id = "org.vesmer.PageHost";
  context.assets = &vs_ui_assets;
  context.init_scripts.push_back(strings_script(vesmer::catalog_json()));
  context.init_scripts.push_back(kHostScript);

  Handlers handlers;
  handlers.invoke = invoke;
  handlers.hand_over = [](Shell&, std::vector<std::string>, std::string) {};
  handlers.setup = [&context](Shell& s) -> vesmer::Result<> {
    the_shell = &s;
    if (auto made = s.create_main_window(context.window, {}); !made) return made;
    s.set_inner_size({680, 800});
    s.center();
    s.show();
    return {};
  };
  return run_app(context, std::move(handlers), argc, argv);
}
