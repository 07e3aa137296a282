/*
 * Puts up the system's dialogs for the page, writes transcript texts to disk, and answers with
 * JSON. Cancelling a dialog is an ordinary answer (an empty list or null), while a failure comes
 * back as a Problem. Saving derives both the folder and the file's stem from the media path the
 * transcript belongs to. A name taken without asking goes through create_free_file; a path chosen
 * in the save dialog goes through write_file_atomic, which may replace a file. Each path in a
 * reply passes through path_text, so it can differ from the name on disk when that is not UTF-8.
 */
#include "pickers.h"

#include "decode/media_ext.h"
#include "format/dispatch.h"
#include "vesmer/data.h"
#include "vesmer/files.h"
#include "vesmer/text.h"

namespace vesmer {

namespace fs = std::filesystem;
using shell::Json;

namespace {

// Paths reach the page as UTF-8 text; bytes that are not UTF-8 show as U+FFFD.
Json path_text(const fs::path& path) { return lossy_utf8(path.string()); }

Problem save_failed(std::string name, std::string detail) {
  return Problem{"save.failed", {{"name", std::move(name)}}, std::move(detail)};
}

}  // namespace

Problem not_local_problem(const shell::DialogResult& chosen) {
  return unexpected_problem("Not a local path: " + (chosen.not_local.empty() ? "" : chosen.not_local.front()));
}

std::string save_filter_key(const std::string& ext) {
  if (ext == "md") return "dialog.markdown";
  if (ext == "srt" || ext == "vtt") return "dialog.subtitles";
  if (ext == "json") return "dialog.json";
  return "dialog.text";
}

std::optional<fs::path> media_folder(const std::string& original) {
  // Trailing separators name the same entry ("/x/a.b/" is a.b in /x), as export_stem reads it.
  std::string text = original;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  // Untrimmed, "/x/a.b/" would have the parent "/x/a.b", which is the entry itself and not its
  // folder.
  fs::path path(text);
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

Json pick_files(shell::Shell& shell) {
  shell::DialogSpec spec;
  spec.kind = shell::DialogKind::open_files;
  shell::DialogFilter media{tr("dialog.media_files"), {}};
  for (std::string_view ext : kMediaKinds) media.extensions.emplace_back(ext);
  spec.filters.push_back(std::move(media));
  shell::DialogResult chosen = shell.show_dialog(spec);
  Json paths = Json::array();
  if (chosen.cancelled) return paths;
  for (const auto& p : chosen.paths) paths.push_back(path_text(p));
  return paths;
}

Result<Json, Problem> pick_folder(shell::Shell& shell) {
  shell::DialogSpec spec;
  spec.kind = shell::DialogKind::pick_folder;
  shell::DialogResult chosen = shell.show_dialog(spec);
  // Asked before the paths are looked at: a cancelled dialog without paths would otherwise be
  // reported as a choice that is not local.
  if (chosen.cancelled) return Json(nullptr);
  if (chosen.paths.empty()) return fail(not_local_problem(chosen));
  return path_text(chosen.paths.front());
}

Result<Json, Problem> save_text(shell::Shell& shell, const std::string& original, const std::string& ext,
                                const std::string& text, bool next_to) {
  const std::string stem = export_stem(original);
  const auto folder = media_folder(original);
  if (next_to && folder) {
    // A folder we cannot write to is no failure: the dialog lets the user choose another.
    if (auto written = create_free_file(*folder, stem, ext, text)) {
      Json reply = Json::object();
      reply["path"] = path_text(*written);
      reply["beside"] = true;
      return reply;
    }
  }

  shell::DialogSpec spec;
  spec.kind = shell::DialogKind::save_file;
  spec.proposed_name = stem + "." + ext;
  spec.filters.push_back({tr(save_filter_key(ext)), {ext}});
  std::error_code ec;
  // The overload with an error code does not throw; a folder that is gone or cannot be looked at
  // just leaves the dialog without a start folder.
  if (folder && !folder->empty() && fs::is_directory(*folder, ec)) spec.start_folder = folder->string();
  shell::DialogResult chosen = shell.show_dialog(spec);
  if (chosen.cancelled) return Json(nullptr);
  if (chosen.paths.empty()) return fail(not_local_problem(chosen));

  // The user chose to replace what is there; the old file stays whole until the new one is.
  const fs::path path = chosen.paths.front();
  if (auto written = write_file_atomic(path, text); !written)
    return fail(save_failed(export_stem(path), written.error()));
  Json reply = Json::object();
  reply["path"] = path_text(path);
  reply["beside"] = false;
  return reply;
}

Result<Json, Problem> save_many(const std::optional<std::string>& dir, const std::vector<Export>& files) {
  Json written = Json::array();
  for (const Export& file : files) {
    // An original without a folder, such as "/", falls back to the empty path, the same one a bare
    // file name gets.
    fs::path folder = dir ? fs::path(*dir) : media_folder(file.original).value_or(fs::path());
    const std::string stem = export_stem(file.original);
    // Each file is on disk before the next name is sought, so two exports with one stem and
    // extension going into `dir` get different names.
    auto made = create_free_file(folder, stem, file.ext, file.text);
    if (!made) {
      std::string detail = error_text(made.error());
      if (!written.empty()) {
        detail += "\nAlready saved:";
        for (const auto& p : written) detail += "\n" + p.get<std::string>();
      }
      // A failed create_free_file returns no path, so the name for the message is worked out again
      // here.
      return fail(save_failed(lossy_utf8(free_file_name(folder, stem, file.ext).filename().string()), detail));
    }
    written.push_back(path_text(*made));
  }
  return written;
}

}  // namespace vesmer
