// Rebuilding a stored transcript's playback audio from its media file, once
// the cache has let the old copy go.
#include <cmath>
#include <system_error>

#include "audio/playback_wav.h"
#include "commands.h"
#include "decode/decode.h"
#include "recent/transcript.h"
#include "recent_jobs.h"
#include "vesmer/data.h"
#include "vesmer/files.h"
#include "vesmer/text.h"

namespace vesmer {

namespace fs = std::filesystem;

namespace {

// Whether `samples` at 16 kHz last the transcript's duration to within 0.1 s.
// The duration was stored as a sample count / 16000, so the two are compared
// in whole samples: a difference of exactly 0.1 s is not lost to rounding.
bool same_length(uint64_t samples, double duration) {
  const double expected = std::round(duration * 16000);
  if (!std::isfinite(expected)) return false;
  return std::fabs((double)samples - expected) <= 1600;
}

}  // namespace

Result<std::vector<float>, Problem> decode_transcribed(const fs::path& media, double duration) {
  auto decoded = decode_media(media);
  if (!decoded) return fail(decode_problem(decoded.error()));
  if (!same_length(decoded->size(), duration)) return fail(make_problem("play.changed"));
  return std::move(*decoded);
}

Result<fs::path, Problem> reload_audio_job(App& app, const std::string& id) {
  const std::optional<std::string> data = app.shell.data_dir();
  if (!data) return fail(no_data_folder());
  auto transcript = read_transcript(*data, id);
  if (!transcript) return fail(std::move(transcript).error());

  const fs::path& source = transcript->item.path;
  std::error_code ec;
  if (source.empty() || !fs::is_regular_file(source, ec)) return fail(make_problem("play.moved"));
  auto decoded = decode_transcribed(source, transcript->item.duration);
  if (!decoded) return fail(std::move(decoded).error());

  const std::optional<std::string> folder = app.shell.audio_dir();
  if (!folder) return fail(no_data_folder());
  // Two reloads of one id would share the ".part" file.
  auto held = lock_file(cached_audio_path(*folder, id));
  auto wrote = write_wav(*folder, id, *decoded);
  if (!wrote) return fail(unexpected_problem(wrote.error().message()));
  return *wrote;
}

struct ReloadAudioArgs {
  std::string id;
};

Answer reload_audio(Call& call) {
  auto a = call.args<ReloadAudioArgs>({{"id", &ReloadAudioArgs::id}});
  if (!a) return fail(a.error());
  auto path = reload_audio_job(call.app, a->id);
  if (!path) return fail(path.error());
  return Json(lossy_utf8(path->native()));
}

}  // namespace vesmer
