#pragma once
// The console program: its options, the command dispatch and the commands.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/job.h"
#include "editions/catalog.h"
#include "transcribe/handles.h"
#include "vesmer/result.h"
#include "vesmer_engine.h"

namespace vesmer::cli {

extern const std::string_view kUsage;

// What a command ends with: an exit code, or one error text for the entry to print.
using CliResult = Result<int>;

struct CliOptions {
  std::vector<std::string> files;
  std::string format = "txt";
  std::optional<std::string> model;
  std::optional<std::filesystem::path> output;
  std::optional<std::filesystem::path> ref_dir;
  std::optional<std::filesystem::path> diarizer;
  int32_t threads = 0;
  bool times = false;
  bool quiet = false;
  bool cpu = false;
  bool speakers = false;
};

CliResult run_cli(const std::vector<std::string>& args);

// Reads argv[1..] as an options record; the error text of the first bad argument.
Result<CliOptions> parse_options(const std::vector<std::string>& args, bool bench);

// "m:ss" below an hour, else "h:mm:ss", from the nearest whole second.
std::string duration_text(double seconds);

// `text` equals `lower` (in lower case) with ASCII letters in any case.
bool ascii_equal_nocase(std::string_view text, std::string_view lower);

// The speaker model's name with ASCII letters in any case.
bool is_diarizer_name(std::string_view text);

// Models.
Result<const CatalogModel*> find_cli_model(std::string_view word);
Result<std::filesystem::path> resolve_model(const std::optional<std::string>& model);
// For a model path that names a folder, a named pipe, a socket or a device:
// the text that says so; none for a file or a name with nothing there.
std::optional<std::string> not_a_model_file(const std::filesystem::path& path);
CliResult list_models();

// Sets the power state back when it goes, after the handles declared after it.
struct BusyEnd {
  BusyEnd() = default;
  BusyEnd(const BusyEnd&) = delete;
  BusyEnd& operator=(const BusyEnd&) = delete;
  ~BusyEnd();
};

// The transcription model and its context, held for a whole command; letting
// them go also sets the power state back.
struct Transcriber {
  BusyEnd busy;
  ModelPtr model;
  SessionPtr session;
};

// Resolves, opens and binds the model named by -m (or the app's).
Result<> open_transcriber(Transcriber& t, const std::optional<std::string>& model, int32_t threads);
Result<> adopt_downloaded_model(const std::filesystem::path& data_dir, const std::string& name);
bool cpu_edition_complete(const std::filesystem::path& models_folder, const CatalogModel& model);
// A regular file of exactly `size` bytes; its content is not looked at.
bool has_expected_size(const std::filesystem::path& path, uint64_t size);

// Progress on standard error: "\r" and the text padded to 79 characters (never
// cut); an empty text blanks the line. No newline.
void progress_line(std::string_view text);
// Whether progress lines are drawn: standard error is a terminal.
bool stderr_is_console();
// Writes `text` to standard output at once; else the system's words for why not
// (a full disk): output that is lost is a failure of the command.
Result<> write_stdout(std::string_view text);
// A path as a message shows it: made valid UTF-8 and its control characters escaped.
std::string shown_path(const std::filesystem::path& path);

// Tests only: the clock the download's waits and reports run on.
void set_download_clock_for_testing(const Clock& clock);

// The commands.
CliResult transcribe_files(const CliOptions& options);
CliResult run_bench(const CliOptions& options);

// The download command: the arguments after "download".
CliResult download_command(const std::vector<std::string>& args);

}  // namespace vesmer::cli
