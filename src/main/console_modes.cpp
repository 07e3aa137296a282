/*
 * Downloads a catalog model or transcribes one media file from the command line, with results on
 * standard output and failures on standard error. A download goes from catalog lookup to a
 * prepared job, then to a worker whose outcome picks the exit code. A transcription decodes the
 * file, opens a model session and passes the samples through the engine, whose chunks gather in a
 * ChunkRun until they are settled into segments. Each mode returns at its first failure, so a
 * later step can rely on the earlier ones.
 */
#include "console_modes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "bridge.h"
#include "decode/decode.h"
#include "download/worker.h"
#include "editions/catalog.h"
#include "transcribe/chunk_run.h"
#include "transcribe/engine.h"
#include "vesmer/c_numbers.h"
#include "vesmer/json_text.h"
#include "vesmer/transcript_json.h"
#include "vesmer/text.h"

namespace vesmer {

namespace fs = std::filesystem;

namespace {

// The download's failure line comes after the worker's progress line, which has
// no line break of its own.
int download_failed(const std::string& text) {
  std::fprintf(stderr, "\nvesmer: %s\n", terminal_lines(lossy_utf8(text)).c_str());
  return 1;
}

int transcribe_failed(const std::string& text) {
  std::fprintf(stderr, "vesmer: %s\n", terminal_lines(lossy_utf8(text)).c_str());
  return 1;
}

}  // namespace

int download_mode(const std::vector<std::string>& args) {
  constexpr const char* kUsage = "--download NAME DIR";
  // The mode word is args[0], so fewer than two entries means there is no name to look up.
  if (args.size() < 2) return download_failed(kUsage);
  // The name is tested before the count: a known name without a folder is a usage fault.
  const CatalogModel* model = catalog_model(args[1]);
  if (!model) return download_failed("no such model");
  if (args.size() < 3) return download_failed(kUsage);
  fs::path dir = args[2];

  std::shared_ptr<DownloadJob> job = prepare_download(*model, dir);
  if (!job) return download_failed("nothing to download");
  // Two layers of outcome: the outer one fails when the thread could not start, and the inner one
  // is empty when the download ran but gave no file.
  auto got = run_console_download(*job, [&] { return console_download_worker(job, *model, dir); });
  if (!got) {
    std::fprintf(stderr, "vesmer: the download thread could not be started: %s\n", got.error().c_str());
    return 101;
  }
  if (*got) {
    std::printf("\nverified: %s\n", terminal_text(lossy_utf8((*got)->native())).c_str());
    return 0;
  }
  // The worker hands back no reason with its empty result; the reason, if there is one, is in the
  // job's progress.
  DownloadProgress snapshot = download_snapshot(*job);
  return download_failed(snapshot.problem ? problem_line(*snapshot.problem) : std::string());
}

Result<std::vector<Segment>> headless_transcribe(const vs_model* model, vs_session* session,
                                                 const std::vector<float>& samples, bool json) {
  // Flushed after each batch so that a pipe gets the segments as they finish. A start of 3.5
  // prints as "3.50", padded to ten characters.
  auto print = [json](std::span<const Segment> segments) {
    if (json) return;
    for (const Segment& s : segments) std::fputs(c_format("%10.2f  %s\n", s.start, s.text.c_str()).c_str(), stdout);
    std::fflush(stdout);
  };
  ChunkRun run = new_chunk_run(model, samples, nullptr);
  auto result = run_transcription(session, samples, [&](const Chunk& chunk) {
    // Without speakers nothing in a chunk can fail.
    if (keep_chunk(run, chunk))
      if (auto added = push_chunk(run, chunk, chunk.last)) print(added->segments);
    return false;
  });
  if (!result) return fail(result.error());
  // Must follow the engine's last chunk: a segment may still be open in the run. It is printed
  // alone, as the earlier ones already were.
  auto rest = settle_chunks(run, true);
  if (!rest) return fail(rest.error());
  if (*rest) {
    run.segments.push_back(std::move(**rest));
    print(std::span<const Segment>(&run.segments.back(), 1));
  }
  // A member is not moved implicitly on return; without std::move the whole list would be copied.
  return std::move(run.segments);
}

int transcribe_mode(const std::vector<std::string>& args) {
  if (args.size() < 2) return transcribe_failed("--transcribe FILE [--model VSF] [--json]");
  const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
  std::string model_path;
  if (auto m = std::find(args.begin(), args.end(), "--model"); m != args.end()) {
    // Tested before the next word is read, which would otherwise be past the end.
    if (m + 1 == args.end()) return transcribe_failed("--model needs a path");
    model_path = *(m + 1);
  } else {
    const char* env = std::getenv("VESMER_MODEL");
    if (!env || !is_valid_utf8(env)) return transcribe_failed("--model VSF, or VESMER_MODEL");
    model_path = env;
  }
  // The file is always the word after the mode, whatever it reads.
  const std::string& file = args[1];

  const auto t0 = std::chrono::steady_clock::now();
  auto decoded = decode_media(file);
  if (!decoded) return transcribe_failed(problem_line(decode_problem(decoded.error())));
  const std::vector<float>& samples = *decoded;
  const double fps = video_frame_rate(file);
  // Taken before the model is opened, so the time reported as transcribing includes loading it,
  // and the decoding time includes reading the frame rate.
  const auto t1 = std::chrono::steady_clock::now();

  auto opened = open_model_session(model_path, thread_count());
  if (!opened) return transcribe_failed(opened.error());
  const vs_model* model = opened->model.get();
  vs_session* session = opened->session.get();
  auto segments = headless_transcribe(model, session, samples, json);
  if (!segments) return transcribe_failed(segments.error());
  if (json) std::printf("%s\n", segments_json(*segments).c_str());
  std::fflush(stdout);

  auto seconds = [](std::chrono::steady_clock::duration d) {
    return d.count() < 0 ? 0.0 : std::chrono::duration<double>(d).count();
  };
  const std::string video = fps > 0 ? c_format(", video at %.3f fps", fps) : "";
  // The summary goes to standard error, leaving standard output with the transcript alone. Samples
  // are counted at 16000 a second: 48000 of them give 3.000 s.
  std::fputs(c_format("%zu segments, %.3f s of audio%s: decoded in %.3f s, transcribed in %.3f s (%s, %s, %d threads)\n",
                      segments->size(), (double)samples.size() / 16000.0, video.c_str(), seconds(t1 - t0),
                      seconds(std::chrono::steady_clock::now() - t1), model_name(model).c_str(),
                      backend_description().c_str(), (int)vs_session_threads(session))
                 .c_str(),
             stderr);
  return 0;
}

}  // namespace vesmer
