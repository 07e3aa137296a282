// Finding the speakers of a stored transcript: the recording streamed through
// the speaker model with "finding" events, then every word's speaker, the
// segments cut where it changes, and the transcript stored again.
#include <algorithm>
#include <cmath>

#include "audio/playback_wav.h"
#include "commands.h"
#include "editions/catalog.h"
#include "job_events.h"
#include "recent/store.h"
#include "recent/transcript.h"
#include "recent_jobs.h"
#include "transcribe/engine.h"
#include "transcribe/speakers.h"
#include "vesmer/data.h"
#include "vesmer/files.h"
#include "vesmer/json_text.h"
#include "vesmer/transcript_json.h"

namespace vesmer {

namespace fs = std::filesystem;

namespace {

// Marks a transcript as searched until the job ends. Marked and cleared under
// the transcript's file lock, as edits check it, so an edit either lands
// before the search reads the transcript or is refused.
class Searching {
 public:
  Searching(AppState& state, fs::path file, std::string id)
      : state_(state), file_(std::move(file)), id_(std::move(id)) {}
  ~Searching() {
    if (!marked_) return;
    auto held = lock_file(file_);
    state_.finding.lock()->erase(id_);
  }
  Searching(const Searching&) = delete;
  Searching& operator=(const Searching&) = delete;

  // False when a search of this transcript runs already.
  bool mark() {
    auto held = lock_file(file_);
    marked_ = state_.finding.lock()->insert(id_).second;
    return marked_;
  }

 private:
  AppState& state_;
  fs::path file_;
  std::string id_;
  bool marked_ = false;
};

Problem being_found() { return unexpected_problem("the speakers are being found"); }

// {"recent", "done", "closed", "open"}; a failed send loses that one event.
void emit_finding(shell::Shell& shell, const std::string& id, double done, std::span<const Stretch> closed,
                  const std::vector<Stretch>& open) {
  try {
    std::string out = "{";
    JsonMembers m{out};
    m.text("recent", id);
    m.number("done", done);
    m.key("closed");
    append_stretches_json(out, closed);
    m.key("open");
    append_stretches_json(out, open);
    out += '}';
    shell.emit_text("finding", std::move(out));
  } catch (const std::exception&) {
  }
}

// Feeds the recording in passes of 1% of it (one second at least), telling the
// page of each whole percent; the probabilities of every frame, flushed.
Result<std::vector<float>, Problem> search_recording(shell::Shell& shell, const std::string& id,
                                                     const CachedDiarizer& dia, const std::vector<float>& samples,
                                                     const std::vector<vs_span>& spans) {
  const vs_model* model = dia.loaded.model.get();
  SpeakerSearch search = new_speaker_search(model);
  std::vector<float> probabilities;
  const uint64_t total = samples.size();
  const uint64_t second = vs_model_sample_rate(model);
  size_t sent = 0;
  uint64_t percent_sent = 0;
  for (uint64_t position = 0;;) {
    const uint64_t end = std::min(position + std::max(std::max(total, position) / 100, second), total);
    if (position >= end) break;
    if (vs_diarizer_feed(dia.loaded.diarizer.get(), samples.data() + position, end - position, collect_frames,
                         &probabilities) != 0)
      return fail(unexpected_problem(kSpeakersOutOfMemory));
    advance_speaker_search(search, model, probabilities, spans);
    position = end;
    const double x = (double)position / (double)std::max(total, position);
    const uint64_t percent = (uint64_t)std::clamp(x * 100, 0.0, 4294967295.0);
    if (percent > percent_sent) {
      emit_finding(shell, id, x, std::span(search.closed).subspan(sent), search.open_stretches);
      sent = search.closed.size();
      percent_sent = percent;
    }
  }
  if (auto flushed = flush_diarizer(dia.loaded.diarizer.get(), probabilities); !flushed)
    return fail(unexpected_problem(flushed.error()));
  return probabilities;
}

// Writes the found speakers into the transcript as it is now: nothing when it
// was forgotten meanwhile (or its words are no longer those searched), so a
// forgotten transcript never comes back.
Result<void, Problem> store_found(const fs::path& data, const std::string& id, const std::vector<Segment>& searched,
                                  const FoundResult& found) {
  RecentLock listed(data, false);
  auto held = lock_file(transcript_path(data, id));
  const std::vector<Item> items = load_recent_index(data).items;
  if (std::none_of(items.begin(), items.end(), [&](const Item& item) { return item.id == id; }))
    return fail(make_problem("recent.gone"));
  auto now = read_transcript(data, id);
  if (!now) return fail(std::move(now).error());
  if (!same_words(now->segments, searched))
    return fail(unexpected_problem("the transcript changed while its speakers were found"));
  now->segments = found.segments;
  now->stretches = found.stretches;
  now->diarizer = found.diarizer;
  now->names.clear();
  now->hidden = false;
  return save_transcript(data, *now);
}

}  // namespace

Result<FoundResult, Problem> find_speakers_job(App& app, const std::string& id) {
  shell::Shell& shell = app.shell;
  shell::KeepAwake awake(shell);
  const std::optional<std::string> data_text = shell.data_dir();
  if (!data_text) return fail(no_data_folder());
  const fs::path data = *data_text;
  const std::optional<fs::path> speaker_path = diarizer_model_path(data);
  if (!speaker_path) return fail(make_problem("speakers.no_model"));

  Searching searching(app.state, transcript_path(data, id), id);
  if (is_recent_id(id) && !searching.mark()) return fail(being_found());
  auto stored = read_transcript(data, id);
  if (!stored) return fail(std::move(stored).error());
  const Transcript& transcript = *stored;

  // The playback copy when the cache still has it: it is the audio transcribed.
  // Else the media file, unless another recording has taken its place.
  const std::optional<std::string> audio_dir = shell.audio_dir();
  if (!audio_dir) return fail(no_data_folder());
  fs::path source = cached_audio_path(*audio_dir, id);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) source = transcript.item.path;
  auto decoded = decode_transcribed(source, transcript.item.duration);
  if (!decoded) return fail(std::move(decoded).error());

  FoundResult found;
  {
    auto slot = app.state.diarizer_cache.lock();
    auto cached = load_diarizer_cached(*slot, *speaker_path);
    if (!cached) return fail(load_problem("problem.unexpected", cached.error(), *speaker_path));
    const CachedDiarizer& dia = **cached;
    const vs_model* model = dia.loaded.model.get();
    found.diarizer = model_name(model);
    vs_diarizer_reset(dia.loaded.diarizer.get());
    const std::vector<vs_span> spans = word_spans(transcript.segments, (double)vs_model_sample_rate(model));
    auto probabilities = search_recording(shell, id, dia, *decoded, spans);
    if (!probabilities) return fail(std::move(probabilities).error());
    FoundSpeakers speakers = settle_speaker_search(model, *probabilities, transcript.segments, spans);
    found.segments = std::move(speakers.segments);
    found.stretches = std::move(speakers.stretches);
  }
  if (auto saved = store_found(data, id, transcript.segments, found); !saved) return fail(std::move(saved).error());
  return found;
}

std::string found_speakers_text(const FoundResult& found) {
  auto write = [&](std::string& out, bool lists) {
    out += '{';
    JsonMembers m{out};
    m.key("segments");
    append_segments_json(out, lists ? std::span(found.segments) : std::span<const Segment>());
    m.key("stretches");
    append_stretches_json(out, lists ? std::span(found.stretches) : std::span<const Stretch>());
    m.text("diarizer", found.diarizer);
    out += '}';
  };
  std::string out;
  write(out, true);
  if (out.size() <= kFoundWholeBytes) return out;
  out = std::string();  // its memory let go before the parts are written
  out += "[\n";
  write(out, false);
  append_segment_runs(out, found.segments, kRunBytes);
  append_stretch_runs(out, found.stretches, kRunBytes);
  out += "\n]";
  return out;
}

struct FindSpeakersArgs {
  std::string id;
};

Answer find_speakers(Call& call) {
  auto a = call.args<FindSpeakersArgs>({{"id", &FindSpeakersArgs::id}});
  if (!a) return fail(a.error());
  auto found = find_speakers_job(call.app, a->id);
  if (!found) return fail(found.error());
  return JsonText{found_speakers_text(*found)};
}

}  // namespace vesmer
