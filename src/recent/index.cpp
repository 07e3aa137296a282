/*
 * Converts the recent list between index.json and Items. Reading is all or nothing: the file
 * passes a size bound and a strict parse, then one bad value in one entry throws Invalid and the
 * whole index is refused. Writing builds the complete text first, so a path that cannot be encoded
 * fails before the old file is touched. The key table, the switch in set_field and the array form
 * share one field numbering and have to change together. No lock is taken here.
 */
#include "recent/index.h"

#include "vesmer/files.h"

namespace vesmer {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

fs::path recent_dir(const fs::path& data_dir) { return data_dir / "recent"; }

bool is_recent_id(std::string_view id) {
  // With only digits let through, an id joined into a path cannot hold a slash or a dot and so
  // stays inside the recent folder.
  if (id.empty() || id.size() > 24) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

struct Invalid {};

// A key's position is its field number, so a key put in the middle would shift the meaning of
// array entries already stored.
constexpr const char* kItemKeys[] = {"id",   "path",  "name", "duration", "finished", "took",
                                     "transcribed", "model", "fps", "size", "modified"};
constexpr size_t kRequired = 8;  // in the array form: id .. model

std::string text_of(const ojson& v) {
  if (!v.is_string()) throw Invalid{};
  return v.get<std::string>();
}
double f64_of(const ojson& v) {
  if (!v.is_number()) throw Invalid{};
  return v.get<double>();
}
uint64_t u64_of(const ojson& v) {
  // Only a plain non-negative integer: the reader types "-0" as signed.
  if (!v.is_number_unsigned()) throw Invalid{};
  return v.get<uint64_t>();
}

void set_field(Item& item, size_t i, const ojson& v) {
  switch (i) {
    case 0: item.id = text_of(v); break;
    case 1: item.path = fs::path(text_of(v)); break;
    case 2: item.name = text_of(v); break;
    case 3: item.duration = f64_of(v); break;
    case 4: item.finished = u64_of(v); break;
    case 5: item.took = f64_of(v); break;
    case 6: item.transcribed = f64_of(v); break;
    case 7: item.model = text_of(v); break;
    case 8: item.fps = f64_of(v); break;
    case 9: item.size = u64_of(v); break;
    case 10: item.modified = u64_of(v); break;
  }
}

Item parse_item(const ojson& v) {
  Item item;
  if (v.is_array()) {
    // From 8 to 11 values: an array of 8 ends at model and leaves fps, size and modified at 0.
    if (v.size() < kRequired || v.size() > std::size(kItemKeys)) throw Invalid{};
    for (size_t i = 0; i < v.size(); i++) set_field(item, i, v[i]);
    return item;
  }
  if (!v.is_object()) throw Invalid{};
  bool seen[std::size(kItemKeys)] = {};
  // Keys not in the table are ignored.
  for (const auto& [key, value] : v.items())
    for (size_t i = 0; i < std::size(kItemKeys); i++)
      if (key == kItemKeys[i]) {
        set_field(item, i, value);
        seen[i] = true;
      }
  // Unlike the array form, an object may lack transcribed (field 6), which then stays 0.
  for (size_t i : {0, 1, 2, 3, 4, 5, 7})  // transcribed, fps, size, modified may be absent
    if (!seen[i]) throw Invalid{};
  return item;
}

}  // namespace

std::vector<Item> read_recent_index(const fs::path& data_dir) {
  return try_read_recent_index(data_dir).value_or(std::vector<Item>());
}

std::optional<std::vector<Item>> try_read_recent_index(const fs::path& data_dir) {
  auto text = read_file(recent_dir(data_dir) / "index.json", kMaxIndexFile);
  if (!text) return std::nullopt;
  // The program never lists more than kRecentLimit: a longer index is not
  // ours, and is refused before more of it is built.
  auto root = parse_json_strict(*text, 128, kRecentLimit);
  if (!root || !root->is_array()) return std::nullopt;
  std::vector<Item> items;
  try {
    items.reserve(root->size());
    // Entries already parsed are discarded when a later one throws; load_recent_index then
    // rebuilds the list from the stored transcripts.
    for (const auto& v : *root) items.push_back(parse_item(v));
  } catch (const Invalid&) {
    return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return items;
}

void append_item_members(JsonMembers& m, const Item& it) {
  m.text("id", it.id);
  m.text("path", it.path.string());
  m.text("name", it.name);
  m.number("duration", it.duration);
  m.count("finished", it.finished);
  m.number("took", it.took);
  m.number("transcribed", it.transcribed);
  m.text("model", it.model);
  m.number("fps", it.fps);
  m.count("size", it.size);
  m.count("modified", it.modified);
}

Result<std::string> recent_index_text(const std::vector<Item>& items) {
  std::string out = "[";
  bool ok = true;
  for (size_t n = 0; n < items.size(); n++) {
    if (n) out += ',';
    out += '{';
    JsonMembers m{out};
    append_item_members(m, items[n]);
    // Folded over the items, so a good later item cannot hide an earlier bad path.
    ok = m.ok && ok;
    out += '}';
  }
  out += ']';
  if (!ok) return fail(kInvalidPathText);
  return out;
}

Result<> write_recent_index(const fs::path& data_dir, const std::vector<Item>& items) {
  auto text = recent_index_text(items);
  if (!text) return fail(text.error());
  return write_file_atomic(recent_dir(data_dir) / "index.json", *text);
}

// The path is compared before the id. If added is "200", an existing "100" of the same media is
// dropped, and its transcript file is later deleted. An existing "200" is never put in dropped,
// since that file now belongs to the new item.
bool keep_recent_item(const Item& added, std::vector<std::string>& dropped, const Item& existing) {
  if (same_media_path(existing.path.string(), added.path.string())) {
    if (existing.id != added.id) dropped.push_back(existing.id);
    return false;
  }
  return existing.id != added.id;
}

}  // namespace vesmer
