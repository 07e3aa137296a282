// The page's commands as the fake shell delivers them: names, arguments, the
// exact reply or rejection text.
#include <cmath>
#include <set>
#include <type_traits>

#include "commands.h"
#include "desktop_fixture.h"

namespace vesmer::test {
namespace {

// A request and its answer word for word: the reply's or the rejection's JSON text.
struct Expected {
  const char* command;
  const char* args;
  // True for a reply, false for a rejection. Both carry text, so the two checks in expect_answers
  // are needed to tell them apart.
  bool ok;
  // Compared as JSON text, so a plain message keeps its outer quotes and a quote inside it shows
  // up as \" in the raw literals.
  const char* text;
};

// Desktop supplies invoke, state and app; this class adds the loop that runs a table of requests
// through them.
class DispatchTest : public Desktop {
 protected:
  // The cases of one table run in order against one state, so an id that an accepted stop stores
  // is still there for the cases after it. The checks are EXPECTs, so a wrong answer doesn't keep
  // the rest of the table from running.
  void expect_answers(const std::vector<Expected>& cases) {
    for (const Expected& c : cases) {
      Outcome o = invoke(c.command, c.args);
      EXPECT_EQ(o.ok, c.ok) << c.command << " " << c.args;
      EXPECT_EQ(o.text, c.text) << c.command << " " << c.args;
    }
  }
};

TEST_F(DispatchTest, NamesThatAreNoCommandAreLeftToTheShell) {
  // Names are matched exactly: another case, a trailing space or line feed, or an empty name makes
  // a different name.
  for (const char* name : {"Stop", "stop ", "", "download_diarizers", "STATUS", "stop\n"}) {
    EXPECT_FALSE(invoke(name).known) << '"' << name << '"';
  }
  // The id starts at 0, and none of the near misses of stop may have moved it.
  EXPECT_EQ(state.stop.load(), 0u);
}

TEST_F(DispatchTest, TheTableHoldsEachCommandOnce) {
  std::set<std::string_view> names;
  for (const Command& c : commands()) {
    // insert reports false in second when the name is already in the set, which is how a duplicate
    // shows.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    // Both bounds are inclusive, and stop sits on the lower one with its 4 characters. A command
    // with a shorter or longer name fails here until the bounds are moved.
    EXPECT_GE(c.name.size(), 4u);
    EXPECT_LE(c.name.size(), 17u);
    // Compared by address: the lookup has to give back the very entry of the table, not an equal
    // copy of it.
    EXPECT_EQ(find_command(c.name), &c);
  }
  // With an empty table the loop would check nothing and the test would pass.
  EXPECT_FALSE(names.empty());
}

// Whatever a command does, it answers: with bad arguments, or none, no request waits.
TEST_F(DispatchTest, EveryCommandAnswersEvenWithoutArguments) {
  for (const Command& c : commands()) {
    Outcome o = invoke(std::string(c.name));
    EXPECT_TRUE(o.known) << c.name;
    // Only the presence of an answer is checked, not o.ok, since some commands, credits for one,
    // succeed without arguments.
    EXPECT_NE(o.text, "unanswered") << c.name;
  }
}

// Arguments of any shape, or of the wrong type under every key a command reads,
// or no JSON text at all, still get one answer from every command.
TEST_F(DispatchTest, EveryCommandAnswersArgumentsOfAnyShape) {
  // First come values that are no object and texts that are cut off or run on. The first long
  // object then puts a wrong type under its keys; the second gives many of them a fitting outer
  // type with empty or extreme contents, such as [[]] for segments, so that reading gets past the
  // outer check and into the elements. A key that a command starts to read has to be added here to
  // be tried.
  const char* const shapes[] = {
      "[]", "null", "\"x\"", "7", "", "{", R"({"id":3,"path":"a")", R"({"id":3} [)",
      R"({"id":{},"path":[],"paths":{},"name":[],"part":0,"prefs":"x","ext":{},"duration":"1","model":5,
          "segments":{},"times":null,"names":7,"diarizer":[],"original":{},"text":1,"nextTo":"x","dir":5,
          "files":{},"url":[],"atCursor":0,"stretches":"x","hidden":1})",
      R"({"id":"","path":"","paths":[""],"name":"","part":true,"ext":"","duration":-1e308,"segments":[[]],
          "times":true,"names":[""],"text":"","original":"","nextTo":true,"dir":"","files":[[]],"url":"",
          "atCursor":true,"stretches":[[]],"hidden":true,"prefs":[]})",
  };
  for (const Command& c : commands()) {
    for (const char* args : shapes) {
      Outcome o = invoke(std::string(c.name), args);
      EXPECT_TRUE(o.known) << c.name << " " << args;
      EXPECT_NE(o.text, "unanswered") << c.name << " " << args;
    }
  }
}

TEST_F(DispatchTest, RepliesAndRejectionsWordForWord) {
  // 4294967295 is the largest u32 and is taken; one more is refused, not wrapped to 0. A whole
  // number out of range is an "invalid value", while a string, fraction, null or boolean is an
  // "invalid type". Null counts as present but wrong, whereas "ID" leaves id missing, because keys
  // are matched by case. The key "other" is passed over. The rejection of install_cli comes from
  // the command itself and is an object with a key, so it has no outer quotes.
  expect_answers({
      {"stop", R"({"id":3})", true, "null"},
      {"stop", R"({"id":4294967295,"other":1})", true, "null"},
      {"stop", R"({"id":"3"})", false,
       R"("invalid args `id` for command `stop`: invalid type: string \"3\", expected u32")"},
      {"stop", R"({"id":-1})", false, R"("invalid args `id` for command `stop`: invalid value: integer `-1`, expected u32")"},
      {"stop", R"({"id":4294967296})", false,
       R"("invalid args `id` for command `stop`: invalid value: integer `4294967296`, expected u32")"},
      {"stop", R"({"id":2.5})", false,
       R"("invalid args `id` for command `stop`: invalid type: floating point `2.5`, expected u32")"},
      {"stop", R"({"id":null})", false, R"("invalid args `id` for command `stop`: invalid type: null, expected u32")"},
      {"stop", R"({})", false, R"("invalid args `id` for command `stop`: command stop missing required key id")"},
      {"stop", R"({"ID":3})", false, R"("invalid args `id` for command `stop`: command stop missing required key id")"},
      {"quiet", R"({"id":true})", false,
       R"("invalid args `id` for command `quiet`: invalid type: boolean `true`, expected u32")"},
      {"install_cli", R"({})", false, R"({"args":{},"detail":"","key":"cli.on_path"})"},
  });
}

TEST_F(DispatchTest, StopAndQuietStoreTheLatestId) {
  invoke("stop", R"({"id":5})");
  invoke("stop", R"({"id":"7"})");  // refused: nothing changes
  // Still 5: the refused request neither stored its 7 nor reset the id.
  EXPECT_EQ(state.stop.load(), 5u);
  invoke("quiet", R"({"id":9})");
  invoke("stop", R"({"id":7})");
  EXPECT_EQ(state.stop.load(), 7u);
  // The two ids are kept apart, so the 9 outlasts the stop sent after it.
  EXPECT_EQ(state.quiet.load(), 9u);
}

// The readers of every argument kind, each as the one field of a record.
TEST_F(DispatchTest, ArgumentReaders) {
  // The record {key: T} read from {"key": value}.
  auto read = [&]<class T>(std::type_identity<T>, const std::string& key, const std::string& value) {
    // A local struct in a generic lambda is a separate type for each T, so one lambda serves every
    // kind of argument.
    struct One {
      T value;
    };
    // The value is pasted in as it stands, so it must be JSON text itself, with quotes around a
    // string. Which keys are read depends on the list passed to args; the command name turns up in
    // the refusals, so stretches or files can be read under text_of as well.
    return Call(*app, "text_of", "{\"" + key + "\":" + value + "}").args<One>({{key, &One::value}});
  };
  // Turns success into the word "read", so that one comparison covers both outcomes. The word
  // template is needed because the type of r depends on the lambda's parameter.
  auto why = [](const auto& r) { return r ? std::string("read") : r.error().value.template get<std::string>(); };
  auto segments = [&](const std::string& value) {
    return read(std::type_identity<std::vector<Segment>>(), "segments", value);
  };
  const std::string prefix = "invalid args `segments` for command `text_of`: ";
  struct Case {
    const char* segments;
    const char* refusal;  // none: read
  };
  // A segment is read from an object or from an array by position. The object may leave out
  // speaker and carry unknown keys; the array must have all 5 places, with null for no speaker.
  // Elements are read from left to right and the first fault wins: [["0",1,"a",[]]] has only 4
  // elements, yet the string in its first place is what gets reported. Times take whole numbers,
  // but the speaker doesn't take 2.0.
  const Case cases[] = {
      {R"([[0,1,"a",[],2]])", nullptr},
      {R"([[0,1,"a",[],null]])", nullptr},
      {R"([{"start":3,"end":4,"text":"b","words":[[1,2.5,"hi"]],"mine":{"x":[1]}}])", nullptr},
      {R"([[0,1,"a"]])", "invalid length 3, expected struct Segment with 5 elements"},
      {R"([[0,1,"a",[]]])", "invalid length 4, expected struct Segment with 5 elements"},
      {R"([[0,1,"a",[],2,9]])", "invalid length 6, expected fewer elements in array"},
      {R"([[0,1,"a",[],-1]])", "invalid value: integer `-1`, expected u32"},
      {R"([[0,1,"a",[],4294967296]])", "invalid value: integer `4294967296`, expected u32"},
      {R"([[0,1,"a",[],2.0]])", "invalid type: floating point `2.0`, expected u32"},
      {R"([{"start":0,"end":1,"text":"a"}])", "missing field `words`"},
      {R"([{}])", "missing field `start`"},
      {R"([[0,1,"a",[[1,2]]]])", "invalid length 2, expected struct Word with 3 elements"},
      {R"([[0,1,"a",[[1,2,"x",4]]]])", "invalid length 4, expected fewer elements in array"},
      {R"([["0",1,"a",[]]])", "invalid type: string \"0\", expected f64"},
      {R"([[0,1,2,[]]])", "invalid type: integer `2`, expected a string"},
      {R"([7])", "invalid type: integer `7`, expected struct Segment"},
      {R"({"start":0})", "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(why(segments(c.segments)), c.refusal ? prefix + c.refusal : "read") << c.segments;
  }

  auto seg = segments(R"([{"start":3,"end":4,"text":"b","words":[[1,2.5,"hi"]]}])");
  // An ASSERT, since the lines below dereference the result.
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->value[0].start, 3.0);
  // A speaker left out is no speaker at all, not speaker 0.
  EXPECT_FALSE(seg->value[0].speaker);
  EXPECT_EQ(seg->value[0].words[0].end, 2.5);
  EXPECT_EQ(seg->value[0].words[0].text, "hi");
  auto spoken = segments(R"([[0,1,"a",[],2]])");
  EXPECT_EQ(spoken->value[0].speaker, 2u);

  auto st = [&](const char* stretches) {
    return why(read(std::type_identity<std::vector<Stretch>>(), "stretches", stretches));
  };
  // Objects and arrays may be mixed in one list. Unlike that of a segment, the speaker of a
  // stretch is required: neither null nor a missing key will do.
  EXPECT_EQ(st(R"([[0,1,2],{"start":1,"end":2,"speaker":1,"x":0}])"), "read");
  EXPECT_EQ(st(R"([[0,1,null]])"),
            "invalid args `stretches` for command `text_of`: invalid type: null, expected u32");
  EXPECT_EQ(st(R"([{"start":0,"end":1}])"),
            "invalid args `stretches` for command `text_of`: missing field `speaker`");

  auto ex = [&](const char* files) { return why(read(std::type_identity<std::vector<Export>>(), "files", files)); };
  EXPECT_EQ(ex(R"([{"original":"/a.mp3","ext":"txt","text":"hi"},["/b.mp3","srt",""]])"), "read");
  EXPECT_EQ(ex(R"([{"original":"/a.mp3","text":"hi"}])"),
            "invalid args `files` for command `text_of`: missing field `ext`");
  EXPECT_EQ(ex(R"([["/a.mp3","txt"]])"),
            "invalid args `files` for command `text_of`: invalid length 2, expected struct Export with 3 elements");

  // Optional and required fields side by side, to show how null, absent and present keys land in
  // one record.
  struct Plain {
    std::optional<std::string> model;
    std::optional<std::string> diarizer;
    std::optional<std::vector<std::string>> names;
    double duration = 0;
    std::string ext;
  };
  // The 1 under "times" would be refused as a boolean, but the record doesn't list that key, so it
  // is passed over.
  Call plain(*app, "text_of", R"({"model":null,"names":["A",""],"times":1,"duration":3,"ext":"txt"})");
  auto p = plain.args<Plain>({{"model", &Plain::model},
                              {"diarizer", &Plain::diarizer},
                              {"names", &Plain::names},
                              {"duration", &Plain::duration},
                              {"ext", &Plain::ext}});
  ASSERT_TRUE(p);
  // Null and an absent key give the same result for an optional field.
  EXPECT_EQ(p->model, std::nullopt);
  EXPECT_EQ(p->diarizer, std::nullopt);  // absent
  // The empty name stays in the list, which keeps the positions of the names.
  EXPECT_EQ(p->names, (std::vector<std::string>{"A", ""}));
  EXPECT_EQ(p->duration, 3.0);
  EXPECT_EQ(p->ext, "txt");
  // Nothing is converted: 1 doesn't pass for true, and below a lone string doesn't pass for a list
  // of one.
  EXPECT_EQ(why(read(std::type_identity<bool>(), "times", "1")),
            "invalid args `times` for command `text_of`: invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(why(read(std::type_identity<std::vector<std::string>>(), "names", R"(["A",""])")), "read");
  EXPECT_EQ(why(read(std::type_identity<std::vector<std::string>>(), "ext", R"("txt")")),
            "invalid args `ext` for command `text_of`: invalid type: string \"txt\", expected a sequence");
}

// A command's arguments are read whole, in one pass over their text: whatever the
// order of the keys there, a refusal names the first key the command reads that
// is wrong; a key written twice counts as its last, and others are passed over.
TEST_F(DispatchTest, ArgumentRecordsAreRefusedByTheCommandsFirstWrongKey) {
  // In the first case segments comes first in the text, yet ext is named, as text_of reads ext
  // first. For save_text the format check is part of reading ext, so "exe" is reported ahead of
  // the wrong text; "TXT" passes that check. For save_many the whole list is read before its
  // formats are checked: the short ["b"] is reported although "exe" stands before it. An id nested
  // under another key doesn't count, and an array around the object leaves id missing.
  expect_answers({
      {"text_of", R"({"segments":7,"ext":5})", false,
       R"("invalid args `ext` for command `text_of`: invalid type: integer `5`, expected a string")"},
      {"text_of", R"({"times":1,"segments":[],"duration":1,"name":"n","ext":"txt"})", false,
       R"("invalid args `times` for command `text_of`: invalid type: integer `1`, expected a boolean")"},
      {"set_speakers", R"({"hidden":1,"stretches":{},"names":[],"segments":[],"id":5})", false,
       R"("invalid args `id` for command `set_speakers`: invalid type: integer `5`, expected a string")"},
      {"transcribe", R"({"path":5})", false,
       R"("invalid args `id` for command `transcribe`: command transcribe missing required key id")"},
      {"delete_model", R"({"part":"x"})", false,
       R"("invalid args `name` for command `delete_model`: command delete_model missing required key name")"},
      {"save_text", R"({"text":1,"nextTo":true,"ext":"exe","original":"o"})", false,
       R"("invalid args `ext` for command `save_text`: unknown format `exe`, expected txt, md, srt, vtt or json")"},
      {"save_text", R"({"original":"o","ext":"TXT","text":1})", false,
       R"("invalid args `text` for command `save_text`: invalid type: integer `1`, expected a string")"},
      {"save_many", R"({"files":[["a","exe",""]],"dir":5})", false,
       R"("invalid args `dir` for command `save_many`: invalid type: integer `5`, expected a string")"},
      {"save_many", R"({"files":[["a","exe",""],["b"]]})", false,
       R"("invalid args `files` for command `save_many`: invalid length 1, expected struct Export with 3 elements")"},
      {"save_many", R"({"files":[["a","txt",""],["b","exe",""]]})", false,
       R"("invalid args `files` for command `save_many`: unknown format `exe`, expected txt, md, srt, vtt or json")"},
      {"stop", R"({"id":"x","id":3})", true, "null"},
      {"stop", R"({"id":3,"id":"x"})", false,
       R"("invalid args `id` for command `stop`: invalid type: string \"x\", expected u32")"},
      {"stop", R"({"x":{"id":"3","y":[1,{"z":[[],"\u00fc"]}]},"id":3,"z":-1.5e3})", true, "null"},
      {"stop", R"([{"id":3}])", false,
       R"("invalid args `id` for command `stop`: command stop missing required key id")"},
  });
}

// Arguments whose text is no JSON are refused whole, with the reader's reason.
TEST_F(DispatchTest, ArgumentsThatAreNoJsonTextAreRefusedWhole) {
  struct Case {
    const char* args;
    const char* reason;
  };
  // A fault in the text outranks a wrong type: {"id":"x", is refused for its end, not for the
  // string under id. Values under keys that nobody reads are checked too, as the lone surrogate
  // under x shows.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {R"({"id":3)", "EOF while parsing an object"},
      {R"({"id":3} x)", "trailing characters"},
      {R"({"id":3,})", "trailing comma"},
      {R"({"id":"x",)", "EOF while parsing a value"},
      {R"({"x":"\udc00","id":3})", "lone leading surrogate in hex escape"},
      {R"([1,2)", "EOF while parsing a list"},
  };
  struct JobArgs {
    uint32_t id = 0;
  };
  for (const Case& c : cases) {
    auto r = Call(*app, "stop", c.args).args<JobArgs>({{"id", &JobArgs::id}});
    ASSERT_FALSE(r) << c.args;
    // No key is named here, because the text failed as a whole.
    EXPECT_EQ(r.error().value, std::string("the request for stop could not be read: ") + c.reason) << c.args;
  }
}

TEST_F(DispatchTest, APathThatIsNotUtf8IsNoReply) {
  // The byte 0xFF can't occur in UTF-8, so this path has no exact form as a JSON string and an
  // error comes back in its place.
  auto bad = path_reply("/tmp/a\xff.wav");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().value, "path contains invalid UTF-8 characters");
  // Characters beyond ASCII pass unchanged. std::get throws if the reply holds another kind than
  // Json.
  EXPECT_EQ(std::get<Json>(*path_reply("/tmp/ü.wav")), "/tmp/ü.wav");
}

}  // namespace
}  // namespace vesmer::test
