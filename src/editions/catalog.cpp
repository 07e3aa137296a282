/*
 * Builds the table of downloadable models on first use and answers lookups in it by name, edition
 * or path. The file records sit in function-local statics and the editions point into them, so
 * those records must neither move nor be destroyed while the catalog is in use. Lookups go through
 * catalog() and diarizer_model(), which prefer a test table when one is set. The row pointers
 * handed out refer to that table itself, so callers must not free them.
 */
#include "editions/catalog.h"

#include <sys/stat.h>

#include <atomic>
#include <stdexcept>

#include "vesmer/files.h"

namespace vesmer {

namespace fs = std::filesystem;

bool digest_known(const EditionFile& file) { return file.sha256 != kUnknownDigest; }

namespace {

// The model server's digests of the production files are not published to
// this build yet: every one is marked unknown until they are filled in here.
struct ModelFiles {
  EditionFile full, slim, coreml, sm8650, sm8750, sm8850, x1e80100, sc8480xp;
};

// Sizes are given in the order of the ModelFiles members; swapping two would give files the wrong
// expected length. For "parakeet-tdt-0.6b-v2" the first size, 624480196, goes to
// "parakeet-tdt-0.6b-v2.vsf".
ModelFiles files_of(const std::string& name, const uint64_t (&sizes)[8]) {
  auto f = [&](const char* suffix, uint64_t size) {
    return EditionFile{name + suffix, kUnknownDigest, size};
  };
  return ModelFiles{f(".vsf", sizes[0]),          f("-slim.vsf", sizes[1]),
                    f("-encoder.mlmodelc.aar", sizes[2]), f("-sm8650.qnn", sizes[3]),
                    f("-sm8750.qnn", sizes[4]),   f("-sm8850.qnn", sizes[5]),
                    f("-x1e80100.qnn", sizes[6]), f("-sc8480xp.qnn", sizes[7])};
}

// Stores the addresses of m's members, so m must outlive the editions; a temporary would leave
// them dangling. The editions with an encoder share the slim main file and differ in encoder and
// requirement. The CPU edition has the full file and a null encoder, which is how cpu_edition
// finds it.
std::vector<Edition> editions_of(const ModelFiles& m) {
  return {
      Edition{CpuRequirement{}, "cpu", &m.full, nullptr},
      Edition{CoreMlRequirement{15, 0, 18, 0}, "coreml", &m.slim, &m.coreml},
      Edition{QnnRequirement{"57,75,8,1,0", {"android"}}, "qnn-sm8650", &m.slim, &m.sm8650},
      Edition{QnnRequirement{"69,79,8,1,0", {"android"}}, "qnn-sm8750", &m.slim, &m.sm8750},
      Edition{QnnRequirement{"87,81,8,1,0", {"android"}}, "qnn-sm8850", &m.slim, &m.sm8850},
      Edition{QnnRequirement{"60,73,8,1,1", {"android", "windows"}}, "qnn-x1e80100", &m.slim,
              &m.x1e80100},
      Edition{QnnRequirement{"88,81,8,1,1", {"windows"}}, "qnn-sc8480xp", &m.slim, &m.sc8480xp},
  };
}

const ModelFiles& english_files() {
  static const ModelFiles f = files_of(
      "parakeet-tdt-0.6b-v2", {624480196, 12115524, 546910291, 714506856, 713568872, 714412648,
                               714523240, 714445416});
  return f;
}
const ModelFiles& multilingual_files() {
  static const ModelFiles f = files_of(
      "parakeet-tdt-0.6b-v3", {647552644, 35187972, 545275075, 714506856, 713568872, 714412648,
                               714523240, 714445416});
  return f;
}

const std::vector<CatalogModel>& builtin_catalog() {
  static const std::vector<CatalogModel> models = {
      CatalogModel{"parakeet-tdt-0.6b-v2", "english", "English", "English only", {"en"}, "",
                   editions_of(english_files())},
      CatalogModel{"parakeet-tdt-0.6b-v3", "multilingual", "Multilingual", "25 European languages",
                   {"en", "es", "fr", "de", "bg", "hr", "cs", "da", "nl", "et", "fi", "el", "hu",
                    "it", "lv", "lt", "mt", "pl", "pt", "ro", "sk", "sl", "sv", "ru", "uk"},
                   "https://huggingface.co/nvidia/parakeet-tdt-0.6b-v3#evaluation-results",
                   editions_of(multilingual_files())},
  };
  return models;
}

const DiarizerModel& builtin_diarizer() {
  static const DiarizerModel d{"nemotron-3-diarization", "OpenMDW-1.1",
                               EditionFile{"nemotron-3-diarization.vsf", kUnknownDigest, 100498048}};
  return d;
}

// Null selects the built-in table. The catalog pointer leads to a span object, not to the rows, so
// that span needs storage of its own.
std::atomic<const std::span<const CatalogModel>*> g_test_catalog{nullptr};
std::atomic<const DiarizerModel*> g_test_diarizer{nullptr};

}  // namespace

std::span<const CatalogModel> catalog() {
  if (auto* test = g_test_catalog.load()) return *test;
  return builtin_catalog();
}

const DiarizerModel& diarizer_model() {
  if (auto* test = g_test_diarizer.load()) return *test;
  return builtin_diarizer();
}

void set_catalog_for_testing(std::span<const CatalogModel> models, const DiarizerModel* diarizer) {
  // Static because catalog() reads through the pointer after this call has returned. Only the span
  // is kept here; the rows stay the caller's. It is filled before the pointer is stored, so a
  // reader that sees the pointer finds the new span.
  static std::span<const CatalogModel> held;
  held = models;
  g_test_catalog = models.empty() ? nullptr : &held;
  g_test_diarizer = diarizer;
}

const CatalogModel* catalog_model(std::string_view name) {
  for (const CatalogModel& m : catalog())
    if (m.name == name) return &m;
  return nullptr;
}

const Edition& cpu_edition(const CatalogModel& model) {
  for (const Edition& e : model.editions)
    if (!e.encoder) return e;
  throw std::logic_error("a catalog model without a CPU edition");
}

fs::path models_dir(const fs::path& data_dir) { return data_dir / "models"; }

fs::path model_file_path(const fs::path& folder, const CatalogModel& model) {
  return folder / (model.name + ".vsf");
}

fs::path edition_file_path(const fs::path& folder, const std::vector<Edition>& editions) {
  for (const Edition& e : editions)
    if (e.encoder) return folder / e.main->file;
  return folder / "";
}

// Tries both main file names a model can have, full and slim, because either may be the one in
// use. The suffixes must match those in files_of.
const CatalogModel* catalog_model_for_path(const fs::path& data_dir, const fs::path& path) {
  const fs::path folder = models_dir(data_dir);
  for (const CatalogModel& m : catalog()) {
    if (paths_equal(folder / (m.name + ".vsf"), path)) return &m;
    if (paths_equal(folder / (m.name + "-slim.vsf"), path)) return &m;
  }
  return nullptr;
}

// The file's presence is enough here; neither its size nor its digest is compared.
std::optional<fs::path> diarizer_model_path(const fs::path& data_dir) {
  fs::path p = models_dir(data_dir) / diarizer_model().file.file;
  if (is_regular_file_nofollow(p)) return p;
  return std::nullopt;
}

// The text comparison comes first, so two equal paths match even when no such file exists. The
// second try resolves links and dot parts, and needs both files to exist: if either can't be
// resolved, the paths count as different.
bool paths_equal(const fs::path& a, const fs::path& b) {
  if (same_media_path(a.string(), b.string())) return true;
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  if (ea || eb) return false;
  return same_media_path(ca.string(), cb.string());
}

}  // namespace vesmer
