// Speaker numbers from hand-made probability tables on a two-speaker model
// with 80 ms frames, for words of a hand-made vocabulary with 80 ms frames.
#include <gtest/gtest.h>

#include <cstdio>

#include "dia_model.h"
#include "transcribe/handles.h"
#include "transcribe/speakers.h"
#include "vocabulary.h"

using namespace vesmer;

namespace {

const char* kTwo = "--arch sortformer --preset micro --seed 1 --set stack=8";

struct Speech {
  Vocabulary vocab;
  const vs_model* get() {
    vs_model* m = const_cast<vs_model*>(vocab.model());
    m->features.sample_rate = 16000;
    m->features.hop_length = 160;
    return m;
  }
};

// Per frame: which of the two engine speakers talks (probability 0.9 vs 0.1).
std::vector<float> frames(const std::string& who) {
  std::vector<float> p;
  for (char c : who) {
    p.push_back(c == '0' ? 0.9f : 0.1f);
    p.push_back(c == '1' ? 0.9f : 0.1f);
  }
  return p;
}

// A two-speaker model with a live one-thread diarizer behind a SpeakerSource.
struct LiveSource {
  DiaModel dia{kTwo};
  DiarizerPtr diarizer{dia.m ? vs_diarizer_new(dia.m, 1) : nullptr};
  SpeakerSource source;
  LiveSource() {
    source.model = dia.m;
    source.diarizer = diarizer.get();
  }
};

// One word ending about 10 s in, over `seconds` of a faint, even noise.
struct LateWord {
  Speech speech;
  std::vector<vs_token> tokens;
  std::vector<float> samples;
  Chunk chunk;
  explicit LateWord(int seconds) : tokens{{speech.vocab.id("_late"), 120, 4}}, samples((size_t)seconds * 16000) {
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * (float)((i * 7919) % 200) / 200.0f;
    chunk.tokens = tokens.data();
    chunk.token_count = 1;
  }
};

}  // namespace

TEST(Speakers, NumberedByFirstWordWhateverTheEngineIndex) {
  LiveSource live;
  ASSERT_NE(live.dia.m, nullptr);
  ASSERT_NE(live.diarizer, nullptr);
  SpeakerSource& source = live.source;
  source.speaker_count = vs_model_speakers(live.dia.m);
  source.stretches = {{0, 1, 9}};
  Diarization d = new_diarization(source);
  EXPECT_TRUE(source.stretches.empty());
  ASSERT_EQ(d.numbers.size(), 2u);

  // Engine speaker 1 talks first (frames 0-9), then speaker 0 (10-19).
  d.probabilities = frames("11111111110000000000");
  d.flushed = true;  // nothing more to feed: the table above is all there is

  Speech speech;
  std::vector<vs_token> tokens = {{speech.vocab.id("_hi"), 1, 2},   {speech.vocab.id("_there"), 4, 2},
                                  {speech.vocab.id("_yo"), 12, 2},  {speech.vocab.id("u"), 14, 2}};
  std::vector<float> samples(20 * 1280, 0.0f);
  Chunk chunk;
  chunk.tokens = tokens.data();
  chunk.token_count = tokens.size();
  chunk.end = (int64_t)samples.size();
  auto got = assign_speakers(d, speech.get(), samples, chunk);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<int32_t>{1, 1, 2, 2}));
  EXPECT_EQ(d.numbered, 2);
  EXPECT_EQ(d.numbers, (std::vector<int32_t>{2, 1}));

  // A chunk without words gives nothing.
  Chunk empty;
  auto none = assign_speakers(d, speech.get(), samples, empty);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(finish_speakers(std::move(d), samples));
  EXPECT_TRUE(source.done);
  ASSERT_EQ(source.stretches.size(), 2u);
  EXPECT_EQ(source.stretches[0].speaker, 1u);
  EXPECT_DOUBLE_EQ(source.stretches[0].start, 0.0);
  EXPECT_DOUBLE_EQ(source.stretches[0].end, 10 * 1280 / 16000.0);
  EXPECT_EQ(source.stretches[1].speaker, 2u);
}

TEST(Speakers, SilentSpeakerGetsNoStretches) {
  DiaModel dia(kTwo);
  ASSERT_NE(dia.m, nullptr);
  SpeakerSource source;
  source.model = dia.m;
  Diarization d;
  d.source = &source;
  d.numbers = {0, 1};  // only engine speaker 1 ever won a word
  d.probabilities = frames("0000011111");
  d.flushed = true;
  ASSERT_TRUE(finish_speakers(std::move(d), {}));
  ASSERT_EQ(source.stretches.size(), 1u);
  EXPECT_EQ(source.stretches[0].speaker, 1u);
  EXPECT_DOUBLE_EQ(source.stretches[0].start, 5 * 1280 / 16000.0);
}

TEST(Speakers, FeedsAheadOfTheLastWordThenFlushesOnce) {
  LiveSource live;
  ASSERT_NE(live.dia.m, nullptr);
  ASSERT_NE(live.diarizer, nullptr);
  SpeakerSource& source = live.source;
  Diarization d = new_diarization(source);
  // A word ending about 10 s in, over 12 s of audio: the feed goes to the end
  // (10 s + 31 s is past it).
  LateWord w(12);
  Speech& speech = w.speech;
  const std::vector<float>& samples = w.samples;
  auto got = assign_speakers(d, speech.get(), samples, w.chunk);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::vector<int32_t>{1});
  EXPECT_EQ(d.fed, samples.size());
  // Enough frames to cover the word, or everything flushed.
  EXPECT_TRUE(d.flushed || d.probabilities.size() / 2 * 1280 >= 124 * 1280);
  size_t collected = d.probabilities.size();
  EXPECT_GT(collected, 0u);
  ASSERT_TRUE(finish_speakers(std::move(d), samples));  // nothing more is fed
  EXPECT_TRUE(source.done);
}

TEST(Speakers, AStopEndsTheFeedAndTheTurnsAsStoppedAndLeavesTheDiarizerWhole) {
  // The run's stop, answered from the n-th question on: in the feed ahead of a chunk's words,
  // in the feed of the rest after the run, before the turns. Each ends with kSpeakersStopped and
  // no turns, and the diarizer then gives a new run what a fresh one gives.
  LateWord w(40);
  Speech& speech = w.speech;
  const std::vector<float>& samples = w.samples;
  const Chunk& chunk = w.chunk;
  auto whole = [&](SpeakerSource& source) {
    Diarization d = new_diarization(source);
    EXPECT_TRUE(assign_speakers(d, speech.get(), samples, chunk));
    EXPECT_TRUE(feed_rest(d, samples));
    return d.probabilities;
  };
  LiveSource fresh;
  ASSERT_NE(fresh.diarizer, nullptr);
  const std::vector<float> want = whole(fresh.source);
  ASSERT_FALSE(want.empty());

  LiveSource live;
  SpeakerSource& source = live.source;
  int asked = 0, stop_from = 0;
  source.stopping = [&] { return ++asked >= stop_from; };
  // How often a whole run asks: before each step of the diarizer and between its layers, and once
  // before the turns.
  stop_from = INT32_MAX;
  {
    Diarization d = new_diarization(source);
    ASSERT_TRUE(assign_speakers(d, speech.get(), samples, chunk));
    ASSERT_TRUE(finish_speakers(std::move(d), samples));
  }
  const int questions = asked;
  ASSERT_GT(questions, 3);
  for (int n : {1, 2, questions - 1, questions}) {
    SCOPED_TRACE(n);
    asked = 0;
    stop_from = n;
    source.stretches.clear();
    source.done = false;
    Diarization d = new_diarization(source);
    auto got = assign_speakers(d, speech.get(), samples, chunk);
    auto finished = got ? finish_speakers(std::move(d), samples) : Result<>(fail(got.error()));
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), kSpeakersStopped);
    EXPECT_TRUE(source.stretches.empty());
    EXPECT_FALSE(source.done);
    stop_from = INT32_MAX;
    EXPECT_EQ(whole(source), want);
  }
}

namespace {

// A word over frames [a, b) of 80 ms.
Word word_at(int a, int b, const char* text) { return {a * 0.08, b * 0.08, text}; }

Segment sentence_of(std::vector<Word> words, const std::string& text) {
  Segment s;
  s.words = std::move(words);
  s.text = text;
  s.start = s.words.empty() ? 0 : s.words.front().start;
  s.end = s.words.empty() ? 0 : s.words.back().end;
  return s;
}

// The first `n` frames of a table.
std::vector<float> head(const std::vector<float>& p, size_t n) { return {p.begin(), p.begin() + (ptrdiff_t)n * 2}; }

}  // namespace

// Turns show once their speaker owns a word: before that they wait, and an
// open one is not shown.
TEST(SpeakerSearch, TurnsWaitForTheirSpeakersFirstWord) {
  DiaModel dia(kTwo);
  ASSERT_NE(dia.m, nullptr);
  SpeakerSearch s = new_speaker_search(dia.m);
  ASSERT_EQ(s.frame_samples, 1280);
  // Engine speaker 1 talks in frames 0-4 and from 10 on, speaker 0 in 5-9.
  const std::vector<float> p = frames("1111100000111");
  // "yes" lies in speaker 0's turn, "no" in speaker 1's second one.
  const std::vector<Segment> words = {sentence_of({word_at(6, 9, "yes"), word_at(10, 12, "no")}, "yes no")};
  const std::vector<vs_span> spans = word_spans(words, 16000);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].start, 6 * 1280);

  advance_speaker_search(s, dia.m, head(p, 5), spans);
  EXPECT_EQ(s.placed, 0u);
  EXPECT_TRUE(s.open_stretches.empty());  // speaker 1 talks but owns no word

  advance_speaker_search(s, dia.m, head(p, 10), spans);
  EXPECT_EQ(s.placed, 1u);
  EXPECT_EQ(s.numbers, (std::vector<int32_t>{1, 0}));
  EXPECT_TRUE(s.closed.empty());
  ASSERT_EQ(s.pending.size(), 1u);  // speaker 1's first turn
  ASSERT_EQ(s.open_stretches.size(), 1u);
  EXPECT_EQ(s.open_stretches[0].speaker, 1u);
  EXPECT_DOUBLE_EQ(s.open_stretches[0].start, 5 * 0.08);
  EXPECT_DOUBLE_EQ(s.open_stretches[0].end, 10 * 0.08);

  advance_speaker_search(s, dia.m, p, spans);
  EXPECT_EQ(s.placed, 2u);
  EXPECT_EQ(s.numbers, (std::vector<int32_t>{1, 2}));
  EXPECT_TRUE(s.pending.empty());
  // In the order the turns ended.
  ASSERT_EQ(s.closed.size(), 2u);
  EXPECT_EQ(s.closed[0].speaker, 2u);
  EXPECT_DOUBLE_EQ(s.closed[0].start, 0.0);
  EXPECT_DOUBLE_EQ(s.closed[0].end, 5 * 0.08);
  EXPECT_EQ(s.closed[1].speaker, 1u);
  EXPECT_DOUBLE_EQ(s.closed[1].end, 10 * 0.08);
  ASSERT_EQ(s.open_stretches.size(), 1u);
  EXPECT_EQ(s.open_stretches[0].speaker, 2u);
  EXPECT_DOUBLE_EQ(s.open_stretches[0].start, 10 * 0.08);
  EXPECT_DOUBLE_EQ(s.open_stretches[0].end, 13 * 0.08);
}

// The settled outcome numbers speakers afresh by their first word and cuts a
// sentence where its speaker changes.
TEST(SpeakerSearch, SettledSpeakersSplitSentences) {
  DiaModel dia(kTwo);
  ASSERT_NE(dia.m, nullptr);
  const std::vector<float> p = frames("1111100000");
  const std::vector<Segment> segments = {
      sentence_of({}, "[music]"),
      sentence_of({word_at(0, 2, "Hi,"), word_at(2, 4, "you"), word_at(6, 9, "there.")}, "Hi, you there."),
      sentence_of({word_at(7, 9, "Yes.")}, "Yes."),
  };
  FoundSpeakers found = settle_speaker_search(dia.m, p, segments, word_spans(segments, 16000));
  ASSERT_EQ(found.segments.size(), 4u);
  EXPECT_EQ(found.segments[0].speaker, 1u);
  EXPECT_EQ(found.segments[0].text, "[music]");
  EXPECT_EQ(found.segments[1].text, "Hi, you");
  EXPECT_EQ(found.segments[1].speaker, 1u);
  EXPECT_DOUBLE_EQ(found.segments[1].start, 0.0);
  EXPECT_DOUBLE_EQ(found.segments[1].end, 4 * 0.08);
  EXPECT_EQ(found.segments[1].words.size(), 2u);
  EXPECT_EQ(found.segments[2].text, "there.");
  EXPECT_EQ(found.segments[2].speaker, 2u);
  EXPECT_DOUBLE_EQ(found.segments[2].start, 6 * 0.08);
  // A sentence of one speaker keeps its own text and times.
  EXPECT_EQ(found.segments[3].text, "Yes.");
  EXPECT_EQ(found.segments[3].speaker, 2u);
  ASSERT_EQ(found.stretches.size(), 2u);
  EXPECT_EQ(found.stretches[0].speaker, 1u);
  EXPECT_DOUBLE_EQ(found.stretches[0].end, 5 * 0.08);
  EXPECT_EQ(found.stretches[1].speaker, 2u);
}

TEST(SpeakerSearch, SplitBySpeakerTable) {
  const Segment joined = sentence_of({word_at(0, 1, "a"), word_at(1, 2, "b"), word_at(2, 3, "c")}, "A, b c!");
  struct Case {
    const char* name;
    std::vector<int32_t> numbers;
    std::vector<std::pair<std::string, uint32_t>> want;
  };
  const Case cases[] = {
      {"one speaker keeps the sentence's own text", {2, 2, 2}, {{"A, b c!", 2}}},
      {"a change in the middle", {1, 2, 2}, {{"a", 1}, {"b c", 2}}},
      {"back and forth", {1, 2, 1}, {{"a", 1}, {"b", 2}, {"c", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Segment> got = split_by_speaker({joined}, c.numbers);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, c.want[i].first);
      EXPECT_EQ(got[i].speaker, c.want[i].second);
    }
  }
}

namespace {

// Every chunk's speakers and the stretches of one run over `samples` in chunks of 20 s, each with
// words here and there; `known` says whether the chunks carry the run's total.
struct ChunkedRun {
  std::vector<std::vector<int32_t>> speakers;
  std::vector<Stretch> stretches;
  uint64_t released = 0;  // frames given back before the end
};

ChunkedRun run_in_chunks(const std::vector<float>& samples, bool known) {
  LiveSource live;
  ChunkedRun out;
  if (!live.dia.m || !live.diarizer) return out;
  Speech speech;
  Diarization d = new_diarization(live.source);
  const int64_t length = 20 * 16000;
  const int64_t count = ((int64_t)samples.size() + length - 1) / length;
  for (int64_t i = 0; i < count; ++i) {
    std::vector<vs_token> tokens;
    for (int32_t f = 3 + (int32_t)i; f < 240; f += 17 + (int32_t)i) tokens.push_back({speech.vocab.id("_hi"), f, 2});
    Chunk chunk;
    chunk.tokens = tokens.data();
    chunk.token_count = tokens.size();
    chunk.index = i;
    chunk.start = i * length;
    chunk.end = std::min<int64_t>((i + 1) * length, (int64_t)samples.size());
    chunk.total = known ? (int64_t)samples.size() : 0;
    auto got = assign_speakers(d, speech.get(), samples, chunk);
    if (!got) return out;
    out.speakers.push_back(*got);
  }
  out.released = d.released;
  if (!finish_speakers(std::move(d), samples)) return out;
  out.stretches = live.source.stretches;
  return out;
}

}  // namespace

// A run of known length gives back the values of the frames its chunks are past, keeping only
// which were above 0.5: every word's speaker and every stretch come out as when all are kept.
TEST(Speakers, FramesGivenBackOnceTheChunksArePastThemChangeNothing) {
  std::vector<float> samples(150 * 16000);
  uint32_t x = 12345;
  for (size_t i = 0; i < samples.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    // Loud and quiet stretches of a few seconds, so that the speakers change.
    const float level = (i / 48000) % 3 == 0 ? 0.5f : (i / 48000) % 3 == 1 ? 0.05f : 0.2f;
    samples[i] = level * ((float)(x >> 8) / 8388608.0f - 1.0f);
  }
  const ChunkedRun kept = run_in_chunks(samples, false);
  const ChunkedRun given = run_in_chunks(samples, true);
  ASSERT_EQ(kept.speakers.size(), 8u);
  EXPECT_EQ(kept.released, 0u);
  EXPECT_GT(given.released, 100u);
  EXPECT_EQ(given.speakers, kept.speakers);
  EXPECT_FALSE(kept.stretches.empty());
  ASSERT_EQ(given.stretches.size(), kept.stretches.size());
  for (size_t i = 0; i < kept.stretches.size(); ++i) {
    EXPECT_EQ(given.stretches[i].start, kept.stretches[i].start) << i;
    EXPECT_EQ(given.stretches[i].end, kept.stretches[i].end) << i;
    EXPECT_EQ(given.stretches[i].speaker, kept.stretches[i].speaker) << i;
  }
}
