// A program on the shell with a probe page and a few commands, for the window test.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include "shell/in_flight.h"
#include "shell/runtime.h"
#include "shell/shell.h"

extern const vesmer::shell::AssetTable vs_probe_assets;

using namespace vesmer::shell;

namespace {

Shell* the_shell = nullptr;
Reply held;  // "hold" leaves its request unanswered until "ahead" answers it

// n speaker turns with a name each, a quote, a backslash and line breaks in it.
Json turns(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i)
    list.push_back(Json{{"start", i * 0.015}, {"speaker", i % 7 + 1}, {"who", "Zoë ✓ it's \"a\\b\"\n\r\u2028\u2029"}});
  return list;
}

bool invoke(Request r) {
  Shell& s = *the_shell;
  const Json args = Json::parse(r.args);
  if (r.name == "echo") {
    r.reply.resolve(args);
  } else if (r.name == "fail") {
    r.reply.reject(problem_json(vesmer::Problem{"decode.unreadable", {{"name", "a.mp3"}, {"b", "2"}}, "the detail"}));
  } else if (r.name == "burst") {
    // Events first, then the reply: the page must see them in that order, from any thread.
    auto run = [&s, r, args] {
      int n = args.value("n", 0);
      for (int i = 0; i < n; ++i) s.emit("tick", i);
      r.reply.resolve("done");
    };
    if (args.value("thread", false)) {
      spawn(run);
    } else {
      run();
    }
  } else if (r.name == "reply_then_emit") {
    r.reply.resolve("first");
    s.emit("after", 1);
  } else if (r.name == "pick") {
    spawn([&s, r, args] {
      DialogSpec spec;
      spec.kind = DialogKind::open_files;
      spec.filters.push_back({"Media", {"wav", "mp3"}});
      DialogResult result = s.show_dialog(spec);
      r.reply.resolve(result.cancelled ? Json(nullptr) : Json(result.paths));
    });
  } else if (r.name == "blocking") {
    // Two long jobs at once must not wait for each other.
    spawn_blocking([r, args] {
      std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
      r.reply.resolve(args.value("ms", 0));
    });
  } else if (r.name == "reveal") {
    auto shown = s.reveal_in_folder(args.value("path", ""));
    if (shown) {
      r.reply.resolve(nullptr);
    } else {
      r.reply.reject(shown.error().text);
    }
  } else if (r.name == "menu") {
    std::vector<MenuItem> items = {{WindowCommand::maximize, "Maximize", false, false},
                                   {std::nullopt, "", true, false},
                                   {WindowCommand::close, "Close\tAlt+F4", true, true}};
    auto shown = s.show_window_menu(items, args.value("atCursor", false));
    if (shown) {
      r.reply.resolve(nullptr);
    } else {
      r.reply.reject(shown.error());
    }
  } else if (r.name == "big") {
    // n speaker turns with a name each, as an event between two small ones and as the reply; from
    // a few thousand, also as the event "parts" in parts ({"turns": [...]}, one object a line, each
    // adding its turns to those before), as a long run's end comes.
    spawn([&s, r, args] {
      const int n = args.value("n", 0);
      const Json list = turns(n);
      s.emit("small", 1);
      s.emit("big", list);
      if (n >= 3000) {
        std::string text = "[\n{\"turns\":[],\"n\":" + std::to_string(n) + "}";
        for (std::size_t at = 0; at < list.size(); at += 1000) {
          const auto end = list.begin() + static_cast<std::ptrdiff_t>(std::min(list.size(), at + 1000));
          text += "\n,{\"turns\":" + Json(list.begin() + static_cast<std::ptrdiff_t>(at), end).dump() + "}";
        }
        s.emit_text("parts", text + "\n]");
      }
      s.emit("small", 2);
      r.reply.resolve(list);
    });
  } else if (r.name == "large") {
    // n speaker turns as the event "large" ("what": "event", then null as the reply) or as the reply.
    spawn([&s, r, args] {
      const Json list = turns(args.value("n", 0));
      if (args.value("what", "") == "event") {
        s.emit("large", list);
        r.reply.resolve(nullptr);
      } else {
        r.reply.resolve(list);
      }
    });
  } else if (r.name == "where" || r.name == "stop") {
    // Where the request was read and run: a job's control as it came, on the main loop; any other
    // request off it.
    r.reply.resolve(g_main_context_is_owner(g_main_context_default()) ? "main loop" : "off the main loop");
  } else if (r.name == "most_out") {
    r.reply.resolve(take_most_pieces_out());
  } else if (r.name == "hold") {
    held = r.reply;
  } else if (r.name == "ahead") {
    // n turns as the reply, its text sent ahead in pieces with an event, a large event and the
    // held request's answer between them; then answered as "mode" says: with the rest of the
    // text, a refusal, or another value whole.
    spawn([&s, r, args] {
      const Json list = turns(args.value("n", 0));
      const std::string text = list.dump();
      std::size_t at = 0;
      auto send_to = [&](std::size_t until) {
        while (at < until) {
          std::size_t end = std::min(until, at + (std::size_t{1} << 20));
          while ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
          r.reply.send_ahead(text.substr(at, end - at));
          at = end;
        }
      };
      send_to(text.size() / 3);
      s.emit("small", 1);
      s.emit("big", list);
      held.resolve("held");
      held = Reply();
      send_to(text.size() * 2 / 3);
      s.emit("small", 2);
      const std::string mode = args.value("mode", "");
      if (mode == "rest") r.reply.resolve_rest(text.substr(at));
      else if (mode == "reject") r.reply.reject(problem_json(vesmer::Problem{"recent.gone", {}, ""}));
      else r.reply.resolve("rewritten");
    });
  } else if (r.name == "drop") {
  } else if (r.name == "bad_text") {
    r.reply.resolve(std::string("\xff"));
  } else if (r.name == "audio_dir") {
    r.reply.resolve(s.audio_dir().value_or(""));
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  AppContext context;
  context.version = "1.2.3";
  context.app_id = "org.vesmer.ShellProbe";
  context.assets = &vs_probe_assets;
  context.init_scripts.push_back(strings_script(R"({"probe.hello":"Hello, {name}","probe.ü":"ü"})"));
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--script-pieces") context.page_extension = false;
  }

  Handlers handlers;
  handlers.invoke = invoke;
  handlers.hand_over = [](Shell& s, std::vector<std::string> args, std::string cwd) {
    s.emit("open", Json{{"args", Json(args)}, {"cwd", cwd}});
  };
  handlers.setup = [&context](Shell& s) -> vesmer::Result<> {
    the_shell = &s;
    if (auto made = s.create_main_window(context.window, {"window.probeWindowScript = 1;"}); !made) return made;
    s.set_inner_size({640, 520});
    s.center();
    s.show();
    return {};
  };
  return run_app(context, std::move(handlers), argc, argv);
}
