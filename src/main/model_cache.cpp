#include "model_cache.h"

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
// opened; the cached entry goes first, since it maps the file being replaced.
void promote_waiting_update(std::optional<CachedModel>& slot, const fs::path& data_dir, const fs::path& path) {
  const CatalogModel* model = catalog_model_for_path(data_dir, path);
  if (!model) return;
  const fs::path folder = models_dir(data_dir);
  if (!any_file_verified(folder, model->editions)) return;
  slot.reset();
  if (auto promoted = promote_next_files(folder, model->editions); !promoted)
    std::fprintf(stderr, "vesmer: %s\n", promoted.error().c_str());
}

}  // namespace

Result<CachedModel*> load_model_cached(std::optional<CachedModel>& slot, const fs::path& data_dir,
                                       const fs::path& path) {
  promote_waiting_update(slot, data_dir, path);
  // An edition with an encoder file beside it is always opened afresh.
  if (slot && same_media_path(slot->path.native(), path.native()) && !encoder_for_model_file(data_dir, path))
    return &*slot;
  slot.reset();

  auto opened = open_model_file(path);
  if (!opened) return fail(std::move(opened).error());
  ModelPtr model = std::move(*opened);
  if (auto checked = check_transcribes(model.get()); !checked) return fail(std::move(checked).error());
  SessionPtr session(vs_session_new(model.get(), thread_count()));
  if (!session) return fail("not enough memory to start transcribing");
  slot.emplace(CachedModel{path, std::move(model), std::move(session)});
  return &*slot;
}

Result<CachedDiarizer*> load_diarizer_cached(std::optional<CachedDiarizer>& slot, const fs::path& path) {
  if (slot && same_media_path(slot->path.native(), path.native())) return &*slot;
  slot.reset();

  auto opened = open_model_file(path);
  if (!opened) return fail(std::move(opened).error());
  ModelPtr model = std::move(*opened);
  auto made = make_diarizer(model.get(), thread_count());
  if (!made) return fail(std::move(made).error());
  slot.emplace(CachedDiarizer{path, std::move(model), std::move(made->diarizer), made->speakers});
  return &*slot;
}

}  // namespace vesmer
