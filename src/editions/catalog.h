#pragma once
// The built-in model catalog: two speech models in seven editions each, and
// the speaker model.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vesmer {

// One downloadable file.
struct EditionFile {
  std::string file;    // name in the models folder; last part of its URL
  std::string sha256;  // 64 lowercase hex digits
  uint64_t size = 0;
};

// The digest of a file whose published digest this build does not know yet.
// It is 64 characters like any digest, so URLs and checks keep their form;
// such a file never verifies.
inline constexpr const char* kUnknownDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";
bool digest_known(const EditionFile& file);

struct CpuRequirement {};
struct CoreMlRequirement {
  uint32_t macos_major, macos_minor, ios_major, ios_minor;
};
struct QnnRequirement {
  std::string descriptor;            // five comma-separated numbers
  std::vector<std::string> systems;  // OS names
};
using Requirement = std::variant<CpuRequirement, CoreMlRequirement, QnnRequirement>;

struct Edition {
  Requirement requirement;
  std::string kind;  // "cpu", "coreml" or "qnn-" and the NPU's model
  const EditionFile* main = nullptr;
  const EditionFile* encoder = nullptr;  // none for the CPU edition
};

struct CatalogModel {
  std::string name;
  std::string key;
  std::string label;
  std::string about;
  std::vector<std::string> languages;
  std::string accuracy;  // a link, or empty
  std::vector<Edition> editions;
};

struct DiarizerModel {
  std::string name;
  std::string license;
  EditionFile file;
};

// Where an installed edition lies.
struct InstalledEdition {
  std::filesystem::path model_path;
  std::optional<std::filesystem::path> encoder_path;
  Edition edition;
  const EditionFile* main = nullptr;  // the entry of the model file in use
};

// The catalog in its fixed order, and the speaker model.
std::span<const CatalogModel> catalog();
const DiarizerModel& diarizer_model();

// Tests only: serves `models` and `diarizer` (which must outlive their use) in
// place of the built-in catalog for the rest of the process, or restores the
// built-in one when both are empty/null. Lets tests download small files with
// known digests from their own server.
void set_catalog_for_testing(std::span<const CatalogModel> models, const DiarizerModel* diarizer);

// The row with exactly this name, or none.
const CatalogModel* catalog_model(std::string_view name);

// The CPU edition: the first without an encoder.
const Edition& cpu_edition(const CatalogModel& model);

std::filesystem::path models_dir(const std::filesystem::path& data_dir);
std::filesystem::path model_file_path(const std::filesystem::path& folder, const CatalogModel& model);
std::filesystem::path edition_file_path(const std::filesystem::path& folder,
                                        const std::vector<Edition>& editions);
const CatalogModel* catalog_model_for_path(const std::filesystem::path& data_dir,
                                           const std::filesystem::path& path);
std::optional<std::filesystem::path> diarizer_model_path(const std::filesystem::path& data_dir);

// Whether two paths name the same file: by their components, else by their
// canonical forms when both exist.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vesmer
