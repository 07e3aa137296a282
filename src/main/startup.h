#pragma once
// What the window program does once at start, and the saving of the window's size.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dispatch.h"

namespace vesmer {

// Settles what interrupted installs left in the models folder: a marker left
// behind by a replacement, half-unpacked folders, ".refused" entries, and the
// markers of model files that have none yet. Ignores every failure.
void check_installed_models(const std::filesystem::path& data_dir);

// Deletes the stored transcripts that were let go but left behind, and every
// file of the playback-audio cache (when there is one) that is not "{id}.wav"
// of a recent item, then trims the cache to its limit. A missing or unreadable
// recent index is rebuilt from the stored transcripts, and then no audio goes.
void sweep_recent(const std::filesystem::path& data_dir,
                  const std::optional<std::filesystem::path>& audio_dir);

// The setup hook: the model check on its own thread, the cache sweep, then the
// main window at its saved size fitted to the screen, centred and shown.
Result<> setup(App& app, const shell::WindowEntry& entry);

// A resize saves the window's size through the App's WindowSizeSaver.
void on_window_event(App& app, shell::WindowEvent event);

}  // namespace vesmer
