// The transcription job: decode, the playback copy and the waveform, the
// models from the caches, the engine run with its per-chunk events, storing.
#include "transcription_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "audio/peaks.h"
#include "audio/playback_wav.h"
#include "commands.h"
#include "decode/decode.h"
#include "editions/catalog.h"
#include "editions/editions.h"
#include "job_events.h"
#include "model/settings.h"
#include "model_cache.h"
#include "recent/index.h"
#include "recent/store.h"
#include "transcribe/chunk_run.h"
#include "transcribe/engine.h"
#include "vesmer/files.h"
#include "vesmer/pages.h"
#include "vesmer/text.h"

namespace vesmer {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

double seconds_since(SteadyClock::time_point t) {
  const auto d = SteadyClock::now() - t;
  return d.count() < 0 ? 0.0 : std::chrono::duration<double>(d).count();
}

uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : (uint64_t)s;
}

// Clears a request of this job only: one that names another job is never lost.
void clear_request(std::atomic<uint32_t>& request, uint32_t id) {
  uint32_t expected = id;
  request.compare_exchange_strong(expected, 0);
}

// The job's way out, whichever it takes (a thrown one too): no request of the
// job is left behind to act on a later job of the same id (the page runs a file
// again under its id), and the model it held is let go.
class JobEnd {
 public:
  JobEnd(AppState& state, uint32_t id) : state_(state), id_(id) {}
  ~JobEnd() {
    clear_requests();
    if (holding_) release_held(state_);
  }
  JobEnd(const JobEnd&) = delete;
  JobEnd& operator=(const JobEnd&) = delete;

  void hold(const fs::path& model) {
    *state_.held.lock() = model;
    holding_ = true;
  }
  void clear_requests() {
    clear_request(state_.stop, id_);
    clear_request(state_.quiet, id_);
  }

 private:
  AppState& state_;
  uint32_t id_;
  bool holding_ = false;
};

// What the per-chunk step needs beside the chunk handling.
struct JobRun {
  App& app;
  JobFeed& feed;
  ChunkRun chunks;
  SteadyClock::time_point began;  // the engine run's start
  double duration;
  std::optional<std::string> speaker_error;
  uint64_t released_bytes = 0;  // of the samples, given back from their start
};

// Gives back the pages of the samples before `end`. The engine reads nothing of a recording of
// known length before a chunk it has delivered (vs_transcribe); the speaker feed reads from where
// it stopped on. So a long recording's audio behind the run goes as the run goes, rather than all
// of it at the end.
void release_audio(JobRun& run, uint64_t end) {
  const std::vector<float>& samples = *run.chunks.samples;
  if (run.chunks.speakers) end = std::min<uint64_t>(end, run.chunks.speakers->fed);
  end = std::min<uint64_t>(end, samples.size());
  run.released_bytes = give_back_pages(samples.data(), run.released_bytes, end * sizeof(float));
}

void report_progress(JobRun& run, double x, std::span<const Segment> segments) {
  JobEvent e;
  e.id = run.feed.id();
  e.step = "transcribing";
  e.done = x;
  const double t = seconds_since(run.began);
  e.eta = x < 1 ? (1 - x) * t / x : 0;  // x = 0 gives infinity, sent as null
  e.duration = run.duration;
  e.segments.assign(segments.begin(), segments.end());
  e.transcribed = t;
  run.feed.progress(std::move(e));
}

bool job_progress(JobRun& run, const Chunk& chunk) {
  AppState& state = run.app.state;
  // The last chunk never stops: what it brings is the whole transcript.
  const bool stopping = !chunk.last && state.stop.load() == run.feed.id();
  if (!keep_chunk(run.chunks, chunk)) return stopping;
  if (run.chunks.speakers && is_quiet(state, run.feed.id())) drop_speakers(run.chunks);
  auto added = push_chunk(run.chunks, chunk, chunk.last || stopping);
  if (!added) {
    // A stop met in the speaker model's feed ends the run as stopped, not failed.
    if (added.error() != kSpeakersStopped) run.speaker_error = std::move(added).error();
    return true;
  }
  report_progress(run, run.chunks.fraction, added->segments);
  // A chunk that comes twice, which only a recording of unknown length has, may read again.
  if (chunk.total != 0 && !run.chunks.repeated && chunk.start > 0) release_audio(run, (uint64_t)chunk.start);
  return stopping;
}

// The run's end as the job tells it.
struct RunOutcome {
  enum { finished, stopped, failed } kind = finished;
  std::string failure;
  std::vector<Segment> segments;
  std::vector<Stretch> stretches;
  bool speakers_made = false;
};

// The samples are let go once the run and the speaker feed have had them.
RunOutcome run_engine(JobRun& run, vs_session* session, std::vector<float>& samples, SpeakerSource* speakers) {
  RunOutcome out;
  auto result = run_transcription(session, samples, [&](const Chunk& c) { return job_progress(run, c); },
                                  [&run] { return run.feed.stop_asked(); });
  if (!result || run.speaker_error) {
    out.kind = RunOutcome::failed;
    out.failure = !result ? result.error() : *run.speaker_error;
    return out;
  }
  const bool finished = *result;
  if (run.released_bytes > 0 && run.chunks.repeated) {
    // Never so for a recording of known length: its audio behind the run is gone, so a rebuild
    // would read silence there.
    out.kind = RunOutcome::failed;
    out.failure = "a chunk came twice after the audio before it was let go";
    return out;
  }
  auto rest = settle_chunks(run.chunks, finished);
  if (!rest) {
    out.kind = RunOutcome::failed;
    out.failure = rest.error();
    return out;
  }
  if (*rest) {
    report_progress(run, run.chunks.fraction, std::span<const Segment>(&**rest, 1));
    run.chunks.segments.push_back(std::move(**rest));
  }
  if (run.chunks.speakers && finished) {
    // The turns of hours of speech take tens of megabytes to work out: the audio goes first.
    auto made = feed_rest(*run.chunks.speakers, samples);
    if (made) {
      std::vector<float>().swap(samples);
      made = finish_speakers(std::move(*run.chunks.speakers), samples);
    }
    if (!made) {
      out.kind = made.error() == kSpeakersStopped ? RunOutcome::stopped : RunOutcome::failed;
      out.failure = made.error();
      return out;
    }
    out.stretches = std::move(speakers->stretches);
    out.speakers_made = true;
  }
  run.chunks.speakers.reset();
  out.kind = finished ? RunOutcome::finished : RunOutcome::stopped;
  out.segments = std::move(run.chunks.segments);
  return out;
}

// The media file's size and last-write time; zeros when it cannot be read.
void media_facts(const std::string& path, Item& item) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  item.size = (uint64_t)st.st_size;
  item.modified = st.st_mtim.tv_sec < 0 ? 0 : (uint64_t)st.st_mtim.tv_sec;
}

// The name the recent list shows: the path's last component, empty without one.
std::string last_name(const std::string& path) {
  fs::path name = fs::path(path).filename();
  if (name == "." || name == "..") return {};
  return lossy_utf8(name.native());
}

// Stores the transcript, then deletes the playback copies of the items it
// pushed out and trims the cache. The stored id, or none when storing failed.
std::optional<std::string> store_transcript(App& app, const fs::path& data, const Transcript& transcript) {
  const std::string id = transcript.item.id;
  auto stored = add_recent(data, transcript);
  if (!stored) return std::nullopt;
  if (auto audio = app.shell.audio_dir()) {
    for (const std::string& gone : *stored)
      if (gone != id && is_recent_id(gone)) unlink(cached_audio_path(*audio, gone).c_str());
    std::vector<std::string> ids;
    for (const Item& item : read_recent_index(data)) ids.push_back(item.id);
    trim_audio_cache(*audio, ids);
  }
  return id;
}

// Reading's results: the samples and their facts, the id the transcript will
// be stored under, its playback copy and its waveform.
struct MediaRead {
  std::vector<float> samples;
  double duration = 0;
  double fps = 0;
  std::string transcript_id;
  TranscriptClaim claim;  // held until the transcript is stored or the job ends
  std::optional<std::string> audio;
  std::vector<uint8_t> peaks;
  bool stopped = false;  // the read itself was stopped: only the duration is set
};

// Reading: decodes the file, probes a video's frame rate, writes the playback
// copy and computes the waveform. None after the job's "error".
std::optional<MediaRead> read_media(shell::Shell& shell, JobFeed& feed, const std::string& path,
                                    const std::optional<std::string>& data_text) {
  if (is_lossy_path(path)) {
    job_failed(feed, lossy_name_problem());
    return std::nullopt;
  }
  const auto stopping = [&feed] { return feed.stop_asked(); };
  auto decoded = decode_media(path, stopping);
  // The caller ends the job stopped, with no transcript id taken.
  if (!decoded && decoded.error().kind == DecodeError::Kind::Stopped) {
    MediaRead none;
    none.stopped = true;
    none.duration = decoded.error().seconds;
    return none;
  }
  if (!decoded) {
    job_failed(feed, decode_problem(decoded.error()));
    return std::nullopt;
  }
  MediaRead media;
  media.samples = std::move(*decoded);
  media.duration = (double)media.samples.size() / 16000.0;
  media.fps = video_frame_rate(path);
  const std::optional<std::string> audio_dir = shell.audio_dir();
  NewTranscriptId made = new_transcript_id(data_text ? std::optional<fs::path>(*data_text) : std::nullopt,
                                           audio_dir ? std::optional<fs::path>(*audio_dir) : std::nullopt);
  media.transcript_id = std::move(made.id);
  media.claim = std::move(made.claim);
  // A stop that came meanwhile: the caller ends the job, with no copy or waveform to make first.
  if (feed.stop_asked()) return media;
  // A copy written whole stays whatever becomes of the job (the start-up sweep takes
  // one that no transcript names); a stop while it is written leaves none.
  if (audio_dir) {
    if (auto wrote = write_wav(*audio_dir, media.transcript_id, media.samples, stopping))
      media.audio = lossy_utf8(wrote->native());
  }
  if (feed.stop_asked()) return media;
  media.peaks = waveform_peaks(media.samples, stopping);
  return media;
}

// The models the settings choose, in the data folder.
struct ModelChoice {
  fs::path data;
  fs::path model;
  std::optional<fs::path> speakers;  // when speakers are wanted and the speaker model is here
};

// None after the job's "error".
std::optional<ModelChoice> choose_models(JobFeed& feed, const std::optional<std::string>& data_text) {
  if (!data_text) {
    job_failed(feed, no_data_folder());
    return std::nullopt;
  }
  ModelChoice choice;
  choice.data = *data_text;
  const Settings settings = read_settings(choice.data);
  const std::optional<fs::path> model_path = chosen_model_path(choice.data, settings);
  if (!model_path) {
    job_failed(feed, make_problem("transcribe.no_model"));
    return std::nullopt;
  }
  choice.model = *model_path;
  if (settings.prefs.speakers) choice.speakers = diarizer_model_path(choice.data);
  return choice;
}

// The cached models, locked for the whole run.
struct LoadedModels {
  Guarded<std::optional<CachedModel>>::Locked model_slot;
  std::optional<Guarded<std::optional<CachedDiarizer>>::Locked> speaker_slot;
  CachedModel* model = nullptr;
  CachedDiarizer* speakers = nullptr;
};

// Loading: locks the cached model and, when speakers are wanted, the cached
// diarizer, loading or replacing either as needed; "loading" (or at once
// "transcribing" when both are loaded) with the audio facts, then
// "transcribing". None after the job's "error".
std::optional<LoadedModels> load_models(App& app, JobFeed& feed, const MediaRead& media, const ModelChoice& choice) {
  AppState& state = app.state;
  LoadedModels out{state.model_cache.lock(), std::nullopt};
  if (choice.speakers) out.speaker_slot.emplace(state.diarizer_cache.lock());

  auto& model_slot = out.model_slot;
  auto& speaker_slot = out.speaker_slot;
  const bool loaded = *model_slot && holds_file(**model_slot, choice.model) &&
                      (!choice.speakers || (**speaker_slot && holds_file(***speaker_slot, *choice.speakers)));
  JobEvent facts;
  facts.id = feed.id();
  facts.step = loaded ? "transcribing" : "loading";
  facts.eta = -1;
  facts.duration = media.duration;
  facts.peaks = media.peaks;
  facts.audio = media.audio;
  facts.fps = media.fps;
  facts.speakers = choice.speakers.has_value();
  feed.send(facts);

  auto cached = load_model_cached(*model_slot, choice.data, choice.model);
  if (!cached) {
    job_failed(feed, load_problem("transcribe.cant_load_model", cached.error(), choice.model));
    return std::nullopt;
  }
  out.model = *cached;
  if (choice.speakers) {
    auto cached_dia = load_diarizer_cached(**speaker_slot, *choice.speakers);
    if (!cached_dia) {
      job_failed(feed, load_problem("transcribe.cant_load_model", cached_dia.error(), *choice.speakers));
      return std::nullopt;
    }
    out.speakers = *cached_dia;
  }
  if (!loaded) {
    JobEvent now;
    now.id = feed.id();
    now.step = "transcribing";
    now.eta = -1;
    now.duration = media.duration;
    feed.send(now);
  }
  return out;
}

// What the run leaves for storing.
struct RunDone {
  RunOutcome outcome;
  double transcribed = 0;
  std::string model_name;
  std::string speaker_name;
};

// Running: the engine over the samples with the per-chunk step, unless a stop
// for the job came first. The samples are let go once the run and the speaker
// feed have had them.
RunDone run_models(App& app, JobFeed& feed, MediaRead& media, LoadedModels& loaded) {
  RunDone done;
  const vs_model* model = loaded.model->model.get();
  if (loaded.speakers) done.speaker_name = model_name(loaded.speakers->loaded.model.get());
  JobRun run{app, feed, {}, SteadyClock::now(), media.duration, std::nullopt};
  SpeakerSource source = loaded.speakers ? speaker_source(loaded.speakers->loaded) : SpeakerSource{};
  source.stopping = [&feed] { return feed.stop_asked(); };
  SpeakerSource* speakers = loaded.speakers ? &source : nullptr;
  run.chunks = new_chunk_run(model, media.samples, speakers);
  if (app.state.stop.load() == feed.id()) done.outcome.kind = RunOutcome::stopped;
  else done.outcome = run_engine(run, loaded.model->session.get(), media.samples, speakers);
  done.transcribed = seconds_since(run.began);
  done.model_name = model_name(model);
  return done;
}

// Storing: the transcript with its item, then the last event, "done", which
// names the stored item (none when storing failed).
void store_run(App& app, JobFeed& feed, const std::string& path, SteadyClock::time_point started,
               const fs::path& data, MediaRead media, RunDone run) {
  Transcript t;
  t.item.id = media.transcript_id;
  t.item.path = path;
  t.item.name = last_name(path);
  t.item.duration = media.duration;
  t.item.took = seconds_since(started);
  media_facts(path, t.item);
  t.item.finished = unix_seconds(std::chrono::system_clock::now());
  t.item.transcribed = run.transcribed;
  t.item.model = run.model_name;
  t.item.fps = media.fps;
  t.peaks = std::move(media.peaks);
  t.segments = std::move(run.outcome.segments);
  t.stretches = std::move(run.outcome.stretches);
  if (run.outcome.speakers_made) t.diarizer = run.speaker_name;

  JobEvent done;
  done.id = feed.id();
  done.step = "done";
  done.done = 1;
  done.duration = media.duration;
  done.took = t.item.took;
  done.transcribed = run.transcribed;
  done.model = run.model_name;
  done.diarizer = t.diarizer;
  done.recent = store_transcript(app, data, t);
  // Only the turns go on to the page: the words are let go first.
  done.stretches = std::move(t.stretches);
  t = {};
  feed.send(done);
}

void stopped(JobFeed& feed, double duration) {
  JobEvent e;
  e.id = feed.id();
  e.step = "stopped";
  e.duration = duration;
  feed.stopped(e);
}

}  // namespace

NewTranscriptId new_transcript_id(const std::optional<fs::path>& data_dir, const std::optional<fs::path>& audio_dir) {
  static std::mutex lock;
  static uint64_t last = 0;
  std::lock_guard held(lock);
  // Held against other programs making ids on the same folder meanwhile.
  std::optional<RecentLock> store;
  if (data_dir) store.emplace(*data_dir, true);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  NewTranscriptId made;
  for (uint64_t id = std::max<uint64_t>(ms < 0 ? 0 : (uint64_t)ms, last + 1);; ++id) {
    made.id = std::to_string(id);
    std::error_code ec;
    if (audio_dir && fs::exists(cached_audio_path(*audio_dir, made.id), ec)) continue;
    if (store && store->held()) {
      std::optional<TranscriptClaim> claim = claim_transcript_id(*data_dir, made.id);
      if (!claim) continue;
      made.claim = std::move(*claim);
    } else if (data_dir && fs::exists(transcript_path(*data_dir, made.id), ec)) {
      continue;
    }
    last = id;
    return made;
  }
}

void transcription_job(App& app, uint32_t id, const std::string& path) {
  shell::Shell& shell = app.shell;
  shell::KeepAwake awake(shell);
  // A stop or quiet for this id that came after an earlier run of it ended is stale.
  JobEnd ending(app.state, id);
  ending.clear_requests();
  JobFeed feed(shell, app.state, id);
  const SteadyClock::time_point started = SteadyClock::now();
  JobEvent reading;
  reading.id = id;
  reading.step = "reading";
  reading.eta = -1;
  feed.send(reading);

  const std::optional<std::string> data_text = shell.data_dir();
  std::optional<MediaRead> media = read_media(shell, feed, path, data_text);
  if (!media) return;
  // A stop that came while the file was read ends the job before the models are loaded.
  if (media->stopped || feed.stop_asked()) {
    ending.clear_requests();
    stopped(feed, media->duration);
    return let_go(media->samples);
  }
  std::optional<ModelChoice> choice = choose_models(feed, data_text);
  if (!choice) return;
  ending.hold(choice->model);

  std::optional<RunDone> run;
  {
    std::optional<LoadedModels> loaded = load_models(app, feed, *media, *choice);
    if (!loaded) return;
    // The run peaks as the engine starts, with the whole decoded audio beside its first buffers.
    // Memory free by then but resident in the threads' heaps (what the last run freed after its
    // own trim, what reading and loading freed) would sit beneath that peak.
    give_back_free_heap();
    run = run_models(app, feed, *media, *loaded);
    // The session's work memory is sized by this run's longest chunk; kept, the next run would
    // hold it beside its whole decoded audio and peak above this one.
    vs_session_trim(loaded->model->session.get());
  }
  // The audio is done with: a finished run's samples go before its transcript is written out for
  // the store and the page, which for hours of speaker turns is hundreds of megabytes. Those of a
  // run stopped or failed go after its last event: giving back hours of them took 0.1-0.3 s at
  // load, a wait between Stop and "Stopped". In pieces either way, so that the window's main
  // loop, which delivers that event, does not wait for the memory map meanwhile.
  if (run->outcome.kind == RunOutcome::finished) let_go(media->samples);
  // The end follows what the page shows: a Stop clicked while it still showed the run going
  // (its events kept back for a page slower than the run) stops it, whatever the back end heard.
  if (run->outcome.kind == RunOutcome::finished && !feed.wait_for_page()) run->outcome.kind = RunOutcome::stopped;
  // Before the last event: once the page has it, it may run the file again.
  ending.clear_requests();
  switch (run->outcome.kind) {
    case RunOutcome::failed:
      job_failed(feed, memory_problem("transcribe.failed", run->outcome.failure));
      break;
    case RunOutcome::stopped:
      stopped(feed, media->duration);
      break;
    case RunOutcome::finished:
      return store_run(app, feed, path, started, choice->data, std::move(*media), std::move(*run));
  }
  let_go(media->samples);
}

struct TranscribeArgs {
  uint32_t id = 0;
  std::string path;
};

Answer transcribe(Call& call) {
  auto a = call.args<TranscribeArgs>({{"id", &TranscribeArgs::id}, {"path", &TranscribeArgs::path}});
  if (!a) return fail(a.error());
  transcription_job(call.app, a->id, a->path);
  // A long run freed hundreds of megabytes in many holes of several threads' heaps; kept
  // resident, each later run would raise the program's peak by what it cannot reuse of them.
  give_back_free_heap();
  return Json(nullptr);
}

}  // namespace vesmer
