// The transcription job over the fake shell: a tiny model written by the model
// writer, audio made here, and the "job" events the page would receive.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "decode/decode.h"
#include "job_events.h"
#include "job_fixture.h"
#include "recent/index.h"
#include "recent/store.h"
#include "recent/transcript.h"
#include "transcribe/chunk_run.h"
#include "transcribe/engine.h"
#include "transcribe/speakers.h"
#include "transcription_job.h"

namespace vesmer::test {
namespace {

// The keys whose values are not their empty value (0, "", false, [], null).
std::set<std::string> set_keys(const Json& e) {
  std::set<std::string> out;
  for (auto it = e.begin(); it != e.end(); ++it) {
    const Json& v = it.value();
    bool empty = v.is_null() || (v.is_number() && v.get<double>() == 0) || (v.is_boolean() && !v.get<bool>()) ||
                 (v.is_string() && v.get<std::string>().empty()) || (v.is_array() && v.empty());
    if (!empty) out.insert(it.key());
  }
  return out;
}

using Keys = std::set<std::string>;

std::string model_name_of(const std::string& file) {
  auto opened = open_model_file(file);
  return opened ? model_name(opened->get()) : std::string();
}

// Every event of a finished run, in order, with the keys each step sets.
TEST_F(Job, EventsOfAFinishedRunThenAReuseOfTheModel) {
  use_model(speech_model());
  Outcome o = transcribe(7, speech);
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, "null");
  std::vector<Json> ev = events(7);
  ASSERT_GE(ev.size(), 6u);

  struct Step {
    const char* step;
    Keys required, allowed;
  };
  const Keys chunk = {"id", "step", "done", "eta", "duration", "segments", "transcribed"};
  const Step head[] = {
      {"reading", {"id", "step", "eta"}, {}},
      {"loading", {"id", "step", "eta", "duration", "peaks", "audio"}, {}},
      {"transcribing", {"id", "step", "eta", "duration"}, {}},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(head[i].step);
    EXPECT_EQ(ev[i]["step"], head[i].step);
    EXPECT_EQ(set_keys(ev[i]), head[i].required);
    EXPECT_EQ(ev[i]["eta"], -1);
  }
  EXPECT_EQ(ev[1]["peaks"].size(), 2400u);
  const double duration = ev[1]["duration"];
  EXPECT_NEAR(duration, 70.0, 3.0);
  const std::string wav = ev[1]["audio"];

  // One event per chunk, and perhaps one for the last sentence; then "done".
  size_t chunks = 0;
  double last_done = 0;
  for (size_t i = 3; i + 1 < ev.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i]["step"], "transcribing");
    Keys keys = set_keys(ev[i]);
    for (const std::string& k : keys) EXPECT_TRUE(chunk.count(k)) << k;
    EXPECT_TRUE(keys.count("done") && keys.count("duration") && keys.count("transcribed"));
    EXPECT_GE(ev[i]["done"].get<double>(), last_done);
    last_done = ev[i]["done"];
    if (last_done < 1) EXPECT_TRUE(ev[i]["eta"].is_null() || ev[i]["eta"].get<double>() > 0);
    else EXPECT_EQ(ev[i]["eta"], 0);
    ++chunks;
  }
  EXPECT_GE(chunks, 3u);
  EXPECT_EQ(last_done, 1.0);
  const Json& done = ev.back();
  EXPECT_EQ(done["step"], "done");
  EXPECT_EQ(set_keys(done), (Keys{"id", "step", "done", "duration", "took", "transcribed", "model", "recent"}));
  EXPECT_GE(done["took"].get<double>(), done["transcribed"].get<double>());
  const std::string id = done["recent"];
  EXPECT_EQ(fs::path(wav), audio / (id + ".wav"));
  EXPECT_FALSE(shell->kept_awake());
  EXPECT_FALSE(state.held.lock()->has_value());

  // Stored: the list names it, the transcript holds every sentence sent.
  Outcome list = invoke("recent_list");
  Json items = Json::parse(list.text);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], id);
  EXPECT_EQ(items[0]["path"], speech.string());
  EXPECT_EQ(items[0]["name"], "talk.wav");
  EXPECT_EQ(items[0]["size"], fs::file_size(speech));
  auto stored = read_transcript(data, id);
  ASSERT_TRUE(stored);
  size_t sent = 0;
  for (const Json& e : ev) sent += e["segments"].size();
  EXPECT_EQ(stored->segments.size(), sent);
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(stored->peaks.size(), 2400u);
  EXPECT_TRUE(stored->diarizer.empty());
  EXPECT_FALSE(stored->hidden);

  // The same file again with the model still loaded: no loading step, and the
  // first transcript goes with its playback copy.
  ASSERT_TRUE(transcribe(8, speech).ok);
  std::vector<std::string> again = steps(events(8));
  ASSERT_GE(again.size(), 3u);
  EXPECT_EQ(again[1], "transcribing");
  EXPECT_EQ(set_keys(events(8)[1]).count("peaks"), 1u);
  EXPECT_EQ(again[2], "transcribing");
  EXPECT_EQ(set_keys(events(8)[2]).count("peaks"), 0u);
  EXPECT_EQ(again.back(), "done");
  const std::string second = events(8).back()["recent"];
  EXPECT_NE(second, id);
  items = Json::parse(invoke("recent_list").text);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], second);
  EXPECT_FALSE(fs::exists(transcript_path(data, id)));
  EXPECT_FALSE(fs::exists(audio / (id + ".wav")));
  EXPECT_TRUE(fs::exists(audio / (second + ".wav")));
}

TEST_F(Job, FailuresEndWithOneErrorEvent) {
  fs::path text = root / "notes.wav";
  std::ofstream(text) << "not audio at all";
  fs::path empty = root / "empty.wav";
  write_wav(empty, {});
  struct Case {
    const char* name;
    std::function<void()> setup;
    fs::path file;
    std::vector<std::string> steps;
    std::string key;  // a prefix of the problem's key
    std::string detail;
  };
  const Case cases[] = {
      {"a missing file", [] {}, root / "gone.wav", {"reading", "error"}, "decode.", ""},
      {"a name that isn't UTF-8, as the page has it",
       [&] { fs::copy_file(speech, root / "talk\xe9.wav", fs::copy_options::overwrite_existing); },
       root / "talk\xEF\xBF\xBD.wav", {"reading", "error"}, "decode.unreadable", "isn't UTF-8"},
      {"a file that is no audio", [] {}, text, {"reading", "error"}, "decode.", ""},
      {"no samples", [] {}, empty, {"reading", "error"}, "decode.no_audio", ""},
      {"no model", [&] { fs::remove(data / "settings.json"); }, speech, {"reading", "error"},
       "transcribe.no_model", ""},
      {"a speaker model as the speech model", [&] { use_model(speaker_model()); }, speech,
       {"reading", "loading", "error"}, "transcribe.cant_load_model", "tells who speaks when, not what is said"},
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // A quiet request for this id (one that came too late for an earlier run
    // of the file) goes with the job whichever way it ends; it would otherwise
    // take the speakers of the file's next run.
    state.quiet = ++id;
    Outcome o = transcribe(id, c.file);
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.text, "null");
    EXPECT_EQ(state.quiet.load(), 0u);
    std::vector<Json> ev = events(id);
    EXPECT_EQ(steps(ev), c.steps);
    if (ev.empty()) continue;
    const Json& e = ev.back();
    EXPECT_EQ(set_keys(e), (Keys{"id", "step", "problem"}));
    std::string key = e["problem"]["key"];
    EXPECT_EQ(key.rfind(c.key, 0), 0u) << key;
    EXPECT_NE(e["problem"]["detail"].get<std::string>().find(c.detail), std::string::npos) << e["problem"];
    EXPECT_FALSE(state.held.lock()->has_value());
  }
  EXPECT_EQ(Json::parse(invoke("recent_list").text).size(), 0u);
  EXPECT_FALSE(shell->kept_awake());
  // The playback copies of the two files read stay for the start-up sweep.
  size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(audio)) copies += entry.path().extension() == ".wav";
  EXPECT_EQ(copies, 2u);
}

// The model's path is the user's: only the engine's words after it say what went wrong,
// and a folder named "memory notes" does not make a damaged model a lack of memory.
TEST_F(Job, TheModelsPathDoesNotWordItsFailure) {
  const fs::path folder = root / "memory notes";
  fs::create_directories(folder);
  fs::copy_file(vsf::writer_file("--preset micro --break truncated"), folder / "m.vsf");
  use_model((folder / "m.vsf").string());
  ASSERT_TRUE(transcribe(7, speech).ok);
  std::vector<Json> ev = events(7);
  EXPECT_EQ(steps(ev), (std::vector<std::string>{"reading", "loading", "error"}));
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["problem"]["key"], "transcribe.cant_load_model");
  EXPECT_EQ(ev.back()["problem"]["detail"].get<std::string>().rfind((folder / "m.vsf").string() + ": the header says ", 0),
            0u)
      << ev.back()["problem"];
}

TEST_F(Job, BadArgumentsStartNoJob) {
  EXPECT_EQ(transcribe(1, speech).ok, true);  // no model: an "error" event, still null
  for (const char* args : {R"({"id":-1,"path":"/a.wav"})", R"({"id":"3","path":"/a.wav"})", R"({"id":3})"}) {
    Outcome o = invoke("transcribe", args);
    EXPECT_FALSE(o.ok) << args;
    EXPECT_EQ(o.text.rfind("\"invalid args `", 0), 0u) << o.text;
  }
  EXPECT_TRUE(events(3).empty());
  Outcome cli = invoke("install_cli");
  EXPECT_FALSE(cli.ok);
  EXPECT_EQ(cli.text, R"({"args":{},"detail":"","key":"cli.on_path"})");
}

// The page's stop and quiet, sent at exact points of the run through the
// fake shell's event hook.
TEST_F(Job, StopAndQuietAtTheirPoints) {
  use_model(speech_model());
  install_speaker_model();
  struct Case {
    const char* name;
    std::function<bool(const Json&)> when;  // the event at which the request is sent
    std::atomic<uint32_t> AppState::*request;
    uint32_t target;  // the id the request names; 0: this job's
    const char* end;
    size_t chunk_events;  // SIZE_MAX: all of them
    bool before = false;  // the request is there before the job starts
  };
  auto at_step = [](const char* step) { return [step](const Json& e) { return e["step"] == step; }; };
  auto first_chunk = [](const Json& e) { return e["step"] == "transcribing" && e["done"] > 0; };
  auto last_chunk = [](const Json& e) { return e["step"] == "transcribing" && e["done"] == 1; };
  const Case cases[] = {
      {"stop while reading", at_step("reading"), &AppState::stop, 0, "stopped", 0},
      {"stop before the run", at_step("loading"), &AppState::stop, 0, "stopped", 0},
      // Asked while the first chunk is reported: the next chunk is the last one heard.
      {"stop at the first chunk", first_chunk, &AppState::stop, 0, "stopped", 2},
      {"stop of another job", first_chunk, &AppState::stop, 999, "done", SIZE_MAX},
      // The page still showed the run going: it ends as the user saw it, though all was heard.
      {"stop at the last chunk", last_chunk, &AppState::stop, 0, "stopped", SIZE_MAX},
      {"quiet at the first chunk", first_chunk, &AppState::quiet, 0, "done", SIZE_MAX},
      {"nothing asked", [](const Json&) { return false; }, &AppState::stop, 0, "done", SIZE_MAX},
      // Sent while an earlier run of the file was ending, it came too late for that one.
      {"quiet left from an earlier run", [](const Json&) { return false; }, &AppState::quiet, 0, "done",
       SIZE_MAX, true},
  };
  uint32_t id = 200;
  std::map<std::string, std::vector<Json>> seen;
  std::map<std::string, Transcript> stored;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t job = ++id;
    std::atomic<bool> sent{false};
    if (c.before) (state.*c.request).store(job);
    shell->on_emit([&](std::string_view name, const Json& e) {
      if (name == "job" && e["id"] == job && !sent && c.when(e)) {
        sent = true;
        (state.*c.request).store(c.target ? c.target : job);
      }
      take_in(name, e);
    });
    ASSERT_TRUE(transcribe(job, speech).ok);
    keep_up();
    std::vector<Json> ev = events(job);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back()["step"], c.end);
    // A stop while reading ends the job before the models are loaded.
    if (std::string_view(c.name) != "stop while reading") {
      EXPECT_EQ(ev[1]["speakers"], true);
    } else {
      EXPECT_EQ(steps(ev), (std::vector<std::string>{"reading", "stopped"}));
      EXPECT_GT(ev.back()["duration"].get<double>(), 0);
    }
    size_t chunk_events = 0;
    for (const Json& e : ev)
      if (e["step"] == "transcribing" && e["done"] > 0) ++chunk_events;
    if (c.chunk_events != SIZE_MAX) EXPECT_EQ(chunk_events, c.chunk_events);
    else EXPECT_GE(chunk_events, 3u);
    // A finished job leaves no request of its own behind.
    EXPECT_NE(state.stop.load(), job);
    EXPECT_NE(state.quiet.load(), job);
    state.stop = 0;
    seen[c.name] = ev;
    // Read now: the next run of the same file replaces it.
    if (ev.back()["step"] == "done") {
      auto t = read_transcript(data, ev.back()["recent"].get<std::string>());
      ASSERT_TRUE(t);
      stored[c.name] = std::move(*t);
    }
  }

  // A stopped run is not stored; the sentences of the stopping chunk were sent.
  const std::vector<Json>& stopped = seen["stop at the first chunk"];
  EXPECT_EQ(set_keys(stopped.back()), (Keys{"id", "step", "duration"}));
  EXPECT_FALSE(stopped[stopped.size() - 2]["segments"].empty());

  // With the speaker model: speakers on every sentence and the turns in "done";
  // quiet takes them all away.
  const Json& full = seen["nothing asked"].back();
  EXPECT_EQ(full["diarizer"], model_name_of(speaker_model()));
  EXPECT_FALSE(full["stretches"].empty());
  for (const char* name : {"nothing asked", "quiet left from an earlier run"}) {
    ASSERT_FALSE(stored[name].segments.empty()) << name;
    for (const Segment& s : stored[name].segments) EXPECT_TRUE(s.speaker.has_value()) << name;
  }
  const Json& quiet = seen["quiet at the first chunk"].back();
  EXPECT_EQ(quiet["diarizer"], "");
  EXPECT_TRUE(quiet["stretches"].empty());
  const Transcript& quieted = stored["quiet at the first chunk"];
  ASSERT_FALSE(quieted.segments.empty());
  for (const Segment& s : quieted.segments) EXPECT_FALSE(s.speaker.has_value());
  EXPECT_TRUE(quieted.diarizer.empty());
  EXPECT_TRUE(quieted.stretches.empty());
}

// A page that takes events in slower than the run gets them paced: a progress event goes only once
// the page has taken in every event before it and, unless sentences wait beyond a slice, the pause
// asked has passed; what came meanwhile comes merged in it, a slice of sentences at a time. Every
// sentence reaches the page once, in order, and the last event is the end's, which a page that
// takes events in gets only once it has taken in all the others; a stop asked while progress is
// held back still stops the run.
TEST_F(Job, ProgressGoesAtThePaceThePageTakesItIn) {
  use_model(speech_model());
  install_speaker_model();
  write_wav(speech, bursts(150));
  enum class Page { at_once, never, late };
  struct Case {
    const char* name;
    Page page;
    std::chrono::milliseconds pace;
    bool stop;     // asked at the first progress event
    size_t least;  // progress events with sentences or progress
  };
  // Progress events sent before the page had taken in those before them: for a page that takes in
  // nothing, all that is kept goes at the end once it is no longer waited for.
  auto most_behind = [](Page page) { return page == Page::at_once ? 0u : page == Page::late ? 1u : SIZE_MAX; };
  const Case cases[] = {
      {"a page that keeps up, no pause", Page::at_once, std::chrono::milliseconds(0), false, 5},
      {"a page that takes in nothing", Page::never, std::chrono::milliseconds(0), false, 1},
      {"a pause longer than the run", Page::at_once, std::chrono::hours(1), false, 2},
      {"a page that takes each in a while later", Page::late, std::chrono::milliseconds(0), false, 1},
      {"a stop while progress is held back", Page::at_once, std::chrono::hours(1), true, 2},
  };
  state.job_stall = std::chrono::milliseconds(200);
  uint32_t id = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t job = ++id;
    state.job_pace = c.pace;
    std::mutex m;
    std::vector<std::thread> later;
    size_t behind = 0;
    bool asked = false;
    size_t after_stop = 0;  // progress events after the stop was asked
    std::optional<JobTally> at_end;  // as the last event went
    shell->on_emit([&](std::string_view name, const Json& e) {
      if (name != "job" || e["id"] != job) return;
      std::lock_guard l(m);
      const JobTally t = state.job_tallies.lock()->at(job);
      if (e["step"] == "transcribing" && e["done"] > 0) {
        if (t.seen + 1 < t.sent) ++behind;
        if (asked) ++after_stop;
        if (c.stop && !asked) {
          asked = true;
          invoke("stop", Json{{"id", job}}.dump());
        }
      }
      if (e["step"] == "done" || e["step"] == "stopped") at_end = t;
      if (c.page == Page::at_once || (c.page == Page::never && e["step"] == "reading")) take_in(name, e);
      if (c.page == Page::late)
        later.emplace_back([this, name = std::string(name), e] {
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          take_in(name, e);
        });
    });
    ASSERT_TRUE(transcribe(job, speech).ok);
    keep_up();
    for (std::thread& t : later) t.join();
    EXPECT_LE(behind, most_behind(c.page));
    EXPECT_FALSE(state.job_tallies.lock()->contains(job));
    ASSERT_TRUE(at_end);
    if (c.page != Page::never && !c.stop) {
      EXPECT_EQ(at_end->seen + 1, at_end->sent);
    }

    const std::vector<Json> ev = events(job);
    ASSERT_GE(ev.size(), 4u);
    std::vector<size_t> words;  // of each progress event's sentences
    std::vector<Json> sent;
    for (const Json& e : ev) {
      if (e["step"] == "transcribing" && e["done"] > 0) {
        size_t n = 0;
        for (const Json& s : e["segments"]) n += s["words"].size() + 1;
        // A slice at most, or one sentence longer than that.
        if (e["segments"].size() > 1) {
          EXPECT_LE(n, kJobSliceWords);
        }
        words.push_back(n);
      }
      for (const Json& s : e["segments"]) sent.push_back(s);
    }
    EXPECT_GE(words.size(), c.least);
    if (c.stop) {
      EXPECT_EQ(ev.back()["step"], "stopped");
      EXPECT_FALSE(sent.empty());
      // The stopping chunk's, and one slice of what was kept: "stopped" does not wait behind more.
      EXPECT_LE(after_stop, 2u);
      continue;
    }
    if (c.pace > std::chrono::minutes(1)) {
      // Between the first and the run's last, only sentences beyond a slice sent one.
      for (size_t i = 1; i + 1 < words.size(); ++i) EXPECT_GT(words[i], kJobSliceWords / 2) << i;
    }
    ASSERT_EQ(ev.back()["step"], "done");
    const Json& last = ev[ev.size() - 2];
    EXPECT_EQ(last["step"], "transcribing");
    EXPECT_EQ(last["done"], 1.0);
    EXPECT_EQ(last["eta"], 0);
    auto stored = read_transcript(data, ev.back()["recent"].get<std::string>());
    ASSERT_TRUE(stored);
    EXPECT_EQ(Json(sent), segments_value(stored->segments));
  }
}

TEST_F(Job, AnUnwritableRecentFolderStillEndsDone) {
  use_model(speech_model());
  fs::create_directories(data);
  std::ofstream(data / "recent") << "a file where the folder goes";
  ASSERT_TRUE(transcribe(5, speech).ok);
  std::vector<Json> ev = events(5);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["step"], "done");
  EXPECT_TRUE(ev.back()["recent"].is_null());
  EXPECT_TRUE(fs::exists(ev[1]["audio"].get<std::string>()));
}

TEST_F(Job, TwoJobsAtOnce) {
  use_model(speech_model());
  fs::path other = root / "other.wav";
  write_wav(other, bursts(20));
  std::thread a([&] { EXPECT_TRUE(transcribe(1, speech).ok); });
  std::thread b([&] { EXPECT_TRUE(transcribe(2, other).ok); });
  a.join();
  b.join();
  std::set<std::string> ids;
  for (uint32_t id : {1u, 2u}) {
    std::vector<Json> ev = events(id);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front()["step"], "reading");
    EXPECT_EQ(ev.back()["step"], "done");
    ids.insert(ev.back()["recent"].get<std::string>());
  }
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(Json::parse(invoke("recent_list").text).size(), 2u);
  EXPECT_FALSE(shell->kept_awake());
}

TEST_F(Job, SamplesThatAreNotFinite) {
  use_model(speech_model());
  std::vector<float> x = bursts(10);
  for (size_t i = 0; i < x.size(); i += 997) x[i] = std::numeric_limits<float>::quiet_NaN();
  x[5] = std::numeric_limits<float>::infinity();
  x[6] = -std::numeric_limits<float>::infinity();
  fs::path bad = root / "bad.wav";
  write_wav(bad, x, true);
  ASSERT_TRUE(transcribe(9, bad).ok);
  std::vector<Json> ev = events(9);
  ASSERT_GE(ev.size(), 2u);
  // However the decoder takes them, the outline is whole and the job ends in one last event.
  if (ev[1]["step"] != "error") {
    ASSERT_EQ(ev[1]["peaks"].size(), 2400u);
    int loud = 0;
    for (const Json& p : ev[1]["peaks"]) loud += p.get<int>() > 200;
    EXPECT_GT(loud, 100);
  }
  const std::string end = ev.back()["step"];
  EXPECT_TRUE(end == "done" || end == "error") << end;
}

// The job gives back the audio behind its run as it goes: what it stores is what the same
// chunks and speaker feed give over audio kept whole, word for word and turn for turn.
TEST_F(Job, AudioLetGoBehindTheRunChangesNothing) {
  use_model(speech_model());
  install_speaker_model();
  // 150 s: several chunks, the audio of the first ones well behind the last.
  write_wav(speech, bursts(150));
  ASSERT_TRUE(transcribe(301, speech).ok);
  const std::vector<Json> ev = events(301);
  ASSERT_EQ(ev.back()["step"], "done");
  auto stored = read_transcript(data, ev.back()["recent"].get<std::string>());
  ASSERT_TRUE(stored);

  auto samples = decode_media(speech.string());
  ASSERT_TRUE(samples);
  auto speech_session = open_model_session(speech_model(), 2);
  ASSERT_TRUE(speech_session);
  auto speakers = open_speaker_model(speaker_model(), 2);
  ASSERT_TRUE(speakers);
  SpeakerSource source = speaker_source(*speakers);
  ChunkRun run = new_chunk_run(speech_session->model.get(), *samples, &source);
  size_t chunks = 0;
  auto done = run_transcription(speech_session->session.get(), *samples, [&](const Chunk& c) {
    ++chunks;
    if (keep_chunk(run, c)) {
      EXPECT_TRUE(push_chunk(run, c, c.last));
    }
    return false;
  });
  ASSERT_TRUE(done && *done);
  EXPECT_GE(chunks, 5u);
  auto rest = settle_chunks(run, true);
  ASSERT_TRUE(rest);
  if (*rest) run.segments.push_back(std::move(**rest));
  ASSERT_TRUE(finish_speakers(std::move(*run.speakers), *samples));

  ASSERT_EQ(stored->segments.size(), run.segments.size());
  for (size_t i = 0; i < run.segments.size(); ++i) {
    const Segment &a = stored->segments[i], &b = run.segments[i];
    EXPECT_EQ(a.text, b.text) << i;
    EXPECT_EQ(a.start, b.start) << i;
    EXPECT_EQ(a.end, b.end) << i;
    EXPECT_EQ(a.speaker, b.speaker) << i;
    ASSERT_EQ(a.words.size(), b.words.size()) << i;
    for (size_t w = 0; w < a.words.size(); ++w) {
      EXPECT_EQ(a.words[w].text, b.words[w].text) << i << " " << w;
      EXPECT_EQ(a.words[w].start, b.words[w].start) << i << " " << w;
      EXPECT_EQ(a.words[w].end, b.words[w].end) << i << " " << w;
    }
  }
  ASSERT_FALSE(source.stretches.empty());
  ASSERT_EQ(stored->stretches.size(), source.stretches.size());
  for (size_t i = 0; i < source.stretches.size(); ++i) {
    EXPECT_EQ(stored->stretches[i].start, source.stretches[i].start) << i;
    EXPECT_EQ(stored->stretches[i].end, source.stretches[i].end) << i;
    EXPECT_EQ(stored->stretches[i].speaker, source.stretches[i].speaker) << i;
  }
}

TEST(JobIds, AboveTheLastAndFree) {
  char tmpl[] = "/tmp/vs-ids-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::string a = new_transcript_id(dir, dir / "audio").id;
  std::string b = new_transcript_id(dir, dir / "audio").id;
  EXPECT_LT(std::stoull(a), std::stoull(b));
  // An id whose files exist is passed over.
  std::string next = std::to_string(std::stoull(b) + 1);
  fs::create_directories(dir / "audio");
  std::ofstream(dir / "audio" / (next + ".wav")) << "x";
  fs::create_directories(recent_dir(dir));
  std::string after = std::to_string(std::stoull(b) + 2);
  std::ofstream(transcript_path(dir, after)) << "{}";
  EXPECT_GT(std::stoull(new_transcript_id(dir, dir / "audio").id), std::stoull(after));
  fs::remove_all(dir);
}


// Two programs on one data folder making ids at one moment, round after round, and storing
// under them: the id is claimed when it is made, so never both get it, and every transcript
// stored is there with its own media file (none replaced another's).
TEST(JobIds, TwoProgramsAtOneMomentNeverShareOne) {
  char tmpl[] = "/tmp/vs-ids-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  constexpr int kRounds = 60;
  struct Shared {
    std::atomic<int> arrived[kRounds];
    uint64_t ids[2][kRounds];
  };
  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  Shared* shared = new (mem) Shared{};
  auto program = [&](int who) {
    int failed = 0;
    for (int round = 0; round < kRounds; round++) {
      // Both reach the round before either makes its id.
      shared->arrived[round]++;
      while (shared->arrived[round].load() < 2) std::this_thread::yield();
      NewTranscriptId made = new_transcript_id(dir, dir / "audio");
      shared->ids[who][round] = std::stoull(made.id);
      Transcript t;
      t.item.id = made.id;
      t.item.path = "/m/" + std::to_string(who) + "-" + std::to_string(round) + ".wav";
      t.item.name = "x";
      if (!add_recent(dir, t)) failed++;
      auto back = read_transcript(dir, made.id);
      if (!back || back->item.path != t.item.path) failed++;
    }
    _exit(failed);
  };
  pid_t children[2];
  for (int who = 0; who < 2; who++) {
    children[who] = fork();
    if (children[who] == 0) program(who);
    // The first would wait for its peer for ever.
    if (children[who] < 0 && who == 1) kill(children[0], SIGKILL);
    ASSERT_GE(children[who], 0);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stores failed or were replaced";
  }
  std::set<uint64_t> ids;
  for (int who = 0; who < 2; who++)
    for (int round = 0; round < kRounds; round++) ids.insert(shared->ids[who][round]);
  EXPECT_EQ(ids.size(), 2u * kRounds);
  // The newest 50 are listed, each with its own transcript; no claim is left behind.
  const std::vector<Item> items = read_recent_index(dir);
  ASSERT_EQ(items.size(), kRecentLimit);
  for (const Item& item : items) {
    auto back = read_transcript(dir, item.id);
    ASSERT_TRUE(back) << item.id;
    EXPECT_EQ(back->item.path, item.path);
  }
  for (const auto& e : fs::directory_iterator(recent_dir(dir))) EXPECT_NE(e.path().extension(), ".claim");
  munmap(mem, sizeof(Shared));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vesmer::test
