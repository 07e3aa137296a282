// The bench command: times the transcription of media files with one model.
#include <time.h>

#include <cstdio>
#include <new>

#include "bin/vesmer-cli/bench.h"
#include "bin/vesmer-cli/cli.h"
#include "bin/vesmer-cli/run.h"
#include "decode/decode.h"
#include "transcribe/engine.h"
#include "vesmer/files.h"
#include "vesmer/json_text.h"
#include "vesmer/text.h"
#include "vesmer/version.h"

namespace fs = std::filesystem;

namespace vesmer::cli {

namespace {

double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// The name up to its last dot; a name whose only dot leads is its own stem.
std::string stem_of(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The failure text when the two texts differ too much to be aligned in the
// memory there is: the alignment takes a byte for each pair of differing words.
Result<ReferenceOutcome> reference_for(const fs::path& ref_dir, const std::string& name,
                                       const std::string& transcript) {
  const fs::path path = ref_dir / (stem_of(name) + ".txt");
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return UnreadableReference{};
  try {
    return score::score_transcript(transcript, *text);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory to compare the transcript with " + terminal_text(lossy_utf8(path.string())));
  }
}

}  // namespace

CliResult run_bench(const CliOptions& options) {
  Transcriber held;
  auto listed = bench_file_list(options.files);
  if (!listed) return fail(listed.error());
  const std::vector<fs::path>& files = *listed;

  if (auto opened = open_transcriber(held, options.model, options.threads); !opened)
    return fail(opened.error());

  const BenchSetup setup{kVersion, model_name(held.model.get()), "CPU", backend_description(),
                         lossy_utf8(vs_compiler()), vs_session_threads(held.session.get())};
  const bool show = !options.quiet && stderr_is_console();
  const bool json = options.format == "json";
  // A report that cannot be written ends the command at once, as a failure: no file is
  // timed for a report nobody gets.
  if (!json)
    if (auto wrote = write_stdout(bench_header(setup)); !wrote) return fail(wrote.error());

  std::vector<BenchFile> done;
  BenchTotals totals;
  int failed = 0;
  for (const fs::path& file : files) {
    const std::string name = last_component(file.string()).value_or("");
    const std::string shown = terminal_text(name);
    if (show) progress_line(shown + ": reading the audio");
    BenchFile record{name, 0, 0, {}, NoReference{}};
    std::string transcript;
    std::optional<std::string> failure;
    auto decoded = decode_media(file);
    if (!decoded) {
      failure = problem_line(decode_problem(decoded.error()));
    } else {
      const std::vector<float>& samples = *decoded;
      const double start = now_seconds();
      auto ran = transcribe_samples(held.session.get(), held.model.get(), samples, shown, show, nullptr);
      const double elapsed = now_seconds() - start;
      record.seconds = elapsed > 0 ? elapsed : 0;
      record.audio_seconds = (double)samples.size() / 16000.0;
      if (!ran) {
        failure = ran.error();
      } else {
        const auto& segments = ran->segments;
        record.transcript_hash = transcript_hash(segments);
        for (size_t i = 0; i < segments.size(); ++i) {
          if (i) transcript += '\n';
          transcript += segments[i].text;
        }
      }
    }
    decoded = std::vector<float>{};
    if (show) progress_line("");
    if (!failure && options.ref_dir) {
      auto reference = reference_for(*options.ref_dir, name, transcript);
      if (reference)
        record.reference = std::move(*reference);
      else
        failure = std::move(reference).error();
    }
    if (failure) {
      std::fprintf(stderr, "vesmer-cli: %s: %s\n", shown.c_str(), terminal_text(*failure).c_str());
      ++failed;
      continue;
    }
    if (!json)
      if (auto wrote = write_stdout(bench_row(record)); !wrote) return fail(wrote.error());
    add_to_totals(totals, record);
    done.push_back(std::move(record));
  }
  if (done.empty()) return 1;
  auto wrote = write_stdout(json ? bench_report_json(setup, done, totals) + "\n"
                                 : bench_total_line(totals) + bench_summary_line(totals));
  if (!wrote) return fail(wrote.error());
  return failed > 0 ? 1 : 0;
}

}  // namespace vesmer::cli
