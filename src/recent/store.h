#pragma once
// Adding, forgetting and clearing items of the recent store. Each keeps the
// index and the transcript files consistent: the index is written before any
// file it no longer names is deleted, and only ids of the form the system
// writes are ever joined into a path.

#include <filesystem>
#include <string>
#include <vector>

#include "recent/transcript.h"

namespace vesmer {

// The recent list. An index.json that is there but cannot be read is kept aside
// as index.json.bad (or .bad.1, .bad.2, ... beside earlier copies) and the list
// rebuilt from the stored transcripts (newest first, at most 50) and written
// anew; `readable` is false then, and what the list does not name must not be
// deleted on its word.
struct RecentIndex {
  std::vector<Item> items;
  bool readable = true;
};
RecentIndex load_recent_index(const std::filesystem::path& data_dir);

// Deletes every <id>.json of the recent folder whose id `listed` does not hold
// (left by a process killed between storing a transcript and writing the
// index), so a later rebuild of the list cannot bring them back. Only for a
// list read from a readable index; failures are ignored.
void remove_unlisted_transcripts(const std::filesystem::path& data_dir, const std::vector<Item>& listed);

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
