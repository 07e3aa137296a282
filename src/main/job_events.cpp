#include "job_events.h"

#include <exception>

#include "bridge.h"
#include "transcribe/engine.h"
#include "vesmer/json_text.h"
#include "vesmer/transcript_json.h"

namespace vesmer {

std::string job_event_text(const JobEvent& e) {
  std::string out = "{";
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
  append_stretches_json(out, e.stretches);
  m.text("diarizer", e.diarizer);
  m.key("problem");
  out += problem_field(e.problem).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += '}';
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

bool JobFeed::caught_up() {
  auto tallies = state_.job_tallies.lock();
  auto it = tallies->find(id_);
  return it == tallies->end() || it->second.seen >= it->second.sent;
}

void JobFeed::progress(JobEvent event) {
  if (waiting_) {
    // The latest progress, and the sentences of both in order.
    std::vector<Segment>& kept = waiting_->segments;
    kept.insert(kept.end(), std::make_move_iterator(event.segments.begin()),
                std::make_move_iterator(event.segments.end()));
    event.segments = std::move(kept);
    waiting_.reset();
  }
  const auto now = std::chrono::steady_clock::now();
  if ((last_ && now - *last_ < state_.job_pace) || !caught_up()) {
    waiting_ = std::move(event);
    return;
  }
  last_ = now;
  emit(event);
}

void JobFeed::send(const JobEvent& event) {
  if (waiting_) {
    emit(*waiting_);
    waiting_.reset();
  }
  emit(event);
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
