#pragma once
// The download workers: thread bodies that carry a job from its part files to
// verified model files, trying again after failures that may pass.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "download/job.h"
#include "editions/catalog.h"
#include "vesmer/result.h"

namespace vesmer {

// Downloads a catalog model for the desktop program. When `use_when_done`, the
// model becomes the one in use once installed; `services.ready` is then asked
// to load it.
void download_model_worker(const DownloadServices& services, std::shared_ptr<DownloadJob> job,
                           const CatalogModel& model, const std::filesystem::path& folder,
                           bool use_when_done, const Clock& clock = system_clock());

// Downloads the speaker model's file.
void download_diarizer_worker(const DownloadServices& services, std::shared_ptr<DownloadJob> job,
                              const FileToFetch& file, const Clock& clock = system_clock());

// The console download: progress printed to standard error; the installed
// edition's model file after a complete download, else none.
std::optional<std::filesystem::path> console_download_worker(std::shared_ptr<DownloadJob> job,
                                                             const CatalogModel& model,
                                                             const std::filesystem::path& folder,
                                                             const Clock& clock = system_clock());

// The console programs' download driver: the job is started afresh (running,
// not paused, cancelled or told to retry now), `work` runs on a thread of its
// own and clears the job's `running` when it ends, and the caller waits for
// that thread's end. What `work` returned; the system's text when no thread
// could be started (the job is then not running).
Result<std::optional<std::filesystem::path>> run_console_download(
    DownloadJob& job, const std::function<std::optional<std::filesystem::path>()>& work);

// Fetches, checks and installs one file, trying again after failures that may
// pass, until it is in place (true) or a pause, cancel or fatal failure ends
// the job (false). `done` stays as the caller set it; every state change goes
// to `send`, and the caller reports the job's end itself.
bool download_file(const std::shared_ptr<DownloadJob>& job, const FileToFetch& file,
                   const std::function<void(const DownloadProgress&)>& send,
                   const Clock& clock = system_clock());

// The desktop cancel command: a running download is told to stop (its thread
// removes its part file and reports "cancelled"); an ended one's leftovers are
// removed here and "cancelled" is reported; a finished one is left as it is.
Result<void, Problem> cancel_download_job(const DownloadServices& services, DownloadJob& job);

}  // namespace vesmer
