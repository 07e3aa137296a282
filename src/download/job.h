#pragma once
// The shared state of one running download and its progress reports.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/fetch.h"
#include "editions/catalog.h"
#include "editions/model_files.h"
#include "strings/problem.h"

namespace vesmer {

// The state of one download as the page sees it.
struct DownloadProgress {
  std::string name;
  std::string step;  // downloading, checking, paused, cancelled, failed, done
  uint64_t got = 0;
  uint64_t total = 0;
  double speed = 0;  // bytes a second, smoothed
  std::string host;
  std::optional<Problem> problem;
  bool retry = false;
  bool trying = false;
};

struct DownloadJob {
  std::atomic<uint64_t> done{0};  // bytes of the files finished before the current one
  std::mutex lock;                // guards `progress`
  DownloadProgress progress;
  std::atomic<bool> pause{false};
  std::atomic<bool> cancel{false};
  std::atomic<bool> retry_now{false};
  std::atomic<bool> running{false};
  // Wakes what waits on the job: its worker between attempts (for a pause, a cancel or a
  // retry now) and those waiting for its end. The flags are changed with `set_job_flag`,
  // under `signal`, so no waiter misses a change between its look and its wait.
  std::mutex signal;
  std::condition_variable changed;
};

// Sets one of the job's four flags and wakes what waits on the job.
void set_job_flag(DownloadJob& job, std::atomic<bool> DownloadJob::*flag, bool value);

// Returns once the job's worker has cleared `running`.
void wait_for_job_end(DownloadJob& job);

// The clock the workers and reports read and wait on; tests inject their own.
struct Clock {
  using time_point = std::chrono::steady_clock::time_point;
  std::function<time_point()> now;
  // Waits on `wake`, with `lock` held around each look at `woken`, until `woken()` holds
  // or this clock reaches `deadline`.
  std::function<void(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point deadline,
                     const std::function<bool()>& woken)>
      wait_until;
};
const Clock& system_clock();

// What the desktop back end provides to the download workers.
struct DownloadServices {
  // The data folder (the shell's) whose settings.json records a finished model
  // and whose models folder a cancel tidies.
  std::filesystem::path data_dir;
  // Sends the "download" event with the snapshot; failures are ignored.
  std::function<void(const DownloadProgress&)> emit_download;
  // Starts loading a freshly downloaded model (on a thread of its own).
  std::function<void(const CatalogModel&)> ready;
};

// The context of one attempt's progress reports.
struct ProgressContext {
  DownloadJob* job = nullptr;
  const Clock* clock = nullptr;
  std::chrono::steady_clock::time_point sample_time;
  uint64_t sample_got = 0;
  std::chrono::steady_clock::time_point last_event;
  std::function<void(const DownloadProgress&)> send;  // an event, or a console line
};

// Starts an attempt: samples now and the job's `got`; the first report sends.
void begin_attempt(ProgressContext& context);

// One progress report: `bytes` inside the current file. Updates `got`, the
// smoothed speed (at most once a second) and sends at most every 100 ms
// (a checking report always).
void report_progress(ProgressContext& context, uint64_t bytes, ProgressStep step);

std::vector<FileToFetch> plan_download(const std::filesystem::path& folder, const CatalogModel& model);
std::shared_ptr<DownloadJob> new_download_progress(const FileToFetch& file);
std::shared_ptr<DownloadJob> prepare_download(const CatalogModel& model, const std::filesystem::path& folder);
DownloadProgress download_snapshot(DownloadJob& job);
std::string downloading_name(DownloadJob& job);
// True when the job's thread has ended with every file in place.
bool download_finished(DownloadJob& job);

// "\r{step} {got} of {total} MB   ", or for a failure "\n{problem line}{ (trying again)}\n".
std::string download_progress_line(const DownloadProgress& snapshot);
void print_download_progress(const DownloadProgress& snapshot);

}  // namespace vesmer
