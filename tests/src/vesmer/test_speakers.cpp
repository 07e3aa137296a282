// Speaker numbers from hand-made probability tables on a two-speaker model
// with 80 ms frames, for words of a hand-made vocabulary with 80 ms frames.
#include <gtest/gtest.h>

#include <cstdio>

#include "dia_model.h"
#include "vesmer/speakers.h"
#include "vesmer/handles.h"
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
  Speech speech;
  // A word ending about 10 s in, over 12 s of audio: the feed goes to the end
  // (10 s + 31 s is past it).
  std::vector<vs_token> tokens = {{speech.vocab.id("_late"), 120, 4}};
  std::vector<float> samples(12 * 16000, 0.0f);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * (float)((i * 7919) % 200) / 200.0f;
  Chunk chunk;
  chunk.tokens = tokens.data();
  chunk.token_count = 1;
  auto got = assign_speakers(d, speech.get(), samples, chunk);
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
