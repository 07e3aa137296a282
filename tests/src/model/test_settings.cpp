// settings.json: lenient reading, the written layout, and safe concurrent updates.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <set>

#include <thread>

#include "model/settings.h"
#include "support/temp_dir.h"

namespace vesmer {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Puts the text in a folder of its own as settings.json and reads it back through read_settings,
// so a case meets the same path as a real file. The folder object lives until the result has been
// made, and no case sees another's file.
Settings read_text(const std::string& text) {
  TempDir dir;
  test::spit(dir.path() / "settings.json", text);
  return read_settings(dir.path());
}

// A known good state that differs from Settings{} in three members: model is null by default,
// speed is 1.0 and window is null. A comparison with chosen() therefore can't pass on settings
// that fell back to the defaults.
Settings chosen() {
  Settings s;
  s.model = "parakeet-tdt-0.6b-v3";
  s.prefs.speed = 1.5;
  s.window = std::pair(1200.0, 800.0);
  return s;
}

// Reading has no side effect: a data folder that isn't there gives the defaults and is still not
// there afterwards. Folders are made by the write, as DefaultsLayout shows.
TEST(ReadSettings, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  EXPECT_EQ(read_settings(dir.path() / "nowhere"), Settings{});
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(ReadSettings, AnyBrokenRuleGivesDefaultsForEverything) {
  const char* cases[] = {
      "",
      " \t\r\n",
      "\xEF\xBB\xBF{}",
      "not json",
      "[null,null,null,{},null,6]",  // six values
      "{\"model\":\"a\",\"model\":\"b\"}",
      "{\"prefs\":{\"fps\":1,\"fps\":2}}",
      "{\"model\":\"m\",\"prefs\":{\"speed\":\"1.5\"}}",
      "{\"model\":\"m\",\"window\":[1]}",
      "{\"model\":\"m\",\"window\":[1,2,3]}",
      "{\"model\":\"m\",\"prefs\":null}",
      "{\"model\":\"m\",\"prefs\":{\"times\":1}}",
      "{\"model\":5}",
      "{\"model\":\"m\",\"window\":[1e999,2]}",
      "{\"model\":\"m\"} x",
      "{\"model\":\"\\udc00\"}",
      "{\"model\":\"m\",\"window\":[null,1]}",
  };
  for (const char* text : cases) EXPECT_EQ(read_text(text), Settings{}) << text;
}

// Nesting is limited even under a key the reader doesn't know. 100,000 open brackets must end in
// the defaults, not in a stack that runs out.
TEST(ReadSettings, DeepNestingGivesDefaults) {
  std::string deep = "{\"model\":\"m\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(read_text(deep), Settings{});
  // The object and its 127 arrays make 128 levels, which still read. Getting "m" back shows that
  // the file was taken and not replaced by the defaults.
  std::string ok = "{\"model\":\"m\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(read_text(ok).model, "m");
}

TEST(ReadSettings, AbsentKeysTakeTheirOwnDefaults) {
  // One key inside prefs is enough: the other members of prefs and the other top-level keys each
  // take their own default, so only speed differs from Settings{}.
  Settings s = read_text(R"({ "prefs": { "speed": 1.5 } })");
  Settings want;
  want.prefs.speed = 1.5;
  EXPECT_EQ(s, want);

  // A null window reads like an absent one, a whole number is taken for the double fps, and the
  // unknown key is skipped with everything nested in it. The raw string holds doubled back
  // slashes, which JSON decodes to single ones.
  s = read_text(R"({"window": null, "prefs": {"fps": 25}, "zzz": {"deep": [1, {"a": null}]},
                   "model_file": "C:\\models\\a.vsf", "model_file_is": "x"})");
  EXPECT_FALSE(s.window);
  EXPECT_EQ(s.prefs.fps, 25.0);
  EXPECT_EQ(s.model_file, fs::path("C:\\models\\a.vsf"));
  EXPECT_EQ(s.model_file_is, "x");

  // The array forms: fields in order, trailing ones defaulted.
  s = read_text(R"(["m", null, null, [false, true]])");
  // Place one is model and place four is prefs, itself a list: false goes to next_to_original and
  // true to times. The eight members after those keep their defaults, such as video_rate true, and
  // the missing fifth place leaves window unset.
  EXPECT_EQ(s.model, "m");
  EXPECT_FALSE(s.prefs.next_to_original);
  EXPECT_TRUE(s.prefs.times);
  EXPECT_TRUE(s.prefs.video_rate);
}

// Fixes the text byte for byte: two spaces a level, keys in member order, null for what is unset,
// a fraction on whole doubles (24.0) and no line break at the end.
TEST(WriteSettings, DefaultsLayout) {
  const std::string want =
      "{\n"
      "  \"model\": null,\n"
      "  \"model_file\": null,\n"
      "  \"model_file_is\": null,\n"
      "  \"prefs\": {\n"
      "    \"next_to_original\": true,\n"
      "    \"times\": false,\n"
      "    \"frames\": false,\n"
      "    \"fps\": 24.0,\n"
      "    \"video_rate\": true,\n"
      "    \"speed\": 1.0,\n"
      "    \"volume\": 1.0,\n"
      "    \"side\": 0.0,\n"
      "    \"speakers\": true,\n"
      "    \"names\": false\n"
      "  },\n"
      "  \"window\": null\n"
      "}";
  EXPECT_EQ(settings_text(Settings{}), want);

  TempDir dir;
  // Neither folder exists yet, so the write has to create both levels before it can place the
  // file.
  const fs::path data = dir.path() / "a" / "b";
  ASSERT_TRUE(write_settings(data, Settings{}));
  EXPECT_EQ(test::slurp(data / "settings.json"), want);
}

TEST(WriteSettings, RoundTripsAndDropsUnknownKeys) {
  TempDir dir;
  test::spit(dir.path() / "settings.json", R"({"model":"m","extra":1,"prefs":{"other":true}})");
  Settings s = read_settings(dir.path());
  s.model_file = "C:\\Users\\a \"b\"\\x.vsf";
  s.model_file_is = "é\n";
  // The ten values go by position, and each differs from its default. A member that the writer or
  // the reader left out would come back as the default and break the comparison at the end.
  s.prefs = Prefs{false, true, true, 29.97, false, 1.25, 0.5, 312, false, true};
  s.window = std::pair(1280.0, 720.5);
  ASSERT_TRUE(write_settings(dir.path(), s));
  const std::string text = test::slurp(dir.path() / "settings.json");
  // Settings has no place for unknown keys, so they are lost between the read and the write, at
  // the top level and inside prefs alike.
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("other"), std::string::npos);
  EXPECT_NE(text.find(R"("C:\\Users\\a \"b\"\\x.vsf")"), std::string::npos);
  // The pair is spread over lines like an object, and 1280 gets its ".0". The match runs on to the
  // last brace, so it also shows that window comes last.
  EXPECT_NE(text.find("\"window\": [\n    1280.0,\n    720.5\n  ]\n}"), std::string::npos);
  EXPECT_EQ(read_settings(dir.path()), s);
}

TEST(WriteSettings, NonFiniteAndBadPathsNeverDamageTheFile) {
  TempDir dir;
  ASSERT_TRUE(write_settings(dir.path(), chosen()));
  Settings s = chosen();
  s.model_file = fs::path("/media/\xff.vsf");
  // The byte 0xff can't occur in UTF-8, so the path has no JSON form. The write must fail before
  // it touches the file, which the next line confirms by reading the earlier settings.
  EXPECT_EQ(write_settings(dir.path(), s), fail("path contains invalid UTF-8 characters"));
  EXPECT_EQ(read_settings(dir.path()), chosen());

  // A NaN is written as null, which the reader then rejects as a whole.
  s = chosen();
  // JSON has no NaN. The write succeeds, but a null volume breaks a reading rule, so the model,
  // speed and window from chosen() are lost with it on the next read.
  s.prefs.volume = std::nan("");
  ASSERT_TRUE(write_settings(dir.path(), s));
  EXPECT_NE(test::slurp(dir.path() / "settings.json").find("\"volume\": null"), std::string::npos);
  EXPECT_EQ(read_settings(dir.path()), Settings{});
}

TEST(WriteSettings, FullDiskKeepsTheOldFileAndReportsIt) {
  test::SmallDisk disk(64 * 1024);
  VS_NEED_MOUNTED(disk);
  // Written while there is still room, so that there is an old file for the failed write to leave
  // alone.
  ASSERT_TRUE(write_settings(disk.path(), chosen()));
  disk.fill();
  Settings big = chosen();
  // 256 KiB is four times the whole disk, so the new text can't fit even if filling left a little
  // room. Without this a short file might still slip in and the write would succeed.
  big.model_file = std::string(256 * 1024, 'p');
  auto wrote = write_settings(disk.path(), big);
  ASSERT_FALSE(wrote);
  EXPECT_FALSE(wrote.error().empty());
  EXPECT_EQ(read_settings(disk.path()), chosen());
}

TEST(WriteSettings, AnUnreadableFileIsKeptBesideEarlierKeptCopies) {
  // The kept copy takes the first free name in the order .bad, .bad.1, .bad.2 and so on. The last
  // case has a gap: with .bad and .bad.2 taken, the copy becomes .bad.1 and not .bad.3.
  struct Case {
    std::vector<std::string> kept_before;
    std::string kept_as;
  } cases[] = {
      {{}, "settings.json.bad"},
      {{"settings.json.bad"}, "settings.json.bad.1"},
      {{"settings.json.bad", "settings.json.bad.1", "settings.json.bad.2"}, "settings.json.bad.3"},
      {{"settings.json.bad", "settings.json.bad.2"}, "settings.json.bad.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept_as);
    TempDir dir;
    // Each earlier copy holds its own name as text, so one that was overwritten or renamed shows
    // up in the loop below.
    for (const std::string& name : c.kept_before) test::spit(dir.path() / name, "earlier " + name);
    test::spit(dir.path() / "settings.json", "{\"model\": oops");
    // An unreadable file doesn't stop the write. Its exact bytes move to the kept name first, then
    // the new settings take its place.
    ASSERT_TRUE(write_settings(dir.path(), chosen()));
    EXPECT_EQ(test::slurp(dir.path() / c.kept_as), "{\"model\": oops");
    for (const std::string& name : c.kept_before) EXPECT_EQ(test::slurp(dir.path() / name), "earlier " + name);
    EXPECT_EQ(read_settings(dir.path()), chosen());
  }
}

// A settings.json kept elsewhere (with the user's dotfiles) and linked in stays a link: each
// write replaces the file it leads to, through a temporary file in that file's folder, keeping
// the file's mode; an unreadable one is kept aside there.
TEST(WriteSettings, ALinkedSettingsFileIsWrittenThroughTheLink) {
  struct Case {
    const char* what;
    std::string link_to;   // the link's text; "dots/" names the dotfiles folder
    const char* before;    // the linked file's text, or null for none
    const char* kept_as;   // where an unreadable file is kept, in the dotfiles folder
  } cases[] = {
      {"an absolute link", "/dots/settings.json", "{\"model\": \"parakeet-tdt-0.6b-v2\"}", nullptr},
      {"a relative link", "../dots/settings.json", "{}", nullptr},
      {"a link to a link", "/dots/current", "{}", nullptr},
      {"a link to a file not yet there", "/dots/settings.json", nullptr, nullptr},
      {"a link to an unreadable file", "/dots/settings.json", "{\"model\": oops", "settings.json.bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    const fs::path data = root.path() / "data", dots = root.path() / "dots", linked = dots / "settings.json";
    fs::create_directories(data);
    fs::create_directories(dots);
    if (c.before) {
      test::spit(linked, c.before);
      // 0600 is tighter than what a new file commonly gets, so a replacement made with default
      // permissions would be noticed.
      ASSERT_EQ(::chmod(linked.c_str(), 0600), 0);
    }
    // Makes a chain of two: data/settings.json leads to dots/current, which leads to
    // dots/settings.json. Stopping after one step would replace the inner link with a file.
    if (c.link_to == "/dots/current") fs::create_symlink("settings.json", dots / "current");
    // Text that starts with a slash gets the temporary root in front. The relative text stays as
    // it is, since a link is resolved from its own folder: "../dots" seen from data.
    const std::string to = c.link_to[0] == '/' ? (root.path().string() + c.link_to) : c.link_to;
    fs::create_symlink(to, data / "settings.json");

    ASSERT_TRUE(write_settings(data, chosen()));
    EXPECT_TRUE(fs::is_symlink(data / "settings.json"));
    EXPECT_EQ(fs::read_symlink(data / "settings.json"), fs::path(to));
    EXPECT_EQ(read_settings(data), chosen());
    // read_settings takes a folder, so the linked file is copied alone into a fresh one. This
    // proves what the file itself holds without going through the link again.
    const Settings behind = [&] {
      TempDir copy;
      fs::copy_file(linked, copy.path() / "settings.json");
      return read_settings(copy.path());
    }();
    EXPECT_EQ(behind, chosen()) << "the linked file holds the settings";
    struct stat st{};
    ASSERT_EQ(::stat(linked.c_str(), &st), 0);
    // Only a readable file that was there before has a mode to carry over. A new file has none,
    // and the unreadable one is moved aside.
    if (c.before && !c.kept_as) {
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    if (c.kept_as) {
      EXPECT_EQ(test::slurp(dots / c.kept_as), c.before);
    }
    // Only the link may remain in the data folder. A temporary file or a .bad copy here would mean
    // that the write worked beside the link and not beside the file it leads to.
    std::set<std::string> in_data;
    for (const auto& e : fs::directory_iterator(data)) in_data.insert(e.path().filename().string());
    EXPECT_EQ(in_data, std::set<std::string>{"settings.json"}) << "nothing is left or kept in the data folder";
  }
}

TEST(UpdateSettings, ConcurrentUpdatesLoseNothing) {
  TempDir dir;
  ASSERT_TRUE(write_settings(dir.path(), Settings{}));
  constexpr int kRounds = 200;
  std::thread a([&] {
    // An ASSERT in a thread returns from the lambda only. A failed update therefore ends this
    // thread's rounds, and the final count falls short as well.
    for (int i = 1; i <= kRounds; i++)
      ASSERT_TRUE(update_settings(dir.path(), [&](Settings& s) { s.prefs.side = s.prefs.side + 1; }));
  });
  std::thread b([&] {
    for (int i = 1; i <= kRounds; i++)
      ASSERT_TRUE(update_settings(dir.path(), [&](Settings& s) {
        // Counts in the first value of the pair: the first round finds no window and stores 1,
        // later ones add 1. The other thread counts in side. Each update rewrites the whole file,
        // so without exclusion one thread would put back an old count of the other.
        s.window = std::pair(s.window ? s.window->first + 1 : 1.0, 0.0);
      }));
  });
  std::thread reader([&] {
    // A reader never meets a half-written file: it always sees whole settings.
    for (int i = 0; i < kRounds; i++) {
      Settings s = read_settings(dir.path());
      EXPECT_TRUE(s.prefs.side > 0 || s.window || s == Settings{});
    }
  });
  // The threads use dir through references, and destroying a thread that can still be joined ends
  // the program, so all three are joined before the result is read.
  a.join();
  b.join();
  reader.join();
  Settings s = read_settings(dir.path());
  // Starting from 0, 200 rounds of adding 1 must give exactly 200 here, and the same for window.
  // One lost update in either thread leaves 199.
  EXPECT_EQ(s.prefs.side, kRounds);
  ASSERT_TRUE(s.window);
  EXPECT_EQ(s.window->first, kRounds);
}

}  // namespace
}  // namespace vesmer
