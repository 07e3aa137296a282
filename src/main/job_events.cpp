#include "job_events.h"

#include <exception>

#include "bridge.h"

namespace vesmer {

shell::Json job_event_json(const JobEvent& e) {
  auto optional_text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
  Json j = Json::object();
  j["id"] = e.id;
  j["step"] = e.step;
  j["done"] = e.done;
  j["eta"] = e.eta;
  j["duration"] = e.duration;
  j["segments"] = segments_json(e.segments);
  j["peaks"] = peaks_json(e.peaks);
  j["audio"] = optional_text(e.audio);
  j["fps"] = e.fps;
  j["speakers"] = e.speakers;
  j["took"] = e.took;
  j["transcribed"] = e.transcribed;
  j["model"] = e.model;
  j["recent"] = optional_text(e.recent);
  j["stretches"] = stretches_json(e.stretches);
  j["diarizer"] = e.diarizer;
  j["problem"] = problem_field(e.problem);
  return j;
}

void emit_job(shell::Shell& shell, const JobEvent& event) {
  try {
    shell.emit("job", job_event_json(event));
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
