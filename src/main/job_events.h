#pragma once
// The "job" event of a transcription: its record, its JSON form with every key
// always present and in a fixed order, and the small senders the job uses.

#include <chrono>
#include <cstdint>
#include <deque>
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
// text that is not UTF-8 with U+FFFD in its place. With thousands of stretches, in parts: a JSON
// array, one object a line, the event with its stretches empty and then runs of them.
std::string job_event_text(const JobEvent& event);

// Sends "job"; a failed send loses that event and nothing else.
void emit_job(shell::Shell& shell, const JobEvent& event);

// "problem.memory" when the failure text says "memory" anywhere, else `key`;
// the text as detail.
Problem memory_problem(const std::string& key, const std::string& text);
// The same for a model file at `path` that did not load: only the failure's own
// words after the path count, for a folder may be called "memory notes".
Problem load_problem(const std::string& key, const std::string& text, const std::filesystem::path& path);

// The words (and one for each sentence) of the sentences one progress event carries, unless a
// single sentence has more: what the page takes in within a few milliseconds.
inline constexpr std::size_t kJobSliceWords = 400;

// The "job" events of one run on their way to the page, at the pace the page takes them in. A
// page slower than the run (a busy machine, hours of short speaker turns) would otherwise fall
// behind by minutes: its controls answer only once the events before them are handled. So a
// progress event goes out only when the page has said it took in every event before it and, unless
// sentences are waiting, `AppState::job_pace` has passed since the last one. Each carries the
// latest progress and at most a slice of the sentences waiting (what the page takes in within a
// few milliseconds); the rest wait for the next. Nothing waits for the page during the run: what
// is kept goes at the next chunk, or at the end.
class JobFeed {
 public:
  JobFeed(shell::Shell& shell, AppState& state, uint32_t id);
  ~JobFeed();
  JobFeed(const JobFeed&) = delete;
  JobFeed& operator=(const JobFeed&) = delete;

  uint32_t id() const { return id_; }
  // The page asked to stop this job.
  bool stop_asked() const;
  // A progress event ("transcribing" with sentences): sent, or kept to be merged.
  void progress(JobEvent event);
  // Any other event, after all that is kept (in slices, at once).
  void send(const JobEvent& event);
  // "stopped", after one more slice of what is kept: the rest the page never showed, and a page
  // far behind would take it in before it showed the stop.
  void stopped(const JobEvent& event);
  // At the end of a run: hands the page what is kept, a slice each time it has taken in the last,
  // until it has taken in all, so that the end follows what it shows. False when a stop for this
  // job came first: the user stopped what the page showed still running. A page that takes in
  // nothing for `AppState::job_stall` (one stuck, or gone) is not waited for.
  bool wait_for_page();

 private:
  void emit(const JobEvent& event);
  // Sends the latest progress with the next slice of the sentences kept.
  void emit_slice();
  bool kept() const { return latest_.has_value(); }
  // The page has taken in all that was sent; `seen` is set to what it has taken in.
  bool caught_up(uint64_t* seen = nullptr);

  shell::Shell& shell_;
  AppState& state_;
  uint32_t id_;
  std::optional<JobEvent> latest_;  // progress not yet sent, without its sentences
  std::deque<Segment> waiting_;     // sentences not yet sent, in order
  std::optional<std::chrono::steady_clock::time_point> last_;  // of the last progress event sent
};

// Sends step "error" with the problem and every other field empty.
void job_failed(JobFeed& feed, Problem problem);

}  // namespace vesmer
