// The default command: transcribe the named files one by one with one model.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "bin/vesmer-cli/cli.h"
#include "bin/vesmer-cli/run.h"
#include "decode/decode.h"
#include "editions/catalog.h"
#include "format/dispatch.h"
#include "transcribe/engine.h"
#include "transcribe/speakers.h"
#include "vesmer/data.h"
#include "vesmer/files.h"
#include "vesmer/result.h"
#include "vesmer/text.h"

namespace fs = std::filesystem;

namespace vesmer::cli {

namespace {

// Everything the command holds from its start to its end.
struct Loaded {
  Transcriber engine;
  std::string name;
  std::optional<SpeakerModel> speaker;
  std::optional<SpeakerSource> speakers;  // borrows the speaker model and its diarizer
  std::string speaker_name;
};

Result<> load(Loaded& l, const CliOptions& o) {
  if (auto opened = open_transcriber(l.engine, o.model, o.threads); !opened) return opened;
  l.name = model_name(l.engine.model.get());
  if (!o.speakers) return {};

  fs::path speaker_path;
  if (o.diarizer) {
    speaker_path = *o.diarizer;
    if (auto wrong = not_a_model_file(speaker_path)) return fail(*wrong);
  } else {
    auto data = data_dir();
    if (!data) return fail("no folder for the app's data");
    const DiarizerModel& model = diarizer_model();
    speaker_path = models_dir(*data) / model.file.file;
    std::error_code ec;
    if (!fs::is_regular_file(speaker_path, ec))
      return fail("the speaker model isn't downloaded: vesmer-cli download " + model.name +
                  " downloads it, or name one with --diarizer");
  }
  auto speaker = open_speaker_model(speaker_path, o.threads);
  if (!speaker) return fail(speaker.error());
  l.speaker = std::move(*speaker);
  l.speakers = speaker_source(*l.speaker);
  l.speaker_name = model_name(l.speaker->model.get());
  return {};
}

// The file's name as the lines about it show it: the argument's last
// component, or the whole argument when it has none.
std::string display_name(const std::string& arg) {
  std::optional<std::string> last = last_component(arg);
  return last ? *last : lossy_utf8(arg);
}

bool ends_with_separator(const fs::path& p) {
  const std::string& s = p.native();
  return !s.empty() && (s.back() == '/' || s.back() == '\\');
}

// The standard stream (1 or 2) that `path` names (/dev/stdout, /proc/self/fd/1,
// the file it was sent to), if any: opened again, a file that the stream
// appends to would be cut, or replaced under it.
std::optional<int> standard_stream(const fs::path& path) {
  struct stat at{};
  if (::stat(path.c_str(), &at) != 0) return std::nullopt;
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && st.st_dev == at.st_dev && st.st_ino == at.st_ino) return fd;
  }
  return std::nullopt;
}

// Writes the whole text to `path`, the failure text. A standard stream named
// by a path is written as it is; anything else as `save_over` writes it.
Result<> write_over(const fs::path& path, const std::string& text) {
  const std::string failed = "couldn't write " + lossy_utf8(path.string()) + ": ";
  if (auto stream = standard_stream(path)) {
    if (*stream == STDOUT_FILENO) {
      if (auto wrote = write_stdout(text); !wrote) return fail(failed + wrote.error());
      return {};
    }
    std::fflush(stderr);
    if (const int err = write_all(STDERR_FILENO, text); err != 0) return fail(failed + os_error_text(err));
    return {};
  }
  if (auto saved = save_over(path, text); !saved) return fail(failed + os_error_text(saved.error()));
  return {};
}

// The one path -o names as the transcript itself, when it does.
std::optional<fs::path> single_target(const CliOptions& o) {
  std::error_code ec;
  if (!o.output || o.files.size() != 1 || fs::is_directory(*o.output, ec) || ends_with_separator(*o.output))
    return std::nullopt;
  return *o.output;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Refuses an -o that is one of the files the command reads: writing the
// transcript there would destroy the input or the model.
Result<> check_output(const CliOptions& o) {
  auto target = single_target(o);
  if (!target) return {};
  const std::string shown = terminal_text(lossy_utf8(target->string()));
  if (same_file(*target, o.files[0]))
    return fail("-o " + shown + " is the file being transcribed; name another output");
  if (auto model = resolve_model(o.model))
    if (same_file(*target, *model))
      return fail("-o " + shown + " is the model file; name another output");
  if (o.diarizer && same_file(*target, *o.diarizer))
    return fail("-o " + shown + " is the speaker model file; name another output");
  return {};
}

// One file: its transcript written, or the failure text.
Result<> transcribe_one(Loaded& l, const CliOptions& o, const std::string& arg,
                                          const std::string& name, bool show) {
  if (show) progress_line(terminal_text(name) + ": reading the audio");
  auto decoded = decode_media(fs::path(arg));
  if (!decoded) return fail(problem_line(decode_problem(decoded.error())));
  const std::vector<float>& samples = *decoded;

  auto ran = transcribe_samples(l.engine.session.get(), l.engine.model.get(), samples, terminal_text(name), show,
                                l.speakers ? &*l.speakers : nullptr);
  if (!ran) return fail(ran.error());
  const FileRun& run = *ran;

  ExportDoc doc{name, run.segments, (double)samples.size() / 16000.0, l.name, std::nullopt,
                std::nullopt, true};
  if (l.speakers) {
    doc.names = std::vector<std::string>{};
    doc.diarizer = l.speaker_name;
  }
  auto rendered = write_format(o.format, doc, o.times, chunks_member(run.chunks));
  if (!rendered) return fail(rendered.error());
  const std::string& text = *rendered;

  // Where it goes. Beside the inputs and in a folder nothing is replaced.
  const std::string stem = export_stem(fs::path(arg));
  std::optional<fs::path> folder, target;
  if (!o.output) {
    if (o.files.size() > 1) {
      fs::path parent = fs::path(arg).parent_path();
      folder = parent.empty() ? fs::path(".") : parent;
    }
  } else if (!(target = single_target(o))) {
    std::error_code ec;
    fs::create_directories(*o.output, ec);  // a failure shows at the write
    folder = *o.output;
  }
  if (show) progress_line("");

  if (!folder && !target) return write_stdout(text);
  fs::path written;
  if (target) {
    if (auto wrote = write_over(*target, text); !wrote) return wrote;
    written = *target;
  } else {
    auto created = create_free_file(*folder, stem, o.format, text);
    if (!created)
      return fail("couldn't write " + lossy_utf8(free_file_name(*folder, stem, o.format).string()) + ": " +
                  os_error_text(created.error()));
    written = *created;
  }
  if (!o.quiet)
    std::fprintf(stderr, "%s: %s\n", terminal_text(name).c_str(),
                 terminal_text(lossy_utf8(written.string())).c_str());
  return {};
}

}  // namespace

CliResult transcribe_files(const CliOptions& options) {
  if (auto checked = check_output(options); !checked) return fail(checked.error());
  Loaded loaded;
  if (auto loaded_ok = load(loaded, options); !loaded_ok) return fail(loaded_ok.error());
  const bool show = !options.quiet && stderr_is_console();
  int failed = 0;
  for (const std::string& arg : options.files) {
    const std::string name = display_name(arg);
    if (auto done = transcribe_one(loaded, options, arg, name, show); !done) {
      if (show) progress_line("");
      std::fprintf(stderr, "vesmer-cli: %s: %s\n", terminal_text(name).c_str(),
                   terminal_text(done.error()).c_str());
      ++failed;
    }
  }
  return failed > 0 ? 1 : 0;
}

}  // namespace vesmer::cli
