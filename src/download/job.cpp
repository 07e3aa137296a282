/*
 * Turns the byte counts of a fetch into progress that other threads can read, and adds up a
 * download's size before it starts. An attempt opens with begin_attempt, which sets the baseline
 * that report_progress measures against; reports then update the job under `lock` and send copies
 * at a limited rate. Flag changes go through a second mutex, `signal`, on which waiters sleep.
 */
#include "download/job.h"

#include <sys/stat.h>

#include <cstdio>

#include "download/proxy.h"
#include "editions/editions.h"

namespace vesmer {

namespace fs = std::filesystem;
using namespace std::chrono;

const Clock& system_clock() {
  static const Clock clock{[] { return steady_clock::now(); },
                           [](std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                              Clock::time_point deadline, const std::function<bool()>& woken) {
                             // Returns at once when woken() already holds, and sleeps on after a
                             // spurious wake. The result is dropped, so a caller has to look at
                             // the clock and flags again.
                             wake.wait_until(lock, deadline, woken);
                           }};
  return clock;
}

void set_job_flag(DownloadJob& job, std::atomic<bool> DownloadJob::*flag, bool value) {
  {
    std::lock_guard guard(job.signal);
    (job.*flag).store(value);
  }
  job.changed.notify_all();
}

void wait_for_job_end(DownloadJob& job) {
  std::unique_lock guard(job.signal);
  job.changed.wait(guard, [&] { return !job.running.load(); });
}

namespace {

std::optional<uint64_t> length_of(const fs::path& p) {
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

double seconds_between(steady_clock::time_point from, steady_clock::time_point to) {
  return to > from ? duration<double>(to - from).count() : 0.0;
}

}  // namespace

void begin_attempt(ProgressContext& context) {
  const auto now = context.clock->now();
  context.sample_time = now;
  {
    std::lock_guard guard(context.job->lock);
    context.sample_got = context.job->progress.got;
  }
  // One second back is more than the 0.1 s gap report_progress asks for, so an attempt's first
  // report is not held back.
  context.last_event = now - seconds(1);
}

void report_progress(ProgressContext& context, uint64_t bytes, ProgressStep step) {
  DownloadJob& job = *context.job;
  const auto now = context.clock->now();
  const double elapsed = seconds_between(context.sample_time, now);
  uint64_t got;
  {
    std::lock_guard guard(job.lock);
    DownloadProgress& p = job.progress;
    p.got = job.done.load() + bytes;
    p.step = step == ProgressStep::checking ? "checking" : "downloading";
    p.retry = false;
    p.trying = false;
    if (elapsed >= 1.0) {
      // A file fetched again from its start makes `got` fall, and the unsigned difference would
      // then wrap to a huge speed.
      const double gained = p.got > context.sample_got ? double(p.got - context.sample_got) : 0.0;
      const double v = gained / elapsed;
      // The first sample stands as it is and later ones are blended in: at 10 MB/s, a sample of 20
      // gives 0.3 * 20 + 0.7 * 10 = 13.
      p.speed = p.speed > 0 ? 0.3 * v + 0.7 * p.speed : v;
    }
    got = p.got;
  }
  if (elapsed >= 1.0) {
    context.sample_time = now;
    context.sample_got = got;
  }
  // A report held back here has still updated the job, so the next snapshot includes it.
  if (step == ProgressStep::downloading && seconds_between(context.last_event, now) < 0.1) return;
  context.last_event = now;
  // `lock` must be free by now, because download_snapshot takes it again.
  if (context.send) context.send(download_snapshot(job));
}

std::vector<FileToFetch> plan_download(const fs::path& folder, const CatalogModel& model) {
  init_platform();
  auto plan = choose_edition(folder, model, read_refusals(folder));
  std::vector<FileToFetch> files;
  if (!plan) return files;
  for (const EditionFile* f : plan->files) files.push_back(file_to_fetch(folder, model.name, *f));
  return files;
}

std::shared_ptr<DownloadJob> new_download_progress(const FileToFetch& file) {
  auto job = std::make_shared<DownloadJob>();
  DownloadProgress& p = job->progress;
  p.name = file.name;
  p.host = url_host(file.url);
  p.step = "downloading";
  // An overlong part file is capped, so `got` starts no higher than `total`.
  p.got = std::min(length_of(file.part_path).value_or(0), file.size);
  p.total = file.size;
  return job;
}

std::shared_ptr<DownloadJob> prepare_download(const CatalogModel& model, const fs::path& folder) {
  auto files = plan_download(folder, model);
  if (files.empty()) return nullptr;
  auto job = new_download_progress(files.front());
  uint64_t total = 0, got = 0;
  for (const FileToFetch& f : files) {
    total += f.size;
    // A missing file has no length and so never equals the size. With files of 100 and 50 bytes,
    // the first installed and 20 bytes of the second fetched, `got` is 120 of 150.
    if (length_of(f.final_path) == f.size) got += f.size;
    else got += std::min(length_of(f.part_path).value_or(0), f.size);
  }
  std::lock_guard guard(job->lock);
  job->progress.total = total;
  job->progress.got = got;
  return job;
}

DownloadProgress download_snapshot(DownloadJob& job) {
  std::lock_guard guard(job.lock);
  return job.progress;
}

std::string downloading_name(DownloadJob& job) {
  std::lock_guard guard(job.lock);
  return job.progress.name;
}

bool download_finished(DownloadJob& job) {
  // The step alone is not enough: the worker sets "done" after each installed file, even when more
  // files follow.
  if (job.running.load()) return false;
  std::lock_guard guard(job.lock);
  return job.progress.step == "done";
}

std::string download_progress_line(const DownloadProgress& s) {
  if (s.step != "failed")
    return "\r" + s.step + " " + std::to_string(s.got / 1000000) + " of " +
           std::to_string(s.total / 1000000) + " MB   ";
  // The failure starts on a new line, since the progress line before it ended without one.
  std::string line = "\n";
  if (s.problem) line += problem_line(*s.problem);
  if (s.retry) line += " (trying again)";
  return line + "\n";
}

void print_download_progress(const DownloadProgress& snapshot) {
  const std::string line = download_progress_line(snapshot);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vesmer
