#include "download/worker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "editions/editions.h"
#include "model/settings.h"
#include "vesmer/data.h"
#include "vesmer/result.h"

namespace vesmer {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr milliseconds kFirstWait{2000};
constexpr milliseconds kLongestWait{30000};

enum class FileEnd { finished, job_over };

// The open part file of one download, locked against every other process
// that downloads the same file; closing it lets the lock go.
struct PartFile {
  int fd = -1;
  explicit PartFile(int f) : fd(f) {}
  PartFile(PartFile&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile() {
    if (fd >= 0) close(fd);
  }
};

// Opens and locks the part file. It is never opened through a symbolic link
// (a link there would have the download write over whatever it names), and a
// part file another download holds is left to it.
Result<PartFile, Fatal> open_part_file(const FileToFetch& file) {
  std::error_code ec;
  const fs::path parent = file.part_path.has_parent_path() ? file.part_path.parent_path() : fs::path(".");
  fs::create_directories(parent, ec);
  if (ec) return fail(std::get<Fatal>(save_problem(file.part_path, ec.value())));
  // The lock is on the file the name held when it was opened; a download that
  // finished meanwhile has moved that file away, so the name is opened afresh.
  for (int tries = 0; tries < 10; ++tries) {
    PartFile part(open(file.part_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (part.fd < 0 && errno == ELOOP)
      return fail(Fatal{with_detail(make_problem("download.cant_save"),
                                    "a symbolic link stands where the download goes, and downloads "
                                    "never follow one\n" + file.part_path.string())});
    if (part.fd < 0) return fail(std::get<Fatal>(save_problem(file.part_path, errno)));
    struct stat held{}, named{};
    if (fstat(part.fd, &held) != 0) return fail(std::get<Fatal>(save_problem(file.part_path, errno)));
    if (!S_ISREG(held.st_mode))
      return fail(Fatal{with_detail(make_problem("download.cant_save"),
                                    "not a regular file\n" + file.part_path.string())});
    if (flock(part.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return fail(std::get<Fatal>(save_problem(file.part_path, errno)));
      Problem busy = make_problem("download.busy");
      busy.args["name"] = file.name;
      return fail(Fatal{with_detail(std::move(busy), "another program is downloading it into\n" +
                                                         file.part_path.string())});
    }
    if (lstat(file.part_path.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      fcntl(part.fd, F_SETFL, fcntl(part.fd, F_GETFL) & ~O_NONBLOCK);
      return part;
    }
  }
  return fail(Fatal{with_detail(make_problem("download.cant_save"),
                                "the part file keeps changing\n" + file.part_path.string())});
}

struct Worker {
  std::shared_ptr<DownloadJob> job;
  const Clock& clock;
  std::function<void(const DownloadProgress&)> send;  // an event or a console line

  void report() {
    if (send) send(download_snapshot(*job));
  }

  template <class F>
  void update(F&& change) {
    std::lock_guard guard(job->lock);
    change(job->progress);
  }

  uint64_t got_now(const FileToFetch& file) {
    struct stat st{};
    uint64_t part = stat(file.part_path.c_str(), &st) == 0 ? std::min<uint64_t>(st.st_size, file.size) : 0;
    return job->done.load() + part;
  }

  // One attempt on the open part file: fetch what is missing, check and install.
  FetchOutcome attempt(const FileToFetch& file, int fd, ProgressContext& context) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return save_problem(file.part_path, errno);
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    const uint64_t start = length <= file.size ? length : 0;
    ProgressFn progress = [&](uint64_t bytes, ProgressStep step) { report_progress(context, bytes, step); };
    FetchOutcome outcome = start < file.size
                               ? fetch_file(file, file.part_path, fd, start, {job->pause, job->cancel}, progress)
                               : FetchOutcome{Done{file.size}};
    auto* done = std::get_if<Done>(&outcome);
    if (!done) return outcome;
    // Bytes kept from an earlier run may be what a faulty answer left: a file
    // resumed from them that proves damaged is fetched once more from its start.
    if (start == 0) return *check_and_install(file, fd, done->length, progress, false);
    if (auto checked = check_and_install(file, fd, done->length, progress, true)) return *checked;
    outcome = fetch_file(file, file.part_path, fd, 0, {job->pause, job->cancel}, progress);
    if (auto* again = std::get_if<Done>(&outcome)) return *check_and_install(file, fd, again->length, progress, false);
    return outcome;
  }

  // Checks the complete part file and puts it in place. A damaged file is
  // deleted; with `restart` it is emptied for a new fetch instead, and the
  // outcome is none.
  std::optional<FetchOutcome> check_and_install(const FileToFetch& file, int fd, uint64_t length,
                                                const ProgressFn& progress, bool restart) {
    progress(length, ProgressStep::checking);
    if (fsync(fd) != 0) return save_problem(file.part_path, errno);
    DigestOutcome digest = sha256_file(fd, job->cancel);
    if (std::holds_alternative<DigestCancelled>(digest)) return Cancelled{};
    if (auto* problem = std::get_if<Problem>(&digest)) return Fatal{*problem};
    const std::string& hex = std::get<std::string>(digest);
    if (hex != file.sha256 && restart) {
      if (ftruncate(fd, 0) != 0) return save_problem(file.part_path, errno);
      return std::nullopt;
    }
    if (hex != file.sha256) {
      unlink(file.part_path.c_str());
      return Fatal{with_detail(make_problem("download.damaged"),
                               "SHA-256 " + hex + "\nexpected " + file.sha256)};
    }
    // Still under the part file's lock: no other download can touch it now.
    if (rename(file.part_path.c_str(), file.final_path.c_str()) != 0) return save_problem(file.final_path, errno);
    (void)write_sha256_marker(file.final_path, file.sha256);  // without it the size decides
    update([](DownloadProgress& p) { p.step = "done"; });
    return Done{length};
  }

  // Runs the attempts for one file until it is installed or the job ends,
  // holding its part file, and so its lock, throughout.
  FileEnd one_file(const FileToFetch& file) {
    std::optional<PartFile> part;
    const FileEnd end = attempts(file, part);
    // A job that ends having received nothing keeps no empty part file around.
    struct stat st{};
    if (end == FileEnd::job_over && part && fstat(part->fd, &st) == 0 && st.st_size == 0)
      unlink(file.part_path.c_str());
    return end;
  }

  // Records a failed try: one that may pass (`retry`) or the job's end.
  void mark_failed(const FileToFetch& file, const Problem& problem, bool retry) {
    const uint64_t got = got_now(file);
    update([&](DownloadProgress& p) {
      p.step = "failed";
      p.got = got;
      p.speed = 0;
      p.retry = retry;
      p.trying = false;
      p.problem = problem;
    });
  }

  // Ends the job at once with the failure that cannot pass.
  FileEnd job_failed(const FileToFetch& file, const Fatal& fatal) {
    mark_failed(file, fatal.problem, false);
    return FileEnd::job_over;
  }

  FileEnd attempts(const FileToFetch& file, std::optional<PartFile>& part) {
    milliseconds delay = kFirstWait;
    ProgressContext context{job.get(), &clock, {}, 0, {}, send};
    for (;;) {
      uint64_t start_got;
      {
        std::lock_guard guard(job->lock);
        start_got = job->progress.got;
      }
      begin_attempt(context);
      update([](DownloadProgress& p) {
        if (p.step == "failed") p.trying = true;
        p.step = "downloading";
      });
      report();

      if (!part) {
        auto opened = open_part_file(file);
        if (!opened) return job_failed(file, opened.error());
        part.emplace(std::move(*opened));
      }
      FetchOutcome outcome = attempt(file, part->fd, context);
      if (std::holds_alternative<Done>(outcome)) return FileEnd::finished;
      if (std::holds_alternative<Paused>(outcome)) {
        update([](DownloadProgress& p) {
          p.step = "paused";
          p.speed = 0;
        });
        return FileEnd::job_over;
      }
      if (std::holds_alternative<Cancelled>(outcome)) {
        unlink(file.part_path.c_str());
        update([](DownloadProgress& p) { p.step = "cancelled"; });
        return FileEnd::job_over;
      }
      if (auto* fatal = std::get_if<Fatal>(&outcome)) return job_failed(file, *fatal);
      if (got_now(file) > start_got) delay = kFirstWait;
      mark_failed(file, std::get<Retry>(outcome).problem, true);
      report();
      if (!wait(delay, file)) return FileEnd::job_over;
      delay = std::min(delay * 2, kLongestWait);
    }
  }

  // Waits before the next attempt, woken early by a retry now, a cancel or a pause; false
  // when a cancel or pause ended the job.
  bool wait(milliseconds delay, const FileToFetch& file) {
    const auto deadline = clock.now() + delay;
    {
      std::unique_lock lock(job->signal);
      clock.wait_until(job->changed, lock, deadline,
                       [&] { return job->retry_now.load() || job->cancel.load() || job->pause.load(); });
    }
    if (clock.now() >= deadline || job->retry_now.exchange(false)) return true;
    if (job->cancel.load()) {
      unlink(file.part_path.c_str());
      update([](DownloadProgress& p) { p.step = "cancelled"; });
      return false;
    }
    update([](DownloadProgress& p) { p.step = "paused"; });
    return false;
  }

  void end(const CatalogModel* model, const fs::path* folder) {
    if (model && download_snapshot(*job).step == "cancelled") (void)tidy_model_folder(*folder, *model);
    report();
    set_job_flag(*job, &DownloadJob::running, false);
  }

  // The files of a catalog model; true when every file was installed.
  bool model_files(const CatalogModel& model, const fs::path& folder) {
    uint64_t done = 0;
    for (const FileToFetch& file : plan_download(folder, model)) {
      struct stat st{};
      if (stat(file.final_path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == file.size) {
        done += file.size;
        continue;
      }
      job->done = done;
      if (one_file(file) == FileEnd::job_over) return false;
      done += file.size;
    }
    job->done = 0;
    if (any_file_verified(folder, model.editions)) {
      update([](DownloadProgress& p) { p.step = "checking"; });
      report();
      if (auto prepared = prepare_archives(folder, model.editions); !prepared) {
        update([&](DownloadProgress& p) {
          p.step = "failed";
          p.speed = 0;
          p.retry = false;
          p.trying = false;
          p.problem = with_detail(make_problem("download.damaged"), prepared.error().detail);
        });
        return false;
      }
      update([](DownloadProgress& p) { p.step = "done"; });
    }
    return true;
  }
};

}  // namespace

void download_model_worker(const DownloadServices& services, std::shared_ptr<DownloadJob> job,
                           const CatalogModel& model, const fs::path& folder, bool use_when_done,
                           const Clock& clock) {
  Worker w{job, clock, services.emit_download};
  if (w.model_files(model, folder)) {
    if (best_installed_edition(folder, model)) {
      if (use_when_done)
        (void)update_settings(services.data_dir, [&](Settings& s) {
          s.model = model.name;
          s.model_file.reset();
        });
      if (services.ready) services.ready(model);
    }
  }
  w.end(&model, &folder);
}

void download_diarizer_worker(const DownloadServices& services, std::shared_ptr<DownloadJob> job,
                              const FileToFetch& file, const Clock& clock) {
  Worker w{job, clock, services.emit_download};
  job->done = 0;
  w.one_file(file);
  w.end(nullptr, nullptr);
}

std::optional<fs::path> console_download_worker(std::shared_ptr<DownloadJob> job, const CatalogModel& model,
                                                const fs::path& folder, const Clock& clock) {
  Worker w{job, clock, print_download_progress};
  std::optional<fs::path> got;
  if (w.model_files(model, folder))
    if (auto installed = best_installed_edition(folder, model)) got = installed->model_path;
  w.end(&model, &folder);
  return got;
}

Result<std::optional<fs::path>> run_console_download(DownloadJob& job,
                                                     const std::function<std::optional<fs::path>()>& work) {
  job.pause = false;
  job.cancel = false;
  job.retry_now = false;
  job.running = true;
  std::optional<fs::path> got;
  std::thread thread;
  try {
    thread = std::thread([&] { got = work(); });
  } catch (const std::system_error& e) {
    job.running = false;
    return fail(std::string(e.what()));
  }
  // The thread's end comes after the job's: `work` clears `running` last.
  thread.join();
  return got;
}

bool download_file(const std::shared_ptr<DownloadJob>& job, const FileToFetch& file,
                   const std::function<void(const DownloadProgress&)>& send, const Clock& clock) {
  Worker w{job, clock, send};
  return w.one_file(file) == FileEnd::finished;
}

Result<void, Problem> cancel_download_job(const DownloadServices& services, DownloadJob& job) {
  if (job.running.load()) {
    set_job_flag(job, &DownloadJob::cancel, true);
    return {};
  }
  // A cancel that crossed the download's end: the model is installed and the
  // page was told "done"; there is nothing left to cancel.
  if (download_finished(job)) return {};
  const std::string name = downloading_name(job);
  const CatalogModel* model = catalog_model(name);
  const DiarizerModel& speakers = diarizer_model();
  if (!model && name != speakers.name) return fail(no_such_model_problem());
  const std::filesystem::path& data = services.data_dir;
  // An ended download (paused or failed) left its part files: a catalog
  // model's leftovers are tidied, the speaker model's part file and marker go.
  if (model) {
    (void)tidy_model_folder(models_dir(data), *model);
  } else if (auto removed = delete_diarizer_files(models_dir(data), speakers, true); !removed) {
    return fail(with_detail(make_problem("manage.cant_delete"), removed.error()));
  }
  {
    std::lock_guard guard(job.lock);
    job.progress.step = "cancelled";
  }
  if (services.emit_download) services.emit_download(download_snapshot(job));
  return {};
}

}  // namespace vesmer
