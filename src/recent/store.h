#pragma once
// Adding, forgetting and clearing items of the recent store. Each keeps the
// index and the transcript files consistent: the index is written before any
// file it no longer names is deleted, and only ids of the form the system
// writes are ever joined into a path.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// At start, under a held RecentLock, with `items` the index as read (not
// rebuilt): lists again each stored transcript that reads whole, is not listed
// and was not let go, one whose store a kill cut between the transcript and
// the index. It goes in as that store would have put it: among the items by
// its id, an older item of the same media file let go (or it, beside a newer
// one), at most 50 kept. `items` becomes the list written.
void relist_stored_transcripts(const std::filesystem::path& data_dir, std::vector<Item>& items);

// A transcript id held from its making until its transcript is stored or its
// job ends: recent/<id>.claim, made only where no file has that name and
// locked while held, so no other maker of ids, in this process or another on
// the same data folder, takes the id meanwhile. One whose lock no one holds
// is left from a process that ended.
class TranscriptClaim {
 public:
  TranscriptClaim() = default;
  TranscriptClaim(TranscriptClaim&& other) noexcept;
  TranscriptClaim& operator=(TranscriptClaim&& other) noexcept;
  ~TranscriptClaim();
  bool held() const { return fd_ >= 0; }

 private:
  friend std::optional<TranscriptClaim> claim_transcript_id(const std::filesystem::path& data_dir,
                                                            const std::string& id);
  void release();
  std::filesystem::path data_dir_;
  std::filesystem::path path_;
  int fd_ = -1;
};

// Claims `id` (of our form) under a held RecentLock. None when it is taken: a
// claim or a stored transcript has it. An unheld claim when none can be made
// (the folder takes no new file): the id is then free only of a transcript.
std::optional<TranscriptClaim> claim_transcript_id(const std::filesystem::path& data_dir, const std::string& id);

// Under a held RecentLock: removes the claims left by processes that ended and
// gives the ids of those still held.
std::vector<std::string> held_claims(const std::filesystem::path& data_dir);

// Called with "transcript written" (a store, before its index), "index emptied"
// (a clear, before any file goes) and "transcript deleted" (a clear, after each
// file), so a test can end the process there.
void set_recent_step_hook_for_testing(void (*hook)(std::string_view step));

// Stores a finished transcript: writes <id>.json, never in place of a file
// there, then the index with the new item first, older items of the same media
// file (or id) dropped and at most 50 items, then deletes the dropped items'
// files. Returns the dropped ids (whose cached audio the caller deletes), or
// why the store failed.
Result<std::vector<std::string>, Problem> add_recent(const std::filesystem::path& data_dir,
                                                     const Transcript& transcript);

// Removes every item with `id` from the index, then deletes <id>.json. Without
// a recent folder there is nothing to forget and nothing is written.
Result<void, Problem> forget_recent(const std::filesystem::path& data_dir, const std::string& id);

// Removes every stored transcript and the recent folder with everything in it
// but the claims still held; returns the ids the index listed (for the
// caller's cached audio), only those of our own form. The emptied index is
// written, and every stored id recorded as let go, before any file goes; the
// clear fails, deleting nothing, when they cannot be.
Result<std::vector<std::string>, Problem> clear_recent(const std::filesystem::path& data_dir);

}  // namespace vesmer
