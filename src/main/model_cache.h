#pragma once
// The two models kept loaded between jobs: the transcription model with its
// session, and the speaker model with its diarizer. Opening a model reads the
// file into memory, checks it and starts worker threads, so a job that names the
// file the slot already holds reuses it.
//
// The loaders take no lock: the caller holds the slot's lock (AppState's
// `model_cache`, `diarizer_cache`) from before the call until it has stopped
// using the entry's engine objects. A slot holds nothing or one whole entry; a
// load of another file (paths compared component by component, nothing
// resolved on disk) frees the old entry before the new file is opened, so
// two models of one slot are never held at once, and a failed load leaves
// the slot empty. A path is "the same file" only while the file there is the
// one loaded (device, inode, size, modification and change time): a file
// rewritten, cut or replaced since is opened again, even with its modification
// time set back, which the change time does not allow.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "transcribe/handles.h"
#include "transcribe/speakers.h"
#include "vesmer/result.h"

namespace vesmer {

// What tells one file at a path from another written there later.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = -1;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;  // st_ctime: no one can set it back
  bool operator==(const FileIdentity&) const = default;
};

// The transcription model as loaded from `path` (as the caller named it).
struct CachedModel {
  std::filesystem::path path;
  FileIdentity file;
  ModelPtr model;
  SessionPtr session;  // declared after the model: freed first
};

// The speaker model as loaded from `path`.
struct CachedDiarizer {
  std::filesystem::path path;
  FileIdentity file;
  SpeakerModel loaded;
};

// Whether the entry holds the file at `path` now: the same path, and the file
// there still the one loaded.
bool holds_file(const CachedModel& entry, const std::filesystem::path& path);
bool holds_file(const CachedDiarizer& entry, const std::filesystem::path& path);

// The transcription model of `path` in the slot, loaded unless the slot holds
// that same file already; else the loader's failure text (the engine's
// sentence, "bad path", "not enough memory to start transcribing", or "{name}
// tells who speaks when, not what is said" for a speaker model).
//
// A catalog model's file in `data_dir`'s models folder with a verified
// replacement waiting (".next") is first put in place: the slot is emptied,
// the replacement renamed over the file, and the new file opened. A failed
// rename is written to standard error and the load goes on with the file in place.
Result<CachedModel*> load_model_cached(std::optional<CachedModel>& slot, const std::filesystem::path& data_dir,
                                       const std::filesystem::path& path);

// The speaker model of `path` in the slot, loaded unless the slot holds that
// same file already; else the failure text (the engine's sentence, "{name}
// says what is said, not who speaks when" for a transcription model, or "not
// enough memory to tell the speakers apart").
Result<CachedDiarizer*> load_diarizer_cached(std::optional<CachedDiarizer>& slot, const std::filesystem::path& path);

}  // namespace vesmer
