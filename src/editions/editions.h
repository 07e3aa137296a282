#pragma once
// Which edition of a catalog model belongs on this machine, which one is
// installed, what a download must fetch, and refusals.json.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "editions/catalog.h"
#include "model/settings.h"
#include "vesmer/result.h"

namespace vesmer {

struct Platform {
  std::string os;  // "linux"
  uint32_t major = 0, minor = 0;
  std::string here;  // "{os} {major}.{minor} {version}{extra}"
  std::optional<std::string> npu;
};

// The running system, built once per process.
const Platform& init_platform();
Platform build_platform();

// 0 cannot run here, 1 the CPU edition, 2 a compatible NPU, 3 exactly this NPU
// or a new enough Apple system.
unsigned edition_support(const Edition& edition, const Platform& platform);
unsigned edition_support(const Edition& edition);

std::optional<std::vector<uint64_t>> parse_number_list(std::string_view text);

struct Refusal {
  std::string model, edition, encoder, here, why;
  bool operator==(const Refusal&) const = default;
};

std::vector<Refusal> read_refusals(const std::filesystem::path& models_folder);
void write_refusals(const std::vector<Refusal>& refusals, const std::filesystem::path& models_folder);
std::string refusals_text(const std::vector<Refusal>& refusals);
std::optional<std::string> find_refusal(const std::vector<Refusal>& refusals,
                                        const std::string& model, const Edition& edition,
                                        const std::string& here);

enum class PlanMode { fresh = 0, switch_edition = 1, update = 2 };

struct EditionPlan {
  std::vector<const EditionFile*> files;  // main file first, then the encoder
  uint64_t total = 0;
  uint64_t present = 0;
  PlanMode mode = PlanMode::fresh;
};

std::optional<InstalledEdition> locate_edition(const std::filesystem::path& folder,
                                               const std::vector<Edition>& editions,
                                               const Edition& edition);
std::optional<InstalledEdition> installed_edition(const std::filesystem::path& folder,
                                                  const CatalogModel& model,
                                                  const std::vector<Refusal>& refusals);
std::optional<InstalledEdition> best_installed_edition(const std::filesystem::path& folder,
                                                       const CatalogModel& model);
std::optional<EditionPlan> choose_edition(const std::filesystem::path& folder,
                                          const CatalogModel& model,
                                          const std::vector<Refusal>& refusals);
void settle_edition(const std::filesystem::path& folder, const CatalogModel& model,
                    const Edition& edition, const std::filesystem::path& loaded);
std::optional<std::filesystem::path> chosen_model_path(const std::filesystem::path& data_dir,
                                                       const Settings& settings);
bool has_installed_edition(const std::filesystem::path& folder, const CatalogModel& model);
std::optional<std::filesystem::path> encoder_for_model_file(const std::filesystem::path& data_dir,
                                                            const std::filesystem::path& path);
// Removes everything of the model that its installed edition does not use.
Result<> tidy_model_folder(const std::filesystem::path& folder, const CatalogModel& model);

// Deletes every file of the model; the model to switch to (none: null), or the failure.
Result<const CatalogModel*> delete_catalog_model(const std::filesystem::path& data_dir,
                                                 const CatalogModel& model);

}  // namespace vesmer
