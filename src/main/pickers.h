#pragma once
// Choosing media files and folders with the system's dialogs, and saving transcript texts
// beside their media files, into a folder or where the user chooses.
//
// Nothing here overwrites a file it did not choose to replace: a free name is taken by
// creating the file exclusively (two saves racing for one name get two names), and every
// text is written whole through a temporary file, so a failed save leaves no torn file.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dispatch.h"
#include "shell/shell.h"
#include "strings/problem.h"
#include "vesmer/result.h"

namespace vesmer {

// The catalog key naming the save dialog's filter for a format (exact comparison: "MD" is
// no Markdown).
std::string save_filter_key(const std::string& ext);

// The folder a saved transcript of `original` goes beside: the media path's parent (empty for
// a bare name: the current folder), or none when the path has none ("/", "").
std::optional<std::filesystem::path> media_folder(const std::string& original);

// "problem.unexpected" for a dialog whose chosen entry is no local path.
Problem not_local_problem(const shell::DialogResult& chosen);

// The chosen media files; an empty list when cancelled. Entries that are no local path are
// left out.
shell::Json pick_files(shell::Shell& shell);

// The chosen folder, or null when cancelled; "problem.unexpected" for an entry that is no
// local path.
Result<shell::Json, Problem> pick_folder(shell::Shell& shell);

// Saves `text` as "{stem}.{ext}": when `next_to`, beside the media file under the first free
// name ({"path", "beside": true}); when that is not wanted or cannot be written, where the
// user chooses in a save dialog ({"path", "beside": false}; null when cancelled).
// "save.failed" with the chosen file's stem when the chosen file cannot be written.
Result<shell::Json, Problem> save_text(shell::Shell& shell, const std::string& original, const std::string& ext,
                                       const std::string& text, bool next_to);

// Writes each file under the first free name, into `dir` or beside its media file, in order;
// the paths written. The first failure stops it with "save.failed" naming the file tried; its
// detail, after the system's message, lists the files already written (they stay).
Result<shell::Json, Problem> save_many(const std::optional<std::string>& dir, const std::vector<Export>& files);

}  // namespace vesmer
