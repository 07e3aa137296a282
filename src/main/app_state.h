#pragma once
// The desktop back end's one shared state: the model caches, the files handed over
// before the page asked for them, the download slot, the model a transcription
// holds, and the page's stop and speaker-search requests. One per process, made
// before the window exists and never torn down.
//
// Every field has its own lock; a user takes one lock at a time, except the
// transcription job, which takes `model_cache` and then `diarizer_cache`. `held`
// is never taken together with another lock. `status` and `delete_model` only
// try the caches.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "download/job.h"
#include "model_cache.h"
#include "vesmer/files.h"

namespace vesmer {

// A value behind its own mutex, reached only while locked.
template <class T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(std::unique_lock<std::mutex> lock, T& value) : lock_(std::move(lock)), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    // For a wait that must not hold the lock; the value may change meanwhile.
    void unlock() { lock_.unlock(); }
    void relock() { lock_.lock(); }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked lock() { return Locked(std::unique_lock(mutex_), value_); }
  // None when another thread holds it: for callers that must never wait.
  std::optional<Locked> try_lock() {
    std::unique_lock l(mutex_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Locked(std::move(l), value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// The "job" events of a running transcription sent to the page, and those the page has said it
// took in (`job_seen`).
struct JobTally {
  uint64_t sent = 0;
  uint64_t seen = 0;
};

struct AppState {
  Guarded<std::optional<CachedModel>> model_cache;
  Guarded<std::optional<CachedDiarizer>> diarizer_cache;
  // Paths handed over by later launches before the page asked for its files.
  Guarded<std::vector<std::string>> pending;
  // The running download, or the last one after it ended.
  Guarded<std::shared_ptr<DownloadJob>> download;
  // Pause and cancel requests so far, counted under `download`'s lock: a download
  // request that waited for a stopping download without that lock honours the
  // ones that came meanwhile.
  std::atomic<uint64_t> pauses{0}, cancels{0};
  // The clock downloads read and wait on between tries; tests set their own.
  const Clock* download_clock = &system_clock();
  // The model file a running transcription uses.
  Guarded<std::optional<std::filesystem::path>> held;
  std::atomic<uint32_t> stop{0};   // job id of the last stop request, 0 for none
  std::atomic<uint32_t> quiet{0};  // job id whose speaker search is dropped
  // By job id, while the job runs: it paces its progress events by what the page has taken in.
  Guarded<std::map<uint32_t, JobTally>> job_tallies;
  // The least time between two progress events of a job (set before any job runs).
  std::chrono::milliseconds job_pace{250};
  // How long a job at its end waits for a page that takes in none of its events (one stuck, or
  // gone without a word).
  std::chrono::milliseconds job_stall{10000};
  // The most open_recent hands the page of a stored transcript written anew: what the largest
  // file it reads may hold (set before any command runs).
  uint64_t recent_reply_most = kMaxTranscriptFile;
  std::atomic<bool> page_ready{false};  // touched only under `pending`'s lock
  // The page that had asked for its files went; until the next one asks, hand-overs wait in
  // `pending`. Touched only under `pending`'s lock.
  std::atomic<bool> page_lost{false};
  // Recent ids whose speaker search runs: it rewrites the whole transcript at its
  // end, so edits of those are refused meanwhile. Changed and checked only under
  // the transcript's file lock (lock_file), so no edit slips in between.
  Guarded<std::set<std::string>> finding;
};

// Empties `held`.
inline void release_held(AppState& state) { state.held.lock()->reset(); }

// A speaker search runs on the recent transcript `id`; call under its file lock.
inline bool is_finding(AppState& state, const std::string& id) { return state.finding.lock()->contains(id); }

// The job's speaker search is to be dropped.
inline bool is_quiet(const AppState& state, uint32_t job) { return state.quiet.load() == job; }

}  // namespace vesmer
