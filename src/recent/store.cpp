#include "recent/store.h"

#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "vesmer/data.h"
#include "vesmer/files.h"

namespace vesmer {

namespace fs = std::filesystem;

namespace {

// Under the transcript's own lock, so a save of it that read the file before
// this (an edit of its speakers) does not write it back afterwards.
void delete_transcript_file(const fs::path& data_dir, const std::string& id) {
  // Ids come from index.json, which is outside input: join only our own form.
  if (!is_recent_id(id)) return;
  auto held = lock_file(transcript_path(data_dir, id));
  unlink(transcript_path(data_dir, id).c_str());
}

// Newer ids (milliseconds since 1970) first.
bool newer(const Item& a, const Item& b) {
  if (a.id.size() != b.id.size()) return a.id.size() > b.id.size();
  return a.id > b.id;
}

}  // namespace

RecentIndex load_recent_index(const fs::path& data_dir) {
  const fs::path file = recent_dir(data_dir) / "index.json";
  auto held = lock_file(file);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(file, ec);
  if (!fs::exists(st)) return RecentIndex{};
  if (auto items = try_read_recent_index(data_dir)) return RecentIndex{std::move(*items), true};

  RecentIndex index{{}, false};
  for (fs::directory_iterator it(recent_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json" || !is_recent_id(p.stem().string())) continue;
    auto item = read_transcript_item(data_dir, p.stem().string());
    if (item && item->id == p.stem().string()) index.items.push_back(std::move(*item));
  }
  std::sort(index.items.begin(), index.items.end(), newer);
  if (index.items.size() > kRecentLimit) index.items.resize(kRecentLimit);
  // Written anew only once the unreadable file is safe aside (a FIFO or a link
  // goes aside as it is); a folder in its place is left for the writers to fail on.
  if (fs::is_directory(st)) return index;
  if (keep_aside(file)) (void)write_recent_index(data_dir, index.items);
  return index;
}

void remove_unlisted_transcripts(const fs::path& data_dir, const std::vector<Item>& listed) {
  std::unordered_set<std::string> known;
  for (const Item& item : listed) known.insert(item.id);
  std::error_code ec;
  for (fs::directory_iterator it(recent_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string id = p.stem().string();
    if (p.extension() != ".json" || !is_recent_id(id) || known.contains(id)) continue;
    std::error_code gone;
    if (!fs::is_directory(it->symlink_status(gone))) delete_transcript_file(data_dir, id);
  }
}

Result<std::vector<std::string>, Problem> add_recent(const fs::path& data_dir,
                                                     const Transcript& transcript) {
  std::error_code ec;
  fs::create_directories(recent_dir(data_dir), ec);
  if (ec) return fail(unexpected_problem(ec.message()));
  // The transcript first: the index never names a file that was never written.
  if (auto saved = save_transcript(data_dir, transcript); !saved) return fail(saved.error());

  auto held = lock_file(recent_dir(data_dir) / "index.json");
  const Item& added = transcript.item;
  std::vector<std::string> dropped;
  std::vector<Item> items;
  items.push_back(added);
  for (Item& existing : load_recent_index(data_dir).items)
    if (keep_recent_item(added, dropped, existing)) items.push_back(std::move(existing));
  for (size_t i = kRecentLimit; i < items.size(); i++) dropped.push_back(items[i].id);
  if (items.size() > kRecentLimit) items.resize(kRecentLimit);

  // The new index first, so a failed write leaves no entry naming a deleted file.
  if (auto wrote = write_recent_index(data_dir, items); !wrote) return fail(unexpected_problem(wrote.error()));
  for (const std::string& id : dropped)
    if (id != added.id) delete_transcript_file(data_dir, id);
  return dropped;
}

Result<void, Problem> forget_recent(const fs::path& data_dir, const std::string& id) {
  if (!is_recent_id(id)) return fail(unexpected_problem("no such transcript"));
  auto held = lock_file(recent_dir(data_dir) / "index.json");
  // Nothing was ever stored, or the list was cleared: nothing to forget.
  std::error_code ec;
  if (!fs::exists(recent_dir(data_dir), ec)) return {};
  std::vector<Item> items = load_recent_index(data_dir).items;
  std::erase_if(items, [&](const Item& item) { return item.id == id; });
  if (auto wrote = write_recent_index(data_dir, items); !wrote) return fail(unexpected_problem(wrote.error()));
  delete_transcript_file(data_dir, id);
  return {};
}

std::vector<std::string> clear_recent(const fs::path& data_dir) {
  auto held = lock_file(recent_dir(data_dir) / "index.json");
  std::vector<std::string> ids;
  for (const Item& item : read_recent_index(data_dir))
    if (is_recent_id(item.id)) ids.push_back(item.id);
  // The listed transcripts' locks too, as for forgetting one; an index longer
  // than ours ever is was not written by us, and its tail gets no lock.
  std::vector<std::unique_lock<std::recursive_mutex>> transcripts;
  for (size_t i = 0; i < ids.size() && i < kRecentLimit; i++)
    transcripts.push_back(lock_file(transcript_path(data_dir, ids[i])));
  std::error_code ec;
  // remove_all never follows a link: a linked folder loses only the link.
  fs::remove_all(recent_dir(data_dir), ec);
  return ids;
}

}  // namespace vesmer
