#include "bridge.h"

#include "vesmer/json_text.h"
#include "vesmer/transcript_json.h"

namespace vesmer {

Json word_json(const Word& w) {
  Json j = Json::object();
  j["start"] = w.start;
  j["end"] = w.end;
  j["text"] = w.text;
  return j;
}

Json segment_json(const Segment& s) {
  Json words = Json::array();
  for (const Word& w : s.words) words.push_back(word_json(w));
  Json j = Json::object();
  j["start"] = s.start;
  j["end"] = s.end;
  j["text"] = s.text;
  j["words"] = std::move(words);
  if (s.speaker) j["speaker"] = *s.speaker;
  return j;
}

Json segments_json(const std::vector<Segment>& segments) {
  Json list = Json::array();
  for (const Segment& s : segments) list.push_back(segment_json(s));
  return list;
}

Json stretch_json(const Stretch& s) {
  Json j = Json::object();
  j["start"] = s.start;
  j["end"] = s.end;
  j["speaker"] = s.speaker;
  return j;
}

Json stretches_json(const std::vector<Stretch>& stretches) {
  Json list = Json::array();
  for (const Stretch& s : stretches) list.push_back(stretch_json(s));
  return list;
}

Json peaks_json(const std::vector<uint8_t>& peaks) {
  Json list = Json::array();
  for (uint8_t p : peaks) list.push_back(p);
  return list;
}

Result<Json> path_json(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return fail(kInvalidPathText);
  return Json(path.native());
}

Json problem_field(const std::optional<Problem>& problem) {
  if (!problem) return nullptr;
  Json args = Json::object();
  for (const auto& [name, value] : problem->args) args[name] = value;  // std::map: ascending
  Json j = Json::object();
  j["key"] = problem->key;
  j["args"] = std::move(args);
  j["detail"] = problem->detail;
  return j;
}

Json download_json(const DownloadProgress& p) {
  Json j = Json::object();
  j["name"] = p.name;
  j["step"] = p.step;
  j["got"] = p.got;
  j["total"] = p.total;
  j["speed"] = p.speed;
  j["host"] = p.host;
  j["problem"] = problem_field(p.problem);
  j["retry"] = p.retry;
  j["trying"] = p.trying;
  return j;
}

std::string serialize_segments(const std::vector<Segment>& segments) {
  std::string out;
  append_segments_json(out, segments);
  return out;
}

void emit_download(shell::Shell& shell, const DownloadProgress& progress) {
  shell.emit("download", download_json(progress));
}

void emit_preparing(shell::Shell& shell, bool preparing) { shell.emit("preparing", preparing); }

}  // namespace vesmer
