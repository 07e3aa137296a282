#pragma once
// The "job" event of a transcription: its record, its JSON form with every key
// always present and in a fixed order, and the small senders the job uses.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_state.h"
#include "shell/shell.h"
#include "strings/problem.h"
#include "vesmer/transcript_types.h"

namespace vesmer {

// One "job" event. Fields not set for a step keep their empty value.
struct JobEvent {
  uint32_t id = 0;
  std::string step;  // "reading", "loading", "transcribing", "done", "stopped", "error"
  double done = 0;   // fraction of the run finished
  double eta = 0;    // seconds left; -1 not yet known
  double duration = 0;
  std::vector<Segment> segments;  // finished since the previous event
  std::vector<uint8_t> peaks;
  std::optional<std::string> audio;  // the playback copy's path
  double fps = 0;
  bool speakers = false;
  double took = 0;
  double transcribed = 0;
  std::string model;
  std::optional<std::string> recent;
  std::vector<Stretch> stretches;
  std::string diarizer;
  std::optional<Problem> problem;
};

// {"id", "step", "done", "eta", "duration", "segments", "peaks", "audio", "fps",
// "speakers", "took", "transcribed", "model", "recent", "stretches",
// "diarizer", "problem"} as JSON text; a number that is not finite as null, a
// text that is not UTF-8 with U+FFFD in its place.
std::string job_event_text(const JobEvent& event);

// Sends "job"; a failed send loses that event and nothing else.
void emit_job(shell::Shell& shell, const JobEvent& event);

// "problem.memory" when the failure text says "memory" anywhere, else `key`;
// the text as detail.
Problem memory_problem(const std::string& key, const std::string& text);
// The same for a model file at `path` that did not load: only the failure's own
// words after the path count, for a folder may be called "memory notes".
Problem load_problem(const std::string& key, const std::string& text, const std::filesystem::path& path);

// The "job" events of one run on their way to the page, at the pace the page takes them in. A
// page slower than the run (a busy machine, hours of short speaker turns) would otherwise fall
// behind by minutes: its controls answer only once the events before them are handled. So a
// progress event goes out only when the page has said it took in every event before it and
// `AppState::job_pace` has passed since the last one; until then it waits, and later ones are
// merged into it (their sentences after its own, the progress of the latest). Every other event
// goes out at once, after the waiting one. Nothing waits for the page: a waiting event goes at
// the next chunk or the end of the run.
class JobFeed {
 public:
  JobFeed(shell::Shell& shell, AppState& state, uint32_t id);
  ~JobFeed();
  JobFeed(const JobFeed&) = delete;
  JobFeed& operator=(const JobFeed&) = delete;

  uint32_t id() const { return id_; }
  // A progress event ("transcribing" with sentences): sent, or kept to be merged.
  void progress(JobEvent event);
  // Any other event, after the progress kept back.
  void send(const JobEvent& event);

 private:
  void emit(const JobEvent& event);
  // The page has taken in all that was sent.
  bool caught_up();

  shell::Shell& shell_;
  AppState& state_;
  uint32_t id_;
  std::optional<JobEvent> waiting_;
  std::optional<std::chrono::steady_clock::time_point> last_;  // of the last progress event sent
};

// Sends step "error" with the problem and every other field empty.
void job_failed(JobFeed& feed, Problem problem);

}  // namespace vesmer
