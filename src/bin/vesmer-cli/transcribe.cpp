// The default command: transcribe the named files one by one with one model.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "bin/vesmer-cli/cli.h"
#include "bin/vesmer-cli/run.h"
#include "decode/decode.h"
#include "format/dispatch.h"
#include "vesmer/data.h"
#include "vesmer/engine.h"
#include "vesmer/speakers.h"

namespace fs = std::filesystem;

namespace vesmer::cli {

namespace {

constexpr const char* kSpeakerModel = "nemotron-3-diarization";

// Everything the command holds from its start to its end.
struct Loaded {
  Transcriber engine;
  std::string name;
  ModelPtr speaker_model;
  DiarizerPtr diarizer;
  std::optional<SpeakerSource> speakers;  // borrows speaker_model and diarizer
  std::string speaker_name;
};

Result<> load(Loaded& l, const CliOptions& o) {
  if (auto opened = open_transcriber(l.engine, o.model, o.threads); !opened) return opened;
  l.name = model_name(l.engine.model.get());
  if (!o.speakers) return {};

  fs::path speaker_path;
  if (o.diarizer) {
    speaker_path = *o.diarizer;
  } else {
    auto data = data_dir();
    if (!data) return fail("no folder for the app's data");
    speaker_path = *data / "models" / (std::string(kSpeakerModel) + ".vsf");
    std::error_code ec;
    if (!fs::is_regular_file(speaker_path, ec))
      return fail("the speaker model isn't downloaded: vesmer-cli download " + std::string(kSpeakerModel) +
                  " downloads it, or name one with --diarizer");
  }
  auto speaker = open_model_file(speaker_path);
  if (!speaker) return fail(speaker.error());
  l.speaker_model = std::move(*speaker);
  auto made = make_diarizer(l.speaker_model.get(), o.threads);
  if (!made) return fail(made.error());
  l.diarizer = std::move(made->diarizer);
  l.speakers.emplace();
  l.speakers->model = l.speaker_model.get();
  l.speakers->diarizer = l.diarizer.get();
  l.speakers->speaker_count = made->speakers;
  l.speaker_name = model_name(l.speaker_model.get());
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

// Writes the whole text over `path`; the failure text.
Result<> write_over(const fs::path& path, const std::string& text) {
  auto failed = [&](int err) {
    return fail("couldn't write " + lossy_utf8(path.string()) + ": " + os_error_text(err));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(errno);
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return failed(err);
    }
    at += (size_t)n;
  }
  if (::close(fd) != 0) return failed(errno);
  return {};
}

// One file: its transcript written, or the failure text.
Result<> transcribe_one(Loaded& l, const CliOptions& o, const std::string& arg,
                                          const std::string& name, bool show) {
  if (show) progress_line(name + ": reading the audio");
  auto decoded = decode_media(fs::path(arg));
  if (!decoded) return fail(problem_line(decode_problem(decoded.error())));
  const std::vector<float>& samples = *decoded;

  auto ran = transcribe_samples(l.engine.session.get(), l.engine.model.get(), samples, name, show,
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
  } else {
    std::error_code ec;
    if (o.files.size() == 1 && !fs::is_directory(*o.output, ec) && !ends_with_separator(*o.output)) {
      target = *o.output;
    } else {
      fs::create_directories(*o.output, ec);  // a failure shows at the write
      folder = *o.output;
    }
  }
  if (show) progress_line("");

  if (!folder && !target) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
      return fail(os_error_text(errno));
    return {};
  }
  fs::path written;
  if (target) {
    if (auto wrote = write_over(*target, text); !wrote) return wrote;
    written = *target;
  } else {
    auto created = create_free_file(*folder, stem, o.format, text);
    if (!created)
      return fail("couldn't write " + lossy_utf8(free_file_name(*folder, stem, o.format).string()) + ": " +
                  created.error());
    written = *created;
  }
  if (!o.quiet) std::fprintf(stderr, "%s: %s\n", name.c_str(), lossy_utf8(written.string()).c_str());
  return {};
}

}  // namespace

CliResult transcribe_files(const CliOptions& options) {
  Loaded loaded;
  if (auto loaded_ok = load(loaded, options); !loaded_ok) return fail(loaded_ok.error());
  const bool show = !options.quiet && stderr_is_console();
  int failed = 0;
  for (const std::string& arg : options.files) {
    const std::string name = display_name(arg);
    if (auto done = transcribe_one(loaded, options, arg, name, show); !done) {
      if (show) progress_line("");
      std::fprintf(stderr, "vesmer-cli: %s: %s\n", name.c_str(), done.error().c_str());
      ++failed;
    }
  }
  return failed > 0 ? 1 : 0;
}

}  // namespace vesmer::cli
