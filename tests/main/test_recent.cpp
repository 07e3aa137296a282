// The stored transcripts over the fake shell: opening, forgetting, clearing, and
// the speaker edits stored into one.
#include <atomic>
#include <fstream>
#include <thread>

#include "audio/playback_wav.h"
#include "desktop_fixture.h"
#include "recent/store.h"
#include "support/temp_dir.h"
#include "vesmer/files.h"
#include "vesmer/json_text.h"

namespace vesmer::test {
namespace {

const char* const kNoSuchTranscript = R"({"args":{},"detail":"no such transcript","key":"problem.unexpected"})";
const char* const kNoMatch =
    R"({"args":{},"detail":"the speakers don't match the transcript","key":"problem.unexpected"})";

Word word(double start, double end, std::string text) { return Word{start, end, std::move(text)}; }

// Two sentences by two named speakers.
Transcript with_speakers(const std::string& id, const std::string& path) {
  Transcript t;
  t.item = Item{id, path, fs::path(path).filename().string(), 2.5, 1700000000, 1.25, 0.75, "parakeet-tdt-0.6b-v2",
                0, 4096, 17};
  t.peaks = {0, 128, 255};
  t.segments = {Segment{0, 1.5, "Hello there.", {word(0, 0.5, "Hello"), word(0.6, 1.5, "there.")}, 1},
                Segment{1.6, 2.5, "Bye now.", {word(1.6, 2.0, "Bye"), word(2.1, 2.5, "now.")}, 2}};
  t.names = {"Ann", ""};
  t.stretches = {Stretch{0, 1.5, 1}, Stretch{1.6, 2.5, 2}};
  t.diarizer = "nemotron-3-diarization";
  return t;
}

// The transcript the page makes of open_recent's reply: a JSON array of parts, each on a line of
// its own and read alone, the lists of each added to those of the parts before it. In the order of
// the last part's members, which holds the lists empty. A reply framed as "[", a part a line, each
// after the first led by a comma, then "]", is the array of those parts: it is read once, a line
// at a time.
Json record_of(const std::string& text) {
  EXPECT_EQ(text.substr(0, 2), "[\n") << text.substr(0, 200);
  std::vector<Json> parts;
  bool closed = false;
  for (size_t at = 2, end; at < text.size(); at = end + 1) {
    end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    EXPECT_FALSE(closed) << "one part a line, then \"]\" alone";
    if (line == "]") {
      closed = true;
      continue;
    }
    EXPECT_EQ(line.substr(0, 1) == ",", !parts.empty()) << "one part a line: " << line.substr(0, 200);
    parts.push_back(Json::parse(parts.empty() ? line : line.substr(1)));
  }
  EXPECT_TRUE(closed) << "one part a line, then \"]\"";
  if (parts.empty()) return Json::array();
  Json lists = Json::object();
  for (size_t i = 0; i + 1 < parts.size(); i++)
    for (auto& [key, list] : parts[i].items()) {
      EXPECT_TRUE(list.is_array()) << key;
      for (Json& record : list) lists[key].push_back(std::move(record));
    }
  Json record = std::move(parts.back());
  for (auto& [key, list] : lists.items()) {
    EXPECT_EQ(record[key], Json::array()) << key;
    record[key] = std::move(list);
  }
  return record;
}

class RecentCommands : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    data = *shell->data_dir();
    audio = *shell->audio_dir();
    fs::create_directories(audio);
  }

  // Stores the transcript as a finished transcription does, with its playback copy.
  void store(const Transcript& t, bool with_audio = true) {
    ASSERT_TRUE(add_recent(data, t));
    if (with_audio) spit(cached_audio_path(audio, t.item.id), "RIFF");
  }
  std::string stored(const std::string& id) { return slurp(transcript_path(data, id)); }
  std::string index() { return slurp(recent_dir(data) / "index.json"); }

  // The set_speakers arguments for these segments; the rest as the transcript has them.
  std::string speakers_args(const std::string& id, const std::vector<Segment>& segments, bool hidden = false,
                            Json names = Json::array({"Ann", ""})) {
    Transcript t = with_speakers(id, "/m/a.wav");
    return Json{{"id", id},
                {"segments", segments_value(segments)},
                {"names", std::move(names)},
                {"stretches", stretches_value(t.stretches)},
                {"hidden", hidden}}
        .dump();
  }

  fs::path data, audio;
};

TEST_F(RecentCommands, OpenRecentGivesTheStoredTranscriptAndItsAudio) {
  const std::string id = "1700000000000";
  store(with_speakers(id, "/m/a.wav"));
  Transcript bare = with_speakers("1700000000001", "/m/b.wav");
  bare.segments.resize(1);
  bare.segments[0].speaker.reset();
  bare.names.clear();
  bare.stretches.clear();
  bare.diarizer.clear();
  store(bare, false);

  // Without speakers: none of their keys, and "audio" null when there is no copy.
  EXPECT_EQ(record_of(invoke("open_recent", R"({"id":"1700000000001"})").text).dump(),
            R"({"id":"1700000000001","path":"/m/b.wav","name":"b.wav","duration":2.5,"finished":1700000000,)"
            R"("took":1.25,"transcribed":0.75,"model":"parakeet-tdt-0.6b-v2","fps":0.0,"size":4096,"modified":17,)"
            R"("peaks":[0,128,255],"segments":[{"start":0.0,"end":1.5,"text":"Hello there.","words":)"
            R"([{"start":0.0,"end":0.5,"text":"Hello"},{"start":0.6,"end":1.5,"text":"there."}]}],"audio":null})");

  Outcome opened = invoke("open_recent", R"({"id":"1700000000000"})");
  ASSERT_TRUE(opened.ok) << opened.text;
  Json record = record_of(opened.text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "name", "duration", "finished", "took", "transcribed",
                                            "model", "fps", "size", "modified", "peaks", "segments", "names",
                                            "stretches", "diarizer", "audio"}));
  EXPECT_EQ(record["segments"], segments_value(with_speakers(id, "/m/a.wav").segments));
  EXPECT_EQ(record["names"], Json::array({"Ann", ""}));
  EXPECT_EQ(record["stretches"], Json::parse(R"([{"start":0.0,"end":1.5,"speaker":1},{"start":1.6,"end":2.5,"speaker":2}])"));
  EXPECT_EQ(record["diarizer"], "nemotron-3-diarization");
  EXPECT_EQ(record["audio"], cached_audio_path(audio, id).string());

  // The cache trimmed the copy away: everything else as before, "audio" null.
  fs::remove(cached_audio_path(audio, id));
  Json trimmed = record_of(invoke("open_recent", R"({"id":"1700000000000"})").text);
  EXPECT_TRUE(trimmed["audio"].is_null());
  trimmed.erase("audio");
  record.erase("audio");
  EXPECT_EQ(trimmed, record);
  // A folder in the copy's place is no copy.
  fs::create_directories(cached_audio_path(audio, id));
  EXPECT_TRUE(record_of(invoke("open_recent", R"({"id":"1700000000000"})").text)["audio"].is_null());
}

// A stored file that reads as a transcript but is not in the program's own form
// (spaces, records as arrays, a null speaker, an integer time, an unknown key)
// is answered in that form all the same, as the page reads it.
TEST_F(RecentCommands, OpenRecentAnswersAnotherFormInTheProgramsOwn) {
  const std::string id = "1700000000000";
  store(with_speakers(id, "/m/a.wav"));
  const std::string own = invoke("open_recent", Json{{"id", id}}.dump()).text;
  spit(transcript_path(data, id),
       "{ \"id\": \"1700000000000\", \"path\": \"/m/a.wav\", \"name\": \"a.wav\", \"duration\": 2.5, "
       "\"finished\": 1700000000, \"took\": 1.25, \"transcribed\": 0.75, \"model\": \"parakeet-tdt-0.6b-v2\", "
       "\"fps\": 0, \"size\": 4096, \"modified\": 17, \"x\": [1], \"peaks\": [0, 128, 255],\n"
       "\"segments\": [[0, 1.5, \"Hello there.\", [[0, 0.5, \"Hello\"], [0.6, 1.5, \"there.\"]], 1],\n"
       "{\"speaker\": 2, \"start\": 1.6, \"end\": 2.5, \"text\": \"Bye now.\", \"words\": [[1.6, 2.0, \"Bye\"], "
       "[2.1, 2.5, \"now.\"]]}], \"names\": [\"Ann\", \"\"], \"stretches\": [[0, 1.5, 1], [1.6, 2.5, 2]], "
       "\"diarizer\": \"nemotron-3-diarization\", \"hidden\": false }\n");
  Outcome opened = invoke("open_recent", Json{{"id", id}}.dump());
  ASSERT_TRUE(opened.ok) << opened.text;
  EXPECT_EQ(opened.text, own);
  const std::string file = stored(id);
  Json record = record_of(own);
  record.erase("audio");
  EXPECT_EQ(record, Json::parse(*write_transcript(with_speakers(id, "/m/a.wav"))));
  EXPECT_NE(file.find("\"x\": [1]"), std::string::npos) << "the file is left as it is";
}

TEST_F(RecentCommands, OpenRecentOfAMissingOrBrokenTranscript) {
  store(with_speakers("1700000000000", "/m/a.wav"));
  EXPECT_EQ(invoke("open_recent", R"({"id":"1700000000009"})").text,
            R"({"args":{},"detail":"","key":"recent.gone"})");
  spit(transcript_path(data, "5"), R"({"id":"5","peaks":[1,2,300]})");
  Outcome broken = invoke("open_recent", R"({"id":"5"})");
  EXPECT_FALSE(broken.ok);
  EXPECT_EQ(Json::parse(broken.text)["key"], "recent.unreadable") << broken.text;
  EXPECT_EQ(invoke("open_recent", R"({"id":5})").text,
            R"("invalid args `id` for command `open_recent`: invalid type: integer `5`, expected a string")");
}

// A transcript of some megabytes, 20,000 segments by two speakers.
Transcript long_transcript(const std::string& id, const std::string& path) {
  Transcript t = with_speakers(id, path);
  t.item.duration = 20000;
  t.segments.clear();
  t.stretches.clear();
  for (int i = 0; i < 20000; i++) {
    const double at = i;
    const uint32_t speaker = i % 2 + 1;
    t.segments.push_back(Segment{at, at + 0.9, "Hello there.", {word(at, at + 0.4, "Hello"), word(at + 0.5, at + 0.9, "there.")},
                                 speaker});
    t.stretches.push_back(Stretch{at, at + 0.9, speaker});
  }
  return t;
}

// A long stored transcript goes to the page in pieces while it is read, and the answer completes
// them: the page gets the same text as when it came whole. A fault found after pieces went
// ahead refuses with the read's own problem and drops them; a file the program did not write
// byte for byte drops them and answers with the transcript written anew.
TEST_F(RecentCommands, OpenRecentSendsALongTranscriptAheadAsItIsRead) {
  const std::string id = "1700000000000";
  const Transcript t = long_transcript(id, "/m/a.wav");
  store(t);
  std::string own = *write_transcript(t);
  ASSERT_GT(own.size(), size_t{3} << 20);
  Json whole = Json::parse(own);
  whole["audio"] = cached_audio_path(audio, id).string();

  Outcome opened = invoke("open_recent", Json{{"id", id}}.dump());
  ASSERT_TRUE(opened.ok) << opened.text.substr(0, 200);
  EXPECT_EQ(record_of(opened.text), whole);
  // The page reads a part at a time: a run is as long as the records that bring it past its size.
  size_t longest = 0;
  for (size_t at = 0, end; at < opened.text.size(); at = end + 1) {
    end = std::min(opened.text.find('\n', at), opened.text.size());
    longest = std::max(longest, end - at);
  }
  EXPECT_LT(longest, kRunBytes + 1024);
  EXPECT_GE(opened.ahead.size(), size_t{2}) << "the text went ahead as the file was read";
  EXPECT_EQ(opened.dropped, size_t{0});
  for (const std::string& piece : opened.ahead) EXPECT_TRUE(is_valid_utf8(piece));

  auto at_last = [&](const std::string& what, const std::string& with) {
    std::string text = own;
    const size_t at = text.rfind(what);
    return text.replace(at, what.size(), with);
  };
  auto in_middle = [&](const std::string& what, const std::string& with) {
    std::string text = own;
    const size_t at = text.find(what, text.size() / 2);
    return text.replace(at, what.size(), with);
  };
  struct Case {
    const char* name;
    std::string file;
    bool rewritten;  // else refused with the read's problem
  };
  const Case cases[] = {
      {"a speaker that is no number near its end", at_last("\"speaker\":2}", "\"speaker\":\"2\"}"), false},
      {"an item key twice, found only at the end", at_last(",\"diarizer\"", ",\"diarizer\":\"x\",\"fps\""), false},
      {"a byte that is not UTF-8 in its middle", in_middle("Hello", "He\xffllo"), false},
      {"a line feed after its end", own + "\n", true},
      {"a time near its end with a zero more", at_last("\"end\":19999.9,", "\"end\":19999.90,"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(transcript_path(data, id), c.file);
    Outcome got = invoke("open_recent", Json{{"id", id}}.dump());
    EXPECT_GE(got.dropped, size_t{1}) << "pieces went ahead before the end was read";
    EXPECT_TRUE(got.ahead.empty());
    if (c.rewritten) {
      ASSERT_TRUE(got.ok) << got.text.substr(0, 200);
      // Written anew it is the file as written, and so the reply to that, read above.
      EXPECT_TRUE(got.text == opened.text) << got.text.substr(0, 200);
    } else {
      EXPECT_FALSE(got.ok);
      auto read = read_transcript(data, id);
      ASSERT_FALSE(read);
      EXPECT_EQ(got.text, shell::problem_json(read.error()).dump());
    }
  }
  // Records the reader takes by the grammar (a text with quotes) in a file as written: the runs
  // after them are cut from the text when it is found as written, as those before them were.
  Transcript quoted = t;
  for (size_t i = quoted.segments.size() / 3; i < quoted.segments.size(); i += 5000) {
    quoted.segments[i].text = "\"Hello\" there.";
    quoted.segments[i].words[0].text = "\"Hello\"";
  }
  spit(transcript_path(data, id), *write_transcript(quoted));
  Outcome read = invoke("open_recent", Json{{"id", id}}.dump());
  ASSERT_TRUE(read.ok) << read.text.substr(0, 200);
  Json quoted_whole = Json::parse(*write_transcript(quoted));
  quoted_whole["audio"] = whole["audio"];
  EXPECT_EQ(record_of(read.text), quoted_whole);
  EXPECT_GE(read.ahead.size(), size_t{1});
  EXPECT_EQ(read.dropped, size_t{0});

  // The file as written again: whole as at first, the same reply.
  spit(transcript_path(data, id), own);
  Outcome again = invoke("open_recent", Json{{"id", id}}.dump());
  EXPECT_TRUE(again.text == opened.text) << again.text.substr(0, 200);
  EXPECT_EQ(again.dropped, size_t{0});
}

// A file within its bound but not in the writer's own form, whose records as the writer writes
// them would come to more than the program hands the page of its own files, is refused with words
// of its own; nothing of it went ahead, the transcript being written anew from the start. Here
// that most is 32 MB, not the 256 MB a file may hold, so the file is 8.6 MB: 570,000 words as
// arrays whose times, 1e15, the writer writes in full (37 MB written anew). Segments of 100
// words, not thousands: each is read and let go, and one as large as a heap trim had the
// allocator hand its pages back to the system every time.
TEST_F(RecentCommands, OpenRecentRefusesAFileThatGrowsPastTheBoundWrittenAnew) {
  state.recent_reply_most = 32 << 20;
  const std::string id = "1700000000002";
  const fs::path big = transcript_path(data, id);
  fs::create_directories(big.parent_path());
  {
    std::ofstream out(big, std::ios::binary);
    out << R"({"id":"1700000000002","path":"/m/b.wav","name":"b.wav","duration":20000,"finished":2,"took":1,)"
        << R"("transcribed":1,"model":"m","peaks":[],"segments":[)";
    std::string segment = R"([1e15,1e15,"",[[1e15,1e15,""])";
    for (int w = 1; w < 100; w++) segment += R"(,[1e15,1e15,""])";
    segment += "]]";
    for (int s = 0; s < 5700; s++) out << (s ? "," : "") << segment;
    out << "]}";
  }
  ASSERT_LT(fs::file_size(big), state.recent_reply_most / 3);
  Outcome got = invoke("open_recent", Json{{"id", id}}.dump());
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.text.substr(0, 200), R"({"args":{},"detail":"","key":"recent.too_large"})");
  EXPECT_TRUE(got.ahead.empty());
  EXPECT_EQ(got.dropped, size_t{0});
}

// A transcript of 250 MB that is over its bound near its start is refused there,
// and the commands on the stored transcripts run off the thread that delivers
// requests: a status sent meanwhile is answered while they are still at work
// (held here behind an edit waiting for its transcript's lock).
TEST_F(RecentCommands, ALongStoredTranscriptHoldsUpNoOtherRequest) {
  const std::string id = "1700000000000";
  store(with_speakers(id, "/m/a.wav"));
  std::string words;
  for (int i = 0; i < 2000; i++) words += std::string(i ? "," : "") + R"({"start":1.5,"end":1.75,"text":"word"})";
  const fs::path big = transcript_path(data, "1700000000001");
  spit(big, R"({"id":"1700000000001","path":"/m/b.wav","name":"b.wav","duration":1.5,"finished":2,"took":1,)"
            R"("model":"m","peaks":[],"segments":[{"start":0,"end":1,"text":"x","words":[)" + words);
  fs::resize_file(big, 250000000);

  std::optional<Answered> edit, opened;
  {
    auto held = lock_file(transcript_path(data, id));
    edit = send("set_speakers", speakers_args(id, with_speakers(id, "/m/a.wav").segments, true));
    opened = send("open_recent", R"({"id":"1700000000001"})");
    ASSERT_TRUE(edit && opened);
    Outcome status = invoke("status");
    EXPECT_TRUE(status.ok) << status.text;
    EXPECT_EQ(opened->wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "open_recent was answered before status";
  }
  ASSERT_EQ(opened->wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto [ok, text] = opened->get();
  EXPECT_FALSE(ok);
  Json refused = Json::parse(text);
  EXPECT_EQ(refused["key"], "recent.unreadable");
  EXPECT_EQ(refused["detail"].get<std::string>().rfind("more words, segments and speakers than 1250", 0), 0u) << text;
  ASSERT_EQ(edit->wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(edit->get().second, "null");
}

// Edits sent one after another without waiting are stored in that order.
TEST_F(RecentCommands, EditsAreStoredInTheOrderSent) {
  const std::string id = "1700000000000";
  store(with_speakers(id, "/m/a.wav"));
  const auto segments = with_speakers(id, "/m/a.wav").segments;
  std::vector<Answered> sent;
  for (int i = 0; i < 20; i++) sent.push_back(*send("set_speakers", speakers_args(id, segments, i % 2 == 0)));
  for (auto& answer : sent) {
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(answer.get().second, "null");
  }
  auto t = read_transcript(data, id);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->hidden);  // the last one sent
}

// Ids of any other form than 1 to 24 digits name nothing, even where a careless
// join would find a file; nothing is read, written or deleted.
TEST_F(RecentCommands, IdsOfAnotherFormNameNoTranscript) {
  const std::string id = "1700000000000";
  store(with_speakers(id, "/m/a.wav"));
  const std::string transcript = stored(id);
  spit(data / "x.json", transcript);                    // recent/../x.json
  spit(transcript_path(data, "12a"), transcript);       // recent/12a.json
  spit(cached_audio_path(audio, "12a"), "RIFF");
  spit(audio.parent_path() / "x.wav", "RIFF");          // audio/../x.wav
  const std::string before = index();
  const std::string digits25(25, '7');
  spit(transcript_path(data, digits25), transcript);

  const auto segments = with_speakers(id, "/m/a.wav").segments;
  for (const std::string& bad : {std::string(), digits25, std::string("../x"), std::string("12a")}) {
    SCOPED_TRACE("id \"" + bad + "\"");
    for (const char* command : {"open_recent", "forget_recent"})
      EXPECT_EQ(invoke(command, Json{{"id", bad}}.dump()).text, kNoSuchTranscript) << command;
    EXPECT_EQ(invoke("set_speakers", speakers_args(bad, segments, true)).text, kNoSuchTranscript);
  }
  EXPECT_EQ(index(), before);
  for (const fs::path& kept : {data / "x.json", transcript_path(data, "12a"), transcript_path(data, digits25)})
    EXPECT_EQ(slurp(kept), transcript) << kept;
  EXPECT_TRUE(fs::exists(cached_audio_path(audio, "12a")));
  EXPECT_TRUE(fs::exists(audio.parent_path() / "x.wav"));
  EXPECT_EQ(stored(id), transcript);

  // 24 digits is an id: just not a stored one.
  EXPECT_EQ(invoke("open_recent", Json{{"id", std::string(24, '7')}}.dump()).text,
            R"({"args":{},"detail":"","key":"recent.gone"})");
}

TEST_F(RecentCommands, ForgetRecentDropsOneItemWithItsFiles) {
  store(with_speakers("1", "/m/a.wav"));
  store(with_speakers("2", "/m/b.wav"));
  store(with_speakers("3", "/m/c.wav"));

  EXPECT_EQ(invoke("forget_recent", R"({"id":"2"})").text, "null");
  auto items = read_recent_index(data);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "3");
  EXPECT_EQ(items[1].id, "1");
  EXPECT_FALSE(fs::exists(transcript_path(data, "2")));
  EXPECT_FALSE(fs::exists(cached_audio_path(audio, "2")));
  for (const char* kept : {"1", "3"}) {
    EXPECT_TRUE(fs::exists(transcript_path(data, kept)));
    EXPECT_TRUE(fs::exists(cached_audio_path(audio, kept)));
  }
  EXPECT_EQ(invoke("open_recent", R"({"id":"2"})").text, R"({"args":{},"detail":"","key":"recent.gone"})");

  // A well-formed id that is not listed: the list stays as it is.
  const std::string before = index();
  EXPECT_EQ(invoke("forget_recent", R"({"id":"2"})").text, "null");
  EXPECT_EQ(index(), before);

  // After the list was cleared there is nothing to forget, and no folder comes back.
  EXPECT_EQ(invoke("clear_recent").text, "null");
  EXPECT_EQ(invoke("forget_recent", R"({"id":"1"})").text, "null");
  EXPECT_FALSE(fs::exists(recent_dir(data)));
}

TEST_F(RecentCommands, ClearRecentRemovesEveryStoredTranscript) {
  EXPECT_EQ(invoke("clear_recent").text, "null");  // nothing stored yet
  store(with_speakers("1", "/m/a.wav"));
  store(with_speakers("2", "/m/b.wav"));
  spit(transcript_path(data, "9"), stored("1"));  // stored, not listed
  spit(cached_audio_path(audio, "9"), "RIFF");    // left for the start-up's sweep

  EXPECT_EQ(invoke("clear_recent").text, "null");
  EXPECT_FALSE(fs::exists(recent_dir(data)));
  EXPECT_FALSE(fs::exists(cached_audio_path(audio, "1")));
  EXPECT_FALSE(fs::exists(cached_audio_path(audio, "2")));
  EXPECT_TRUE(fs::exists(cached_audio_path(audio, "9")));
  EXPECT_EQ(invoke("recent_list").text, "[]");
  EXPECT_EQ(invoke("clear_recent").text, "null");
}

TEST_F(RecentCommands, SetSpeakersStoresTheEditAlone) {
  const std::string id = "1700000000000";
  store(with_speakers(id, "/m/a.wav"));
  store(with_speakers("1700000000001", "/m/b.wav"));
  const std::string index_before = index(), other = stored("1700000000001");
  Transcript t = with_speakers(id, "/m/a.wav");

  // The first sentence split between speaker 1 and a new speaker 3, all hidden.
  std::vector<Segment> split = {Segment{0, 0.5, "Hello", {t.segments[0].words[0]}, 1},
                                Segment{0.6, 1.5, "there.", {t.segments[0].words[1]}, 3},
                                t.segments[1]};
  std::string args = Json{{"id", id},
                          {"segments", segments_value(split)},
                          {"names", Json::array({"Ann", "", "Cy"})},
                          {"stretches", Json::parse("[[0,0.5,1],[0.6,1.5,3],[1.6,2.5,2]]")},
                          {"hidden", true}}
                         .dump();
  EXPECT_EQ(invoke("set_speakers", args).text, "null");

  Json opened = record_of(invoke("open_recent", Json{{"id", id}}.dump()).text);
  EXPECT_EQ(opened["segments"], segments_value(split));
  EXPECT_EQ(opened["names"], Json::array({"Ann", "", "Cy"}));
  EXPECT_EQ(opened["stretches"].size(), 3u);
  EXPECT_EQ(opened["hidden"], true);
  EXPECT_EQ(opened["diarizer"], "nemotron-3-diarization");
  // Only the transcript's own file changed.
  EXPECT_EQ(index(), index_before);
  EXPECT_EQ(stored("1700000000001"), other);

  // Joined back into one sentence, no names, no turns, shown: the keys go.
  std::vector<Segment> joined = {Segment{0, 2.5, "Hello there. Bye now.", {}, std::nullopt}};
  for (const Segment& s : t.segments) joined[0].words.insert(joined[0].words.end(), s.words.begin(), s.words.end());
  args = Json{{"id", id}, {"segments", segments_value(joined)}, {"names", Json::array()}, {"stretches", Json::array()},
              {"hidden", false}}
             .dump();
  EXPECT_EQ(invoke("set_speakers", args).text, "null");
  opened = record_of(invoke("open_recent", Json{{"id", id}}.dump()).text);
  EXPECT_EQ(opened["segments"], segments_value(joined));
  for (const char* gone : {"names", "stretches", "hidden"}) EXPECT_FALSE(opened.contains(gone)) << gone;
}

// A list the page does not send stays as stored: a rename sends the names alone. The file is
// then what the writer makes of the transcript with the new names, in whatever form it was.
TEST_F(RecentCommands, SetSpeakersKeepsTheListsItIsNotGiven) {
  const std::string id = "1700000000000";
  const Transcript t = with_speakers(id, "/m/a.wav");
  store(t);
  Transcript want = t;
  want.names = {"Zed", "Ann"};
  want.hidden = true;
  EXPECT_EQ(invoke("set_speakers", Json{{"id", id}, {"names", want.names}, {"hidden", true}}.dump()).text, "null");
  EXPECT_EQ(stored(id), *write_transcript(want));

  // Stretches alone: the segments stay.
  want.stretches = {Stretch{0, 2.5, 2}};
  want.hidden = false;
  EXPECT_EQ(invoke("set_speakers", Json{{"id", id}, {"names", want.names}, {"stretches", stretches_value(want.stretches)},
                                        {"segments", nullptr}, {"hidden", false}}.dump())
                .text,
            "null");
  EXPECT_EQ(stored(id), *write_transcript(want));

  // A file in another form: its lists read and written in the writer's.
  spit(transcript_path(data, id),
       R"({"id":"1700000000000","path":"/m/a.wav","name":"a.wav","duration":2.5,"finished":1700000000,"took":1.25,)"
       R"("transcribed":0.75,"model":"parakeet-tdt-0.6b-v2","fps":0,"size":4096,"modified":17,"peaks":[0,128,255],)"
       R"("segments":[[0,1.5,"Hello there.",[[0,0.5,"Hello"],[0.6,1.5,"there."]],1],)"
       R"([1.6,2.5,"Bye now.",[[1.6,2.0,"Bye"],[2.1,2.5,"now."]],2]],"stretches":[[0,1.5,1],[1.6,2.5,2]]})");
  EXPECT_EQ(invoke("set_speakers", Json{{"id", id}, {"names", {"Ann", "Bo"}}, {"hidden", false}}.dump()).text, "null");
  want = t;
  want.names = {"Ann", "Bo"};
  want.diarizer.clear();
  EXPECT_EQ(stored(id), *write_transcript(want));
}

TEST_F(RecentCommands, SetSpeakersRefusesChangedWordsOrText) {
  const std::string id = "1700000000000";
  store(with_speakers(id, "/m/a.wav"));
  const std::string before = stored(id);
  const std::vector<Segment> original = with_speakers(id, "/m/a.wav").segments;

  struct Edit {
    const char* what;
    void (*change)(std::vector<Segment>&);
  };
  const Edit edits[] = {
      {"a word's text", [](std::vector<Segment>& s) { s[0].words[1].text = "their."; }},
      {"a word's start", [](std::vector<Segment>& s) { s[1].words[0].start = 1.7; }},
      {"a word's end", [](std::vector<Segment>& s) { s[1].words[1].end = 2.4; }},
      {"a word dropped", [](std::vector<Segment>& s) { s[1].words.pop_back(); }},
      {"a word added", [](std::vector<Segment>& s) { s[1].words.push_back(Word{2.6, 2.7, "Yes."}); }},
      {"the words swapped between sentences",
       [](std::vector<Segment>& s) { std::swap(s[0].words, s[1].words); }},
      {"a sentence's text", [](std::vector<Segment>& s) { s[0].text = "Hello, there."; }},
      {"two spaces where one was", [](std::vector<Segment>& s) { s[0].text = "Hello  there."; }},
      {"a sentence dropped", [](std::vector<Segment>& s) { s.pop_back(); }},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.what);
    std::vector<Segment> segments = original;
    edit.change(segments);
    EXPECT_EQ(invoke("set_speakers", speakers_args(id, segments, true)).text, kNoMatch);
  }
  EXPECT_EQ(stored(id), before);
  // Unchanged words with the speakers swapped are an edit.
  std::vector<Segment> swapped = original;
  std::swap(swapped[0].speaker, swapped[1].speaker);
  EXPECT_EQ(invoke("set_speakers", speakers_args(id, swapped)).text, "null");
}

TEST_F(RecentCommands, SetSpeakersArgumentsThatDoNotRead) {
  const std::string id = "1700000000000";
  store(with_speakers(id, "/m/a.wav"));
  const std::string before = stored(id);
  Json good = Json::parse(speakers_args(id, with_speakers(id, "/m/a.wav").segments));

  struct Case {
    const char* key;
    Json value;
    const char* says;
  };
  const Case cases[] = {
      {"hidden", 1, "invalid type: integer `1`, expected a boolean"},
      {"hidden", 0, "invalid type: integer `0`, expected a boolean"},
      {"hidden", "true", "invalid type: string \"true\", expected a boolean"},
      {"names", Json::array({"Ann", 2}), "invalid type: integer `2`, expected a string"},
      {"stretches", Json::parse(R"([{"start":0,"end":1}])"), "missing field `speaker`"},
      {"segments", Json::parse(R"([[0,1,"a",[]]])"), "invalid length 4, expected struct Segment with 5 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Json args = good;
    args[c.key] = c.value;
    Outcome o = invoke("set_speakers", args.dump());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text, Json(std::string("invalid args `") + c.key + "` for command `set_speakers`: " + c.says).dump());
  }
  Json without = good;
  without.erase("hidden");
  EXPECT_EQ(invoke("set_speakers", without.dump()).text,
            R"("invalid args `hidden` for command `set_speakers`: command set_speakers missing required key hidden")");
  EXPECT_EQ(stored(id), before);
}

// A speaker search rewrites the whole transcript when it ends: edits are refused
// while it runs, and a forgotten transcript is never written back.
TEST_F(RecentCommands, SetSpeakersDuringASearchOrAfterForget) {
  const std::string id = "1700000000000";
  store(with_speakers(id, "/m/a.wav"));
  const std::string before = stored(id);
  std::vector<Segment> swapped = with_speakers(id, "/m/a.wav").segments;
  std::swap(swapped[0].speaker, swapped[1].speaker);

  state.finding.lock()->insert(id);
  EXPECT_EQ(invoke("set_speakers", speakers_args(id, swapped)).text,
            R"({"args":{},"detail":"the speakers are being found","key":"problem.unexpected"})");
  EXPECT_EQ(stored(id), before);
  // Another transcript is not held up.
  store(with_speakers("1700000000001", "/m/b.wav"));
  EXPECT_EQ(invoke("set_speakers", speakers_args("1700000000001", swapped)).text, "null");
  state.finding.lock()->erase(id);
  EXPECT_EQ(invoke("set_speakers", speakers_args(id, swapped)).text, "null");

  EXPECT_EQ(invoke("forget_recent", Json{{"id", id}}.dump()).text, "null");
  EXPECT_EQ(invoke("set_speakers", speakers_args(id, swapped)).text,
            R"({"args":{},"detail":"","key":"recent.gone"})");
  EXPECT_FALSE(fs::exists(transcript_path(data, id)));
}

// A store of the transcript under way when forget comes (a speaker edit that has
// read the file) finishes first; the file is deleted after it, not brought back.
TEST_F(RecentCommands, ForgetWaitsForAStoreUnderWay) {
  const std::string id = "1700000000000";
  store(with_speakers(id, "/m/a.wav"));
  std::atomic<bool> holding{false}, release{false};
  bool still_there = false;
  std::thread editor([&] {
    auto held = lock_file(transcript_path(data, id));
    holding = true;
    // forget_recent writes the index first; then it must wait for this lock.
    while (!release) std::this_thread::yield();
    still_there = fs::exists(transcript_path(data, id));
    spit(transcript_path(data, id), stored(id));  // the edit's write
  });
  while (!holding) std::this_thread::yield();
  auto forgot = std::async(std::launch::async, [&] { return invoke("forget_recent", Json{{"id", id}}.dump()); });
  while (!read_recent_index(data).empty()) std::this_thread::yield();
  release = true;
  editor.join();
  EXPECT_EQ(forgot.get().text, "null");
  EXPECT_TRUE(still_there);
  EXPECT_FALSE(fs::exists(transcript_path(data, id)));
}

// Save as of a transcript whose segments are stored as the page holds them: the page names the
// stored transcript instead of sending its segments, and the file is, byte for byte, the one made
// from the segments the page holds, its speaker edits included.
TEST_F(RecentCommands, SaveTextMakesTheTextFromTheStoredSegmentsWithTheirEdits) {
  const std::string id = "1700000000000";
  store(with_speakers(id, "/m/a.wav"));
  const fs::path media = root / "media";
  fs::create_directories(media);
  ASSERT_TRUE(shell->create_main_window(shell::WindowEntry{}, {}));
  // The second sentence given to a new speaker 3, as the page stores an edit.
  std::vector<Segment> edited = with_speakers(id, "/m/a.wav").segments;
  edited[1].speaker = 3;
  ASSERT_EQ(invoke("set_speakers", speakers_args(id, edited, false, Json::array({"Ann", "", "Cy"}))).text, "null");

  const Json rest = {{"name", "a.wav"}, {"duration", 2.5}, {"model", "parakeet-tdt-0.6b-v2"}, {"times", true},
                     {"names", Json::array({"Ann", "", "Cy"})}, {"diarizer", "nemotron-3-diarization"}};
  for (const std::string ext : {"txt", "srt", "vtt", "md", "json"}) {
    SCOPED_TRACE(ext);
    Json args = rest;
    args["ext"] = ext;
    args["segments"] = segments_value(edited);
    Outcome text = invoke("text_of", args.dump());
    ASSERT_TRUE(text.ok) << text.text;
    args.erase("segments");
    args.update(Json{{"original", (media / "talk.wav").string()}, {"nextTo", true}, {"recent", id}});
    Outcome saved = invoke("save_text", args.dump());
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(slurp(media / ("talk." + ext)), Json::parse(text.text).get<std::string>());
  }
}

// A stored transcript that cannot be read for a save is said before anything is written or any
// dialog shows, with the words of opening it (the page then sends its own segments); the speaker
// turns after the segments are not read at all.
TEST_F(RecentCommands, SaveTextOfAStoredTranscriptThatWentOrBroke) {
  const fs::path media = root / "media";
  fs::create_directories(media);
  ASSERT_TRUE(shell->create_main_window(shell::WindowEntry{}, {}));
  store(with_speakers("1700000000000", "/m/a.wav"));
  const std::string intact = stored("1700000000000");
  // What the program writes after the segments.
  const size_t after = intact.find(R"(,"names")");
  ASSERT_NE(after, std::string::npos);
  const std::string head = intact.substr(0, after + 1);
  spit(transcript_path(data, "5"), head + R"("stretches":[{"start":0,"end":1,"speaker":"x"}]})");
  spit(transcript_path(data, "6"), intact.substr(0, intact.find(R"("segments")")) + R"("segments":[{"start":0}]})");

  struct Case {
    const char* id;
    bool nextTo;
    const char* key;  // none: saved
  };
  const Case cases[] = {
      {"1700000000009", true, "recent.gone"},
      {"1700000000009", false, "recent.gone"},
      {"6", false, "recent.unreadable"},
      {"5", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Json args = {{"original", (media / "talk.wav").string()}, {"ext", "txt"}, {"nextTo", c.nextTo},
                 {"name", "a.wav"}, {"recent", c.id}};
    Outcome o = invoke("save_text", args.dump());
    if (!c.key) {
      EXPECT_TRUE(o.ok) << o.text;
      EXPECT_EQ(slurp(media / "talk.txt"), "Hello there.\nBye now.\n");
      continue;
    }
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(Json::parse(o.text)["key"], c.key) << o.text;
    EXPECT_TRUE(fs::is_empty(media));
    EXPECT_TRUE(shell->dialogs().empty());
  }
  EXPECT_EQ(Json::parse(invoke("open_recent", R"({"id":"5"})").text)["key"], "recent.unreadable");
}

}  // namespace
}  // namespace vesmer::test
