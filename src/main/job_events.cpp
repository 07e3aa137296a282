#include "job_events.h"

#include <exception>

#include "bridge.h"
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

void job_failed(shell::Shell& shell, uint32_t id, Problem problem) {
  JobEvent e;
  e.id = id;
  e.step = "error";
  e.problem = std::move(problem);
  emit_job(shell, e);
}

Problem memory_problem(const std::string& key, const std::string& text) {
  Problem p = make_problem(text.find("memory") != std::string::npos ? "problem.memory" : key);
  p.detail = text;
  return p;
}

}  // namespace vesmer
