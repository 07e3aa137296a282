/*
 * Decides which edition of a model suits this machine, which one is on disk and what is left to
 * download. The platform and the stored refusals pick a target edition; the file states in the
 * folder then show whether it is installed, outdated or missing. Functions that take a refusals
 * list use the caller's copy, while best_installed_edition and those built on it read
 * refusals.json afresh at each call. The cleaning functions at the end remove files first and only
 * then adjust refusals and settings.
 */
#include "editions/editions.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "editions/model_files.h"
#include "vesmer/data.h"
#include "vesmer/files.h"
#include "vesmer/json_text.h"
#include "vesmer/version.h"

namespace vesmer {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// The version numbers stay 0 and no NPU is set, so edition_support gives 1 for a CPU edition and 0
// for the others on this platform. The `here` text contains the program version, so refusals
// recorded under another version no longer match.
Platform build_platform() {
  Platform p;
  p.os = "linux";
  p.here = p.os + " " + std::to_string(p.major) + "." + std::to_string(p.minor) + " " + kVersion;
  return p;
}

const Platform& init_platform() {
  static const Platform platform = build_platform();
  return platform;
}

// Accepts exactly five unsigned numbers: "57,75,8,1,0" gives {57, 75, 8, 1, 0}. A single leading
// plus is allowed in each piece. An empty piece, a space, a minus sign, a trailing comma or a
// number too large for 64 bits makes the whole list invalid.
std::optional<std::vector<uint64_t>> parse_number_list(std::string_view text) {
  std::vector<uint64_t> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    // Tested after the plus is removed, so a lone "+" is refused as well.
    if (piece.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (out.size() != 5) return std::nullopt;
  return out;
}

unsigned edition_support(const Edition& edition, const Platform& platform) {
  if (std::holds_alternative<CpuRequirement>(edition.requirement)) return 1;
  if (auto* c = std::get_if<CoreMlRequirement>(&edition.requirement)) {
    uint32_t major, minor;
    if (platform.os == "macos") major = c->macos_major, minor = c->macos_minor;
    else if (platform.os == "ios") major = c->ios_major, minor = c->ios_minor;
    else return 0;
    // The minor version counts only when the major versions are equal. Against macOS 15.0, 16.0
    // and 15.2 pass and 14.9 fails.
    bool new_enough = platform.major > major || (platform.major == major && platform.minor >= minor);
    return new_enough ? 3 : 0;
  }
  const auto& q = std::get<QnnRequirement>(edition.requirement);
  if (!platform.npu) return 0;
  bool listed = false;
  for (const auto& s : q.systems) listed = listed || s == platform.os;
  if (!listed) return 0;
  // Equal text is an exact match and needs no parsing. Otherwise the second numbers must be equal
  // and the third at least as high: "70,75,9,1,0" against "57,75,8,1,0" gives 2, since 75 equals
  // 75 and 9 is not below 8. The other three numbers are not compared.
  if (*platform.npu == q.descriptor) return 3;
  auto mine = parse_number_list(*platform.npu), theirs = parse_number_list(q.descriptor);
  if (mine && theirs && (*mine)[1] == (*theirs)[1] && (*mine)[2] >= (*theirs)[2]) return 2;
  return 0;
}

unsigned edition_support(const Edition& edition) { return edition_support(edition, init_platform()); }

// --- refusals.json ---

std::vector<Refusal> read_refusals(const fs::path& folder) {
  // An unreadable or malformed file counts as no refusals, and one bad entry discards the whole
  // list. The cost is that a refused edition may be chosen again.
  auto text = read_file(folder / "refusals.json", kMaxSettingsFile);
  if (!text) return {};
  auto root = parse_json_strict(*text);
  if (!root || !root->is_array()) return {};
  static const char* const kKeys[] = {"model", "edition", "encoder", "here", "why"};
  std::vector<Refusal> out;
  for (const auto& v : *root) {
    std::string fields[5];
    // An entry may also be a plain array, with its five strings in the order of kKeys.
    if (v.is_array()) {
      if (v.size() != 5) return {};
      for (size_t i = 0; i < 5; i++) {
        if (!v[i].is_string()) return {};
        fields[i] = v[i].get<std::string>();
      }
    } else if (v.is_object()) {
      bool seen[5] = {};
      // Unknown keys are ignored, but each of the five known ones must occur and hold a string.
      for (const auto& [key, value] : v.items())
        for (size_t i = 0; i < 5; i++)
          if (key == kKeys[i]) {
            if (!value.is_string()) return {};
            fields[i] = value.get<std::string>();
            seen[i] = true;
          }
      for (bool s : seen)
        if (!s) return {};
    } else {
      return {};
    }
    out.push_back(Refusal{fields[0], fields[1], fields[2], fields[3], fields[4]});
  }
  return out;
}

// Written by hand, with the members in the order of kKeys and one object per refusal, a form that
// read_refusals accepts.
std::string refusals_text(const std::vector<Refusal>& refusals) {
  if (refusals.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < refusals.size(); i++) {
    const Refusal& r = refusals[i];
    const std::pair<const char*, const std::string*> members[] = {
        {"model", &r.model}, {"edition", &r.edition}, {"encoder", &r.encoder},
        {"here", &r.here},   {"why", &r.why}};
    out += "  {";
    for (size_t m = 0; m < 5; m++) {
      out += "\n    \"";
      out += members[m].first;
      out += "\": ";
      if (!append_json_string(out, *members[m].second)) out += "\"\"";
      if (m < 4) out += ',';
    }
    out += "\n  }";
    if (i + 1 < refusals.size()) out += ",\n";
  }
  out += "\n]";
  return out;
}

// Replaces the whole file, so callers pass the complete list and not just the changed entries.
void write_refusals(const std::vector<Refusal>& refusals, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  (void)write_file_atomic(folder / "refusals.json", refusals_text(refusals));  // best effort: a lost refusal is asked again
}

// The encoder's digest and the platform text are part of the match, so a refusal lapses when the
// catalog gets a different encoder or the program version changes. An edition without an encoder
// is never refused, which keeps the CPU edition available as the last resort.
std::optional<std::string> find_refusal(const std::vector<Refusal>& refusals, const std::string& model,
                                        const Edition& edition, const std::string& here) {
  if (!edition.encoder) return std::nullopt;
  for (const Refusal& r : refusals)
    if (r.model == model && r.edition == edition.kind && r.encoder == edition.encoder->sha256 &&
        r.here == here)
      return r.why;
  return std::nullopt;
}

// --- installed editions and plans ---

namespace {

// Picks the highest support level among the editions not refused. The comparison is strict, so on
// a tie the earlier catalog entry wins. If nothing qualifies, the CPU edition is the answer, so
// the result is always an edition of this model and lives as long as it does.
const Edition& best_edition(const CatalogModel& model, const std::vector<Refusal>& refusals) {
  const Platform& platform = init_platform();
  const Edition* best = nullptr;
  unsigned best_level = 0;
  for (const Edition& e : model.editions) {
    unsigned level = edition_support(e, platform);
    if (level == 0 || find_refusal(refusals, model.name, e, platform.here)) continue;
    if (level > best_level) {
      best = &e;
      best_level = level;
    }
  }
  return best ? *best : cpu_edition(model);
}

// States 0 and 1 both mean a file is in place; 1 is an outdated one, which still counts as usable
// until it is updated.
bool installed_state(const fs::path& folder, const EditionFile& f) {
  return edition_file_state(folder, f).state <= 1;
}

}  // namespace

// The encoder must be installed, but its main file may be replaced by the CPU edition's full one.
// That lets a machine that already has the full file run an encoder without fetching the slim
// file. The result's `main` says which of the two is in use, and can therefore differ from
// `edition.main`.
std::optional<InstalledEdition> locate_edition(const fs::path& folder, const std::vector<Edition>& editions,
                                               const Edition& edition) {
  std::optional<fs::path> encoder_path;
  if (edition.encoder) {
    if (!installed_state(folder, *edition.encoder)) return std::nullopt;
    encoder_path = installed_path(folder, edition.encoder->file);
  }
  const EditionFile* main = edition.main;
  if (!installed_state(folder, *main)) {
    main = nullptr;
    if (edition.encoder)
      for (const Edition& e : editions)
        if (!e.encoder) {
          if (installed_state(folder, *e.main)) main = e.main;
          break;
        }
    if (!main) return std::nullopt;
  }
  return InstalledEdition{folder / main->file, encoder_path, edition, main};
}

// Only two editions are considered, the best one and the CPU one. Another encoder edition lying in
// the folder is not found.
std::optional<InstalledEdition> installed_edition(const fs::path& folder, const CatalogModel& model,
                                                  const std::vector<Refusal>& refusals) {
  if (auto found = locate_edition(folder, model.editions, best_edition(model, refusals))) return found;
  return locate_edition(folder, model.editions, cpu_edition(model));
}

std::optional<InstalledEdition> best_installed_edition(const fs::path& folder, const CatalogModel& model) {
  init_platform();
  return installed_edition(folder, model, read_refusals(folder));
}

// Returns none when nothing has to be fetched, which includes the case where the needed files are
// downloaded and verified but not yet put in place.
std::optional<EditionPlan> choose_edition(const fs::path& folder, const CatalogModel& model,
                                          const std::vector<Refusal>& refusals) {
  const Edition& target = best_edition(model, refusals);
  auto installed = installed_edition(folder, model, refusals);
  EditionPlan plan;
  if (!installed || installed->edition.kind != target.kind) {
    plan.mode = installed ? PlanMode::switch_edition : PlanMode::fresh;
    std::vector<const EditionFile*> wanted = {target.main};
    if (target.encoder) wanted.push_back(target.encoder);
    plan.files = files_to_fetch(folder, wanted);
  } else {
    plan.mode = PlanMode::update;
    // An update refreshes the main file actually in use. With an encoder running on the full file,
    // that file is renewed and the slim one is not fetched.
    std::vector<const EditionFile*> candidates = {installed->main};
    if (target.encoder) candidates.push_back(target.encoder);
    for (const EditionFile* f : candidates)
      if (edition_file_state(folder, *f).state == 1 && !is_staged_verified(folder, *f))
        plan.files.push_back(f);
  }
  if (plan.files.empty()) return std::nullopt;
  // Counts the bytes already on disk so that progress can start there. Files of 12115524 and
  // 714506856 bytes give a total of 726622380; with 1000000 bytes of the first in its part file,
  // `present` is 1000000. For an outdated installed file the state is 1, so its part file adds
  // nothing.
  for (const EditionFile* f : plan.files) {
    plan.total += f->size;
    FileState s = edition_file_state(folder, *f);
    if (s.state == 2) plan.present += s.bytes;
  }
  return plan;
}

// Forgets this edition's refusals, whatever encoder or platform they name, then frees the space of
// the CPU edition's full file. That file goes only if the loaded path is the edition's own main
// file and that file is up to date. If the full file itself was loaded, the paths differ and it
// stays.
void settle_edition(const fs::path& folder, const CatalogModel& model, const Edition& edition,
                    const fs::path& loaded) {
  if (!edition.encoder) return;
  auto refusals = read_refusals(folder);
  const size_t before = refusals.size();
  std::erase_if(refusals, [&](const Refusal& r) { return r.model == model.name && r.edition == edition.kind; });
  if (refusals.size() != before) write_refusals(refusals, folder);
  const EditionFile& cpu_main = *cpu_edition(model).main;
  if (paths_equal(loaded, folder / edition.main->file) &&
      edition_file_state(folder, *edition.main).state == 0 &&
      fs::exists(fs::symlink_status(folder / cpu_main.file)))
    delete_model_file(folder, cpu_main.file);
}

// A model file set by path wins over the catalog choice. If that file is gone, the catalog model
// is used instead of failing.
std::optional<fs::path> chosen_model_path(const fs::path& data_dir, const Settings& settings) {
  if (settings.model_file && is_regular_file_nofollow(*settings.model_file)) return settings.model_file;
  if (settings.model)
    if (const CatalogModel* m = catalog_model(*settings.model))
      if (auto found = best_installed_edition(models_dir(data_dir), *m)) return found->model_path;
  return std::nullopt;
}

bool has_installed_edition(const fs::path& folder, const CatalogModel& model) {
  return best_installed_edition(folder, model).has_value();
}

// None has two meanings here: the path is not the main file in use for a catalog model, or it is
// but runs without an encoder.
std::optional<fs::path> encoder_for_model_file(const fs::path& data_dir, const fs::path& path) {
  for (const CatalogModel& m : catalog())
    if (auto found = best_installed_edition(models_dir(data_dir), m))
      if (paths_equal(found->model_path, path)) return found->encoder_path;
  return std::nullopt;
}

Result<> tidy_model_folder(const fs::path& folder, const CatalogModel& model) {
  auto installed = best_installed_edition(folder, model);
  for (const EditionFile* f : edition_file_names(model.editions)) {
    // Compares with the main file found in use, not the edition's nominal one, so a full file
    // serving an encoder is kept. With nothing installed, each file of the model is removed.
    const bool in_use = installed && (f->file == installed->main->file ||
                                      (installed->edition.encoder && f->file == installed->edition.encoder->file));
    if (!in_use) {
      delete_model_file(folder, f->file);
      continue;
    }
    const FileToFetch fetch = file_to_fetch(folder, model.name, *f);
    for (const fs::path& p : {fetch.part_path, fetch.final_path}) {
      // For an installed plain file, file_to_fetch names the staged ".next" copy, so that and the
      // part file go while the installed file stays. This test keeps a path that is the catalog
      // file itself from being unlinked.
      if (same_media_path(p.string(), (folder / f->file).string())) continue;
      if (unlink(p.c_str()) != 0 && errno != ENOENT) return fail(error_text(errno) + "\n" + p.string());
      remove_sha256_marker(p);
    }
  }
  return {};
}

Result<const CatalogModel*> delete_catalog_model(const fs::path& data_dir, const CatalogModel& model) {
  const fs::path folder = models_dir(data_dir);
  for (const EditionFile* f : edition_file_names(model.editions)) {
    delete_model_file(folder, f->file);
    // delete_model_file reports no errors, so the result is checked on disk. The link status is
    // used so that a dangling link also counts as left over. Returning here leaves refusals and
    // settings as they were.
    for (const fs::path& p : {installed_path(folder, f->file), folder / f->file})
      if (fs::exists(fs::symlink_status(p))) return fail("couldn't delete it\n" + p.string());
  }
  auto refusals = read_refusals(folder);
  const size_t before = refusals.size();
  std::erase_if(refusals, [&](const Refusal& r) { return r.model == model.name; });
  if (refusals.size() != before) write_refusals(refusals, folder);

  // Taken before the settings are read and kept in scope until they are written. Reading earlier
  // could write back old values over a change made in between.
  auto held = lock_file(data_dir / "settings.json");
  Settings settings = read_settings(data_dir);
  if (!settings.model || *settings.model != model.name) return nullptr;
  // The first other model in catalog order with an installed edition takes over. If there is none,
  // the choice is cleared.
  const CatalogModel* next = nullptr;
  for (const CatalogModel& m : catalog())
    if (&m != &model && m.name != model.name && has_installed_edition(folder, m)) {
      next = &m;
      break;
    }
  if (next) settings.model = next->name;
  else settings.model.reset();
  if (auto wrote = write_settings(data_dir, settings); !wrote) return fail(wrote.error());
  // The stored choice has changed by now, but with a model file set by path there is no model to
  // switch to, so the caller gets null.
  if (next && !settings.model_file) return next;
  return nullptr;
}

}  // namespace vesmer
