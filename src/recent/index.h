#pragma once
// The recent store's index: recent/index.json, the summaries of the stored
// transcripts, newest first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesmer/json_text.h"
#include "vesmer/result.h"

namespace vesmer {

struct Item {
  std::string id;  // milliseconds since 1970 in decimal; the stem of <id>.json
  std::filesystem::path path;  // the media file, as the page named it
  std::string name;
  double duration = 0;
  uint64_t finished = 0;
  double took = 0;
  double transcribed = 0;
  std::string model;
  double fps = 0;
  uint64_t size = 0;
  uint64_t modified = 0;
  bool operator==(const Item&) const = default;
};

inline constexpr size_t kRecentLimit = 50;

std::filesystem::path recent_dir(const std::filesystem::path& data_dir);

// True for the ids the system itself makes: 1 to 24 ASCII digits. Only such ids
// are ever joined into a path.
bool is_recent_id(std::string_view id);

// The index in its stored order; an empty list when it is missing or breaks any rule.
std::vector<Item> read_recent_index(const std::filesystem::path& data_dir);
// The same, but none when index.json cannot be read or breaks a rule (missing too).
std::optional<std::vector<Item>> try_read_recent_index(const std::filesystem::path& data_dir);

// Writes the index (the recent folder must exist); a failed write leaves the
// old index intact.
Result<> write_recent_index(const std::filesystem::path& data_dir, const std::vector<Item>& items);

// The compact text of the index; fails when a path is not valid UTF-8.
Result<std::string> recent_index_text(const std::vector<Item>& items);

// The item's eleven members in field order, as the index and a stored
// transcript both hold them; `members.ok` turns false on a path that is not UTF-8.
void append_item_members(JsonMembers& members, const Item& item);

// Whether `existing` stays beside the new item `added`. An item of the same
// media file goes and its id is appended to `dropped` (unless it is the new id);
// an item of the same id goes silently.
bool keep_recent_item(const Item& added, std::vector<std::string>& dropped, const Item& existing);

}  // namespace vesmer
