#include "dispatch.h"

#include <exception>

#include "shell/runtime.h"
#include "vesmer/data.h"
#include "vesmer/json_text.h"

namespace vesmer {

namespace {

template <class T, class F>
Arg<T> read_value(const Call& call, std::string_view key, F&& read) {
  return call.read(key, std::forward<F>(read));
}

// Absent and null read as none; anything else as `read` reads it.
template <class T, class F>
Arg<std::optional<T>> read_optional(const Call& call, std::string_view key, F&& read) {
  const Json* value = call.find(key);
  if (!value || value->is_null()) return std::optional<T>();
  auto r = call.read(key, std::forward<F>(read));
  if (!r) return fail(std::move(r).error());
  return std::optional<T>(std::move(*r));
}

std::vector<std::string> read_texts(JsonReader& r) {
  return r.sequence<std::string>([&] { return r.text(); });
}

Export read_export(JsonReader& r) {
  Export e;
  constexpr const char* kLen = "struct Export with 3 elements";
  r.record(
      "struct Export",
      [&] {
        bool first = true;
        r.need(first, 0, kLen);
        e.original = r.text();
        r.need(first, 1, kLen);
        e.ext = r.text();
        r.need(first, 2, kLen);
        e.text = r.text();
        r.no_more(first, 3);
      },
      [&] {
        std::optional<std::string> original, ext, text;
        r.members([&](const std::string& k) {
          auto read_text = [&] { return r.text(); };
          if (k == "original") r.once<std::string>(original, "original", read_text);
          else if (k == "ext") r.once<std::string>(ext, "ext", read_text);
          else if (k == "text") r.once<std::string>(text, "text", read_text);
          else return false;
          return true;
        });
        if (!original) throw JsonReader::missing("original");
        if (!ext) throw JsonReader::missing("ext");
        if (!text) throw JsonReader::missing("text");
        e = Export{std::move(*original), std::move(*ext), std::move(*text)};
      });
  return e;
}

// Runs the command and answers its request. A handler that throws (a broken
// invariant, memory) still answers: "problem.unexpected" with the reason.
void run_command(const Command& command, App& app, shell::Request& request) {
  Answer answer = fail(unexpected_problem("the command did not run"));
  try {
    Call call(app, request.name, std::move(request.args));
    answer = command.run(call);
  } catch (const std::exception& e) {
    answer = fail(unexpected_problem(e.what()));
  }
  if (answer) {
    request.reply.resolve(*answer);
  } else {
    request.reply.reject(answer.error().value);
  }
}

}  // namespace

const Json* Call::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Rejected Call::invalid(std::string_view key, const std::string& reason) const {
  return Rejected("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

Rejected Call::missing(std::string_view key) const {
  return invalid(key, "command " + command_ + " missing required key " + std::string(key));
}

Arg<uint32_t> Call::job_id(std::string_view key) const {
  return read_value<uint32_t>(*this, key, [](JsonReader& r) {
    return static_cast<uint32_t>(r.unsigned_value("u32", UINT32_MAX));
  });
}

Arg<std::string> Call::text(std::string_view key) const {
  return read_value<std::string>(*this, key, [](JsonReader& r) { return r.text(); });
}

Arg<double> Call::number(std::string_view key) const {
  return read_value<double>(*this, key, [](JsonReader& r) { return r.f64(); });
}

Arg<bool> Call::flag(std::string_view key) const {
  return read_value<bool>(*this, key, [](JsonReader& r) { return r.boolean(); });
}

Arg<std::vector<std::string>> Call::texts(std::string_view key) const {
  return read_value<std::vector<std::string>>(*this, key, read_texts);
}

Arg<std::optional<std::string>> Call::optional_text(std::string_view key) const {
  return read_optional<std::string>(*this, key, [](JsonReader& r) { return r.text(); });
}

Arg<std::optional<std::vector<std::string>>> Call::optional_texts(std::string_view key) const {
  return read_optional<std::vector<std::string>>(*this, key, read_texts);
}

Arg<std::vector<Segment>> Call::segments(std::string_view key) const {
  return read_value<std::vector<Segment>>(*this, key, [](JsonReader& r) {
    return r.sequence<Segment>([&] { return r.segment(); });
  });
}

Arg<std::vector<Stretch>> Call::stretches(std::string_view key) const {
  return read_value<std::vector<Stretch>>(*this, key, [](JsonReader& r) {
    return r.sequence<Stretch>([&] { return r.stretch(); });
  });
}

Arg<std::vector<Export>> Call::exports(std::string_view key) const {
  return read_value<std::vector<Export>>(*this, key, [](JsonReader& r) {
    return r.sequence<Export>([&] { return read_export(r); });
  });
}

const Command* find_command(std::string_view name) {
  for (const Command& c : commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The runtime: two pools of plain std::threads (shell/runtime.h). Short
// asynchronous commands (dialogs, saving, model files) run on a pool of at least
// four threads; blocking jobs (transcription, speaker search, audio reload) on a
// pool of their own that grows per job, so a job that runs for minutes never
// holds a thread that a short command waits for, and no command waits on the GTK
// main thread.
bool dispatch_command(App& app, shell::Request request) {
  const Command* command = find_command(request.name);
  if (!command) return false;
  switch (command->runs) {
    case Runs::here:
      run_command(*command, app, request);
      break;
    case Runs::async:
      shell::spawn([command, &app, request = std::move(request)]() mutable { run_command(*command, app, request); });
      break;
    case Runs::blocking:
      shell::spawn_blocking(
          [command, &app, request = std::move(request)]() mutable { run_command(*command, app, request); });
      break;
  }
  return true;
}

Answer path_reply(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!is_valid_utf8(text)) return fail(kInvalidPathText);
  return Json(text);
}

}  // namespace vesmer
