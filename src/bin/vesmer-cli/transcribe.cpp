// The default command: transcribe the named files one by one with one model.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "bin/vesmer-cli/cli.h"
#include "bin/vesmer-cli/run.h"
#include "decode/decode.h"
#include "format/captions.h"
#include "format/dispatch.h"
#include "format/json_export.h"
#include "format/writers.h"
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
  vs_model* speaker_model = nullptr;
  std::optional<SpeakerSource> speakers;
  std::string speaker_name;

  Loaded() = default;
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  ~Loaded() {
    if (speakers) vs_diarizer_free(speakers->diarizer);
    if (speaker_model) vs_model_free(speaker_model);
  }
};

std::optional<std::string> load(Loaded& l, const CliOptions& o) {
  if (auto failure = open_transcriber(l.engine, o.model, o.threads)) return failure;
  l.name = model_name(l.engine.model);
  if (!o.speakers) return std::nullopt;

  fs::path speaker_path;
  if (o.diarizer) {
    speaker_path = *o.diarizer;
  } else {
    auto data = data_dir();
    if (!data) return std::string("no folder for the app's data");
    speaker_path = *data / "models" / (std::string(kSpeakerModel) + ".vsf");
    std::error_code ec;
    if (!fs::is_regular_file(speaker_path, ec))
      return "the speaker model isn't downloaded: vesmer-cli download " + std::string(kSpeakerModel) +
             " downloads it, or name one with --diarizer";
  }
  auto speaker = open_model_file(speaker_path);
  if (auto* error = std::get_if<std::string>(&speaker)) return *error;
  l.speaker_model = std::get<vs_model*>(speaker);
  auto made = make_diarizer(l.speaker_model, o.threads);
  if (auto* error = std::get_if<std::string>(&made)) return *error;
  const MadeDiarizer& d = std::get<MadeDiarizer>(made);
  l.speakers.emplace();
  l.speakers->model = l.speaker_model;
  l.speakers->diarizer = d.diarizer;
  l.speakers->speaker_count = d.speakers;
  l.speaker_name = model_name(l.speaker_model);
  return std::nullopt;
}

// The file's name as the lines about it show it: the argument's last
// component, or the whole argument when it has none.
std::string display_name(const std::string& arg) {
  std::optional<std::string> last = last_component(arg);
  return last ? *last : lossy_utf8(arg);
}

// The transcript's text in the chosen format, or the failure text.
std::variant<std::string, std::string> render(const CliOptions& o, const ExportDoc& doc,
                                              const std::vector<ChunkStat>& chunks) {
  if (o.format == "txt") return std::variant<std::string, std::string>(std::in_place_index<0>, write_txt(doc, o.times));
  if (o.format == "md") return std::variant<std::string, std::string>(std::in_place_index<0>, write_md(doc, o.times));
  auto built = build_captions(doc);
  if (auto* failure = std::get_if<std::string>(&built))
    return std::variant<std::string, std::string>(std::in_place_index<1>, *failure);
  const auto& captions = std::get<std::vector<Caption>>(built);
  std::string text = o.format == "srt"   ? write_srt(captions)
                     : o.format == "vtt" ? write_vtt(captions, doc.names)
                                         : write_json_with_chunks(doc, captions, chunks);
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(text));
}

bool ends_with_separator(const fs::path& p) {
  const std::string& s = p.native();
  return !s.empty() && (s.back() == '/' || s.back() == '\\');
}

// Writes the whole text over `path`; the failure text.
std::optional<std::string> write_over(const fs::path& path, const std::string& text) {
  auto failed = [&](int err) { return "couldn't write " + lossy_utf8(path.string()) + ": " + os_error_text(err); };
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
  return std::nullopt;
}

// One file: its transcript written, or the failure text.
std::optional<std::string> transcribe_one(Loaded& l, const CliOptions& o, const std::string& arg,
                                          const std::string& name, bool show) {
  if (show) progress_line(name + ": reading the audio");
  auto decoded = decode_media(fs::path(arg));
  if (auto* error = std::get_if<DecodeError>(&decoded)) return problem_line(decode_problem(*error));
  const std::vector<float>& samples = std::get<std::vector<float>>(decoded);

  auto ran = transcribe_samples(l.engine.session, l.engine.model, samples, name, show,
                                l.speakers ? &*l.speakers : nullptr);
  if (auto* error = std::get_if<std::string>(&ran)) return *error;
  const FileRun& run = std::get<FileRun>(ran);

  ExportDoc doc{name, run.segments, (double)samples.size() / 16000.0, l.name, std::nullopt,
                std::nullopt, true};
  if (l.speakers) {
    doc.names = std::vector<std::string>{};
    doc.diarizer = l.speaker_name;
  }
  auto rendered = render(o, doc, run.chunks);
  if (rendered.index() == 1) return std::get<1>(rendered);
  const std::string& text = std::get<0>(rendered);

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
      return os_error_text(errno);
    return std::nullopt;
  }
  fs::path written;
  if (target) {
    if (auto failure = write_over(*target, text)) return failure;
    written = *target;
  } else {
    auto created = create_free_file(*folder, stem, o.format, text);
    if (auto* error = std::get_if<std::string>(&created))
      return "couldn't write " + lossy_utf8(free_file_name(*folder, stem, o.format).string()) + ": " + *error;
    written = std::get<fs::path>(created);
  }
  if (!o.quiet) std::fprintf(stderr, "%s: %s\n", name.c_str(), lossy_utf8(written.string()).c_str());
  return std::nullopt;
}

}  // namespace

CliResult transcribe_files(const CliOptions& options) {
  Loaded loaded;
  if (auto failure = load(loaded, options)) return *failure;
  const bool show = !options.quiet && stderr_is_console();
  int failed = 0;
  for (const std::string& arg : options.files) {
    const std::string name = display_name(arg);
    if (auto failure = transcribe_one(loaded, options, arg, name, show)) {
      if (show) progress_line("");
      std::fprintf(stderr, "vesmer-cli: %s: %s\n", name.c_str(), failure->c_str());
      ++failed;
    }
  }
  return failed > 0 ? 1 : 0;
}

}  // namespace vesmer::cli
