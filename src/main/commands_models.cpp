// The model commands: choosing a catalog model or a file of the user's, the
// download slot (one download at a time, each on a thread of its own that
// reports by "download" events), and the model manager's pause and delete.
//
// The slot's lock is held from a download request's decision to its reply, so
// two requests never both start a thread; while holding it a command may take
// the progress lock of the slot's job, never the other way round. The wait for
// a cancelled download to stop runs on the runtime's pool, never on the GTK
// main thread, and without the slot's lock.
#include <cstdio>

#include "bridge.h"
#include "commands.h"
#include "download/worker.h"
#include "editions/catalog.h"
#include "editions/editions.h"
#include "editions/model_files.h"
#include "model/settings.h"
#include "model_cache.h"
#include "model_choice.h"
#include "pickers.h"
#include "window_integration.h"
#include "vesmer/data.h"
#include "vesmer/text.h"

namespace vesmer {

namespace fs = std::filesystem;
namespace {

// After a catalog model's download: the file to prepare, when the settings
// name this model's installed edition and that edition has an encoder file
// beside it. A CPU edition (the only one on this platform) needs nothing: the
// first transcription loads it.
std::optional<fs::path> file_to_prepare(App& app, const std::string& name) {
  auto dir = app.shell.data_dir();
  if (!dir) return std::nullopt;
  const fs::path data = *dir;
  auto file = chosen_model_path(data, read_settings(data));
  if (!file) return std::nullopt;
  const CatalogModel* model = catalog_model_for_path(data, *file);
  if (!model || model->name != name) return std::nullopt;
  auto installed = best_installed_edition(models_dir(data), *model);
  if (!installed || !paths_equal(installed->model_path, *file)) return std::nullopt;
  if (!encoder_for_model_file(data, *file)) return std::nullopt;
  return file;
}

// Loads the freshly downloaded model so the first transcription need not wait.
void prepare(App& app, const fs::path& data, const fs::path& file) {
  emit_preparing(app.shell, true);
  {
    auto cache = app.state.model_cache.lock();
    if (auto loaded = load_model_cached(*cache, data, file); !loaded)
      std::fprintf(stderr, "vesmer: %s\n", loaded.error().c_str());
  }
  emit_preparing(app.shell, false);
}

DownloadServices services_for(App& app, const fs::path& data) {
  DownloadServices services;
  services.data_dir = data;
  services.emit_download = [&shell = app.shell](const DownloadProgress& p) { emit_download(shell, p); };
  services.ready = [&app, data](const CatalogModel& model) {
    auto file = file_to_prepare(app, model.name);
    if (!file) return;
    if (auto started = app.threads.start([&app, data, file = *file] { prepare(app, data, file); }, "vs-prepare");
        !started)
      std::fprintf(stderr, "vesmer: the model could not be prepared: %s\n", started.error().c_str());
  };
  return services;
}

// Runs `body` on a thread the App owns; the job is marked ended when no thread
// can be had.
Result<void, Problem> start_download_thread(App& app, DownloadJob& job, std::function<void()> body) {
  if (auto started = app.threads.start(std::move(body), "vs-download"); !started) {
    set_job_flag(job, &DownloadJob::running, false);
    return fail(unexpected_problem("the download could not start: " + started.error()));
  }
  return {};
}

enum class Turn {
  start,
  start_paused,  // a pause came while it waited
  retried,
  cancelled,     // a cancel came while it waited: nothing starts
};

using Slot = Guarded<std::shared_ptr<DownloadJob>>;

// What a download request for `name` meets in the locked slot: nothing running
// (start one), the same download running (it is told to go on and try again at
// once), or another one ("download.busy"). A cancelled download still stopping
// is waited for, as is, when `wait_for_done`, another download that has
// finished and is only completing its last steps: for as long as its thread
// runs, since a cancelled thread still tidies the model's part files, and a new
// one started beside it would lose them. The wait is made without the
// slot's lock, so pause, cancel and delete, which run on the GTK thread, never
// wait behind it; the slot is then judged again under the lock, so two
// requests still never both start a thread, and a pause or cancel sent while
// it waited applies to the download it was waiting to start.
Result<Turn, Problem> take_turn(AppState& state, Slot::Locked& slot, const std::string& name, bool wait_for_done) {
  for (;;) {
    const std::shared_ptr<DownloadJob> job = *slot;
    if (!job || !job->running.load()) return Turn::start;
    if (!job->cancel.load()) {
      const std::string running = downloading_name(*job);
      if (running == name) {
        set_job_flag(*job, &DownloadJob::pause, false);
        set_job_flag(*job, &DownloadJob::retry_now, true);
        return Turn::retried;
      }
      if (!wait_for_done || download_snapshot(*job).step != "done")
        return fail(Problem{"download.busy", {{"name", running}}, ""});
    }
    const uint64_t pauses = state.pauses.load(), cancels = state.cancels.load();
    slot.unlock();
    // Such a thread has little left to do: its transfer and its hashing watch
    // the cancel flag.
    wait_for_job_end(*job);
    slot.relock();
    if (*slot != job) continue;
    if (state.cancels.load() != cancels) return Turn::cancelled;
    return state.pauses.load() != pauses ? Turn::start_paused : Turn::start;
  }
}

// A download cancelled before its thread started: the page, which showed it
// starting, is told it ended.
Answer cancelled_before_start(shell::Shell& shell, const std::string& name) {
  DownloadProgress p;
  p.name = name;
  p.step = "cancelled";
  emit_download(shell, p);
  return Json(nullptr);
}

// "{message} (os error {n})", as the folder's failure reaches the page.
Problem os_problem(const std::error_code& ec) {
  return unexpected_problem(os_error_text(ec.value()));
}

Answer null_or(Result<void, Problem> done) {
  if (!done) return fail(std::move(done).error());
  return Json(nullptr);
}

// `choose_model` and `download_model`: a catalog model's name.
struct ModelArgs {
  std::string name;
};

// The catalog model the call's "name" names, and the data folder.
struct NamedModel {
  const CatalogModel* model;
  fs::path data;
};

Arg<NamedModel> named_catalog_model(Call& call) {
  auto args = call.args<ModelArgs>({{"name", &ModelArgs::name}});
  if (!args) return fail(args.error());
  const CatalogModel* model = catalog_model(args->name);
  if (!model) return fail(no_such_model_problem());
  auto data = data_folder(call.shell());
  if (!data) return fail(data.error());
  return NamedModel{model, std::move(*data)};
}

}  // namespace

Answer choose_model(Call& call) {
  auto named = named_catalog_model(call);
  if (!named) return fail(named.error());
  const CatalogModel* model = named->model;
  const fs::path& data = named->data;
  if (!has_installed_edition(models_dir(data), *model)) return fail(make_problem("choose.not_downloaded"));
  auto wrote = update_settings(data, [&](Settings& s) {
    s.model = model->name;
    s.model_file.reset();
  });
  if (!wrote) return fail(unexpected_problem(wrote.error()));
  return Json(nullptr);
}

Answer download_model(Call& call) {
  auto named = named_catalog_model(call);
  if (!named) return fail(named.error());
  const CatalogModel* model = named->model;
  const fs::path& data = named->data;
  const std::string& name = model->name;
  const fs::path folder = models_dir(data);

  auto slot = call.state().download.lock();
  auto turn = take_turn(call.state(), slot, name, false);
  if (!turn) return fail(turn.error());
  if (*turn == Turn::cancelled) return cancelled_before_start(call.shell(), name);
  if (*turn == Turn::retried) return Json(nullptr);

  const bool had_edition = best_installed_edition(folder, *model).has_value();
  std::shared_ptr<DownloadJob> job = prepare_download(*model, folder);
  if (!job) return Json(nullptr);  // every file is in place
  job->pause = *turn == Turn::start_paused;
  job->running = true;
  *slot = job;
  return null_or(start_download_thread(call.app, *job, [services = services_for(call.app, data), job, model, folder, had_edition,
                                                  clock = call.state().download_clock] {
    download_model_worker(services, job, *model, folder, !had_edition, *clock);
  }));
}

Answer download_diarizer(Call& call) {
  auto data = data_folder(call.shell());
  if (!data) return fail(data.error());
  const fs::path folder = models_dir(*data);
  const DiarizerModel& speakers = diarizer_model();

  auto slot = call.state().download.lock();
  auto turn = take_turn(call.state(), slot, speakers.name, true);
  if (!turn) return fail(turn.error());
  if (*turn == Turn::cancelled) return cancelled_before_start(call.shell(), speakers.name);
  if (*turn == Turn::retried) return Json(nullptr);

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(os_problem(ec));
  const FileToFetch file = diarizer_file_to_fetch(folder, speakers);
  std::shared_ptr<DownloadJob> job = new_download_progress(file);
  job->pause = *turn == Turn::start_paused;
  job->running = true;
  *slot = job;
  return null_or(start_download_thread(call.app, *job, [services = services_for(call.app, *data), job, file,
                                                  clock = call.state().download_clock] {
    download_diarizer_worker(services, job, file, *clock);
  }));
}

Answer cancel_download(Call& call) {
  auto data = data_folder(call.shell());
  if (!data) return fail(data.error());
  auto slot = call.state().download.lock();
  call.state().cancels++;
  if (!*slot) return Json(nullptr);
  return null_or(cancel_download_job(services_for(call.app, *data), **slot));
}

Answer pause_download(Call& call) {
  auto slot = call.state().download.lock();
  call.state().pauses++;
  if (*slot) set_job_flag(**slot, &DownloadJob::pause, true);
  return Json(nullptr);
}

namespace {

// What a download kept of `name`: the running download is cancelled (its
// thread removes its part file), an ended one tidied and reported cancelled.
// Nothing of this model in the slot, or only its finished download: false.
Result<bool, Problem> drop_partial_download(App& app, const fs::path& data, const std::string& name) {
  auto slot = app.state.download.lock();
  const std::shared_ptr<DownloadJob>& job = *slot;
  if (!job || downloading_name(*job) != name || download_finished(*job)) return false;
  app.state.cancels++;
  if (auto cancelled = cancel_download_job(services_for(app, data), *job); !cancelled)
    return fail(std::move(cancelled).error());
  return true;
}

Problem cant_delete(const std::string& detail) { return with_detail(make_problem("manage.cant_delete"), detail); }

Answer delete_catalog(App& app, const fs::path& data, const CatalogModel& model, bool part) {
  const fs::path folder = models_dir(data);
  if (part) {
    auto dropped = drop_partial_download(app, data, model.name);
    if (!dropped) return fail(dropped.error());
    if (*dropped) return Json(nullptr);
    if (auto tidied = tidy_model_folder(folder, model); !tidied) return fail(cant_delete(tidied.error()));
    return Json(nullptr);
  }

  // The two files a transcription may hold: the full model and the slim edition's.
  const fs::path files[] = {model_file_path(folder, model), edition_file_path(folder, model.editions)};
  std::optional<fs::path> held = *app.state.held.lock();
  if (held)
    for (const fs::path& f : files)
      if (paths_equal(*held, f)) return fail(make_problem("manage.busy"));

  // A busy cache belongs to a running job: the files go all the same, and no
  // job can load this model meanwhile while the lock is held.
  auto cache = app.state.model_cache.try_lock();
  if (cache && **cache)
    for (const fs::path& f : files)
      if (paths_equal((**cache)->path, f)) {
        (*cache)->reset();
        break;
      }
  auto deleted = delete_catalog_model(data, model);
  if (!deleted) return fail(cant_delete(deleted.error()));
  if (*deleted) return Json((*deleted)->name);
  return Json(nullptr);
}

Answer delete_speaker_model(App& app, const fs::path& data, bool part) {
  const fs::path folder = models_dir(data);
  const DiarizerModel& speakers = diarizer_model();
  if (part) {
    // An ended download of it is cancelled too, so the slot no longer reports
    // a paused download whose part file is gone.
    auto dropped = drop_partial_download(app, data, speakers.name);
    if (!dropped) return fail(dropped.error());
    if (*dropped) return Json(nullptr);
    if (auto removed = delete_diarizer_files(folder, speakers, true); !removed)
      return fail(cant_delete(removed.error()));
    return Json(nullptr);
  }
  auto cache = app.state.diarizer_cache.try_lock();
  if (!cache) return fail(make_problem("manage.speakers_busy"));
  (*cache)->reset();
  if (auto removed = delete_diarizer_files(folder, speakers, false); !removed) return fail(cant_delete(removed.error()));
  return Json(nullptr);
}

}  // namespace

struct DeleteModelArgs {
  std::string name;
  bool part = false;
};

Answer delete_model(Call& call) {
  auto a = call.args<DeleteModelArgs>({{"name", &DeleteModelArgs::name}, {"part", &DeleteModelArgs::part}});
  if (!a) return fail(a.error());
  const CatalogModel* model = catalog_model(a->name);
  const bool speakers = a->name == diarizer_model().name;
  if (!model && !speakers) return fail(no_such_model_problem());
  auto data = data_folder(call.shell());
  if (!data) return fail(data.error());
  if (model) return delete_catalog(call.app, *data, *model, a->part);
  return delete_speaker_model(call.app, *data, a->part);
}

Answer reveal_model(Call& call) {
  auto data = data_folder(call.shell());
  if (!data) return fail(data.error());
  auto file = chosen_model_path(*data, read_settings(*data));
  if (!file) {
    file = models_dir(*data);
    std::error_code ec;
    fs::create_directories(*file, ec);
    if (ec) return fail(os_problem(ec));
  }
  if (auto shown = vesmer::reveal(call.shell(), file->native()); !shown) return fail(std::move(shown).error());
  return Json(nullptr);
}

Answer use_model_file(Call& call) {
  shell::DialogSpec spec;
  spec.kind = shell::DialogKind::open_file;
  spec.filters.push_back({tr("dialog.model_files"), {"vsf"}});
  shell::DialogResult chosen = call.shell().show_dialog(spec);
  if (chosen.cancelled) return Json(false);
  if (chosen.paths.empty()) return fail(not_local_problem(chosen));
  if (auto used = use_file(call.app, chosen.paths.front()); !used) return fail(std::move(used).error());
  return Json(true);
}

struct OpenModelArgs {
  std::string path;
};

Answer open_model(Call& call) {
  auto a = call.args<OpenModelArgs>({{"path", &OpenModelArgs::path}});
  if (!a) return fail(a.error());
  if (auto used = use_file(call.app, a->path); !used) return fail(std::move(used).error());
  // Its file name; none for a path that ends in "..".
  fs::path name = fs::path(a->path).filename();
  if (name == "..") name.clear();
  return Json(lossy_utf8(name.native()));
}

}  // namespace vesmer
