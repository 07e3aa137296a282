// The long work on stored transcripts over the fake shell: the speaker search
// with its "finding" events and what it stores, and the playback audio rebuilt
// from the media file.
#include <unistd.h>

#include <fstream>
#include <functional>
#include <tuple>

#include "job_fixture.h"
#include "recent/store.h"
#include "recent/transcript.h"
#include "transcribe/engine.h"
#include "transcription_job.h"

namespace vesmer::test {
namespace {

using Words = std::vector<std::tuple<double, double, std::string>>;

// One sentence of the words, its text them joined by spaces.
Segment sentence(const Words& words) {
  Segment s;
  for (const auto& [start, end, text] : words) {
    if (!s.words.empty()) s.text += ' ';
    s.text += text;
    s.words.push_back({start, end, text});
  }
  if (!s.words.empty()) {
    s.start = s.words.front().start;
    s.end = s.words.back().end;
  }
  return s;
}

std::vector<float> first_samples(std::vector<float> x, size_t n) {
  x.resize(n);
  return x;
}

class RecentJobs : public Job {
 protected:
  // Stores a transcript of `media` lasting `samples` / 16000 s; its id.
  std::string store(const fs::path& media, uint64_t samples, std::vector<Segment> segments = {}) {
    Transcript t;
    t.item.id = new_transcript_id(data, audio).id;
    t.item.path = media;
    t.item.name = media.filename().string();
    t.item.duration = (double)samples / 16000.0;
    t.segments = std::move(segments);
    t.names = {"Ann"};
    t.hidden = true;
    EXPECT_TRUE(add_recent(data, t));
    return t.item.id;
  }

  Outcome reload(const std::string& id) { return invoke("reload_audio", Json{{"id", id}}.dump()); }
  Outcome find(const std::string& id) { return invoke("find_speakers", Json{{"id", id}}.dump()); }

  // The "finding" events of one item, in order; each checked for its keys.
  std::vector<Json> findings(const std::string& id) {
    std::vector<Json> out;
    for (auto& [name, payload] : shell->events()) {
      if (name != "finding" || payload["recent"] != id) continue;
      std::vector<std::string> keys;
      for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, (std::vector<std::string>{"recent", "done", "closed", "open"}));
      out.push_back(payload);
    }
    return out;
  }

  static std::string speaker_model_name() {
    auto opened = open_model_file(speaker_model());
    return opened ? model_name(opened->get()) : std::string();
  }
};

// A rejection's problem key and detail.
std::pair<std::string, std::string> problem_of(const Outcome& o) {
  Json j = Json::parse(o.text);
  if (!j.is_object()) return {"(not a problem) " + o.text, ""};
  return {j["key"], j["detail"]};
}

const char* const kBadIds[] = {"", "1234567890123456789012345", "../x", "12a"};

TEST_F(RecentJobs, ReloadAudioRebuildsThePlaybackCopyOfTheSameRecording) {
  const std::vector<float> three = bursts(3);
  const uint64_t n = three.size();
  ASSERT_EQ(n, 48000u);
  int made = 0;
  // A fresh media file of `samples` for a transcript that lasted `stored` samples.
  auto item = [&](const std::vector<float>& samples, uint64_t stored) {
    fs::path media = root / ("m" + std::to_string(++made) + ".wav");
    write_wav(media, samples);
    return store(media, stored);
  };
  struct Case {
    const char* name;
    std::function<std::string()> id;
    std::string key;  // "" when the reload succeeds
    std::string detail;
  };
  const Case cases[] = {
      {"the same length", [&] { return item(three, n); }, "", ""},
      {"longer by exactly 0.1 s", [&] { return item(three, n - 1600); }, "", ""},
      {"shorter by exactly 0.1 s", [&] { return item(three, n + 1600); }, "", ""},
      {"longer by a sample more", [&] { return item(three, n - 1601); }, "play.changed", ""},
      {"shorter by a sample more", [&] { return item(three, n + 1601); }, "play.changed", ""},
      {"another recording", [&] { return item(bursts(9), n); }, "play.changed", ""},
      {"the file is gone",
       [&] {
         std::string id = item(three, n);
         fs::remove(root / ("m" + std::to_string(made) + ".wav"));
         return id;
       },
       "play.moved", ""},
      {"a folder in its place",
       [&] {
         fs::create_directories(root / "folder.wav");
         return store(root / "folder.wav", n);
       },
       "play.moved", ""},
      {"a link to a folder",
       [&] {
         fs::create_directory_symlink(root / "folder.wav", root / "link.wav");
         return store(root / "link.wav", n);
       },
       "play.moved", ""},
      {"no audio in it",
       [&] {
         std::ofstream(root / "notes.wav") << "not audio at all";
         return store(root / "notes.wav", n);
       },
       "decode.", ""},
      {"a transcript that was never stored", [] { return std::string("123"); }, "recent.gone", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.id();
    Outcome o = reload(id);
    if (c.key.empty()) {
      ASSERT_TRUE(o.ok) << o.text;
      const fs::path wav = audio / (id + ".wav");
      EXPECT_EQ(Json::parse(o.text), wav.string());
      EXPECT_EQ(fs::file_size(wav), 44 + 2 * n);
      // Again: the same file rewritten, the same path.
      Outcome again = reload(id);
      EXPECT_EQ(again.text, o.text);
      EXPECT_FALSE(fs::exists(audio / (id + ".wav.part")));
      continue;
    }
    EXPECT_FALSE(o.ok);
    auto [key, detail] = problem_of(o);
    EXPECT_EQ(key.rfind(c.key, 0), 0u) << o.text;
    EXPECT_FALSE(fs::exists(audio / (id + ".wav")));
  }
  for (const char* id : kBadIds) {
    Outcome o = reload(id);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(problem_of(o), (std::pair<std::string, std::string>{"problem.unexpected", "no such transcript"})) << id;
  }
  for (const char* args : {"{}", R"({"id":12})"}) {
    Outcome o = invoke("reload_audio", args);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.text.rfind("\"invalid args `id` for command `reload_audio`", 0), 0u) << o.text;
  }
  // The recent store is left as it was.
  EXPECT_EQ(Json::parse(invoke("recent_list").text).size(), (size_t)made + 3);
}

TEST_F(RecentJobs, ReloadAudioWithoutACacheFolder) {
  write_wav(root / "a.wav", bursts(3));
  const std::string id = store(root / "a.wav", 48000);
  fs::create_directories(audio.parent_path());
  std::ofstream(audio) << "a file where the cache folder goes";
  Outcome o = reload(id);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(problem_of(o).first, "problem.unexpected") << o.text;
}

TEST_F(RecentJobs, FindSpeakersStreamsTellsAndStores) {
  install_speaker_model();
  const std::vector<Segment> segments = {
      sentence({{0.2, 0.6, "Hello"}, {0.7, 1.5, "there."}}),
      sentence({{3.2, 3.8, "How"}, {4.0, 4.6, "are"}, {6.5, 7.0, "you"}, {9.1, 9.9, "today?"}}),
      sentence({{10.0, 10.5, "Fine."}}),
  };
  const uint64_t samples = bursts(70).size();
  ASSERT_EQ(samples, 72u * 16000);
  const std::string id = store(speech, samples, segments);
  // A folder where the playback copy goes is passed over for the media file.
  fs::create_directories(audio / (id + ".wav"));
  const Outcome o = find(id);
  ASSERT_TRUE(o.ok) << o.text;
  const Json reply = Json::parse(o.text);
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"segments", "stretches", "diarizer"}));
  EXPECT_EQ(reply["diarizer"], speaker_model_name());
  EXPECT_FALSE(shell->kept_awake());
  EXPECT_FALSE(is_finding(state, id));

  // Passes of one second (1% of 72 s is less), one event each, the last at 1.
  const std::vector<Json> ev = findings(id);
  ASSERT_EQ(ev.size(), 72u);
  double last = 0;
  for (const Json& e : ev) {
    EXPECT_GT(e["done"].get<double>(), last);
    last = e["done"];
    for (const char* list : {"closed", "open"})
      for (const Json& s : e[list]) {
        EXPECT_GE(s["speaker"].get<int>(), 1);
        EXPECT_LE(s["start"].get<double>(), s["end"].get<double>());
        EXPECT_LE(s["end"].get<double>(), 72.01);
      }
  }
  EXPECT_EQ(last, 1.0);

  // Stored as replied: every word kept, each segment with a speaker, the
  // names and the hiding of the old speakers gone.
  auto stored = read_transcript(data, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(segments_value(stored->segments), reply["segments"]);
  EXPECT_EQ(stretches_value(stored->stretches), reply["stretches"]);
  EXPECT_EQ(stored->diarizer, speaker_model_name());
  EXPECT_TRUE(stored->names.empty());
  EXPECT_FALSE(stored->hidden);
  EXPECT_TRUE(same_words(stored->segments, segments));
  for (const Segment& s : stored->segments) EXPECT_TRUE(s.speaker.has_value());
  EXPECT_FALSE(stored->stretches.empty());
  EXPECT_EQ(Json::parse(invoke("recent_list").text).size(), 1u);
}

TEST_F(RecentJobs, FindSpeakersOfAShortRecordingWithoutWordsFromTheCachedCopy) {
  install_speaker_model();
  // Half a second, held only by the playback cache: the media file is gone.
  const fs::path gone = root / "gone.wav";
  Segment music;
  music.text = "[music]";
  const std::string id = store(gone, 8000, {music, music});
  fs::create_directories(audio);
  write_wav(audio / (id + ".wav"), first_samples(bursts(3), 8000));
  const Outcome o = find(id);
  ASSERT_TRUE(o.ok) << o.text;
  const std::vector<Json> ev = findings(id);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["done"], 1.0);
  // No word, so no speaker is numbered: speaker 1 everywhere, no turns.
  const Json reply = Json::parse(o.text);
  ASSERT_EQ(reply["segments"].size(), 2u);
  for (const Json& s : reply["segments"]) EXPECT_EQ(s["speaker"], 1);
  EXPECT_TRUE(reply["stretches"].empty());
}

TEST_F(RecentJobs, FindSpeakersFailures) {
  const std::string id = store(speech, 70 * 16000, {sentence({{0.2, 0.6, "Hi."}})});
  const std::string gone = store(root / "gone.wav", 16000, {sentence({{0.2, 0.6, "Hi."}})});
  const std::string broken = store(root / "broken.wav", 16000);
  // Transcribed from a file of 1 s that a recording of 3 s has replaced since.
  write_wav(root / "replaced.wav", bursts(3));
  const std::string changed = store(root / "replaced.wav", 16000, {sentence({{0.2, 0.6, "Hi."}})});
  struct Case {
    const char* name;
    std::string id;
    std::string key, detail;
  };
  std::vector<Case> cases = {
      {"no speaker model", id, "speakers.no_model", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = find(c.id);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(problem_of(o), std::make_pair(c.key, c.detail)) << o.text;
  }
  install_speaker_model();
  std::ofstream(transcript_path(data, broken)) << "{\"id\":";
  cases = {
      {"a transcript that was never stored", "123", "recent.gone", ""},
      {"a transcript that cannot be read", broken, "recent.unreadable", ""},
      {"its recording is gone", gone, "decode.", ""},
      {"another recording in its place", changed, "play.changed", ""},
  };
  for (const char* bad : kBadIds) cases.push_back({bad, bad, "problem.unexpected", "no such transcript"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = find(c.id);
    EXPECT_FALSE(o.ok);
    auto [key, detail] = problem_of(o);
    EXPECT_EQ(key.rfind(c.key, 0), 0u) << o.text;
    if (!c.detail.empty()) {
      EXPECT_EQ(detail, c.detail);
    }
  }
  Outcome number = invoke("find_speakers", R"({"id":5})");
  EXPECT_EQ(number.text.rfind("\"invalid args `id` for command `find_speakers`", 0), 0u) << number.text;
  // Nothing was searched or stored, and nothing is left marked.
  for (const std::string& item : {id, changed}) {
    EXPECT_TRUE(findings(item).empty());
    EXPECT_TRUE(read_transcript(data, item)->names == std::vector<std::string>{"Ann"});
  }
  EXPECT_TRUE(state.finding.lock()->empty());
  EXPECT_FALSE(shell->kept_awake());
}

// The search reads the transcript, runs for long and writes it back whole: a
// second search and speaker edits of it are refused meanwhile, and one
// forgotten meanwhile stays forgotten.
TEST_F(RecentJobs, EditedOrForgottenDuringTheSearch) {
  install_speaker_model();
  const std::vector<Segment> words = {sentence({{0.2, 0.6, "Hi."}})};
  const std::string id = store(speech, 72 * 16000, words);
  const std::string edit = Json{{"id", id},
                                {"segments", segments_value(words)},
                                {"names", Json::array({"Bo"})},
                                {"stretches", Json::array()},
                                {"hidden", false}}
                               .dump();
  const std::pair<std::string, std::string> busy = {"problem.unexpected", "the speakers are being found"};
  struct Case {
    const char* name;
    bool forget;  // forget it at the first "finding" event
  };
  for (const Case c : {Case{"edited", false}, Case{"forgotten", true}}) {
    SCOPED_TRACE(c.name);
    bool first = true;
    Outcome second, edited, forgot;
    shell->on_emit([&](std::string_view name, const Json&) {
      if (name != "finding" || !first) return;
      first = false;
      second = find(id);
      edited = invoke("set_speakers", edit);
      if (c.forget) forgot = invoke("forget_recent", Json{{"id", id}}.dump());
    });
    const Outcome o = find(id);
    shell->on_emit(nullptr);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(problem_of(second), busy);
    EXPECT_FALSE(edited.ok);
    EXPECT_EQ(problem_of(edited), busy);
    EXPECT_FALSE(is_finding(state, id));
    if (!c.forget) {
      // Stored; the edit goes through once the search has ended.
      ASSERT_TRUE(o.ok) << o.text;
      EXPECT_FALSE(read_transcript(data, id)->diarizer.empty());
      Outcome after = invoke("set_speakers", edit);
      EXPECT_TRUE(after.ok) << after.text;
      EXPECT_EQ(read_transcript(data, id)->names, std::vector<std::string>{"Bo"});
      continue;
    }
    EXPECT_TRUE(forgot.ok) << forgot.text;
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(problem_of(o).first, "recent.gone") << o.text;
    EXPECT_FALSE(fs::exists(transcript_path(data, id)));
    EXPECT_TRUE(Json::parse(invoke("recent_list").text).empty());
  }
}

}  // namespace
}  // namespace vesmer::test
