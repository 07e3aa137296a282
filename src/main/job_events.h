#pragma once
// The "job" event of a transcription: its record, its JSON form with every key
// always present and in a fixed order, and the small senders the job uses.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Sends step "error" with the problem and every other field empty.
void job_failed(shell::Shell& shell, uint32_t id, Problem problem);

// "problem.memory" when the failure text says "memory" anywhere, else `key`;
// the text as detail.
Problem memory_problem(const std::string& key, const std::string& text);

}  // namespace vesmer
