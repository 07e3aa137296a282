#include "model_choice.h"

#include "decode/decode.h"
#include "editions/catalog.h"
#include "model/settings.h"
#include "model_cache.h"
#include "transcribe/engine.h"
#include "vesmer/data.h"
#include "vesmer/json_text.h"

namespace vesmer {

namespace fs = std::filesystem;

namespace {

struct KeyRow {
  std::string_view text;
  std::string_view key;
};

// Tried in order; the first text found in the failure wins.
constexpr KeyRow kModelFileKeys[] = {
    {"out of memory", "problem.memory"},
    {"not enough memory", "problem.memory"},
    {"the NPU can't run", "model_file.npu"},
    {"Neural Engine can't run", "model_file.neural_engine"},
    {"model file version", "model_file.newer"},
    // The engine's words for an architecture this build does not know.
    {"the architecture is neither", "model_file.newer"},
    {"not a vesmer model file", "model_file.not_model"},
    {"shorter than a header", "model_file.not_model"},
    {"empty file", "model_file.not_model"},
    {"no model bytes", "model_file.not_model"},
    {"larger than any model file", "model_file.not_model"},
    // A speaker model offered as the transcription model (our loader's text).
    {"tells who speaks when", "model_file.not_model"},
    {"cannot map", "model_file.cant_open"},
    {"cannot read it", "model_file.cant_open"},
    {"mmap:", "model_file.cant_open"},
    {"cannot tell its size", "model_file.cant_open"},
    // The engine's words for a file it may not read, or a folder.
    {"cannot open it", "model_file.cant_open"},
    {"No such file", "model_file.cant_open"},
    {"not found", "model_file.cant_open"},
    {"Permission denied", "model_file.cant_open"},
    {"denied", "model_file.cant_open"},
};

}  // namespace

std::string_view model_file_key(std::string_view failure, const fs::path& path) {
  const std::string_view words = failure_words(failure, path);
  for (const KeyRow& row : kModelFileKeys)
    if (words.find(row.text) != std::string_view::npos) return row.key;
  return "model_file.damaged";
}

Result<fs::path, Problem> data_folder(shell::Shell& shell) {
  auto dir = shell.data_dir();
  if (!dir) return fail(no_data_folder());
  return fs::path(*dir);
}

Result<void, Problem> use_file(App& app, const fs::path& path) {
  // settings.json holds text, so a path that is not UTF-8 could be loaded but never remembered;
  // and a page's path with U+FFFD in place of such a name names nothing, or another file.
  if (!is_valid_utf8(path.native()) || is_lossy_path(path.native()))
    return fail(Problem{"model_file.cant_open", {}, std::string(kModelPathNotUtf8)});
  {
    auto cache = app.state.model_cache.lock();
    auto data = data_folder(app.shell);
    if (!data) return fail(std::move(data).error());
    auto loaded = load_model_cached(*cache, *data, path);
    if (!loaded) {
      const std::string& text = loaded.error();
      return fail(Problem{std::string(model_file_key(text, path)), {}, text});
    }
  }
  auto data = data_folder(app.shell);
  if (!data) return fail(std::move(data).error());
  const fs::path folder = models_dir(*data);
  const CatalogModel* named = nullptr;
  for (const CatalogModel& m : catalog()) {
    if (paths_equal(model_file_path(folder, m), path)) {
      named = &m;
      break;
    }
  }
  auto wrote = update_settings(*data, [&](Settings& s) {
    if (named) {
      s.model = named->name;
      s.model_file.reset();
    } else {
      s.model_file = path;
    }
    s.model_file_is.reset();
  });
  if (!wrote) return fail(unexpected_problem(wrote.error()));
  return {};
}

}  // namespace vesmer
