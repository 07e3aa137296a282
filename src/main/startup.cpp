#include "startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "audio/playback_wav.h"
#include "editions/catalog.h"
#include "editions/model_files.h"
#include "model/settings.h"
#include "recent/store.h"
#include "shell/window_fit.h"
#include "vesmer/data.h"
#include "vesmer/files.h"

namespace vesmer {

namespace fs = std::filesystem;

namespace {

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Every model file of the catalog once, in catalog order.
std::vector<const EditionFile*> catalog_files() {
  std::vector<const EditionFile*> files;
  for (const CatalogModel& m : catalog()) {
    for (const EditionFile* f : edition_file_names(m.editions)) files.push_back(f);
  }
  return files;
}


}  // namespace

void check_installed_models(const fs::path& data_dir) {
  const fs::path models = models_dir(data_dir);
  const std::vector<const EditionFile*> files = catalog_files();
  std::error_code ec;

  // A replacement stopped between its two renames: the marker follows the file.
  for (const EditionFile* f : files) {
    if (is_archive(f->file)) continue;
    fs::path file = models / f->file;
    fs::path next = with_suffix(file, ".next");
    if (!exists_here(next) && exists_here(with_suffix(next, ".sha256")) && is_file(file))
      fs::rename(with_suffix(next, ".sha256"), with_suffix(file, ".sha256"), ec);
  }

  // Unpacked archives: a half-unpacked folder goes; a complete new folder
  // replaces the old one, an incomplete one gives way to it.
  for (const EditionFile* f : files) {
    if (!ends_with(f->file, ".mlmodelc.aar")) continue;
    fs::path folder = models / f->file.substr(0, f->file.size() - 4);
    fs::remove_all(with_suffix(folder, ".unpacking"), ec);
    fs::path old = with_suffix(folder, ".old");
    if (!exists_here(old)) continue;
    if (is_file(folder / "model.mil")) {
      fs::remove_all(old, ec);
      fs::remove(with_suffix(old, ".sha256"), ec);
    } else {
      fs::remove_all(folder, ec);
      fs::rename(old, folder, ec);
      fs::rename(with_suffix(old, ".sha256"), with_suffix(folder, ".sha256"), ec);
    }
  }

  // Refusals of an earlier kind of record.
  for (fs::directory_iterator it(models, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;
    // Files only: a folder of that name stays.
    if (ends_with(it->path().filename().string(), ".refused") && !fs::is_directory(it->symlink_status(gone)))
      fs::remove(it->path(), gone);
  }

  // Markers of files of the catalog's size that have none, so later checks need
  // not read them again. The digest is recorded as it is; the checks compare it.
  for (const EditionFile* f : files) {
    if (is_archive(f->file)) continue;
    fs::path file = models / f->file;
    if (!is_file(file) || read_sha256_marker(file)) continue;
    std::error_code size_ec;
    if (fs::file_size(file, size_ec) != f->size || size_ec) continue;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::atomic<bool> never{false};
    DigestOutcome digest = sha256_file(fd, never);
    close(fd);
    if (auto* hex = std::get_if<std::string>(&digest)) (void)write_sha256_marker(file, *hex);
  }
}

void sweep_recent(const fs::path& data_dir, const std::optional<fs::path>& audio) {
  // Held against another program's store into the same folder meanwhile.
  RecentLock lock(data_dir, false);
  RecentIndex index = load_recent_index(data_dir);
  std::vector<std::string> running;
  if (lock.held()) {
    remove_dropped_transcripts(data_dir, index.items);
    // A store cut between its transcript and its index is completed.
    if (!index.rebuilt) relist_stored_transcripts(data_dir, index.items);
    running = held_claims(data_dir);
  }
  // A list rebuilt from the stored transcripts sweeps no playback audio.
  if (!audio || index.rebuilt) return;
  const fs::path& audio_dir = *audio;
  std::vector<std::string> ids;
  for (const Item& item : index.items) ids.push_back(item.id);
  std::unordered_set<std::string> known(ids.begin(), ids.end());
  // The playback copies of jobs running in another program are theirs.
  known.insert(running.begin(), running.end());

  std::error_code ec;
  fs::directory_iterator it(audio_dir, ec);
  if (ec) return;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    std::string id = name.size() >= 4 && ends_with(name, ".wav") ? name.substr(0, name.size() - 4) : std::string();
    if (known.count(id)) continue;
    std::error_code gone;
    if (!fs::is_directory(it->symlink_status(gone))) fs::remove(it->path(), gone);
  }
  trim_audio_cache(audio_dir, ids);
}

Result<> setup(App& app, const shell::WindowEntry& entry) {
  shell::Shell& s = app.shell;
  std::optional<std::string> data = s.data_dir();
  // Temporary files of writes a killed process never finished are ours to clear.
  if (data) {
    for (const fs::path& folder : {fs::path(*data), fs::path(*data) / "models", fs::path(*data) / "recent"})
      remove_stale_temp_files(folder);
  }
  if (data) {
    try {
      app.model_check = std::jthread(check_installed_models, fs::path(*data));
    } catch (const std::system_error&) {
      // No thread for it: the check is upkeep, and the next start runs it.
    }
  }
  if (data) sweep_recent(*data, s.audio_dir());

  if (auto made = s.create_main_window(entry, {}); !made) return made;

  std::optional<shell::LogicalSize> saved;
  if (data) {
    if (auto window = read_settings(*data).window) saved = shell::LogicalSize{window->first, window->second};
  }
  shell::LogicalSize size = shell::fit_window_size(saved, s.monitor(), s.outer_size(), s.inner_size());
  app.window.set_restored(size);
  s.set_inner_size(size);
  s.center();
  s.show();
  return {};
}

void on_window_event(App& app, shell::WindowEvent event) { app.window.on_window_event(app.shell, event); }

}  // namespace vesmer
