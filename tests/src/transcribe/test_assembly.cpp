/*
 * Feeds short token specs to push_tokens and checks which segments come out and what stays behind
 * in the TokenRun. Model turns a spec into vs_token values, and push delivers them as one chunk
 * and returns just the segments that this call completed. Each test owns its TokenRun, so repeated
 * pushes on one run act as consecutive chunks of the same audio, and take_segment collects what
 * still waits after them. Expected times are frame counts times 0.08 s, added to the chunk's
 * start.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "transcribe/assembly.h"
#include "vocabulary.h"

using namespace vesmer;

namespace {

// A model of 0.08 s frames whose vocabulary holds the pieces the test names.
struct Model {
  Vocabulary vocab;
  std::string name;
  explicit Model(std::string n = "test-model") : name(std::move(n)) {}
  // Sets the rate, hop and name on every call, writing through the const pointer the vocabulary
  // hands out. A hop of 160 samples at 16000 Hz is 10 ms, so a 0.08 s frame spans eight hops.
  const vs_model* get() {
    vs_model* m = const_cast<vs_model*>(vocab.model());
    m->features.sample_rate = 16000;
    m->features.hop_length = 160;
    std::snprintf(m->name, sizeof m->name, "%s", name.c_str());
    return m;
  }
  // "piece@frame/duration" items, blank-separated; duration defaults to 2.
  std::vector<vs_token> tokens(const std::string& spec) {
    std::vector<vs_token> out;
    std::istringstream in(spec);
    std::string item;
    while (in >> item) {
      size_t at = item.find('@');
      std::string piece = item.substr(0, at);
      std::string rest = item.substr(at + 1);
      int duration = 2;
      size_t slash = rest.find('/');
      // "_long@0/20" gives frame 0 and duration 20. In "_The@2" there is no slash, so the default
      // stays and substr(0, npos) below takes all of "2".
      if (slash != std::string::npos) duration = std::stoi(rest.substr(slash + 1));
      out.push_back({vocab.id(piece), std::stoi(rest.substr(0, slash)), duration});
    }
    return out;
  }
};

// Frames in the spec count from the chunk's own start, t0 in seconds; first_frame is that start in
// frames of the whole audio.
std::vector<Segment> push(Model& m, TokenRun& run, const std::string& spec, double t0,
                          int32_t first_frame, double t1, bool finish,
                          const std::vector<int32_t>* speakers = nullptr) {
  std::vector<vs_token> t = m.tokens(spec);
  const vs_model* model = m.get();
  std::vector<Segment> out;
  push_tokens(out, model, t.data(), t.size(), speakers ? speakers->data() : nullptr, t0,
              first_frame, t1, finish, run);
  return out;
}

}  // namespace

TEST(TokenRun, UnfinishedSentenceWaitsForTheNextChunk) {
  Model m;
  TokenRun run;
  // Chunk 1 covers 0-2 s (frames 0-24); its sentence runs on.
  auto first = push(m, run, "_The@2 _cat@6 _sat@10", 0.0, 0, 2.0, false);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(run.tokens.size(), 3u);
  EXPECT_EQ(run.marks.size(), 3u);
  EXPECT_EQ(run.ends.size(), 3u);

  // Chunk 2 starts at 2 s, frame 25.
  auto second = push(m, run, "_down@1 .@3 _Then@10 _it@14", 2.0, 25, 4.0, false);
  ASSERT_EQ(second.size(), 1u);
  const Segment& s = second[0];
  EXPECT_EQ(s.text, "The cat sat down.");
  ASSERT_EQ(s.words.size(), 4u);
  EXPECT_EQ(s.words[0].text, "The");
  EXPECT_DOUBLE_EQ(s.words[0].start, 2 * 0.08);
  EXPECT_DOUBLE_EQ(s.words[3].start, 2.0 + 1 * 0.08);
  EXPECT_DOUBLE_EQ(s.start, s.words[0].start);
  EXPECT_DOUBLE_EQ(s.end, s.words[3].end);
  EXPECT_FALSE(s.speaker);
  EXPECT_EQ(run.tokens.size(), 2u);
  // Stored frames count from the start of the audio.
  EXPECT_EQ(run.tokens[0].frame, 25 + 10);

  auto rest = take_segment(run, m.get());
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->text, "Then it");
  EXPECT_DOUBLE_EQ(rest->start, 2.0 + 10 * 0.08);
  EXPECT_TRUE(run.tokens.empty() && run.marks.empty() && run.ends.empty());
  EXPECT_FALSE(take_segment(run, m.get()));
}

TEST(TokenRun, FinishFlagEmptiesTheRun) {
  Model m;
  TokenRun run;
  // With finish set, the tail comes out as a segment although no full stop ends it.
  auto out = push(m, run, "_One@0 _two@3 .@5 _Three@9 _four@12", 0.0, 0, 2.0, true);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].text, "One two.");
  EXPECT_EQ(out[1].text, "Three four");
  EXPECT_TRUE(run.tokens.empty());
}

TEST(TokenRun, WordEndsStayInsideTheChunkAndBeforeTheNextWord) {
  Model m;
  TokenRun run;
  // "_long" lasts 20 frames but the next word starts 4 frames later; "_tail"
  // reaches past the chunk's end at 1 s.
  auto out = push(m, run, "_long@0/20 _tail@4/30", 0.0, 0, 1.0, true);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].words.size(), 2u);
  EXPECT_DOUBLE_EQ(out[0].words[0].end, 4 * 0.08);
  EXPECT_DOUBLE_EQ(out[0].words[1].end, 1.0);
  // A chunk end before the word's start: the end is never before the start.
  TokenRun run2;
  auto late = push(m, run2, "_late@20", 0.0, 0, 1.0, true);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_DOUBLE_EQ(late[0].words[0].end, late[0].words[0].start);
}

TEST(TokenRun, LanguageOfTheEnglishModelAndOfTheGuess) {
  Model v2(kEnglishOnlyModel);
  TokenRun run;
  // One word is enough here: the language is set without counting words for a guess.
  push(v2, run, "_Ja@0", 0.0, 0, 1.0, false);
  EXPECT_EQ(run.language, std::optional<std::string>("en"));
  EXPECT_EQ(run.guess.counted, 0u);

  Model v3("parakeet-tdt-0.6b-v3");
  TokenRun guess;
  push(v3, guess, "_hm@0", 0.0, 0, 1.0, false);
  EXPECT_FALSE(guess.language);  // too few words: counted for the next try
  EXPECT_EQ(guess.guess.counted, 1u);
  std::string german;
  const char* words[] = {"_Der", "_Hund", "_und", "_die", "_Katze", "_sind", "_nicht",
                         "_mit", "_dem", "_Auto", "_gefahren", "_aber", "_sie", "_haben",
                         "_das", "_Haus", "_gesehen", "_und", "_ist", "_ein", "_sehr"};
  int f = 0;
  for (const char* w : words) german += std::string(w) + "@" + std::to_string(f += 3) + " ";
  // These 21 words join the one already counted, which makes 22 and is enough for a guess.
  push(v3, guess, german, 1.0, 13, 5.0, false);
  EXPECT_EQ(guess.language, std::optional<std::string>("de"));
  EXPECT_EQ(guess.guess.counted, 22u);
}

TEST(TokenRun, SpeakersSplitSentencesAndNameSegments) {
  Model m;
  TokenRun run;
  // One number per token. The text has no punctuation, so the change from 1 to 2 alone makes the
  // cut.
  std::vector<int32_t> speakers = {1, 1, 2, 2};
  auto out = push(m, run, "_yes@0 _sir@3 _no@6 _way@9", 0.0, 0, 2.0, true, &speakers);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].speaker, std::optional<uint32_t>(1));
  EXPECT_EQ(out[1].speaker, std::optional<uint32_t>(2));
  EXPECT_TRUE(run.speakers.empty());
}

TEST(TokenRun, CountWordsAndGuess) {
  Model m;
  // "b" has no leading underscore and continues "_a", and the full stop is no word, so four tokens
  // make two words.
  auto t = m.tokens("_a@0 b@1 _c@3 .@4");
  EXPECT_EQ(count_words(m.get(), t), 2u);
  EXPECT_EQ(count_words(m.get(), {}), 0u);
  EXPECT_FALSE(guess_language({}));
  EXPECT_EQ(tokens_text(m.get(), t.data(), t.size()), "ab c.");
}
