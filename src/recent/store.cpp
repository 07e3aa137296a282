#include "recent/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <unordered_set>
#include <utility>

#include "vesmer/data.h"
#include "vesmer/files.h"

namespace vesmer {

namespace fs = std::filesystem;

// How often this process holds one data folder's RecentLock, and the locked
// file while it does. Touched only by the thread holding the folder's mutex.
struct Depth {
  int count = 0;
  int fd = -1;
  bool held = false;
};

namespace {

fs::path index_path(const fs::path& data_dir) { return recent_dir(data_dir) / "index.json"; }
fs::path lock_path(const fs::path& data_dir) { return recent_dir(data_dir) / "index.lock"; }
// The ids of stored transcripts let go whose files may still be there.
fs::path dropped_path(const fs::path& data_dir) { return recent_dir(data_dir) / "dropped.json"; }

Depth& depth_of(const fs::path& lock_file_path) {
  static std::mutex table_lock;
  static std::map<std::string, Depth> table;
  std::error_code ec;
  fs::path key = fs::absolute(lock_file_path, ec);
  if (ec) key = lock_file_path;
  std::lock_guard guard(table_lock);
  return table[key.lexically_normal().string()];
}

// The lock on the file at `path`, or -1. The file may be removed while we wait
// (the list cleared): then the lock is on a file no one else will open, and is
// taken again on the file there now.
int lock_store(const fs::path& data_dir, bool make) {
  const fs::path path = lock_path(data_dir);
  for (;;) {
    std::error_code ec;
    if (make) fs::create_directories(recent_dir(data_dir), ec);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    // A folder we may not write in can still be locked through a file that is there.
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    int locked;
    while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat mine{}, there{};
    if (locked == 0 && fstat(fd, &mine) == 0 && stat(path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
        mine.st_ino == there.st_ino)
      return fd;
    close(fd);
    if (locked != 0) return -1;
  }
}

std::vector<std::string> read_dropped(const fs::path& data_dir) {
  std::vector<std::string> ids;
  auto text = read_file(dropped_path(data_dir), kMaxIndexFile);
  if (!text) return ids;
  auto root = parse_json_strict(*text, 2);
  if (!root || !root->is_array()) return ids;
  for (const auto& v : *root)
    if (v.is_string() && is_recent_id(v.get<std::string>())) ids.push_back(v.get<std::string>());
  return ids;
}

// Records the ids let go; none removes the record. False when it could not.
bool write_dropped(const fs::path& data_dir, const std::vector<std::string>& ids) {
  if (ids.empty()) return unlink(dropped_path(data_dir).c_str()) == 0 || errno == ENOENT;
  std::string text = "[";
  for (const std::string& id : ids) {
    if (text.size() > 1) text += ',';
    append_json_string(text, id);
  }
  text += ']';
  return bool(write_file_atomic(dropped_path(data_dir), text));
}

void (*g_step_hook)(std::string_view step) = nullptr;

void step(std::string_view name) {
  if (g_step_hook) g_step_hook(name);
}

fs::path claim_path(const fs::path& data_dir, const std::string& id) { return recent_dir(data_dir) / (id + ".claim"); }

// The ids of the stored transcripts in the folder, of our form.
std::vector<std::string> stored_ids(const fs::path& data_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(recent_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".json" && is_recent_id(p.stem().string())) ids.push_back(p.stem().string());
  }
  return ids;
}

// Whether a process holds the claim file at `path` now.
bool claim_held(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int locked;
  while ((locked = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  const bool held = locked != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

// Under the transcript's own lock, so a save of it that read the file before
// this (an edit of its speakers) does not write it back afterwards. True when
// the file is gone.
bool delete_transcript_file(const fs::path& data_dir, const std::string& id) {
  // Ids come from index.json, which is outside input: join only our own form.
  if (!is_recent_id(id)) return true;
  auto held = lock_file(transcript_path(data_dir, id));
  return unlink(transcript_path(data_dir, id).c_str()) == 0 || errno == ENOENT;
}

// Writes the index without the ids `dropped`, then deletes their files. The
// ids are recorded as let go before the index is written, so that a process
// killed before the files are gone leaves them for the next start to delete
// rather than for a rebuilt list to bring back.
Result<void, Problem> write_index_dropping(const fs::path& data_dir, const std::vector<Item>& items,
                                           const std::vector<std::string>& dropped) {
  const std::vector<std::string> before = read_dropped(data_dir);
  std::vector<std::string> record = before;
  for (const std::string& id : dropped)
    if (is_recent_id(id) && std::find(record.begin(), record.end(), id) == record.end()) record.push_back(id);
  if (record != before) write_dropped(data_dir, record);
  if (auto wrote = write_recent_index(data_dir, items); !wrote) {
    if (record != before) write_dropped(data_dir, before);
    return fail(unexpected_problem(wrote.error()));
  }
  std::vector<std::string> left = before;
  for (const std::string& id : dropped)
    if (!delete_transcript_file(data_dir, id) && std::find(left.begin(), left.end(), id) == left.end())
      left.push_back(id);
  if (left != record) write_dropped(data_dir, left);
  return {};
}

// Newer ids (milliseconds since 1970) first.
bool newer(const Item& a, const Item& b) {
  if (a.id.size() != b.id.size()) return a.id.size() > b.id.size();
  return a.id > b.id;
}

// The list the stored transcripts make, newest first, at most 50, without those let go.
std::vector<Item> rebuilt_index(const fs::path& data_dir) {
  const std::vector<std::string> dropped = read_dropped(data_dir);
  std::vector<Item> items;
  for (const std::string& id : stored_ids(data_dir)) {
    if (std::find(dropped.begin(), dropped.end(), id) != dropped.end()) continue;
    auto item = read_transcript_item(data_dir, id);
    if (item && item->id == id) items.push_back(std::move(*item));
  }
  std::sort(items.begin(), items.end(), newer);
  if (items.size() > kRecentLimit) items.resize(kRecentLimit);
  return items;
}

}  // namespace

RecentLock::RecentLock(const fs::path& data_dir, bool make) : mutex_(lock_file(index_path(data_dir))) {
  depth_ = &depth_of(lock_path(data_dir));
  if (depth_->count++ == 0) {
    depth_->fd = lock_store(data_dir, make);
    depth_->held = depth_->fd >= 0;
  }
  held_ = depth_->held;
}

RecentLock::~RecentLock() {
  if (--depth_->count == 0 && depth_->fd >= 0) {
    close(depth_->fd);
    depth_->fd = -1;
    depth_->held = false;
  }
}

RecentIndex load_recent_index(const fs::path& data_dir) {
  RecentLock lock(data_dir, false);
  const fs::path file = index_path(data_dir);
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(file, ec);
  if (fs::exists(st))
    if (auto items = try_read_recent_index(data_dir)) return RecentIndex{std::move(*items)};

  RecentIndex index{rebuilt_index(data_dir), true};
  // Written anew only under the lock, and once an unreadable file is safe aside
  // (a FIFO or a link goes aside as it is); a folder in its place is left for
  // the writers to fail on.
  if (!lock.held() || fs::is_directory(st)) return index;
  if (!fs::exists(st)) {
    // No index and nothing stored: the list is simply empty.
    if (index.items.empty()) return RecentIndex{};
    (void)write_recent_index(data_dir, index.items);
  } else if (keep_aside(file)) {
    (void)write_recent_index(data_dir, index.items);
  }
  return index;
}

void remove_dropped_transcripts(const fs::path& data_dir, const std::vector<Item>& listed) {
  std::unordered_set<std::string> known;
  for (const Item& item : listed) known.insert(item.id);
  const std::vector<std::string> dropped = read_dropped(data_dir);
  std::vector<std::string> left;
  for (const std::string& id : dropped) {
    // Still listed: the index that let it go was never written.
    if (known.contains(id)) continue;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(transcript_path(data_dir, id), ec))) continue;
    if (!delete_transcript_file(data_dir, id)) left.push_back(id);
  }
  if (left != dropped) write_dropped(data_dir, left);
}

Result<std::vector<std::string>, Problem> add_recent(const fs::path& data_dir,
                                                     const Transcript& transcript) {
  // Held from before the transcript is written until the index names it, so
  // that no other process's start finds it unlisted, and no other store
  // writes an index without it.
  RecentLock lock(data_dir, true);
  std::error_code ec;
  fs::create_directories(recent_dir(data_dir), ec);
  if (ec) return fail(unexpected_problem(ec.message()));
  std::vector<Item> listed = load_recent_index(data_dir).items;
  // The transcript first: the index never names a file that was never written.
  // Never in place of a file there: another store's, under an id it claimed.
  if (!is_recent_id(transcript.item.id)) return fail(unexpected_problem("no such transcript"));
  auto bytes = write_transcript(transcript);
  if (!bytes) return fail(unexpected_problem(bytes.error()));
  if (auto made = create_file(transcript_path(data_dir, transcript.item.id), *bytes); !made)
    return fail(unexpected_problem(error_text(made.error())));
  step("transcript written");

  const Item& added = transcript.item;
  std::vector<std::string> dropped;
  std::vector<Item> items;
  items.push_back(added);
  for (Item& existing : listed)
    if (keep_recent_item(added, dropped, existing)) items.push_back(std::move(existing));
  for (size_t i = kRecentLimit; i < items.size(); i++) dropped.push_back(items[i].id);
  if (items.size() > kRecentLimit) items.resize(kRecentLimit);
  std::erase(dropped, added.id);

  // The new index first, so a failed write leaves no entry naming a deleted file.
  if (auto wrote = write_index_dropping(data_dir, items, dropped); !wrote) return fail(wrote.error());
  return dropped;
}

Result<void, Problem> forget_recent(const fs::path& data_dir, const std::string& id) {
  if (!is_recent_id(id)) return fail(unexpected_problem("no such transcript"));
  // Nothing was ever stored, or the list was cleared: nothing to forget.
  std::error_code ec;
  if (!fs::exists(recent_dir(data_dir), ec)) return {};
  RecentLock lock(data_dir, false);
  std::vector<Item> items = load_recent_index(data_dir).items;
  std::erase_if(items, [&](const Item& item) { return item.id == id; });
  return write_index_dropping(data_dir, items, {id});
}

Result<std::vector<std::string>, Problem> clear_recent(const fs::path& data_dir) {
  std::error_code ec;
  const fs::file_status folder = fs::symlink_status(recent_dir(data_dir), ec);
  if (!fs::exists(folder)) return std::vector<std::string>{};
  RecentLock lock(data_dir, false);
  std::vector<std::string> ids;
  for (const Item& item : read_recent_index(data_dir))
    if (is_recent_id(item.id)) ids.push_back(item.id);
  // A linked folder loses only the link.
  if (fs::is_symlink(folder)) {
    fs::remove(recent_dir(data_dir), ec);
    return ids;
  }
  const std::vector<std::string> stored = stored_ids(data_dir);
  if (lock.held()) {
    // As for forgetting one: every stored id is recorded as let go and the
    // emptied index written before any file goes, so a kill on the way leaves
    // no row whose file is gone, and nothing a start would list again.
    const std::vector<std::string> before = read_dropped(data_dir);
    std::vector<std::string> record = before;
    std::vector<std::string> gone = ids;
    gone.insert(gone.end(), stored.begin(), stored.end());
    for (const std::string& id : gone)
      if (std::find(record.begin(), record.end(), id) == record.end()) record.push_back(id);
    if (!write_dropped(data_dir, record)) return fail(unexpected_problem("the list of transcripts let go cannot be written"));
    if (auto wrote = write_recent_index(data_dir, {}); !wrote) {
      write_dropped(data_dir, before);
      return fail(unexpected_problem(wrote.error()));
    }
    step("index emptied");
  }
  for (const std::string& id : stored)
    if (delete_transcript_file(data_dir, id)) step("transcript deleted");
  // The rest, but for the claims of jobs still running (in this program or
  // another); remove_all never follows a link.
  for (fs::directory_iterator it(recent_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".claim" && claim_held(p)) continue;
    std::error_code gone;
    fs::remove_all(p, gone);
  }
  if (!lock.held() || ec) fs::remove_all(recent_dir(data_dir), ec);
  else fs::remove(recent_dir(data_dir), ec);
  return ids;
}

void relist_stored_transcripts(const fs::path& data_dir, std::vector<Item>& items) {
  const std::vector<std::string> dropped = read_dropped(data_dir);
  std::unordered_set<std::string> listed;
  for (const Item& item : items) listed.insert(item.id);
  std::vector<Item> found;
  for (const std::string& id : stored_ids(data_dir)) {
    if (listed.contains(id) || std::find(dropped.begin(), dropped.end(), id) != dropped.end()) continue;
    // Read whole: only a transcript the program wrote out is listed.
    auto read = read_transcript(data_dir, id);
    if (read && read->item.id == id) found.push_back(std::move(read->item));
  }
  if (found.empty()) return;
  // Oldest first, each as its store would have added it.
  std::sort(found.begin(), found.end(), [](const Item& a, const Item& b) { return newer(b, a); });
  std::vector<Item> list = items;
  std::vector<std::string> let_go;
  for (Item& added : found) {
    auto same = [&](const Item& item) { return same_media_path(item.path.string(), added.path.string()); };
    if (std::any_of(list.begin(), list.end(), [&](const Item& item) { return same(item) && newer(item, added); })) {
      let_go.push_back(added.id);
      continue;
    }
    std::erase_if(list, [&](const Item& item) {
      if (!same(item)) return false;
      let_go.push_back(item.id);
      return true;
    });
    auto at = std::find_if(list.begin(), list.end(), [&](const Item& item) { return newer(added, item); });
    list.insert(at, std::move(added));
  }
  for (size_t i = kRecentLimit; i < list.size(); i++) let_go.push_back(list[i].id);
  if (list.size() > kRecentLimit) list.resize(kRecentLimit);
  if (write_index_dropping(data_dir, list, let_go)) items = std::move(list);
}

TranscriptClaim::TranscriptClaim(TranscriptClaim&& other) noexcept
    : data_dir_(std::move(other.data_dir_)), path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

TranscriptClaim& TranscriptClaim::operator=(TranscriptClaim&& other) noexcept {
  if (this != &other) {
    release();
    data_dir_ = std::move(other.data_dir_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TranscriptClaim::~TranscriptClaim() { release(); }

void TranscriptClaim::release() {
  if (fd_ < 0) return;
  {
    // Removed only while it is still ours: the file at the name is the one locked.
    RecentLock lock(data_dir_, false);
    struct stat mine{}, there{};
    if (fstat(fd_, &mine) == 0 && lstat(path_.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
        mine.st_ino == there.st_ino)
      unlink(path_.c_str());
  }
  close(fd_);
  fd_ = -1;
}

std::optional<TranscriptClaim> claim_transcript_id(const fs::path& data_dir, const std::string& id) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(transcript_path(data_dir, id), ec))) return std::nullopt;
  TranscriptClaim claim;
  const fs::path path = claim_path(data_dir, id);
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return std::nullopt;
    return claim;
  }
  int locked;
  while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    unlink(path.c_str());
    close(fd);
    return claim;
  }
  claim.data_dir_ = data_dir;
  claim.path_ = path;
  claim.fd_ = fd;
  return claim;
}

std::vector<std::string> held_claims(const fs::path& data_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(recent_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".claim" || !is_recent_id(p.stem().string())) continue;
    if (claim_held(p)) ids.push_back(p.stem().string());
    else unlink(p.c_str());
  }
  return ids;
}

void set_recent_step_hook_for_testing(void (*hook)(std::string_view step)) { g_step_hook = hook; }

}  // namespace vesmer
