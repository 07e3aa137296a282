// The transcription run end to end: speech made by espeak-ng and sox at test
// time, a tiny writer model, the per-chunk handler feeding the token run, and
// the assembled transcript rendered in every format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "format/captions.h"
#include "format/dispatch.h"
#include "model/vsf_image.h"
#include "support/speech.h"
#include "support/temp_dir.h"
#include "transcribe/assembly.h"
#include "transcribe/chunk_run.h"
#include "transcribe/engine.h"
#include "transcribe/speakers.h"
#include "vesmer/text.h"

using namespace vesmer;

namespace {

// About 6 tokens per second of speech; the voice-activity network answers to loudness.
const char* kModelArgs = "--preset tiny --seed 11 --token-rate 6";
constexpr int kThreads = 2;

// Sentences with pauses between them, long enough for two chunks of 30.72 s.
const std::vector<float>& speech() {
  // Built on the first call and shared by the tests, so that they compare results of the very same
  // samples. If speak returns nothing for a sentence, the whole vector stays empty and the length
  // check in the first test fails.
  static std::vector<float> x = [] {
    std::vector<float> x;
    uint32_t noise = 12345;
    vesmer::test::TempDir dir;
    std::vector<std::vector<float>> spoken;
    for (int i = 0; i < 5; ++i) {
      std::string base = (dir.path() / ("say" + std::to_string(i))).string();
      spoken.push_back(vesmer::test::speak(vesmer::test::kSentences[i], base));
      if (spoken.back().empty()) return std::vector<float>{};
    }
    // The five sentences are synthesised once and used twice. Ten pauses of 1.2 s and the closing
    // one of 1 s add 13 s to the speech.
    for (int round = 0; round < 2; ++round)
      for (const auto& s : spoken) {
        vesmer::test::append_pause(x, 1.2, noise);
        x.insert(x.end(), s.begin(), s.end());
      }
    vesmer::test::append_pause(x, 1.0, noise);
    return x;
  }();
  return x;
}

// The session is declared after the model it is made from, so it is destroyed first. If the model
// does not open, both stay null, which is why tests assert the session before they use it.
struct Engine {
  ModelPtr model;
  SessionPtr session;
  Engine() {
    auto opened = open_model_file(vsf::writer_file(kModelArgs));
    if (opened) model = std::move(*opened);
    else ADD_FAILURE() << opened.error();
    if (model) session.reset(vs_session_new(model.get(), kThreads));
  }
};

// One model and one session serve the whole test program, so each run also starts on a session
// that earlier runs have used.
Engine& engine() {
  static Engine e;
  return e;
}

// A chunk as the handler saw it, with its tokens copied.
struct Seen {
  Chunk chunk;
  std::vector<vs_token> tokens;
};

// The chunk only points at its tokens, so they are copied while the handler runs. The pointer is
// then cleared so that nothing reads through it later; as_chunk sets it again from the copy.
Seen copy(const Chunk& c) {
  Seen s{c, std::vector<vs_token>(c.tokens, c.tokens + c.token_count)};
  s.chunk.tokens = nullptr;
  return s;
}

// One whole run as a caller assembles it: every chunk into the token run,
// finished on the last chunk, and whatever waits taken afterwards.
struct Assembled {
  Result<bool> result{false};
  std::vector<Seen> chunks;
  std::vector<Segment> segments;
};

Assembled assemble() {
  Engine& e = engine();
  Assembled a;
  TokenRun run;
  const double rate = vs_model_sample_rate(e.model.get());
  // The handler's false lets the run go on, and a run that reaches its end gives true.
  a.result = run_transcription(e.session.get(), speech(), [&](const Chunk& c) {
    a.chunks.push_back(copy(c));
    // Chunk bounds are sample positions and are divided by the rate to give seconds. Passing
    // c.last as the finish flag empties the token run on the final chunk.
    push_tokens(a.segments, e.model.get(), c.tokens, c.token_count, nullptr, (double)c.start / rate,
                c.first_frame, (double)c.end / rate, c.last, run);
    return false;
  });
  // After a final chunk nothing should wait here; this picks up the tail when the run ended
  // without one.
  if (auto rest = take_segment(run, e.model.get())) a.segments.push_back(std::move(*rest));
  return a;
}

// The run is made once and kept. Tests read it as the reference transcript, so it is handed out
// const.
const Assembled& assembled() {
  static Assembled a = assemble();
  return a;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace

TEST(TranscriptionRun, ChunksAreTheEnginesOwn) {
  // More than 32 s does not fit one chunk of 30.72 s, so at least two chunks must come.
  ASSERT_GT(speech().size(), 32u * 16000);
  Engine& e = engine();
  ASSERT_NE(e.session.get(), nullptr);
  const Assembled& a = assembled();
  ASSERT_EQ(a.result, true);
  ASSERT_GE(a.chunks.size(), 2u);

  // The same run straight through the engine gives the same records.
  struct Raw {
    std::vector<vs_chunk> chunks;
    std::vector<std::vector<vs_token>> tokens;
  } raw;
  vs_source source;
  vs_source_from_memory(&source, speech().data(), (int64_t)speech().size());
  // The lambda captures nothing so that it converts to a plain function pointer; the records
  // travel through the user pointer instead. Tokens are copied here too, and the pointer inside
  // the stored record is not read afterwards.
  auto collect = [](void* user, const vs_chunk* c) {
    auto* r = static_cast<Raw*>(user);
    r->chunks.push_back(*c);
    r->tokens.emplace_back(c->tokens, c->tokens + c->token_count);
    return 0;
  };
  // A null third argument leaves that option out, and the 0 returned by the callback keeps the
  // engine going to the end.
  ASSERT_EQ(vs_transcribe(e.session.get(), &source, nullptr, collect, &raw), 0);
  ASSERT_EQ(raw.chunks.size(), a.chunks.size());
  for (size_t k = 0; k < raw.chunks.size(); ++k) {
    const vs_chunk& r = raw.chunks[k];
    const Chunk& c = a.chunks[k].chunk;
    EXPECT_EQ(c.index, (int64_t)k);
    EXPECT_EQ(c.index, r.index);
    EXPECT_EQ(c.start, r.start);
    EXPECT_EQ(c.end, r.end);
    EXPECT_EQ(c.done, r.done);
    EXPECT_EQ(c.total, r.total);
    EXPECT_EQ(c.retries, r.retries);
    EXPECT_EQ(c.first_frame, r.first_frame);
    EXPECT_FALSE(c.provisional);
    // Exactly the final record carries the flag, which is what assemble relies on to finish the
    // token run.
    EXPECT_EQ(c.last, k + 1 == raw.chunks.size()) << k;
    ASSERT_EQ(a.chunks[k].tokens.size(), raw.tokens[k].size()) << k;
    for (size_t i = 0; i < raw.tokens[k].size(); ++i) {
      EXPECT_EQ(a.chunks[k].tokens[i].id, raw.tokens[k][i].id);
      EXPECT_EQ(a.chunks[k].tokens[i].frame, raw.tokens[k][i].frame);
      EXPECT_EQ(a.chunks[k].tokens[i].duration, raw.tokens[k][i].duration);
    }
  }
  // Progress must arrive at the total by the final chunk.
  EXPECT_EQ(a.chunks.back().chunk.done, a.chunks.back().chunk.total);
}

TEST(TranscriptionRun, SamplesInSegmentsOut) {
  Engine& e = engine();
  const Assembled& a = assembled();
  ASSERT_FALSE(a.segments.empty());
  const double duration = (double)speech().size() / 16000.0;
  // Every word the chunks brought is in exactly one segment, in order.
  std::vector<vs_token> all;
  // Token frames count from their chunk's start. Adding first_frame places them in the whole
  // audio: frame 10 of a chunk that begins at frame 25 becomes 35.
  for (const Seen& s : a.chunks)
    for (vs_token t : s.tokens) all.push_back({t.id, t.frame + s.chunk.first_frame, t.duration});
  uint64_t words = 0;
  std::string joined;
  double last = 0;
  for (const Segment& s : a.segments) {
    EXPECT_FALSE(s.text.empty());
    ASSERT_FALSE(s.words.empty());
    // Compared exactly, because a segment's bounds are those of its first and last word and not
    // computed anew.
    EXPECT_EQ(s.start, s.words.front().start);
    EXPECT_EQ(s.end, s.words.back().end);
    for (const Word& w : s.words) {
      EXPECT_LE(w.start, w.end);
      // `last` holds the previous word's start, not its end, and carries over from one segment to
      // the next. Words must therefore start in order across the whole transcript, while equal
      // starts are allowed.
      EXPECT_GE(w.start, last - 1e-9);
      EXPECT_LE(w.end, duration);
      last = w.start;
      joined += w.text;
    }
    words += s.words.size();
  }
  // The total is checked against a count made from the raw tokens, so a word lost or doubled at a
  // chunk border shows up.
  EXPECT_EQ(words, count_words(e.model.get(), all));
  std::string text = tokens_text(e.model.get(), all.data(), all.size());
  // The words were joined without blanks, so the blanks are taken out of the token text before the
  // two are compared. This checks spelling and order, which the count cannot.
  std::string squeezed;
  for (char c : text)
    if (c != ' ') squeezed += c;
  EXPECT_EQ(joined, squeezed);
}

TEST(TranscriptionRun, HandlerStopsAfterTheFirstChunk) {
  Engine& e = engine();
  ASSERT_NE(e.session.get(), nullptr);
  int calls = 0;
  // Returning true asks for a stop. That is not a failure: the result holds a value, and the value
  // is false because the run did not reach its end.
  auto result = run_transcription(e.session.get(), speech(), [&](const Chunk&) {
    ++calls;
    return true;
  });
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_EQ(calls, 1);
}

TEST(TranscriptionRun, FailureInTheHandlerReachesTheCaller) {
  Engine& e = engine();
  ASSERT_NE(e.session.get(), nullptr);
  // A type local to this test, so the catch below matches only what the handler itself threw.
  struct Broken : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  int calls = 0;
  // The exception has to pass through the run with its type and message intact. "chunk 0" shows
  // that it is the first call's own.
  try {
    (void)run_transcription(e.session.get(), speech(), [&](const Chunk& c) -> bool {
      ++calls;
      throw Broken("chunk " + std::to_string(c.index));
    });
    ADD_FAILURE() << "nothing thrown";
  } catch (const Broken& b) {
    EXPECT_STREQ(b.what(), "chunk 0");
  }
  EXPECT_EQ(calls, 1);  // the run stopped at the failure
  // The session is whole afterwards.
  auto again = run_transcription(e.session.get(), speech(), [](const Chunk&) { return false; });
  EXPECT_EQ(again, true);
}

TEST(TranscriptionRun, EmptySamplesAndEngineFailure) {
  Engine& e = engine();
  ASSERT_NE(e.session.get(), nullptr);
  int calls = 0;
  auto handler = [&](const Chunk&) {
    ++calls;
    return false;
  };
  // No samples count as a completed run, with no chunk delivered.
  EXPECT_EQ(run_transcription(e.session.get(), {}, handler), true);
  // A null session gives an error text instead of a result, again before the handler is called.
  auto failed = run_transcription(nullptr, speech(), handler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "out of memory while transcribing");
  EXPECT_EQ(calls, 0);
}

TEST(TranscriptionRun, BackendDescription) {
  EXPECT_FALSE(backend_description().empty());
  // The engine's text goes through lossy_utf8, so the description must equal the converted text.
  EXPECT_EQ(backend_description(), lossy_utf8(vs_engine_backend()));
}

// The assembled transcript says the same in every format.
TEST(TranscriptionRun, EveryFormatAgrees) {
  const Assembled& a = assembled();
  ASSERT_FALSE(a.segments.empty());
  const double duration = (double)speech().size() / 16000.0;
  // A format that fails is recorded with its error and gives an empty text, so the test reports
  // which format it was.
  auto render = [&](const std::string& format, bool times = false) {
    auto r = text_in_format(format, "speech.wav", duration, model_name(engine().model.get()), a.segments,
                            times, std::nullopt, std::nullopt);
    if (!r) {
      ADD_FAILURE() << format << ": " << r.error().key << " " << r.error().detail;
      return std::string();
    }
    return *r;
  };

  // Plain text: one line per segment.
  std::vector<std::string> txt = lines_of(render("txt"));
  ASSERT_EQ(txt.size(), a.segments.size());
  for (size_t i = 0; i < txt.size(); ++i) EXPECT_EQ(txt[i], a.segments[i].text);
  std::vector<std::string> timed = lines_of(render("txt", true));
  ASSERT_EQ(timed.size(), a.segments.size());
  for (size_t i = 0; i < timed.size(); ++i)
    EXPECT_EQ(timed[i].substr(timed[i].find("  ") + 2), a.segments[i].text);
  // Markdown: the heading and one paragraph per segment.
  std::vector<std::string> md = lines_of(render("md"));
  // Each segment adds an empty line and its paragraph to the heading: three segments make seven
  // lines.
  ASSERT_EQ(md.size(), 2 * a.segments.size() + 1);
  EXPECT_EQ(md[0], "# speech.wav");

  // JSON: the segments and words read back, to the millisecond.
  auto doc = nlohmann::json::parse(render("json"));
  ASSERT_EQ(doc["segments"].size(), a.segments.size());
  for (size_t i = 0; i < a.segments.size(); ++i) {
    const Segment& s = a.segments[i];
    const auto& j = doc["segments"][i];
    EXPECT_EQ(j["text"], s.text);
    // Half a millisecond is the most that rounding to whole milliseconds can move a time.
    EXPECT_NEAR(j["start"].get<double>(), s.start, 0.0005);
    EXPECT_NEAR(j["end"].get<double>(), s.end, 0.0005);
    ASSERT_EQ(j["words"].size(), s.words.size());
    for (size_t k = 0; k < s.words.size(); ++k) {
      EXPECT_EQ(j["words"][k]["word"], s.words[k].text);
      EXPECT_NEAR(j["words"][k]["start"].get<double>(), s.words[k].start, 0.0005);
    }
  }
  EXPECT_EQ(doc["model"], model_name(engine().model.get()));

  // SubRip and WebVTT: the same cues as the JSON captions, with the same times
  // and lines, and together every word of the transcript in order.
  const auto& captions = doc["captions"];
  ASSERT_FALSE(captions.empty());
  std::vector<std::string> srt = lines_of(render("srt"));
  std::vector<std::string> vtt = lines_of(render("vtt"));
  ASSERT_GE(vtt.size(), 2u);
  EXPECT_EQ(vtt[0], "WEBVTT");
  // SubRip starts with its first cue, while WebVTT has its header and an empty line before it.
  size_t at_srt = 0, at_vtt = 2;
  std::string cue_words;
  for (size_t k = 0; k < captions.size(); ++k) {
    const auto& c = captions[k];
    // Rounded and not cut, since a time such as 1.001 s may be stored slightly below its decimal
    // value and would lose a millisecond.
    auto ms = [](double seconds) { return (int64_t)std::llround(seconds * 1000); };
    // 3723004 ms becomes 01:02:03 and 004, with the separator between seconds and milliseconds
    // left to the caller.
    auto stamp = [](int64_t t, char sep) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%03lld", (long long)(t / 3600000),
                    (long long)(t / 60000 % 60), (long long)(t / 1000 % 60), sep,
                    (long long)(t % 1000));
      return std::string(buf);
    };
    int64_t start = ms(c["start"].get<double>()), end = ms(c["end"].get<double>());
    // Both files are walked in one loop through pointers, so moving *at moves the position outside
    // the loop. SubRip writes a comma before the milliseconds and WebVTT a dot.
    for (auto [lines, at, sep] : {std::tuple{&srt, &at_srt, ','}, std::tuple{&vtt, &at_vtt, '.'}}) {
      ASSERT_LT(*at + 1 + c["lines"].size(), lines->size() + 1) << k;
      EXPECT_EQ((*lines)[*at], std::to_string(k + 1));
      EXPECT_EQ((*lines)[*at + 1], stamp(start, sep) + " --> " + stamp(end, sep));
      for (size_t l = 0; l < c["lines"].size(); ++l)
        EXPECT_EQ((*lines)[*at + 2 + l], c["lines"][l].get<std::string>()) << k;
      *at += 2 + c["lines"].size() + 1;  // and the empty line
    }
    for (const auto& line : c["lines"]) {
      // Split at blanks, so it does not matter where a caption breaks its lines.
      std::istringstream in(line.get<std::string>());
      std::string w;
      while (in >> w) cue_words += w + " ";
    }
  }
  // A cue with two text lines takes five lines: number, times, the two texts and the empty one.
  // Ending exactly at the size shows that nothing follows the last cue.
  EXPECT_EQ(at_srt, srt.size());
  EXPECT_EQ(at_vtt, vtt.size());
  std::string segment_words;
  for (const Segment& s : a.segments)
    for (const Word& w : s.words) segment_words += w.text + " ";
  EXPECT_EQ(cue_words, segment_words);
}

// A tiny speaker model with its diarizer, as a caller keeps them loaded.
struct TinySpeakers {
  // The source holds plain pointers to the two owners above it, so it is usable only while this
  // object lives. The diarizer, made from the model, is destroyed before it.
  ModelPtr model;
  DiarizerPtr diarizer;
  SpeakerSource source;
  TinySpeakers() {
    auto opened = open_model_file(vsf::writer_file("--arch sortformer --preset tiny --seed 1"));
    if (!opened) {
      // Returning here leaves the diarizer null, and the tests assert on that before going
      // further.
      ADD_FAILURE() << opened.error();
      return;
    }
    model = std::move(*opened);
    diarizer.reset(vs_diarizer_new(model.get(), kThreads));
    source.model = model.get();
    source.diarizer = diarizer.get();
    source.speaker_count = vs_model_speakers(model.get());
  }
};

// Speakers found beside the run: numbered from 1 in order of their first word,
// the same on segments, stretches and the JSON export.
TEST(TranscriptionRun, SpeakersAlongTheRun) {
  Engine& e = engine();
  ASSERT_NE(e.session.get(), nullptr);
  TinySpeakers speakers;
  ASSERT_NE(speakers.diarizer, nullptr);
  SpeakerSource& source = speakers.source;
  // The Diarization works for this source: the stretches and the done flag read below are written
  // there.
  Diarization d = new_diarization(source);

  const std::vector<float>& x = speech();
  const double rate = vs_model_sample_rate(e.model.get());
  TokenRun run;
  std::vector<Segment> segments;
  // The handler can only return a bool, so the error text is kept out here. It is checked before
  // the result, so that a stop reports its reason.
  std::string failure;
  auto result = run_transcription(e.session.get(), x, [&](const Chunk& c) {
    // Speakers are found before the tokens are pushed, because push_tokens needs one number for
    // each token of the chunk.
    auto speakers = assign_speakers(d, e.model.get(), x, c);
    if (!speakers) {
      failure = speakers.error();
      return true;
    }
    const std::vector<int32_t>& numbers = *speakers;
    EXPECT_EQ(numbers.size(), c.token_count);
    push_tokens(segments, e.model.get(), c.tokens, c.token_count, numbers.data(), (double)c.start / rate,
                c.first_frame, (double)c.end / rate, c.last, run);
    return false;
  });
  ASSERT_EQ(failure, "");
  ASSERT_EQ(result, true);
  if (auto rest = take_segment(run, e.model.get())) segments.push_back(std::move(*rest));
  // Handing over d by move ends its use; this call writes the stretches and sets source.done.
  ASSERT_TRUE(finish_speakers(std::move(d), x));
  EXPECT_TRUE(source.done);

  ASSERT_FALSE(segments.empty());
  // The highest number so far. A new speaker may exceed it by one at most: 1, 1, 2, 1, 3 passes,
  // while 1, 3 does not.
  uint32_t highest = 0;
  for (const Segment& s : segments) {
    ASSERT_TRUE(s.speaker.has_value());
    EXPECT_GE(*s.speaker, 1u);
    EXPECT_LE(*s.speaker, highest + 1) << "numbered in order of first appearance";
    highest = std::max(highest, *s.speaker);
  }
  EXPECT_EQ(*segments.front().speaker, 1u);
  for (const Stretch& s : source.stretches) {
    EXPECT_GE(s.speaker, 1u);
    // A stretch may only name a speaker who also appears on a segment.
    EXPECT_LE(s.speaker, highest);
    EXPECT_LE(s.start, s.end);
    EXPECT_LE(s.end, (double)x.size() / 16000.0 + 1e-9);
  }

  auto json = text_in_format("json", "speech.wav", (double)x.size() / 16000.0, std::nullopt,
                             segments, false, std::vector<std::string>{},
                             std::string("nemotron-3-diarization"));
  ASSERT_TRUE(json);
  auto doc = nlohmann::json::parse(*json);
  // The list is in number order without gaps, so speaker n stands at position n - 1. The export
  // got an empty list of names, hence "Speaker 1" and so on.
  ASSERT_EQ(doc["speakers"].size(), highest);
  for (uint32_t n = 1; n <= highest; ++n) {
    EXPECT_EQ(doc["speakers"][n - 1]["id"], n);
    EXPECT_EQ(doc["speakers"][n - 1]["name"], "Speaker " + std::to_string(n));
  }
  for (size_t i = 0; i < segments.size(); ++i)
    EXPECT_EQ(doc["segments"][i]["speaker"], *segments[i].speaker);
}

// ---- the chunk handling every transcription shares ----

namespace {

// Undoes what copy did to the pointer. The result points into `s`, which must therefore outlive it
// and keep its tokens unchanged.
Chunk as_chunk(const Seen& s) {
  Chunk c = s.chunk;
  c.tokens = s.tokens.data();
  c.token_count = s.tokens.size();
  return c;
}

// One delivery of a chunk of the straight run; `blank` delivers it without tokens.
struct Delivery {
  size_t index;
  bool blank = false;
};

// What one feed left behind. `settled` holds either the error or, on success, the last waiting
// segment if there was one.
struct Fed {
  Result<std::optional<Segment>> settled{std::nullopt};
  std::vector<Segment> segments;
  std::vector<size_t> added;  // segments each delivery added
  // Filled by the callback of settle_chunks, one entry for each chunk it goes through again.
  std::vector<uint64_t> rebuilt_words;
};

// Feeds the deliveries as a caller's handler would, then settles the run.
Fed feed(const std::vector<Delivery>& deliveries, bool rebuild, SpeakerSource* speakers = nullptr,
         size_t quiet_after = SIZE_MAX) {
  const Assembled& a = assembled();
  ChunkRun run = new_chunk_run(engine().model.get(), speech(), speakers);
  Fed f;
  for (size_t k = 0; k < deliveries.size(); ++k) {
    // Speakers are dropped before delivery k is handled, so 1 lets the first chunk through with
    // them. The default of SIZE_MAX is never reached.
    if (k == quiet_after) drop_speakers(run);
    // A copy, so blanking its tokens leaves the shared run as it was. It also stays alive for this
    // whole pass, which `c` needs since it points into it.
    Seen s = a.chunks.at(deliveries[k].index);
    if (deliveries[k].blank) s.tokens.clear();
    Chunk c = as_chunk(s);
    // A chunk that is turned down here must not be pushed. The 0 keeps `added` in step with the
    // deliveries.
    if (!keep_chunk(run, c)) {
      f.added.push_back(0);
      continue;
    }
    auto added = push_chunk(run, c, c.last);
    if (!added) {
      // An error ends the feed before settling, so the segments stay empty.
      f.settled = fail(added.error());
      return f;
    }
    f.added.push_back(added->segments.size());
  }
  f.settled = settle_chunks(run, rebuild, [&](const Chunk&, const ChunkAdded& added) {
    f.rebuilt_words.push_back(added.words);
  });
  // Taken only after settling, because a rebuild changes the segments gathered live.
  f.segments = std::move(run.segments);
  // The tail is returned apart from run.segments and belongs at the end.
  if (f.settled && *f.settled) f.segments.push_back(**f.settled);
  return f;
}

// Times are compared exactly: the same tokens must give the same values on either way through. The
// size check comes first because the loop indexes both lists.
void expect_same_text(const std::vector<Segment>& got, const std::vector<Segment>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].text, want[i].text) << i;
    EXPECT_EQ(got[i].start, want[i].start) << i;
    EXPECT_EQ(got[i].end, want[i].end) << i;
    EXPECT_EQ(got[i].speaker, want[i].speaker) << i;
  }
}

}  // namespace

TEST(ChunkRun, RepeatedAndMissingChunks) {
  const Assembled& a = assembled();
  const size_t n = a.chunks.size();
  ASSERT_GE(n, 2u);
  std::vector<Delivery> straight;
  for (size_t i = 0; i < n; ++i) straight.push_back({i});

  struct Case {
    const char* name;
    std::vector<Delivery> deliveries;
    bool rebuild;
    const char* failure;  // null: the straight transcript comes out
  };
  std::vector<Delivery> last_twice = straight;
  last_twice.push_back({n - 1});
  // With two chunks the order is 0 without tokens, 1, then 0 with its tokens. The words of chunk 0
  // thus arrive last and must still come out first.
  std::vector<Delivery> blank_first = {{0, true}};
  for (size_t i = 1; i < n; ++i) blank_first.push_back({i});
  blank_first.push_back({0});
  std::vector<Delivery> gap = {{n - 1}, {n - 1}};  // index 0 never came
  std::vector<Delivery> gap_once = {{n - 1}};
  const Case cases[] = {
      {"each once", straight, true, nullptr},
      {"the last twice", last_twice, true, nullptr},
      {"a blank first delivery replaced later", blank_first, true, nullptr},
      {"an index never came, with a repeat", gap, true, kChunkMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fed f = feed(c.deliveries, c.rebuild);
    if (c.failure) {
      ASSERT_FALSE(f.settled);
      EXPECT_EQ(f.settled.error(), c.failure);
      continue;
    }
    ASSERT_TRUE(f.settled) << f.settled.error();
    expect_same_text(f.segments, a.segments);
  }

  // A repeat adds nothing when it comes, and the rebuild counts each chunk's words.
  Fed twice = feed(last_twice, true);
  EXPECT_EQ(twice.added.back(), 0u);
  // One entry per chunk and not per delivery: n + 1 deliveries give n entries, so the repeated
  // chunk's words count once.
  ASSERT_EQ(twice.rebuilt_words.size(), n);
  uint64_t words = 0;
  for (uint64_t w : twice.rebuilt_words) words += w;
  uint64_t want = 0;
  for (const Segment& s : a.segments) want += s.words.size();
  EXPECT_EQ(words, want);

  // Without a repeat nothing is looked for: a gap passes, and without the
  // rebuild (a stopped run) a repeat leaves the live transcript and its tail.
  EXPECT_TRUE(feed(gap_once, true).settled);
  Fed stopped = feed(gap, false);
  ASSERT_TRUE(stopped.settled);
  EXPECT_FALSE(stopped.segments.empty());
}

TEST(ChunkRun, SpeakersRenumberedOnRebuildAndDroppedWhenQuiet) {
  Engine& e = engine();
  ASSERT_NE(e.session.get(), nullptr);
  const size_t n = assembled().chunks.size();
  TinySpeakers speakers;
  ASSERT_NE(speakers.diarizer, nullptr);
  SpeakerSource& source = speakers.source;

  std::vector<Delivery> straight, again;
  for (size_t i = 0; i < n; ++i) straight.push_back({i});
  // Chunk 0 comes again after the last one, which makes the settling go over the chunks once more.
  again = straight;
  again.push_back({0});
  Fed plain = feed(straight, true, &source);
  ASSERT_TRUE(plain.settled);
  ASSERT_FALSE(plain.segments.empty());
  EXPECT_EQ(plain.segments.front().speaker, 1u);
  // The same source serves a second run, and expect_same_text compares speakers too. The numbering
  // must therefore start again from 1 and not continue from the earlier run.
  Fed rebuilt = feed(again, true, &source);
  ASSERT_TRUE(rebuilt.settled);
  expect_same_text(rebuilt.segments, plain.segments);

  // Quiet after the first chunk: no segment keeps a speaker, the tail neither.
  Fed quiet = feed(straight, true, &source, 1);
  ASSERT_TRUE(quiet.settled);
  ASSERT_FALSE(quiet.segments.empty());
  for (const Segment& s : quiet.segments) EXPECT_FALSE(s.speaker.has_value());
}
