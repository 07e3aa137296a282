#pragma once
// Adding, forgetting and clearing items of the recent store. Each keeps the
// index and the transcript files consistent: the index is written before any
// file it no longer names is deleted, and only ids of the form the system
// writes are ever joined into a path.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "recent/transcript.h"

namespace vesmer {

// Holds the recent store of a data folder against every other user of it: the
// other threads of this process, and other processes through an advisory lock
// on recent/index.lock. Whatever reads the index, changes it and writes it back,
// or deletes stored transcripts, holds it throughout; a thread that holds it
// already may take it again. With `make`, a missing recent folder is made;
// without, a missing folder leaves it unheld, as does a lock file that cannot
// be opened or locked.
class RecentLock {
 public:
  RecentLock(const std::filesystem::path& data_dir, bool make);
  ~RecentLock();
  RecentLock(const RecentLock&) = delete;
  RecentLock& operator=(const RecentLock&) = delete;
  bool held() const { return held_; }

 private:
  std::unique_lock<std::recursive_mutex> mutex_;
  struct Depth* depth_ = nullptr;
  bool held_ = false;
};

// The recent list. An index.json that is missing or cannot be read is rebuilt
// from the stored transcripts (newest first, at most 50, none that was let go)
// and written anew, an unreadable one first kept aside as index.json.bad (or
// .bad.1, .bad.2, ... beside earlier copies); `rebuilt` is true then.
struct RecentIndex {
  std::vector<Item> items;
  bool rebuilt = false;
};
RecentIndex load_recent_index(const std::filesystem::path& data_dir);

// Deletes the stored transcripts that were let go (forgotten, or dropped by a
// newer transcript) and that a process killed on the way, or a failed
// deletion, left behind, unless `listed` names them. Nothing else is deleted:
// a transcript no index lists stays on disk. For a list read under a held
// RecentLock; failures are ignored.
void remove_dropped_transcripts(const std::filesystem::path& data_dir, const std::vector<Item>& listed);

// Stores a finished transcript: writes <id>.json, then the index with the new
// item first, older items of the same media file (or id) dropped and at most 50
// items, then deletes the dropped items' files. Returns the dropped ids (whose
// cached audio the caller deletes), or why the store failed.
Result<std::vector<std::string>, Problem> add_recent(const std::filesystem::path& data_dir,
                                                     const Transcript& transcript);

// Removes every item with `id` from the index, then deletes <id>.json. Without
// a recent folder there is nothing to forget and nothing is written.
Result<void, Problem> forget_recent(const std::filesystem::path& data_dir, const std::string& id);

// Removes the recent folder with everything in it; returns the ids the index
// listed (for the caller's cached audio), only those of our own form.
std::vector<std::string> clear_recent(const std::filesystem::path& data_dir);

}  // namespace vesmer
