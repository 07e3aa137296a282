/*
 * Renders a transcript in a format chosen by name and finds names to save it under. text_in_format
 * packs its arguments into an ExportDoc for write_format, which sends txt and md straight to their
 * writers but builds captions first for srt, vtt and json. For saving, export_stem takes a stem
 * from the media path, and candidate numbers it both for free_file_name, which only looks, and for
 * create_free_file, which writes.
 */
#include "format/dispatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "format/captions.h"
#include "format/json_export.h"
#include "format/writers.h"
#include "vesmer/data.h"
#include "vesmer/files.h"
#include "vesmer/text.h"

namespace vesmer {

namespace {

// Whether some segment's speaker differs from the first segment's that has one.
bool several_speakers(const std::vector<Segment>& segments) {
  std::optional<uint32_t> first;
  for (const Segment& s : segments) {
    if (!s.speaker) continue;
    if (!first) first = s.speaker;
    else if (s.speaker != first) return true;
  }
  return false;
}

std::filesystem::path candidate(const std::filesystem::path& folder, const std::string& stem,
                                const std::string& extension, uint64_t n) {
  if (n < 2) return folder / (stem + "." + extension);
  return folder / (stem + " (" + std::to_string(n) + ")." + extension);
}

}  // namespace

// write_format tests for the same five names on its own, so a new format must be added in both
// places.
bool is_format(std::string_view name) {
  return name == "txt" || name == "md" || name == "srt" || name == "vtt" || name == "json";
}

Result<std::string, Problem> text_in_format(
    const std::string& format, const std::string& file_name, double duration,
    const std::optional<std::string>& model, const std::vector<Segment>& segments, bool times,
    const std::optional<std::vector<std::string>>& speaker_names,
    const std::optional<std::string>& speaker_model) {
  ExportDoc doc{file_name, segments, duration, model, std::nullopt, std::nullopt, false};
  // Without names labels_on is false, and the JSON form leaves out its speaker members too.
  if (speaker_names && several_speakers(segments)) doc.names = speaker_names;
  if (speaker_model && !speaker_model->empty()) doc.diarizer = speaker_model;

  auto text = write_format(format, doc, times);
  if (!text) return fail(unexpected_problem(text.error()));
  return std::move(*text);
}

Result<std::string> write_format(const std::string& format, const ExportDoc& doc, bool times,
                                 const std::vector<JsonMember>& extra) {
  if (format == "txt") return write_txt(doc, times);
  if (format == "md") return write_md(doc, times);
  // Unknown names fail before the caption layout is run, and only json is left for the last
  // return.
  if (format != "srt" && format != "vtt" && format != "json") return fail("No such format: " + format);
  auto built = build_captions(doc);
  if (!built) return fail(built.error());
  const std::vector<Caption>& captions = *built;
  if (format == "srt") return write_srt(captions);
  if (format == "vtt") return write_vtt(captions, doc.names);
  return write_json(doc, captions, extra);
}

std::string export_stem(const std::filesystem::path& media) {
  // The filename of a path that ends in '/' is empty, so trailing slashes go first; a lone "/" is
  // kept and ends up as "transcript".
  std::string text = media.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::string name = std::filesystem::path(text).filename().string();
  if (name.empty() || name == ".." || name == "." || name == "/") return "transcript";
  size_t dot = name.rfind('.');
  // A dot in first place is no extension: ".env" stays whole, while "talk.tar.gz" becomes
  // "talk.tar".
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return lossy_utf8(name);
}

std::filesystem::path free_file_name(const std::filesystem::path& folder, const std::string& stem,
                                     const std::string& extension) {
  for (uint64_t n = 1;; ++n) {
    std::filesystem::path p = candidate(folder, stem, extension, n);
    std::error_code ec;
    (void)std::filesystem::symlink_status(p, ec);
    // A missing path is reported through ec, but so is any other failure, so an unreadable folder
    // ends the search instead of looping forever. Links are not followed: a dangling one counts as
    // taken.
    if (ec) return p;
  }
}

Result<std::filesystem::path, int> create_free_file(const std::filesystem::path& folder, const std::string& stem,
                                                    const std::string& extension, std::string_view bytes) {
  // The empty folder makes candidate yield bare names, as the folder is passed separately.
  return write_new_file(folder, [&](uint64_t n) { return candidate({}, stem, extension, n).string(); }, bytes);
}

}  // namespace vesmer
