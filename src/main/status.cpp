// `status`: the whole state of the back end in one reply, after two pieces of
// upkeep: an outside model file that is gone leaves the settings, and verified
// replacement model files are put in place while nothing uses the models.
#include <cstdio>
#include <system_error>

#include "bridge.h"
#include "commands.h"
#include "decode/media_ext.h"
#include "editions/catalog.h"
#include "editions/editions.h"
#include "editions/model_files.h"
#include "model/settings.h"
#include "transcribe/engine.h"
#include "vesmer/version.h"

namespace vesmer {

namespace fs = std::filesystem;

namespace {

// Puts waiting verified replacements in place, only while no transcription holds
// a model, no download runs and the model cache is free at once: status never waits.
void settle_idle(AppState& state, const fs::path& data) {
  // A transcription job fills `held` before it locks the model caches and empties it on its way
  // out, so a value here means a run is loading or using a model.
  if (state.held.lock()->has_value()) return;
  {
    // The block ends this lock before the cache is tried, so the two are never held together here.
    // A download that stays in the slot after it stopped running does not block the upkeep.
    auto slot = state.download.lock();
    if (*slot && (*slot)->running.load()) return;
  }
  // A run keeps this cache locked from loading to its end, so a plain lock could hold the reply up
  // for that long. Once taken, the lock stays until the function returns, which keeps a job from
  // loading a model while its files are being swapped.
  auto cache = state.model_cache.try_lock();
  if (!cache) return;
  fs::path models = models_dir(data);
  for (const CatalogModel& m : catalog()) {
    if (!any_file_verified(models, m.editions)) continue;
    // The loaded model is dropped only if it belongs to the catalog model about to change, and
    // before the files move, so the next run loads from the new ones. Other loaded models stay
    // cached.
    if (**cache) {
      const CatalogModel* cached = catalog_model_for_path(data, (**cache)->path);
      if (cached && cached->name == m.name) (*cache)->reset();
    }
    // A failure is only logged: the remaining models still get their turn and the status reply
    // goes out.
    if (auto promoted = promote_next_files(models, m.editions); !promoted)
      std::fprintf(stderr, "vesmer: %s\n", promoted.error().c_str());
  }
}

template <size_t N>
Json kinds_json(const std::array<std::string_view, N>& kinds) {
  Json j = Json::array();
  for (std::string_view kind : kinds) j.push_back(std::string(kind));
  return j;
}

Json file_json(const EditionFile& f) {
  Json j = Json::object();
  j["bytes"] = f.size;
  j["file"] = f.file;
  j["sha256"] = f.sha256;
  return j;
}

// `kind` tells the reader which other keys to expect: version pairs as [major, minor] for coreml,
// chip and systems for qnn, none for cpu.
Json runtime_json(const Requirement& requirement) {
  Json j = Json::object();
  if (auto* apple = std::get_if<CoreMlRequirement>(&requirement)) {
    j["ios"] = Json::array({apple->ios_major, apple->ios_minor});
    j["kind"] = "coreml";
    j["macos"] = Json::array({apple->macos_major, apple->macos_minor});
  } else if (auto* qnn = std::get_if<QnnRequirement>(&requirement)) {
    j["chip"] = qnn->descriptor;
    j["kind"] = "qnn";
    j["systems"] = qnn->systems;
  } else {
    j["kind"] = "cpu";
  }
  return j;
}

Json edition_json(const Edition& e) {
  Json j = Json::object();
  j["encoder"] = e.encoder ? file_json(*e.encoder) : Json(nullptr);
  j["id"] = e.kind;
  // `main` is dereferenced unchecked, unlike `encoder`, so every catalog edition must have a main
  // file.
  j["model"] = file_json(*e.main);
  j["runtime"] = runtime_json(e.requirement);
  return j;
}

// A refusal counts only while model, edition, encoder hash and `here` all match, so an encoder
// with a new hash is offered again. An edition without an encoder is never held refused.
bool refused_here(const Edition& e, const CatalogModel& m, const std::vector<Refusal>& refusals,
                  const Platform& platform) {
  if (!e.encoder) return false;
  for (const Refusal& r : refusals) {
    if (r.model == m.name && r.edition == e.kind && r.encoder == e.encoder->sha256 && r.here == platform.here)
      return true;
  }
  return false;
}

// The supported edition of the highest level (the earlier on a tie), or the CPU edition.
const Edition& best_edition(const CatalogModel& m, const std::function<bool(const Edition&)>& skip) {
  const Edition* best = nullptr;
  unsigned level = 0;
  for (const Edition& e : m.editions) {
    unsigned l = edition_support(e);
    // Starting from level 0 with a strict comparison leaves out editions of support 0 and keeps
    // the first of equals: levels 0, 2, 2 give the second edition. If that one is skipped, the
    // third wins.
    if (l > level && !skip(e)) {
      best = &e;
      level = l;
    }
  }
  return best ? *best : cpu_edition(m);
}

Json catalog_entry(const CatalogModel& m, const fs::path& models, const Platform& platform) {
  std::vector<Refusal> refusals = read_refusals(models);
  // `offered` passes over refused editions, while `best` below ignores refusals, so that the
  // reason for refusing the best edition can be reported beside the lesser one on offer.
  const Edition& offered = best_edition(m, [&](const Edition& e) { return refused_here(e, m, refusals, platform); });
  const Edition& best = best_edition(m, [](const Edition&) { return false; });
  std::optional<std::string> refused = find_refusal(refusals, m.name, best, platform.here);
  bool have = installed_edition(models, m, refusals).has_value();

  uint64_t bytes = 0;
  // With an edition installed, the sum covers files of all the model's editions that are in state
  // 0 or 1, not just the installed one's. Otherwise it is the size of the offer: a main file of
  // 600 and an encoder of 200 give 800.
  if (have) {
    for (const EditionFile* f : edition_file_names(m.editions)) {
      int s = edition_file_state(models, *f).state;
      if (s == 0 || s == 1) bytes += f->size;
    }
  } else {
    bytes = offered.main->size + (offered.encoder ? offered.encoder->size : 0);
  }

  // At most one of these is set, by the plan's mode; without a plan they stay 0, null and null.
  Json partial = 0, faster = nullptr, update = nullptr;
  if (auto plan = choose_edition(models, m, refusals)) {
    if (plan->mode == PlanMode::fresh) partial = plan->present;
    else if (plan->mode == PlanMode::switch_edition) faster = plan->total;
    else update = plan->total;
  }

  Json editions = Json::array();
  for (const Edition& e : m.editions) editions.push_back(edition_json(e));
  // The description in ascending key order, then what this machine has of it.
  Json j = Json::object();
  j["about"] = m.about;
  j["accuracy"] = m.accuracy;
  j["bytes"] = bytes;
  j["editions"] = std::move(editions);
  j["key"] = m.key;
  j["label"] = m.label;
  j["languages"] = m.languages;
  j["name"] = m.name;
  j["have"] = have;
  j["partial"] = std::move(partial);
  j["faster"] = std::move(faster);
  j["update"] = std::move(update);
  j["refused"] = refused ? Json(*refused) : Json(nullptr);
  return j;
}

Json prefs_json(const Prefs& p) {
  Json j = Json::object();
  j["next_to_original"] = p.next_to_original;
  j["times"] = p.times;
  j["frames"] = p.frames;
  j["fps"] = p.fps;
  j["video_rate"] = p.video_rate;
  j["speed"] = p.speed;
  j["volume"] = p.volume;
  j["side"] = p.side;
  j["speakers"] = p.speakers;
  j["names"] = p.names;
  return j;
}

Json diarizer_offer(const fs::path& data) {
  const DiarizerModel& d = diarizer_model();
  FileToFetch file = diarizer_file_to_fetch(models_dir(data), d);
  std::error_code ec;
  uint64_t kept = fs::file_size(file.part_path, ec);
  // On failure, as when there is no partial file, file_size returns the largest value, which the
  // min below would turn into a complete download.
  if (ec) kept = 0;
  Json j = Json::object();
  j["name"] = d.name;
  j["license"] = d.license;
  j["bytes"] = d.file.size;
  // Capped so that `kept` never exceeds `bytes`: a partial file of 120 against a size of 100
  // reports 100.
  j["kept"] = std::min(kept, d.file.size);
  j["have"] = diarizer_model_path(data).has_value();
  return j;
}

}  // namespace

Answer status(Call& call) {
  auto dir = call.shell().data_dir();
  if (!dir) return fail(no_data_folder());
  fs::path data = *dir;

  // An outside model file that is gone (a link is followed to what it names).
  auto gone = [](const Settings& s) {
    std::error_code ec;
    return s.model_file && !fs::is_regular_file(*s.model_file, ec);
  };
  Settings settings = read_settings(data);
  if (gone(settings)) {
    auto wrote = update_settings(data, [&](Settings& s) {
      // Tested again on the settings being updated, which may name another file than the copy read
      // above.
      if (gone(s)) s.model_file.reset();
    });
    if (!wrote) return fail(unexpected_problem(wrote.error()));
    settings = read_settings(data);
  }

  // Runs before the catalog entries are built, so they describe the files as they are after any
  // replacement.
  settle_idle(call.state(), data);

  Json download = nullptr;
  {
    auto slot = call.state().download.lock();
    if (*slot) {
      DownloadProgress p = download_snapshot(**slot);
      // A finished or cancelled download is reported as null; any other step, a failed one
      // included, still reaches the page.
      if (p.step != "done" && p.step != "cancelled") download = download_json(p);
    }
  }

  Json model_file = nullptr;
  if (settings.model_file) {
    auto path = path_json(*settings.model_file);
    if (!path) return fail(path.error());
    model_file = std::move(*path);
  }

  const Platform& platform = init_platform();
  Json catalog_list = Json::array();
  for (const CatalogModel& m : catalog()) catalog_list.push_back(catalog_entry(m, models_dir(data), platform));

  Json j = Json::object();
  j["model"] = settings.model ? Json(*settings.model) : Json(nullptr);
  j["model_file"] = std::move(model_file);
  // The job picks its model through the same call, so false here means a transcription would end
  // with "transcribe.no_model".
  j["ready"] = chosen_model_path(data, settings).has_value();
  j["catalog"] = std::move(catalog_list);
  j["download"] = std::move(download);
  j["prefs"] = prefs_json(settings.prefs);
  j["version"] = kVersion;
  j["backend"] = backend_description();
  j["neural"] = false;
  j["platform"] = "linux";
  j["store"] = false;
  j["data_in_package"] = false;
  j["reveal"] = true;
  j["media"] = kinds_json(kMediaKinds);
  j["video"] = kinds_json(kVideoKinds);
  j["diarizer"] = diarizer_offer(data);
  return j;
}

}  // namespace vesmer
