// The commands that answer at once, and the hand-over of a later launch's files.
#include <fstream>

#include "desktop_fixture.h"
#include "hand_over.h"
#include "model/settings.h"
#include "recent/index.h"
#include "vesmer/files.h"

namespace vesmer::test {
namespace {

using InlineCommands = Desktop;

// Makes the parent folders as well and overwrites a file already there. The temporary stream
// closes at the end of the statement, so the text is written before the next command looks.
void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST_F(InlineCommands, ExistingKeepsFilesInTheirOrder) {
  fs::path a = root / "a.wav", b = root / "b c.mp3";
  touch(a);
  touch(b);
  fs::create_directories(root / "folder");
  fs::create_symlink(a, root / "link.wav");
  // A name that isn't UTF-8 reaches the page with U+FFFD: that path goes on, for the job to
  // refuse with a reason instead of the page calling the file missing.
  touch(root / "bad\xff.wav");
  // EF BF BD is U+FFFD in UTF-8. No file has this name on disk; only the one with the byte 0xFF
  // exists.
  const std::string lossy = (root / "bad\xEF\xBF\xBD.wav").string();
  Json paths = Json::array({b.string(), (root / "folder").string(), (root / "missing.wav").string(), "",
                            (root / "link.wav").string(), a.string(), lossy, b.string()});
  Outcome o = invoke("existing", Json{{"paths", paths}}.dump());
  EXPECT_TRUE(o.ok);
  // Of the 8 paths 5 remain: the folder, the missing file and the empty path are dropped. The link
  // keeps its own path instead of its target's, and b.string() stays twice.
  EXPECT_EQ(o.text, Json::array({b.string(), (root / "link.wav").string(), a.string(), lossy, b.string()}).dump());
  EXPECT_EQ(invoke("existing", R"({"paths":"/a"})").text,
            R"("invalid args `paths` for command `existing`: invalid type: string \"/a\", expected a sequence")");
}

TEST_F(InlineCommands, InitialFilesThenHandOversExactlyOnce) {
  fs::path media = root / "media";
  touch(media / "a.wav");
  touch(media / "b.mp3");
  touch(media / "later.wav");
  touch(media / "bad\xff.wav");
  fs::create_directories(media / "sub");
  // The current directory belongs to the whole process, so it is kept here and put back at the end
  // for the tests that follow.
  fs::path cwd = fs::current_path();
  fs::current_path(media);
  // Relative names in the launch's own arguments are resolved against the current directory set
  // above. Of these, a, b, a and bad reach the page: "./../media/a.wav" is reduced to the plain
  // path, and the repeat is kept.
  app->launch_args = {"vesmer", "-x", "a.wav", "sub", "missing.wav", (media / "b.mp3").string(), "./../media/a.wav",
                      "bad\xff.wav"};
  std::string a = (media / "a.wav").string(), b = (media / "b.mp3").string();
  std::string bad = (media / "bad\xEF\xBF\xBD.wav").string();

  // A launch during start-up waits for the page; the window is left alone.
  hand_over(*app, {"vesmer", "--new-window", "later.wav", "sub", ""}, media.string());
  // An absolute path doesn't depend on the directory handed over with it.
  hand_over(*app, {"vesmer", (media / "later.wav").string()}, "/");
  EXPECT_TRUE(shell->events().empty());
  EXPECT_TRUE(shell->window_calls().empty());

  std::string later = (media / "later.wav").string();
  Outcome first = invoke("initial_files");
  // The launch's own files come first, then those that waited, in order of arrival: later.wav once
  // from each hand-over.
  EXPECT_EQ(first.text, Json::array({a, b, a, bad, later, later}).dump());

  // After the page asked: "open", and the window comes forward, even without files.
  hand_over(*app, {"vesmer", "later.wav"}, media.string());
  // Without files no "open" is sent, but the window still comes forward: hence one event and four
  // window calls below.
  hand_over(*app, {"vesmer"}, media.string());
  auto events = shell->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "open");
  EXPECT_EQ(events[0].second, Json::array({later}));
  EXPECT_EQ(shell->window_calls(), (std::vector<std::string>{"unminimize", "focus", "unminimize", "focus"}));

  // A reload of the page: the launch's own files again, nothing handed over.
  EXPECT_EQ(invoke("initial_files").text, Json::array({a, b, a, bad}).dump());

  // The page goes (its web process ended): files handed over until the next page asks wait
  // for it, and reach it once, as "open", beside the launch's own files in the reply.
  page_gone(*app);
  // Being told twice that the page went must be the same as being told once.
  page_gone(*app);
  hand_over(*app, {"vesmer", "later.wav"}, media.string());
  hand_over(*app, {"vesmer", "a.wav"}, media.string());
  EXPECT_EQ(shell->events().size(), 1u);
  // From 4 calls to 8: with the page gone the window comes forward at once, and only the files
  // wait.
  EXPECT_EQ(shell->window_calls().size(), 8u);
  EXPECT_EQ(invoke("initial_files").text, Json::array({a, b, a, bad}).dump());
  events = shell->events();
  ASSERT_EQ(events.size(), 2u);
  // Both hand-overs arrive as one "open", in the order they came.
  EXPECT_EQ(events[1], std::pair(std::string("open"), Json::array({later, a})));
  EXPECT_EQ(invoke("initial_files").text, Json::array({a, b, a, bad}).dump());
  hand_over(*app, {"vesmer", "later.wav"}, media.string());
  // 3 also shows that asking again just above sent nothing more: the third event is this
  // hand-over, which went straight to the page.
  EXPECT_EQ(shell->events().size(), 3u);
  fs::current_path(cwd);
}

TEST_F(InlineCommands, RecentListAsStored) {
  // With nothing stored yet the list is empty, not an error.
  EXPECT_EQ(invoke("recent_list").text, "[]");
  fs::path data = *shell->data_dir();
  fs::create_directories(recent_dir(data));
  // Filled by position, in the order of the keys in the reply below. The 0 for fps comes back as
  // 0.0 because the field is a floating point number, while finished, size and modified stay
  // whole.
  Item item{"1700000000000", "/m/a.wav", "a.wav", 2.5, 1700000000, 1.25, 2.0, "parakeet-tdt-0.6b-v2", 0, 4096, 17};
  ASSERT_TRUE(write_recent_index(data, {item}));
  EXPECT_EQ(invoke("recent_list").text,
            R"([{"id":"1700000000000","path":"/m/a.wav","name":"a.wav","duration":2.5,"finished":1700000000,)"
            R"("took":1.25,"transcribed":2.0,"model":"parakeet-tdt-0.6b-v2","fps":0.0,"size":4096,"modified":17}])");
}

TEST_F(InlineCommands, TextOfAFormat) {
  // One segment of speaker 1 with two timed words, in the array form.
  const char* segments = R"([[0,1.5,"Hello there.",[[0,0.5,"Hello"],[0.6,1.5,"there."]],1]])";
  Outcome txt = invoke("text_of", std::string(R"({"ext":"srt","name":"a.wav","duration":1.5,"segments":)") +
                                      segments + R"(,"times":false})");
  EXPECT_TRUE(txt.ok) << txt.text;
  EXPECT_NE(txt.text.find("Hello there."), std::string::npos) << txt.text;
  // "doc" is a string and so passes the argument reader; the command itself then refuses it with a
  // problem object. The short segment below fails in the reader and gets a plain message.
  Outcome doc = invoke("text_of", std::string(R"({"ext":"doc","name":"a.wav","duration":0,"segments":[],"times":true})"));
  EXPECT_EQ(doc.text, R"({"args":{},"detail":"No such format: doc","key":"problem.unexpected"})");
  Outcome bad = invoke("text_of", std::string(R"({"ext":"txt","name":"a","duration":0,"segments":[[0,1,"a"]],"times":true})"));
  EXPECT_EQ(bad.text,
            R"("invalid args `segments` for command `text_of`: invalid length 3, expected struct Segment with 5 elements")");
}

TEST_F(InlineCommands, SetPrefsWritesOnlyWhatReads) {
  fs::path data = *shell->data_dir();
  fs::create_directories(data);
  Settings chosen;
  // The model and the window are stored beside the prefs, to show that set_prefs leaves them
  // alone.
  chosen.model = "parakeet-tdt-0.6b-v3";
  chosen.window = std::make_pair(700.0, 600.0);
  ASSERT_TRUE(write_settings(data, chosen));
  std::string before = *read_file(data / "settings.json");

  struct Bad {
    const char* prefs;
    const char* why;
  };
  // An array with too many elements is refused, but one with too few is taken further down, unlike
  // a segment's.
  const Bad bad[] = {
      {R"({"times":null})", "invalid type: null, expected a boolean"},
      {R"({"fps":"x"})", "invalid type: string \"x\", expected f64"},
      {R"([true,false,false,24,true,1,1,0,true,false,1])", "invalid length 11, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Prefs"},
  };
  for (const Bad& c : bad) {
    Outcome o = invoke("set_prefs", std::string(R"({"prefs":)") + c.prefs + "}");
    // Building the expected text through Json adds the outer quotes and escapes those around x.
    EXPECT_EQ(o.text, Json(std::string("invalid args `prefs` for command `set_prefs`: ") + c.why).dump()) << c.prefs;
  }
  // Compared byte for byte, so even a rewrite with equal values in another form would show.
  EXPECT_EQ(*read_file(data / "settings.json"), before);

  EXPECT_EQ(invoke("set_prefs", R"({"prefs":{"speed":2,"names":true,"other":[1]}})").text, "null");
  Settings after = read_settings(data);
  // Starts from the defaults: set_prefs replaces the prefs as a whole, and a field that isn't sent
  // gets its default. The speed of 2 stored here is therefore not carried into the next call.
  Prefs want;
  want.speed = 2;
  want.names = true;
  EXPECT_EQ(after.prefs, want);
  EXPECT_EQ(after.model, chosen.model);
  EXPECT_EQ(after.window, chosen.window);

  EXPECT_EQ(invoke("set_prefs", R"({"prefs":[false,true]})").text, "null");
  // The array fills fields by position: false goes to next_to_original, true to times, and the
  // rest keep their defaults.
  Prefs short_array;
  short_array.next_to_original = false;
  short_array.times = true;
  EXPECT_EQ(read_settings(data).prefs, short_array);
}

TEST_F(InlineCommands, FixedTexts) {
  Outcome credits = invoke("credits");
  ASSERT_TRUE(credits.ok);
  // Parsed twice, because the reply is a JSON string whose contents are themselves JSON text.
  Json list = Json::parse(Json::parse(credits.text).get<std::string>());
  // An ASSERT, as the entries are reached by index below.
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> names, tasks;
  for (const Json& c : list) {
    names.push_back(c["name"]);
    tasks.push_back(c["task"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"parakeet-tdt-0.6b-v2", "Silero VAD", "parakeet-tdt-0.6b-v3",
                                             "nemotron-3-diarization"}));
  EXPECT_EQ(tasks, (std::vector<std::string>{"transcribe", "vad", "transcribe", "diarize"}));
  EXPECT_FALSE(list[1].contains("changes"));
  EXPECT_EQ(list[3]["license"], "OpenMDW-1.1");
  EXPECT_EQ(invoke("npu_notice").text, "null");
}

TEST_F(InlineCommands, RevealAsksTheFileManager) {
  EXPECT_EQ(invoke("reveal", R"({"path":"/m/a.wav"})").text, "null");
  // The path goes to the shell as it was sent. back() looks at the latest call alone, so earlier
  // window calls don't matter.
  EXPECT_EQ(shell->window_calls().back(), "reveal /m/a.wav");
  EXPECT_EQ(invoke("reveal", R"({"path":3})").text,
            R"("invalid args `path` for command `reveal`: invalid type: integer `3`, expected a string")");
}

}  // namespace
}  // namespace vesmer::test
