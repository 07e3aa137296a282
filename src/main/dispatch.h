#pragma once
// The page's commands: the table of all of them, how each runs, and the readers
// of their arguments.
//
// A command is a handler `Answer name(Call&)` and one line in the table
// (commands.cpp) saying how it runs. The handler reads its arguments through the
// Call, in the order the command declares them, and returns at the first that
// fails (`if (!id) return fail(id.error());`); the dispatcher then answers the
// page with the reply value, the problem record or the argument's text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app_state.h"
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
};

// A failed command as the page receives it: a problem record, or a text (an
// argument that cannot be read, a reply that cannot be written).
struct Rejected {
  Json value;
  Rejected(const Problem& problem) : value(shell::problem_json(problem)) {}
  Rejected(std::string text) : value(std::move(text)) {}
  Rejected(const char* text) : value(text) {}
};

// A command's reply value, or its rejection.
using Answer = Result<Json, Rejected>;
template <class T>
using Arg = Result<T, Rejected>;

// One file for `save_many`: the media file the transcript came from, the format
// and the whole text.
struct Export {
  std::string original;
  std::string ext;
  std::string text;
};

// One request as its handler sees it.
class Call {
 public:
  Call(App& app, std::string command, Json args)
      : app(app), command_(std::move(command)), args_(std::move(args)) {}

  App& app;
  AppState& state() const { return app.state; }
  shell::Shell& shell() const { return app.shell; }
  const std::string& command() const { return command_; }

  // ---- arguments, by their key ----
  Arg<uint32_t> job_id(std::string_view key) const;  // 0 to 4,294,967,295
  Arg<std::string> text(std::string_view key) const;
  Arg<double> number(std::string_view key) const;
  Arg<bool> flag(std::string_view key) const;
  Arg<std::vector<std::string>> texts(std::string_view key) const;
  // Absent or null reads as none.
  Arg<std::optional<std::string>> optional_text(std::string_view key) const;
  Arg<std::optional<std::vector<std::string>>> optional_texts(std::string_view key) const;
  Arg<std::vector<Segment>> segments(std::string_view key) const;
  Arg<std::vector<Stretch>> stretches(std::string_view key) const;
  Arg<std::vector<Export>> exports(std::string_view key) const;

  // The value of `key` read by `read(JsonReader&)`, for a command's own records;
  // a reader's fault becomes the invalid-args text.
  template <class F>
  auto read(std::string_view key, F&& read) const -> Arg<decltype(read(std::declval<JsonReader&>()))> {
    const Json* value = find(key);
    if (!value) return fail(missing(key));
    auto r = JsonReader::read(reader_text(*value), false, read);
    if (!r) return fail(invalid(key, r.error()));
    return std::move(*r);
  }

  // The raw value of `key`, or none when absent.
  const Json* find(std::string_view key) const;
  // "invalid args `{key}` for command `{command}`: {reason}".
  Rejected invalid(std::string_view key, const std::string& reason) const;
  Rejected missing(std::string_view key) const;

 private:
  std::string command_;
  Json args_;
};

// How a command runs.
enum class Runs {
  here,      // inline, on the thread that delivers the request, answered before dispatch returns
  async,     // on the runtime's pool for short tasks
  blocking,  // on the runtime's pool for long jobs (transcription, speaker search, audio reload)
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
