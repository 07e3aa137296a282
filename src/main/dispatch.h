#pragma once
// The page's commands: the table of all of them, how each runs, and the readers
// of their arguments.
//
// A command is a handler `Answer name(Call&)` and one line in the table
// (commands.cpp) saying how it runs. The handler reads its arguments as one
// record, a plain struct declared next to it, through the Call
// (`auto args = call.args<StopArgs>({{"id", &StopArgs::id}});`) and returns
// when they cannot be read (`if (!args) return fail(args.error());`); the
// dispatcher then answers the page with the reply value, the problem record or
// the arguments' text.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "app_state.h"
#include "shell/owned_threads.h"
#include "shell/shell.h"
#include "strings/problem.h"
#include "vesmer/json_reader.h"
#include "vesmer/result.h"
#include "vesmer/transcript_types.h"
#include "window_integration.h"

namespace vesmer {

using shell::Json;

// The program as every command and job reaches it.
struct App {
  shell::Shell& shell;
  AppState& state;
  // This process's own command line, the program first (the files given at start).
  std::vector<std::string> launch_args;
  // Remembers the window's size; waits for its saves when the App goes.
  WindowSizeSaver window{};
  // The start-up check of the installed models; joined when the App goes, so it
  // never outlives what it reads.
  std::jthread model_check{};
  // The download threads and the model loads that follow a download. When the App
  // goes, a running download is paused (it keeps what it fetched) and all are joined.
  shell::OwnedThreads threads{};

  ~App();
};

// A failed command as the page receives it: a problem record, or a text (an
// argument that cannot be read, a reply that cannot be written).
struct Rejected {
  Json value;
  Rejected(const Problem& problem) : value(shell::problem_json(problem)) {}
  Rejected(std::string text) : value(std::move(text)) {}
  Rejected(const char* text) : value(text) {}
};

// A reply value whose JSON text is written already: a long transcript reaches the
// page without a tree of it built first.
struct JsonText {
  std::string text;
  bool rest = false;  // the text follows what the handler sent ahead (Call::send_ahead)
};

// A command's reply value, as a JSON value or as its text, or its rejection.
using Answer = Result<std::variant<Json, JsonText>, Rejected>;
template <class T>
using Arg = Result<T, Rejected>;

// One file for `save_many`: the media file the transcript came from, the format
// and the whole text.
struct Export {
  std::string original;
  std::string ext;
  std::string text;
};

// The readers of an argument's value, by the type of the record's field. A
// number field is a job id (0 to 4,294,967,295); an optional one reads null as
// none.
void read_arg(JsonReader& r, uint32_t& value);
void read_arg(JsonReader& r, std::string& value);
void read_arg(JsonReader& r, double& value);
void read_arg(JsonReader& r, bool& value);
void read_arg(JsonReader& r, std::vector<std::string>& value);
void read_arg(JsonReader& r, std::vector<Segment>& value);
void read_arg(JsonReader& r, std::vector<Stretch>& value);
void read_arg(JsonReader& r, std::vector<Export>& value);
template <class T>
void read_arg(JsonReader& r, std::optional<T>& value) {
  if (r.null()) {
    value.reset();
    return;
  }
  T read{};
  read_arg(r, read);
  value = std::move(read);
}

template <class T>
inline constexpr bool is_optional_arg = false;
template <class T>
inline constexpr bool is_optional_arg<std::optional<T>> = true;

// One key of a command's argument record and the field it fills: required
// unless the field is optional (absent reads as none).
template <class R>
struct Field {
  std::string_view key;
  bool required = true;
  std::function<void(JsonReader&, R&)> read;

  // Read by the reader of the field's type.
  template <class T>
  Field(std::string_view key, T R::*member)
      : key(key),
        required(!is_optional_arg<T>),
        read([member](JsonReader& r, R& record) { read_arg(r, record.*member); }) {}
  // Read by `reader(JsonReader&) -> T`; it may refuse the value by throwing a
  // JsonReader::Fault with its reason.
  template <class T, class F>
  Field(std::string_view key, T R::*member, F reader)
      : key(key),
        required(!is_optional_arg<T>),
        read([member, reader](JsonReader& r, R& record) { record.*member = reader(r); }) {}
};

// A key as the reading of the arguments sees it.
struct ArgKey {
  std::string_view key;
  bool required;
  std::function<void(JsonReader&)> read;
};

// One request as its handler sees it.
class Call {
 public:
  Call(App& app, std::string command, std::string args, shell::Reply reply = {})
      : app(app), command_(std::move(command)), args_(std::move(args)), reply_(std::move(reply)) {}

  App& app;
  AppState& state() const { return app.state; }
  shell::Shell& shell() const { return app.shell; }

  // The command's whole argument record, read from the arguments' JSON text in
  // one pass: the keys in `fields` by their readers, other keys skipped. A
  // record with several faults is refused for the first of `fields` that has
  // one ("invalid args `{key}` for command `{command}`: {reason}"); arguments
  // that are no object have no keys.
  // Sends the next bytes of the reply's JSON text ahead of the answer (Reply::send_ahead); an
  // answer other than a JsonText marked `rest` drops them.
  void send_ahead(std::string piece) const { reply_.send_ahead(std::move(piece)); }

  template <class R>
  Arg<R> args(std::initializer_list<Field<R>> fields) const {
    return args<R>(std::span<const Field<R>>(fields.begin(), fields.size()));
  }
  template <class R>
  Arg<R> args(std::span<const Field<R>> fields) const {
    R record{};
    std::vector<ArgKey> keys;
    keys.reserve(fields.size());
    for (const Field<R>& f : fields)
      keys.push_back({f.key, f.required, [&record, &f](JsonReader& r) { f.read(r, record); }});
    if (auto refused = read_args(keys)) return fail(std::move(*refused));
    return record;
  }

 private:
  // The refusal of the arguments, if any.
  std::optional<Rejected> read_args(std::span<const ArgKey> keys) const;

  std::string command_;
  std::string args_;  // JSON text
  shell::Reply reply_;
};

// How a command runs.
enum class Runs {
  here,      // inline, on the thread that delivers the request, answered before dispatch returns
  async,     // on the runtime's pool for short tasks
  blocking,  // on the runtime's pool for long jobs (transcription, speaker search, audio reload)
  in_order,  // off the delivering thread, one after another in the order they came
};

using Handler = Answer (*)(Call&);

struct Command {
  std::string_view name;
  Runs runs;
  Handler run;
};

// All of the page's commands, in a fixed order.
std::span<const Command> commands();
const Command* find_command(std::string_view name);

// Answers the request (now or from the task it starts) and returns true, or
// returns false, leaving it unanswered, when the name is no command.
bool dispatch_command(App& app, shell::Request request);

// A path as reply text; a path that is not UTF-8 cannot be written and rejects
// with "path contains invalid UTF-8 characters".
Answer path_reply(const std::filesystem::path& path);

}  // namespace vesmer
