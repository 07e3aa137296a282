/*
 * Builds the JSON records sent to the page and emits the events carrying them. A progress report
 * passes through download_json, which nests problem_field's result, and then goes to the shell's
 * emit; no state is kept between calls.
 */
#include "bridge.h"

#include "vesmer/json_text.h"

namespace vesmer {

Result<Json> path_json(const std::filesystem::path& path) {
  // Linux file names may hold any bytes but JSON strings must be Unicode, so this fails before a
  // value is built.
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
  // Null when nothing went wrong, so the key is present either way.
  j["problem"] = problem_field(p.problem);
  j["retry"] = p.retry;
  j["trying"] = p.trying;
  return j;
}

void emit_download(shell::Shell& shell, const DownloadProgress& progress) {
  shell.emit("download", download_json(progress));
}

void emit_preparing(shell::Shell& shell, bool preparing) { shell.emit("preparing", preparing); }

}  // namespace vesmer
