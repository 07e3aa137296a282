#pragma once
// settings.json: what the user chose and what the desktop program remembers.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "vesmer/result.h"

namespace vesmer {

struct Prefs {
  bool next_to_original = true;
  bool times = false;
  bool frames = false;
  double fps = 24.0;
  bool video_rate = true;
  double speed = 1.0;
  double volume = 1.0;
  double side = 0.0;
  bool speakers = true;
  bool names = false;
  bool operator==(const Prefs&) const = default;
};

struct Settings {
  std::optional<std::string> model;  // a catalog model name; other text is kept as is
  std::optional<std::filesystem::path> model_file;
  std::optional<std::string> model_file_is;  // carried unchanged
  Prefs prefs;
  std::optional<std::pair<double, double>> window;  // inner width, height
  bool operator==(const Settings&) const = default;
};

// The settings in `data_dir`; the defaults when the file is missing, unreadable
// or breaks any rule. Never fails, creates and repairs nothing.
Settings read_settings(const std::filesystem::path& data_dir);

// Writes `settings` whole (creating the data folder when needed). A file that is
// there but cannot be read is first kept aside as settings.json.bad (or .bad.1,
// .bad.2, ... beside earlier copies). A failed write leaves the old file intact.
// A settings.json that is a symbolic link to a file (or to nothing yet) stays
// one: the file it leads to is replaced (or kept aside), through a temporary
// file in that file's folder.
Result<> write_settings(const std::filesystem::path& data_dir, const Settings& settings);

// Reads, lets `change` edit, and writes back, all under the file's lock, so
// concurrent updates in the process never lose each other's change.
Result<> update_settings(const std::filesystem::path& data_dir,
                         const std::function<void(Settings&)>& change);

// The text written for `settings`; fails when a path is not valid UTF-8.
Result<std::string> settings_text(const Settings& settings);

}  // namespace vesmer
