// The recent index and the store's add, forget and clear.

#include <gtest/gtest.h>

#include "recent/store.h"
#include "recent/transcript.h"
#include "support/temp_dir.h"
#include "vesmer/files.h"

namespace vesmer {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// The members go by position: id, path, name, duration, finished, took, transcribed, model, fps,
// size, modified. Apart from id, path and the name cut from the path, they are constant, so equal
// arguments give equal items.
Item item(const std::string& id, const std::string& path) {
  return Item{id, path, fs::path(path).filename().string(), 61.5, 1700000000, 12.25, 9.0, "m", 0, 1234, 1699999999};
}

// Enough for the store to work with: an item, and the two extreme values a peak can have. It has
// no segments, so index and store behaviour can be tested without any words.
Transcript transcript(const std::string& id, const std::string& path) {
  Transcript t;
  t.item = item(id, path);
  t.peaks = {0, 255};
  return t;
}

// Takes raw text, so an index that the writer would not produce can be tried. read_recent_index
// answers with a plain list, which means an unreadable index and an empty one look the same to the
// callers.
std::vector<Item> read_index_text(const std::string& text) {
  TempDir dir;
  fs::create_directories(recent_dir(dir.path()));
  test::spit(recent_dir(dir.path()) / "index.json", text);
  return read_recent_index(dir.path());
}

// The program never lists more than 50: an index of more is not ours and
// reads as unreadable, so the store keeps it aside and rebuilds the list.
TEST(RecentIndex, MoreThanFiftyItemsIsUnreadable) {
  // 50 is the last length that reads and 51 the first that doesn't; 0 and 60,000 cover the two
  // ends. Ids and paths differ from item to item, so only the length can decide.
  for (size_t n : {size_t(0), size_t(1), size_t(50), size_t(51), size_t(60000)}) {
    SCOPED_TRACE(n);
    std::vector<Item> items;
    for (size_t i = 0; i < n; i++) items.push_back(item(std::to_string(i + 1), "/m/" + std::to_string(i) + ".wav"));
    auto text = recent_index_text(items);
    ASSERT_TRUE(text);
    TempDir dir;
    fs::create_directories(recent_dir(dir.path()));
    test::spit(recent_dir(dir.path()) / "index.json", *text);
    // This must come before load_recent_index, which moves a bad index aside. The first call only
    // tells readable from unreadable; the second acts on it, so both the rebuilt flag and
    // index.json.bad follow from n > 50.
    auto read = try_read_recent_index(dir.path());
    EXPECT_EQ(bool(read), n <= 50);
    if (read) {
      EXPECT_EQ(*read, items);
    }
    RecentIndex loaded = load_recent_index(dir.path());
    EXPECT_EQ(loaded.rebuilt, n > 50);
    EXPECT_EQ(fs::exists(recent_dir(dir.path()) / "index.json.bad"), n > 50);
  }
}

TEST(RecentIndex, RoundTripsCompactly) {
  TempDir dir;
  // With no recent folder at all the list is simply empty, and no error is raised.
  EXPECT_TRUE(read_recent_index(dir.path()).empty());
  fs::create_directories(recent_dir(dir.path()));
  std::vector<Item> items = {item("1700000000123", "C:\\Music\\a\"b\".mp3"), item("5", "/x/é.wav")};
  items[1].fps = 29.97;
  ASSERT_TRUE(write_recent_index(dir.path(), items));
  const std::string text = test::slurp(recent_dir(dir.path()) / "index.json");
  // None of the values contains white space, so a single space or line break anywhere would have
  // come from the writer's layout.
  EXPECT_EQ(text.find_first_of(" \n\t\r"), std::string::npos);
  // The 40 characters end right after "Music", so they cover the start of the list, the order of
  // id and path, and the back slash written as two.
  EXPECT_EQ(text.substr(0, 40), "[{\"id\":\"1700000000123\",\"path\":\"C:\\\\Music");
  // Doubles keep a fraction when they are whole (9.0, 0.0), while finished, size and modified are
  // integers and have none.
  EXPECT_NE(text.find("\"duration\":61.5,\"finished\":1700000000,\"took\":12.25,\"transcribed\":9.0,"
                      "\"model\":\"m\",\"fps\":0.0,\"size\":1234,\"modified\":1699999999}"),
            std::string::npos);
  EXPECT_EQ(read_recent_index(dir.path()), items);
  // Writing an empty list leaves a file that holds "[]"; it doesn't remove the index.
  ASSERT_TRUE(write_recent_index(dir.path(), {}));
  EXPECT_EQ(test::slurp(recent_dir(dir.path()) / "index.json"), "[]");
}

TEST(RecentIndex, OneBadItemEmptiesTheList) {
  // Leaves out transcribed, fps, size and modified, which are optional. It must read by itself
  // first, or the empty lists below would prove nothing about the bad items.
  const std::string good = R"({"id":"1","path":"/a","name":"a","duration":1,"finished":2,"took":3,"model":"m"})";
  ASSERT_EQ(read_index_text("[" + good + "]").size(), 1u);
  // Each bad item follows a good one, and the good one is lost with it. The list form needs at
  // least eight values, up to model, and takes at most eleven: seven and twelve both fail. -0 is
  // refused for finished, though 0 would be an integer.
  for (std::string bad : {
           std::string(R"({"id":"1","path":"/a","name":"a","duration":1,"finished":2,"took":3})"),
           std::string(R"({"id":"1","path":"/a","name":"a","duration":1,"finished":2,"took":3,"model":"m","size":1.5})"),
           std::string(R"({"id":"1","path":"/a","name":"a","duration":1,"finished":2,"took":3,"model":"m","size":-1})"),
           std::string(R"({"id":"1","path":"/a","name":"a","duration":1,"finished":-0,"took":3,"model":"m"})"),
           std::string(R"({"id":"1","path":"/a","name":"a","duration":null,"finished":2,"took":3,"model":"m"})"),
           std::string(R"(["1","/a","a",1,2,3,4])"),
           std::string(R"(["1","/a","a",1,2,3,4,"m",0,0,0,0])"),
           std::string("null"),
       })
    EXPECT_TRUE(read_index_text("[" + good + "," + bad + "]").empty()) << bad;
  EXPECT_TRUE(read_index_text("{}").empty());
  EXPECT_TRUE(read_index_text("[]").empty());

  // Eight values are the shortest list form. The seventh is transcribed, here 4, and the three
  // members after model become 0.
  auto items = read_index_text(R"([["1","/a","a",1,2,3,4,"m"]])");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].transcribed, 4);
  EXPECT_EQ(items[0].fps, 0);
  EXPECT_EQ(items[0].size, 0u);
}

// Repeated slashes, a slash at the end and "." after the first component make no difference. A
// leading "./", "..", upper and lower case, a space at the end and a missing root all do. A back
// slash is an ordinary character of a name, so "a\b" is one component and "a/b" two.
TEST(RecentIndex, SameMediaPathByComponents) {
  // On Linux '/' is the only separator, there are no drives and names keep their case.
  const struct { const char* a; const char* b; bool same; } cases[] = {
      {"/home/u/a.mp3/", "/home/u//a.mp3", true},
      {"//home///u/a.mp3", "/home/u/a.mp3", true},
      {"/home/u/./a.mp3", "/home/u/a.mp3", true},
      {"/home/u/a.mp3/.", "/home/u/a.mp3", true},
      {"/", "//", true},
      {"a/b", "a//b/", true},
      {"a\\b", "a/b", false},
      {"/m/a\\b.mp3", "/m/a/b.mp3", false},
      {"/m/a.mp3\\", "/m/a.mp3", false},
      {"C:\\Music\\a.mp3", "C:/Music/a.mp3", false},
      {"C:/Music/a.mp3", "c:/Music/a.mp3", false},
      {"A.mp3", "a.mp3", false},
      {"/home/u/A.mp3", "/home/u/a.mp3", false},
      {"/home/U/a.mp3", "/home/u/a.mp3", false},
      {"/home/u/../u/a.mp3", "/home/u/a.mp3", false},
      {"/a.mp3", "a.mp3", false},
      {"./a.mp3", "a.mp3", false},
      {"/m/a.mp3 ", "/m/a.mp3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_media_path(c.a, c.b), c.same) << c.a << " | " << c.b;

  // Collects the ids whose transcript files are to go once the new item is in.
  std::vector<std::string> dropped;
  const Item added = item("9", "/m/a.mp3");
  // The same path under another id is an older entry for the same file: it leaves the list, and
  // its id 3 is noted.
  EXPECT_FALSE(keep_recent_item(added, dropped, item("3", "/m//a.mp3")));
  // An entry with the new item's own id leaves the list too, whatever its path, but its id is not
  // noted. Noting it would have the transcript just stored under 9 deleted.
  EXPECT_FALSE(keep_recent_item(added, dropped, item("9", "/m/a.mp3")));
  EXPECT_FALSE(keep_recent_item(added, dropped, item("9", "/m/other.mp3")));
  EXPECT_TRUE(keep_recent_item(added, dropped, item("4", "/m/b.mp3")));
  // Storing a media file named with a back slash keeps the other file's transcript.
  EXPECT_TRUE(keep_recent_item(item("10", "/m/a\\b.mp3"), dropped, item("5", "/m/a/b.mp3")));
  EXPECT_EQ(dropped, std::vector<std::string>{"3"});
}

TEST(RecentStore, AddKeepsFiftyAndReplacesTheSameFile) {
  TempDir dir;
  for (int i = 1; i <= 50; i++)
    ASSERT_TRUE(add_recent(dir.path(), transcript(std::to_string(i), "/m/" + std::to_string(i) + ".mp3")));
  auto items = read_recent_index(dir.path());
  ASSERT_EQ(items.size(), 50u);
  // New items go to the front, so the list runs from newest to oldest and the entry at the back is
  // the next to be pushed out.
  EXPECT_EQ(items.front().id, "50");

  // A new file pushes the oldest out, and its transcript file goes with it.
  auto dropped = add_recent(dir.path(), transcript("51", "/m/new.mp3"));
  ASSERT_TRUE(dropped);
  // 50 items and one more make 51, so the oldest, id 1, goes. The call returns the ids it removed,
  // and id 2 is then at the back.
  EXPECT_EQ(*dropped, std::vector<std::string>{"1"});
  EXPECT_FALSE(fs::exists(transcript_path(dir.path(), "1")));
  items = read_recent_index(dir.path());
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items.front().id, "51");
  EXPECT_EQ(items.back().id, "2");

  // A file already listed replaces its older item only.
  dropped = add_recent(dir.path(), transcript("52", "/m/10.mp3"));
  ASSERT_TRUE(dropped);
  // "/m/10.mp3" was stored as id 10. Removing that one makes room for 52, so the count stays at 50
  // and id 2 at the back is not pushed out.
  EXPECT_EQ(*dropped, std::vector<std::string>{"10"});
  EXPECT_FALSE(fs::exists(transcript_path(dir.path(), "10")));
  EXPECT_TRUE(fs::exists(transcript_path(dir.path(), "52")));
  items = read_recent_index(dir.path());
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items[0].id, "52");
  EXPECT_EQ(items[1].id, "51");
  EXPECT_EQ(items.back().id, "2");
}

TEST(RecentStore, ForgetAndClear) {
  TempDir dir;
  ASSERT_TRUE(add_recent(dir.path(), transcript("1", "/a")));
  ASSERT_TRUE(add_recent(dir.path(), transcript("2", "/b")));
  // "1x" is not a number, so it is refused as an id, and nothing is removed.
  EXPECT_EQ(forget_recent(dir.path(), "1x").error().detail, "no such transcript");
  EXPECT_TRUE(forget_recent(dir.path(), "1"));
  EXPECT_FALSE(fs::exists(transcript_path(dir.path(), "1")));
  ASSERT_EQ(read_recent_index(dir.path()).size(), 1u);
  // The clear reports the ids it removed. Id 1 was forgotten before, so only 2 is left to name,
  // and the folder itself goes as well.
  EXPECT_EQ(clear_recent(dir.path()).value(), std::vector<std::string>{"2"});
  EXPECT_FALSE(fs::exists(recent_dir(dir.path())));
  EXPECT_TRUE(read_recent_index(dir.path()).empty());
}

// An id is claimed when it is made: no second claim takes it, a clear keeps it while it is
// held, and a claim whose holder ended goes at the next look. A store never writes over a
// transcript there, whoever wrote it.
TEST(RecentStore, AClaimHoldsItsIdAndAStoreReplacesNothing) {
  TempDir dir;
  const fs::path data = dir.path();
  const fs::path left = recent_dir(data) / "6.claim";
  {
    // The block sets how long the lock and the claim last. At its end they go in reverse order,
    // the claim first and then the lock.
    RecentLock lock(data, true);
    std::optional<TranscriptClaim> claim = claim_transcript_id(data, "5");
    ASSERT_TRUE(claim && claim->held());
    // The id is taken although no transcript is stored under it yet; the claim alone blocks it.
    EXPECT_FALSE(claim_transcript_id(data, "5"));

    ASSERT_TRUE(add_recent(data, transcript("4", "/a")));
    EXPECT_FALSE(claim_transcript_id(data, "4"));  // stored
    // Id 4 is already stored for "/a". The second store fails, and both the transcript file and
    // the index still name "/a", so neither was changed before the conflict was found.
    auto again = add_recent(data, transcript("4", "/b"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().key, "problem.unexpected");
    EXPECT_EQ(read_transcript(data, "4")->item.path, "/a");
    EXPECT_EQ(read_recent_index(data).at(0).path, "/a");

    // The clear succeeds while 5 is claimed: it removes transcript 4 but leaves the claim, so 5
    // still can't be claimed again.
    ASSERT_TRUE(clear_recent(data));
    EXPECT_FALSE(fs::exists(transcript_path(data, "4")));
    EXPECT_FALSE(claim_transcript_id(data, "5"));
    // A claim file that nobody holds, as if its holder had ended. Asking for the held claims
    // leaves it out of the answer and deletes it on the way.
    test::spit(left, "");
    EXPECT_EQ(held_claims(data), std::vector<std::string>{"5"});
    EXPECT_FALSE(fs::exists(left));
  }
  // Released: the id is free again, and a clear now takes the folder.
  EXPECT_TRUE(claim_transcript_id(data, "5"));
  // The claim made just above was a temporary and ended with its statement. With none held, the
  // clear can remove the folder, which it had to leave while 5 was claimed.
  ASSERT_TRUE(clear_recent(data));
  EXPECT_FALSE(fs::exists(recent_dir(data)));
}

TEST(RecentStore, FailedIndexWriteDeletesNothing) {
  TempDir dir;
  ASSERT_TRUE(add_recent(dir.path(), transcript("1", "/a")));
  // An index that cannot be replaced: a folder stands in its place.
  fs::remove(recent_dir(dir.path()) / "index.json");
  // The folder has something in it, so a file can't be renamed over it and the index write has to
  // fail.
  fs::create_directories(recent_dir(dir.path()) / "index.json" / "x");
  // Storing "/a" again would drop id 1. The old transcript may be deleted only after the new index
  // is in place; in the other order this failure would lose it.
  EXPECT_FALSE(add_recent(dir.path(), transcript("2", "/a")));
  EXPECT_TRUE(fs::exists(transcript_path(dir.path(), "1")));
}

TEST(RecentStore, AnUnreadableIndexNeverReplacesAnEarlierKeptCopy) {
  TempDir dir;
  ASSERT_TRUE(add_recent(dir.path(), transcript("1", "/a")));
  const fs::path index = recent_dir(dir.path()) / "index.json";
  test::spit(fs::path(index.string() + ".bad"), "first");
  // An index cut off in its first item can't be read, so the load sets it aside and rebuilds the
  // list from the stored transcripts, of which there is one.
  test::spit(index, "[{\"id\":");
  EXPECT_EQ(load_recent_index(dir.path()).items.size(), 1u);
  // The earlier copy keeps its name and text, and the new one takes the next free name, .bad.1.
  // Reading again afterwards finds one item, so the rebuilt list is also on disk.
  EXPECT_EQ(test::slurp(fs::path(index.string() + ".bad")), "first");
  EXPECT_EQ(test::slurp(fs::path(index.string() + ".bad.1")), "[{\"id\":");
  EXPECT_EQ(read_recent_index(dir.path()).size(), 1u);
}

TEST(RecentStore, HostileIndexDeletesNothingOutsideTheFolder) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(recent_dir(data));
  // Victims outside the recent folder that a careless join would reach.
  test::spit(dir.path() / "victim.json", "keep");
  test::spit(data / "settings.json", "keep");
  const fs::path abs_victim = dir.path() / "abs";
  test::spit(fs::path(abs_victim.string() + ".json"), "keep");
  std::string text = "[";
  // Ids that are paths. Joined to the recent folder with ".json" added, some climb out of it with
  // "..", and the absolute one would replace the folder altogether, as joining paths does. The
  // last is all digits but has 26 of them.
  const std::string hostile[] = {"../settings", "../../victim", abs_victim.string(), "", "1/../../victim",
                                 "12345678901234567890123456"};
  for (const auto& id : hostile) {
    std::string quoted;
    for (char c : id) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
    text += R"({"id":")" + quoted + R"(","path":"/same.mp3","name":"x","duration":1,"finished":1,"took":1,"model":"m"},)";
  }
  // 44 of these and the six above make 50, the most that an index may hold. One more and the whole
  // index would be unreadable, and the ids would not be met at all.
  for (int i = 0; i < 44; i++)
    text += R"({"id":"../victim","path":"/p)" + std::to_string(i) + R"(","name":"x","duration":1,"finished":1,"took":1,"model":"m"},)";
  // Each item ends in a comma, so the last one is turned into the closing bracket.
  text.back() = ']';
  test::spit(recent_dir(data) / "index.json", text);
  // The reader takes these ids as they are, so the calls below really do work with them.
  ASSERT_EQ(read_recent_index(data).size(), 50u);

  auto dropped = add_recent(data, transcript("7", "/same.mp3"));
  ASSERT_TRUE(dropped);
  // 50 items less the six of "/same.mp3" and one new one make 45. The entries leave the list even
  // though their ids name no file that may be deleted.
  EXPECT_EQ(read_recent_index(data).size(), 45u);  // the six of /same.mp3 went
  EXPECT_EQ(forget_recent(data, "../victim").error().detail, "no such transcript");
  auto cleared = clear_recent(data);
  ASSERT_TRUE(cleared);
  // Of all the entries, only the id stored here may be reported as removed. The 44 with a path for
  // an id are cleared from the list without being named.
  for (const auto& id : *cleared) EXPECT_EQ(id, "7");
  EXPECT_EQ(test::slurp(dir.path() / "victim.json"), "keep");
  EXPECT_EQ(test::slurp(data / "settings.json"), "keep");
  EXPECT_EQ(test::slurp(fs::path(abs_victim.string() + ".json")), "keep");
}

}  // namespace
}  // namespace vesmer
