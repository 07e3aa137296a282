#include "model_cache.h"

#include <sys/stat.h>

#include <cstdio>

#include "editions/catalog.h"
#include "editions/editions.h"
#include "editions/model_files.h"
#include "transcribe/engine.h"
#include "transcribe/speakers.h"
#include "vesmer/files.h"

namespace vesmer {

namespace fs = std::filesystem;

namespace {

// A catalog model's verified replacement goes in place before its file is
// opened; the cached entry goes first, so that the old model and the new are never held at once.
void promote_waiting_update(std::optional<CachedModel>& slot, const fs::path& data_dir, const fs::path& path) {
  const CatalogModel* model = catalog_model_for_path(data_dir, path);
  if (!model) return;
  const fs::path folder = models_dir(data_dir);
  if (!any_file_verified(folder, model->editions)) return;
  slot.reset();
  if (auto promoted = promote_next_files(folder, model->editions); !promoted)
    std::fprintf(stderr, "vesmer: %s\n", promoted.error().c_str());
}

// The identity of the file at `path` now; a file that cannot be looked at has
// none, and so never matches a loaded one.
std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

bool holds(const fs::path& loaded, const FileIdentity& file, const fs::path& path) {
  if (!same_media_path(loaded.native(), path.native())) return false;
  auto now = identity_of(path);
  return now && *now == file;
}

}  // namespace

bool holds_file(const CachedModel& entry, const fs::path& path) { return holds(entry.path, entry.file, path); }

bool holds_file(const CachedDiarizer& entry, const fs::path& path) { return holds(entry.path, entry.file, path); }

Result<CachedModel*> load_model_cached(std::optional<CachedModel>& slot, const fs::path& data_dir,
                                       const fs::path& path) {
  promote_waiting_update(slot, data_dir, path);
  // An edition with an encoder file beside it is always opened afresh.
  if (slot && holds_file(*slot, path) && !encoder_for_model_file(data_dir, path)) return &*slot;
  slot.reset();

  // Taken before the file is read: a change in between makes the next load read it again.
  const FileIdentity file = identity_of(path).value_or(FileIdentity{});
  auto opened = open_model_session(path, thread_count());
  if (!opened) return fail(std::move(opened).error());
  slot.emplace(CachedModel{path, file, std::move(opened->model), std::move(opened->session)});
  return &*slot;
}

Result<CachedDiarizer*> load_diarizer_cached(std::optional<CachedDiarizer>& slot, const fs::path& path) {
  if (slot && holds_file(*slot, path)) return &*slot;
  slot.reset();

  const FileIdentity file = identity_of(path).value_or(FileIdentity{});
  auto opened = open_speaker_model(path, thread_count());
  if (!opened) return fail(std::move(opened).error());
  slot.emplace(CachedDiarizer{path, file, std::move(*opened)});
  return &*slot;
}

}  // namespace vesmer
