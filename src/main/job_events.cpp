#include "job_events.h"

#include <exception>
#include <span>
#include <thread>

#include "bridge.h"
#include "recent/transcript.h"
#include "transcribe/engine.h"
#include "vesmer/json_text.h"
#include "vesmer/transcript_json.h"

namespace vesmer {

namespace {

// A job event with more speaker stretches than this (a long recording's end) is written in parts,
// as a stored transcript's reply is: a JSON array of objects one a line, the event with no
// stretches first, then runs of them, so that the page reads it a part at a time. Read as one
// text, the end of a 3-hour run with 1.4 million stretches held the page 0.6-0.8 s in one task.
// Parts are text well over what one script carries, so they always come as pieces.
constexpr std::size_t kStretchesWhole = 4096;

}  // namespace

std::string job_event_text(const JobEvent& e) {
  const bool in_parts = e.stretches.size() > kStretchesWhole;
  std::string out = in_parts ? "[\n{" : "{";
  JsonMembers m{out};
  auto optional_text = [&](const char* key, const std::optional<std::string>& t) {
    if (t) return m.text(key, *t);
    m.key(key);
    out += "null";
  };
  m.count("id", e.id);
  m.text("step", e.step);
  m.number("done", e.done);
  m.number("eta", e.eta);
  m.number("duration", e.duration);
  m.key("segments");
  append_segments_json(out, e.segments);
  m.key("peaks");
  append_peaks_json(out, e.peaks);
  optional_text("audio", e.audio);
  m.number("fps", e.fps);
  m.key("speakers");
  out += e.speakers ? "true" : "false";
  m.number("took", e.took);
  m.number("transcribed", e.transcribed);
  m.text("model", e.model);
  optional_text("recent", e.recent);
  m.key("stretches");
  const std::span<const Stretch> stretches(e.stretches);
  append_stretches_json(out, in_parts ? stretches.first(0) : stretches);
  m.text("diarizer", e.diarizer);
  m.key("problem");
  out += problem_field(e.problem).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += '}';
  if (!in_parts) return out;
  append_stretch_runs(out, stretches, kRunBytes);
  out += "\n]";
  return out;
}

void emit_job(shell::Shell& shell, const JobEvent& event) {
  try {
    shell.emit_text("job", job_event_text(event));
  } catch (const std::exception&) {
    // The page misses this one event; the job goes on.
  }
}

JobFeed::JobFeed(shell::Shell& shell, AppState& state, uint32_t id) : shell_(shell), state_(state), id_(id) {
  (*state_.job_tallies.lock())[id_] = {};
}

JobFeed::~JobFeed() { state_.job_tallies.lock()->erase(id_); }

void JobFeed::emit(const JobEvent& event) {
  // Counted first: the page may say it took the event in before emit_job returns.
  if (auto tallies = state_.job_tallies.lock(); tallies->contains(id_)) ++(*tallies)[id_].sent;
  emit_job(shell_, event);
}

bool JobFeed::stop_asked() const { return state_.stop.load() == id_; }

bool JobFeed::caught_up(uint64_t* seen) {
  auto tallies = state_.job_tallies.lock();
  auto it = tallies->find(id_);
  if (it == tallies->end()) return true;
  if (seen) *seen = it->second.seen;
  return it->second.seen >= it->second.sent;
}

namespace {

std::size_t weight(const Segment& s) { return s.words.size() + 1; }

}  // namespace

void JobFeed::emit_slice() {
  JobEvent event = *latest_;
  std::size_t words = 0;
  while (!waiting_.empty() && (event.segments.empty() || words + weight(waiting_.front()) <= kJobSliceWords)) {
    words += weight(waiting_.front());
    event.segments.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  if (waiting_.empty()) latest_.reset();
  last_ = std::chrono::steady_clock::now();
  emit(event);
}

void JobFeed::progress(JobEvent event) {
  for (Segment& s : event.segments) waiting_.push_back(std::move(s));
  event.segments.clear();
  latest_ = std::move(event);
  if (!caught_up()) return;
  std::size_t words = 0;
  for (const Segment& s : waiting_)
    if ((words += weight(s)) > kJobSliceWords) break;
  // Sentences beyond a slice go as soon as the page has taken in the last.
  const bool more = words > kJobSliceWords;
  if (!more && last_ && std::chrono::steady_clock::now() - *last_ < state_.job_pace) return;
  emit_slice();
}

void JobFeed::send(const JobEvent& event) {
  while (kept()) emit_slice();
  emit(event);
}

void JobFeed::stopped(const JobEvent& event) {
  if (kept()) emit_slice();
  latest_.reset();
  waiting_.clear();
  emit(event);
}

bool JobFeed::wait_for_page() {
  using Clock = std::chrono::steady_clock;
  uint64_t seen = 0;
  caught_up(&seen);
  Clock::time_point moved = Clock::now();
  for (;;) {
    if (stop_asked()) return false;
    uint64_t now_seen = seen;
    if (caught_up(&now_seen)) {
      // Read after the page's word that it took in the last: a stop it sent before is seen.
      if (!kept()) return !stop_asked();
      emit_slice();
      moved = Clock::now();
      continue;
    }
    if (now_seen != seen) {
      seen = now_seen;
      moved = Clock::now();
    } else if (Clock::now() - moved >= state_.job_stall) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void job_failed(JobFeed& feed, Problem problem) {
  JobEvent e;
  e.id = feed.id();
  e.step = "error";
  e.problem = std::move(problem);
  feed.send(e);
}

namespace {

Problem memory_or(const std::string& key, std::string_view words, const std::string& text) {
  Problem p = make_problem(words.find("memory") != std::string_view::npos ? "problem.memory" : key);
  p.detail = text;
  return p;
}

}  // namespace

Problem memory_problem(const std::string& key, const std::string& text) { return memory_or(key, text, text); }

Problem load_problem(const std::string& key, const std::string& text, const std::filesystem::path& path) {
  return memory_or(key, failure_words(text, path), text);
}

}  // namespace vesmer
