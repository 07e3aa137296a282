// What the window program does at start and on a resize, and the status reply,
// over the fake shell and a small catalog of our own.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include "audio/playback_wav.h"
#include "commands.h"
#include "desktop_fixture.h"
#include "editions/catalog.h"
#include "editions/editions.h"
#include "editions/model_files.h"
#include "model/settings.h"
#include "recent/store.h"
#include "startup.h"
#include "support/paths.h"
#include "support/temp_dir.h"
#include "vesmer/files.h"

namespace vesmer::test {
namespace {

void spit(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Item item_of(const std::string& id) {
  return Item{id, "/m/" + id + ".wav", id + ".wav", 1, 1, 1, 1, "parakeet-tdt-0.6b-v2", 0, 1, 1};
}

// One model in three editions (CPU, Core ML, NPU) and a speaker model.
struct SmallCatalog {
  EditionFile full{"tiny.vsf", std::string(64, 'a'), 1000};
  EditionFile slim{"tiny-slim.vsf", std::string(64, 'b'), 500};
  EditionFile coreml{"tiny-encoder.mlmodelc.aar", std::string(64, 'c'), 300};
  EditionFile npu{"tiny-sm8650.qnn", std::string(64, 'd'), 400};
  std::vector<CatalogModel> models;
  DiarizerModel diarizer{"tiny-diarizer", "test-licence", EditionFile{"tiny-diarizer.vsf", std::string(64, 'e'), 2000}};
  SmallCatalog() {
    models.push_back(CatalogModel{"tiny-test", "tiny", "Tiny", "for tests", {"en", "de"}, "https://example.com/acc",
                                  {Edition{CpuRequirement{}, "cpu", &full, nullptr},
                                   Edition{CoreMlRequirement{15, 0, 18, 1}, "coreml", &slim, &coreml},
                                   Edition{QnnRequirement{"57,75,8,1,0", {"android"}}, "qnn-sm8650", &slim, &npu}}});
  }
};

class Startup : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    set_catalog_for_testing(small.models, &small.diarizer);
    data = *shell->data_dir();
    audio = *shell->audio_dir();
    models = models_dir(data);
  }
  // The model check started by setup ends (with the App) before its catalog goes.
  void TearDown() override {
    Desktop::TearDown();
    set_catalog_for_testing({}, nullptr);
  }
  SmallCatalog small;
  fs::path data, audio, models;
};

TEST_F(Startup, SweepKeepsOnlyTheAudioOfRecentItems) {
  fs::create_directories(recent_dir(data));
  ASSERT_TRUE(write_recent_index(data, {item_of("3"), item_of("1")}));
  for (const char* f : {"1.wav", "1.wav.part", "2.wav", "1.WAV", "notes.txt", ".wav", "3.wav"}) spit(audio / f, "x");
  fs::create_directories(audio / "x");
  sweep_recent(data, audio);
  EXPECT_EQ(listing(audio), (std::vector<std::string>{"1.wav", "3.wav", "x"}));

  // Without a recent item every file goes; without the folder nothing happens.
  fs::remove(recent_dir(data) / "index.json");
  sweep_recent(data, audio);
  EXPECT_EQ(listing(audio), (std::vector<std::string>{"x"}));
  fs::remove_all(audio);
  sweep_recent(data, audio);
  EXPECT_FALSE(fs::exists(audio));
}

// At start only the transcripts that were let go (forgotten or dropped, recorded in
// dropped.json before the index that lets them go is written) and that the index does not list
// are deleted; a transcript is never deleted because an index leaves it out.
TEST_F(Startup, SweepRemovesOnlyTranscriptsLetGo) {
  struct Case {
    const char* index;    // nullptr: no index file
    const char* dropped;  // dropped.json, or nullptr for none
    std::vector<std::string> left;
  };
  const std::vector<std::string> all = {"01.json", "1.json",     "2.json", "3.json",
                                        "4.json",  "5.json",     "a.json", "index.json.bad",
                                        "notes.txt"};
  auto without = [&](std::vector<std::string> gone, const char* index) {
    std::vector<std::string> names;
    for (const std::string& n : all)
      if (std::find(gone.begin(), gone.end(), n) == gone.end()) names.push_back(n);
    if (index) names.push_back(index);
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<Case> cases = {
      {"[3,1]", R"(["1","2","5","a","../3"])", without({"2.json"}, "index.json")},
      {"[]", nullptr, without({}, "index.json")},
      {"[]", R"(["01","4"])", without({"01.json", "4.json"}, "index.json")},
      {"[]", "[\"4\"", without({}, "index.json")},  // a damaged record lets nothing go
      {nullptr, R"(["3"])", without({"3.json"}, nullptr)},
      {"[{", R"(["2"])", without({"2.json"}, "index.json.bad.1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.index ? c.index : "no index") + ", dropped " + (c.dropped ? c.dropped : "none"));
    fs::remove_all(recent_dir(data));
    fs::create_directories(recent_dir(data) / "5.json");  // a folder is not ours to remove
    for (const std::string& f : all)
      if (f != "5.json") spit(recent_dir(data) / f, "x");
    if (c.dropped) spit(recent_dir(data) / "dropped.json", c.dropped);
    if (c.index) {
      std::vector<Item> items;
      std::string text = c.index;
      if (text == "[3,1]") items = {item_of("3"), item_of("1")};
      if (text == "[{") spit(recent_dir(data) / "index.json", text);
      else ASSERT_TRUE(write_recent_index(data, items));
    }
    sweep_recent(data, std::nullopt);
    std::vector<std::string> left = listing(recent_dir(data));
    std::erase(left, "index.lock");
    if (c.index && std::string(c.index) == "[{") std::erase(left, "index.json");  // rebuilt anew
    const bool damaged = c.dropped && std::string(c.dropped).back() != ']';
    if (damaged) std::erase(left, "dropped.json");
    EXPECT_EQ(left, c.left);
  }
}

// A start with the index gone, unreadable, or a readable one that is not the list this program
// last wrote (a sync tool's older copy) deletes no transcript: a lost index is rebuilt from the
// transcripts, a readable one gets those it left out listed again, and after a store and a
// second start every transcript is still on disk and listed.
TEST_F(Startup, ALostIndexLosesNoTranscript) {
  const std::vector<std::string> ids = {"1700000000001", "1700000000002", "1700000000003"};
  const std::string added = "1700000000009";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::vector<std::string> listed;
  } cases[] = {
      {"index removed", [&] { fs::remove(recent_dir(data) / "index.json"); }, {added, ids[2], ids[1], ids[0]}},
      {"index emptied", [&] { spit(recent_dir(data) / "index.json", ""); }, {added, ids[2], ids[1], ids[0]}},
      {"index of one of them", [&] { ASSERT_TRUE(write_recent_index(data, {item_of(ids[0])})); }, {added, ids[2], ids[1], ids[0]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(recent_dir(data));
    for (const std::string& id : ids) {
      Transcript t;
      t.item = item_of(id);
      ASSERT_TRUE(add_recent(data, t));
    }
    c.make();
    sweep_recent(data, audio);
    Transcript t;
    t.item = item_of(added);
    ASSERT_TRUE(add_recent(data, t));
    sweep_recent(data, audio);

    std::vector<std::string> listed;
    for (const Item& item : read_recent_index(data)) listed.push_back(item.id);
    EXPECT_EQ(listed, c.listed);
    for (const std::string& id : ids) EXPECT_TRUE(read_transcript(data, id)) << id;
    EXPECT_TRUE(read_transcript(data, added));
  }
}

// Two programs on one data folder, each storing transcripts and starting again and again:
// each start's sweep and each store hold the store's lock across processes, so no start finds
// a transcript between its file and its index entry, and no store writes an index without the
// other's newest; every stored transcript ends listed and on disk.
TEST(RecentAcrossPrograms, TwoProgramsStoringAndStartingKeepEveryTranscript) {
  test::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directories(data);
  constexpr int kStores = 25;  // each: both together fill the list exactly
  auto program = [&](int who) {
    int failed = 0;
    for (int i = 0; i < kStores; i++) {
      Transcript t;
      t.item = item_of(std::to_string(1700000000000 + who * 1000 + i));
      if (!add_recent(data, t)) failed++;
      // A start, as setup does it: stale temporary files, then the sweep.
      remove_stale_temp_files(recent_dir(data));
      sweep_recent(data, std::nullopt);
    }
    _exit(failed);
  };
  pid_t children[2];
  for (int who = 0; who < 2; who++) {
    children[who] = fork();
    ASSERT_GE(children[who], 0);
    if (children[who] == 0) program(who + 1);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stores failed";
  }
  std::set<std::string> listed;
  for (const Item& item : read_recent_index(data)) listed.insert(item.id);
  for (int who = 1; who <= 2; who++)
    for (int i = 0; i < kStores; i++) {
      const std::string id = std::to_string(1700000000000 + who * 1000 + i);
      EXPECT_TRUE(listed.contains(id)) << id << " is listed";
      EXPECT_TRUE(read_transcript(data, id)) << id << " is on disk";
    }
}

// Runs `work` in a child process that is killed at the recent store's step `at`; true when the
// kill came there.
const char* g_kill_at = nullptr;
bool killed_at(const char* at, const std::function<void()>& work) {
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    g_kill_at = at;
    set_recent_step_hook_for_testing([](std::string_view step) {
      if (step == g_kill_at) raise(SIGKILL);
    });
    work();
    _exit(0);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<std::string> listed_ids(const fs::path& data) {
  std::vector<std::string> ids;
  for (const Item& item : read_recent_index(data)) ids.push_back(item.id);
  return ids;
}

// A store killed between its transcript and its index leaves the transcript unlisted; the next
// start lists it as the store would have: among the items by its id, an older item of the same
// media file let go (or it, beside a newer one), at most 50, and never one let go before.
TEST_F(Startup, AStoreCutBeforeItsIndexIsCompletedAtStart) {
  auto stored = [](const std::string& id, const std::string& media) {
    Transcript t;
    t.item = item_of(id);
    t.item.path = media;
    return t;
  };
  const std::string cut = "1700000000500";
  struct Case {
    const char* what;
    int listed;          // items stored before, ids 1700000000001 on, media /m/<n>
    std::string media;   // the cut store's media file
    bool forgotten;      // its id recorded as let go before the start
    std::vector<std::string> front;  // the list's first ids after the start
    std::vector<std::string> gone;   // transcripts deleted at the start
  };
  const std::vector<Case> cases = {
      {"a new file", 2, "/m/new", false, {cut, "1700000000002", "1700000000001"}, {}},
      {"a file listed", 2, "/m/1", false, {cut, "1700000000002"}, {"1700000000001"}},
      {"the list full", 50, "/m/new", false, {cut, "1700000000050"}, {"1700000000001"}},
      {"let go since", 2, "/m/new", true, {"1700000000002", "1700000000001"}, {cut}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(recent_dir(data));
    fs::remove_all(audio);
    fs::create_directories(audio);
    for (int i = 1; i <= c.listed; i++) {
      const std::string id = std::to_string(1700000000000 + i);
      ASSERT_TRUE(add_recent(data, stored(id, "/m/" + std::to_string(i))));
      spit(cached_audio_path(audio, id), "RIFF");
    }
    spit(cached_audio_path(audio, cut), "RIFF");
    ASSERT_TRUE(killed_at("transcript written", [&] { (void)add_recent(data, stored(cut, c.media)); }));
    ASSERT_TRUE(read_transcript(data, cut));
    EXPECT_EQ(listed_ids(data).size(), size_t(c.listed));
    if (c.forgotten) spit(recent_dir(data) / "dropped.json", "[\"" + cut + "\"]");

    sweep_recent(data, audio);
    const std::vector<std::string> listed = listed_ids(data);
    EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.begin() + std::min(listed.size(), c.front.size())),
              c.front);
    EXPECT_LE(listed.size(), kRecentLimit);
    for (const std::string& id : listed) {
      EXPECT_TRUE(read_transcript(data, id)) << id;
      EXPECT_TRUE(fs::exists(cached_audio_path(audio, id))) << id;
    }
    for (const std::string& id : c.gone) {
      EXPECT_FALSE(fs::exists(transcript_path(data, id))) << id;
      EXPECT_FALSE(fs::exists(cached_audio_path(audio, id))) << id;
    }
    // A second start changes nothing.
    sweep_recent(data, audio);
    EXPECT_EQ(listed_ids(data), listed);
  }

  // A transcript that does not read whole is neither listed nor deleted.
  fs::remove_all(recent_dir(data));
  ASSERT_TRUE(add_recent(data, stored("1700000000001", "/m/1")));
  spit(transcript_path(data, cut), "{\"id\":\"" + cut + "\",\"path\":\"/m/2\"");
  sweep_recent(data, audio);
  EXPECT_EQ(listed_ids(data), std::vector<std::string>{"1700000000001"});
  EXPECT_TRUE(fs::exists(transcript_path(data, cut)));
}

// Clearing the list killed on the way never leaves a row whose file is gone, and the next start
// takes what the clear left without listing any of it again.
TEST_F(Startup, AClearCutShortIsFinishedAtStart) {
  for (const char* at : {"index emptied", "transcript deleted"}) {
    SCOPED_TRACE(at);
    fs::remove_all(recent_dir(data));
    std::vector<std::string> ids;
    for (int i = 1; i <= 3; i++) {
      Transcript t;
      t.item = item_of(std::to_string(1700000000000 + i));
      ids.push_back(t.item.id);
      ASSERT_TRUE(add_recent(data, t));
    }
    ASSERT_TRUE(killed_at(at, [&] { (void)clear_recent(data); }));
    for (const std::string& id : listed_ids(data)) EXPECT_TRUE(read_transcript(data, id)) << id << " is listed";
    sweep_recent(data, audio);
    EXPECT_TRUE(listed_ids(data).empty());
    for (const std::string& id : ids) EXPECT_FALSE(fs::exists(transcript_path(data, id))) << id;
  }
}

TEST_F(Startup, AnUnreadableIndexIsKeptAsideAndNothingIsSwept) {
  fs::create_directories(recent_dir(data));
  for (const char* id : {"1700000000001", "1700000000002"}) {
    Transcript t;
    t.item = item_of(id);
    ASSERT_TRUE(save_transcript(data, t));
    spit(audio / (std::string(id) + ".wav"), "x");
  }
  spit(audio / "9.wav", "x");
  spit(recent_dir(data) / "index.json", "[{\"id\":");

  sweep_recent(data, audio);
  EXPECT_EQ(listing(audio), (std::vector<std::string>{"1700000000001.wav", "1700000000002.wav", "9.wav"}));
  EXPECT_EQ(*read_file(recent_dir(data) / "index.json.bad"), "[{\"id\":");
  // The list is rebuilt from the stored transcripts, newest first, and written anew.
  Outcome list = invoke("recent_list");
  ASSERT_TRUE(list.ok);
  Json items = Json::parse(list.text);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["id"], "1700000000002");
  EXPECT_EQ(items[1]["id"], "1700000000001");
  EXPECT_EQ(read_recent_index(data).size(), 2u);
}

// Runs `read` on a thread of its own; one stuck opening the FIFO is let go by
// opening the FIFO's other end, and the case fails. The wait is a hang guard.
template <class F>
bool returns_on_its_own(const fs::path& fifo, F read) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return true;
  int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  done.wait();
  if (w >= 0) close(w);
  return false;
}

// Every stored file read as a FIFO with no writer, or as a link to one: the
// reader does not wait for a writer, the file reads as unreadable, and the
// settings and the index go aside as unreadable ones do.
TEST_F(Startup, StoredFilesThatAreFifosReadAsUnreadable) {
  const std::string id = "1700000000001";
  struct Case {
    const char* what;
    fs::path file;
    std::function<void()> read;
  };
  const fs::path marker = models / "tiny.vsf.sha256";
  const std::vector<Case> cases = {
      {"settings", data / "settings.json", [&] {
         EXPECT_FALSE(read_settings(data).model);
         Settings s;
         s.model = "tiny-test";
         ASSERT_TRUE(write_settings(data, s));
         EXPECT_EQ(read_settings(data).model, "tiny-test");
       }},
      {"index", recent_dir(data) / "index.json", [&] {
         RecentIndex index = load_recent_index(data);
         EXPECT_TRUE(index.rebuilt);
         EXPECT_TRUE(index.items.empty());
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(recent_dir(data) / "index.json")));
       }},
      {"transcript", recent_dir(data) / (id + ".json"), [&] {
         auto t = read_transcript(data, id);
         ASSERT_FALSE(t);
         EXPECT_EQ(t.error().key, "recent.gone");
       }},
      {"marker", marker, [&] { EXPECT_FALSE(read_sha256_marker(models / "tiny.vsf")); }},
      {"refusals", models / "refusals.json", [&] { EXPECT_TRUE(read_refusals(models).empty()); }},
  };
  const bool kept_aside[] = {true, true, false, false, false};
  for (size_t c = 0; c < cases.size(); c++) {
    for (bool linked : {false, true}) {
      SCOPED_TRACE(std::string(cases[c].what) + (linked ? " linked" : ""));
      fs::remove_all(data);
      fs::create_directories(recent_dir(data));
      fs::create_directories(models);
      const fs::path fifo = linked ? root / "fifo" : cases[c].file;
      fs::remove(fifo);
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      if (linked) fs::create_symlink(fifo, cases[c].file);
      ASSERT_TRUE(returns_on_its_own(fifo, cases[c].read));
      if (kept_aside[c]) {
        const fs::path aside = fs::path(cases[c].file) += ".bad";
        EXPECT_TRUE(linked ? fs::is_symlink(aside) : fs::is_fifo(fs::symlink_status(aside)));
      }
    }
  }
}

TEST_F(Startup, ModelCheckSettlesLeftovers) {
  fs::create_directories(models);
  spit(models / "tiny.vsf", std::string(1000, 'z'));            // the catalog's size, no marker
  spit(models / "tiny-slim.vsf", std::string(10, 'z'));         // another size
  spit(models / "tiny-sm8650.qnn", std::string(400, 'q'));      // a replacement stopped half-way
  spit(models / "tiny-sm8650.qnn.next.sha256", "ddd\n");
  spit(models / "old.refused", "x");
  fs::create_directories(models / "kept.refused");
  fs::create_directories(models / "tiny-encoder.mlmodelc.unpacking");
  fs::create_directories(models / "tiny-encoder.mlmodelc.old");
  spit(models / "tiny-encoder.mlmodelc.old.sha256", "ccc\n");
  fs::create_directories(models / "tiny-encoder.mlmodelc");  // incomplete: no model.mil

  check_installed_models(data);
  EXPECT_EQ(*read_file(models / "tiny.vsf.sha256"), "950f88b09cf1d5e2cdbc5660c77dce3962265c548797950095629a0ea2daea46\n");  // sha256 of 1000 'z'
  EXPECT_FALSE(fs::exists(models / "tiny-slim.vsf.sha256"));
  EXPECT_EQ(*read_file(models / "tiny-sm8650.qnn.sha256"), "ddd\n");
  EXPECT_FALSE(fs::exists(models / "tiny-sm8650.qnn.next.sha256"));
  EXPECT_FALSE(fs::exists(models / "old.refused"));
  EXPECT_TRUE(fs::is_directory(models / "kept.refused"));
  EXPECT_FALSE(fs::exists(models / "tiny-encoder.mlmodelc.unpacking"));
  EXPECT_FALSE(fs::exists(models / "tiny-encoder.mlmodelc.old"));
  EXPECT_TRUE(fs::is_directory(models / "tiny-encoder.mlmodelc"));
  EXPECT_EQ(*read_file(models / "tiny-encoder.mlmodelc.sha256"), "ccc\n");

  // A marker holding anything is left alone.
  spit(models / "tiny.vsf.sha256", "whatever");
  check_installed_models(data);
  EXPECT_EQ(*read_file(models / "tiny.vsf.sha256"), "whatever");
}

TEST_F(Startup, SetupSizesTheWindowAndAResizeIsSavedOnce) {
  fs::create_directories(data);
  Settings s;
  s.window = std::make_pair(700.4, 650.5);
  ASSERT_TRUE(write_settings(data, s));
  ASSERT_TRUE(setup(*app, shell::WindowEntry{}));
  EXPECT_EQ(shell->window_calls(), (std::vector<std::string>{"create", "size 700x651", "center", "show"}));
  auto inode = [&] {
    struct stat st {};
    stat((data / "settings.json").c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();

  on_window_event(*app, shell::WindowEvent::resized);  // the size applied at start
  app->window.wait();
  EXPECT_EQ(inode(), before);

  for (int w : {800, 850, 900}) {
    shell->set_inner_size({double(w), 700});
    on_window_event(*app, shell::WindowEvent::resized);
  }
  on_window_event(*app, shell::WindowEvent::focused);
  app->window.wait();
  EXPECT_EQ(read_settings(data).window, std::make_pair(900.0, 700.0));
  const auto saved = inode();
  EXPECT_NE(saved, before);
  on_window_event(*app, shell::WindowEvent::resized);  // moved, not resized
  app->window.wait();
  EXPECT_EQ(inode(), saved);
}

// The reply compared byte for byte with a fixture; the kernel back end differs by machine.
void expect_status(const Outcome& o, const std::string& fixture) {
  ASSERT_TRUE(o.ok) << o.text;
  Json j = Json::parse(o.text);
  j["backend"] = "BACKEND";
  auto text = read_file(fs::path(test::paths::source) / "tests/main/fixtures" / fixture);
  ASSERT_TRUE(text) << fixture << " is missing; the reply was\n" << j.dump();
  std::string want = *text;
  while (!want.empty() && want.back() == '\n') want.pop_back();
  EXPECT_EQ(j.dump(), want) << fixture;
}

TEST_F(Startup, StatusWithNothingInstalled) {
  spit(models / "tiny.vsf.part", std::string(100, 'p'));
  spit(models / "tiny-diarizer.vsf.part", std::string(5000, 'p'));
  expect_status(invoke("status"), "status_fresh.json");
  EXPECT_FALSE(fs::exists(data / "settings.json"));
}

TEST_F(Startup, StatusWithAModelAndADownload) {
  Settings s;
  s.model = "tiny-test";
  s.model_file = root / "gone.vsf";
  s.prefs.speed = 1.5;
  fs::create_directories(data);
  ASSERT_TRUE(write_settings(data, s));
  spit(models / "tiny.vsf", std::string(1000, 'z'));
  ASSERT_TRUE(write_sha256_marker(models / "tiny.vsf", small.full.sha256));
  spit(models / "tiny-diarizer.vsf", "x");
  auto job = std::make_shared<DownloadJob>();
  job->progress = DownloadProgress{"tiny-diarizer", "paused", 10, 2000, 12.5, "example.com",
                                   Problem{"download.failed", {{"host", "example.com"}}, "cut"}, true, false};
  *state.download.lock() = job;

  expect_status(invoke("status"), "status_installed.json");
  EXPECT_FALSE(read_settings(data).model_file);
  EXPECT_EQ(read_settings(data).model, "tiny-test");

  // A download that has ended is not shown; a model file behind a link is kept.
  job->progress.step = "done";
  fs::create_symlink(models / "tiny.vsf", root / "link.vsf");
  s.model_file = root / "link.vsf";
  ASSERT_TRUE(write_settings(data, s));
  Json j = Json::parse(invoke("status").text);
  EXPECT_EQ(j["download"], nullptr);
  EXPECT_EQ(j["model_file"], (root / "link.vsf").string());
}

}  // namespace
}  // namespace vesmer::test
