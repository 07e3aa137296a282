#include "dispatch.h"

#include <exception>

#include "shell/runtime.h"
#include "vesmer/data.h"
#include "vesmer/json_text.h"

namespace vesmer {

namespace {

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

// The arguments' object in one pass. A known key's value that cannot be read
// leaves its reason and is stepped over, so a key read earlier by the command
// but written later in the text still gets its say.
class ArgsReader : JsonReader {
 public:
  explicit ArgsReader(std::string_view text) : JsonReader(text, false) {}

  struct Read {
    bool seen = false;
    std::optional<std::string> fault;
  };

  // Faults of the text itself end the reading with their reason.
  Result<std::vector<Read>, std::string> read(std::span<const ArgKey> keys) {
    std::vector<Read> reads(keys.size());
    try {
      if (value_start() == '{') {
        enter();
        members([&](const std::string& k) {
          for (size_t i = 0; i < keys.size(); ++i) {
            if (k != keys[i].key) continue;
            colon();
            // A key written twice counts as its last.
            reads[i] = {true, value(keys[i])};
            return true;
          }
          return false;
        });
        end_map();
        leave();
      } else {
        skip();
      }
      end();
    } catch (const Fault& f) {
      return fail(f.text);
    }
    return reads;
  }

 private:
  std::optional<std::string> value(const ArgKey& key) {
    const Mark start = mark();
    std::optional<std::string> fault;
    try {
      key.read(*this);
      return std::nullopt;
    } catch (const Fault& f) {
      fault = f.text;
    } catch (const ShapeFault& f) {
      fault = f.text;
    }
    back_to(start);
    skip();
    return fault;
  }
};

// Runs the command and answers its request. A handler that throws (a broken
// invariant, memory) still answers: "problem.unexpected" with the reason.
void run_command(const Command& command, App& app, shell::Request& request) {
  Answer answer = fail(unexpected_problem("the command did not run"));
  try {
    Call call(app, request.name, std::move(request.args), request.reply);
    answer = command.run(call);
  } catch (const std::exception& e) {
    answer = fail(unexpected_problem(e.what()));
  }
  if (!answer) request.reply.reject(answer.error().value);
  else if (auto* text = std::get_if<JsonText>(&*answer); text && text->rest)
    request.reply.resolve_rest(std::move(text->text));
  else if (text) request.reply.resolve_text(std::move(text->text));
  else request.reply.resolve(std::get<Json>(*answer));
}

}  // namespace

std::optional<Rejected> Call::read_args(std::span<const ArgKey> keys) const {
  auto reads = ArgsReader(args_).read(keys);
  if (!reads) return Rejected("the request for " + command_ + " could not be read: " + reads.error());
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string key(keys[i].key);
    const auto& read = (*reads)[i];
    auto invalid = [&](const std::string& reason) {
      return Rejected("invalid args `" + key + "` for command `" + command_ + "`: " + reason);
    };
    if (read.fault) return invalid(*read.fault);
    if (!read.seen && keys[i].required) return invalid("command " + command_ + " missing required key " + key);
  }
  return std::nullopt;
}

void read_arg(JsonReader& r, uint32_t& value) { value = static_cast<uint32_t>(r.unsigned_value("u32", UINT32_MAX)); }

void read_arg(JsonReader& r, std::string& value) { value = r.text(); }

void read_arg(JsonReader& r, double& value) { value = r.f64(); }

void read_arg(JsonReader& r, bool& value) { value = r.boolean(); }

void read_arg(JsonReader& r, std::vector<std::string>& value) {
  value = r.sequence<std::string>([&] { return r.text(); });
}

void read_arg(JsonReader& r, std::vector<Segment>& value) {
  value = r.sequence<Segment>([&] { return r.segment(); });
}

void read_arg(JsonReader& r, std::vector<Stretch>& value) {
  value = r.sequence<Stretch>([&] { return r.stretch(); });
}

void read_arg(JsonReader& r, std::vector<Export>& value) {
  value = r.sequence<Export>([&] { return read_export(r); });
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
// main thread. The commands on the stored transcripts and their list run in
// order on a thread of their own: one of them may read a long transcript, and
// edits sent one after another are stored in that order.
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
    case Runs::in_order:
      shell::spawn_in_order(
          [command, &app, request = std::move(request)]() mutable { run_command(*command, app, request); });
      break;
  }
  return true;
}

App::~App() {
  if (auto job = *state.download.lock()) set_job_flag(*job, &DownloadJob::pause, true);
  threads.join_all();
}

Answer path_reply(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!is_valid_utf8(text)) return fail(kInvalidPathText);
  return Json(text);
}

}  // namespace vesmer
