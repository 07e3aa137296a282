/*
 * Turns recognised tokens, chunk by chunk, into timed segments. push_tokens adds a chunk to the
 * TokenRun, cuts off the sentences the model library finds and leaves the rest for the next chunk;
 * take_segment empties what is left into one segment. The run's tokens, marks and ends, and its
 * speakers when given, are parallel lists: what is added to or taken from one must be added to or
 * taken from the others. The language is guessed from a tally that grows until it gives an answer.
 */
#include "transcribe/assembly.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "vesmer/text.h"

namespace vesmer {

namespace {

// min and max that ignore a NaN operand.
double min_num(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b); }
double max_num(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : std::max(a, b); }

[[noreturn]] void broken(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

}  // namespace

std::vector<vs_word> token_words(const vs_model* model, const vs_token* tokens, size_t count) {
  std::vector<vs_word> words(count);
  if (count == 0) return words;
  uint64_t n = vs_words(model, tokens, count, words.data());
  // The library's count is held to the buffer's size, so resize can only shrink the list.
  words.resize(std::min<uint64_t>(n, count));
  return words;
}

void push_tokens(std::vector<Segment>& out, const vs_model* model, const vs_token* tokens,
                 size_t count, const int32_t* speakers, double chunk_start,
                 int32_t first_frame, double chunk_end, bool finish, TokenRun& run) {
  const double s = vs_model_frame_seconds(model);
  const double t0 = chunk_start, t1 = chunk_end;

  // A word ends no later than the chunk or the next word, and not before it starts.
  std::vector<vs_word> words = token_words(model, tokens, count);
  // A token outside every word keeps the chunk's start as its end.
  std::vector<double> ends(count, t0);
  for (size_t w = 0; w < words.size(); ++w) {
    // With frames of 0.1 s and a chunk from 30 to 60, a word on frames 5 to 12 before one that
    // starts at frame 10 ends at 31.0, not 31.2. The word's own start is applied last, so it wins
    // over both limits.
    double e = min_num(words[w].end * s + t0, t1);
    if (w + 1 < words.size()) e = min_num(e, words[w + 1].start * s + t0);
    e = max_num(e, words[w].start * s + t0);
    for (uint32_t k = 0; k < words[w].count && words[w].first + k < count; ++k)
      ends[words[w].first + k] = e;
  }
  for (size_t i = 0; i < count; ++i) {
    run.ends.push_back(ends[i]);
    vs_token t = tokens[i];
    // Frames are counted on from first_frame; the mark keeps this chunk's start and first frame,
    // so build_segment can time each word by its own chunk when a sentence spans two.
    t.frame += first_frame;
    run.tokens.push_back(t);
    run.marks.emplace_back(t0, first_frame);
  }
  if (speakers) run.speakers.insert(run.speakers.end(), speakers, speakers + count);

  if (!run.language) {
    if (model_name(model) == kEnglishOnlyModel) {
      run.language = "en";
    } else {
      // Counted as they come: hours of words are never all held, nor gone over again per chunk.
      for (const vs_word& w : words)
        tally_word(run.guess, trim_blank(tokens_text(model, tokens + w.first, w.count)));
      run.language = tally_guess(run.guess);
    }
  }

  // Tokens left from an earlier call without speakers would have none here, and the lists would no
  // longer match by index.
  if (speakers && run.speakers.size() != run.tokens.size())
    broken("assertion failed: speaker.is_none_or(|s| s.len() == toks.len())");

  std::vector<vs_sentence> sentences(run.tokens.size());
  int64_t n = vs_sentences(model, run.tokens.data(), run.tokens.size(),
                           speakers ? run.speakers.data() : nullptr,
                           run.language ? run.language->c_str() : nullptr, finish ? 1 : 0,
                           sentences.data());
  if (n <= 0) return;  // out of memory: the tokens wait for the next chunk
  size_t taken = 0;
  for (int64_t k = 0; k < n && (size_t)k < sentences.size(); ++k) {
    const vs_sentence& z = sentences[k];
    std::optional<uint32_t> speaker;
    // The first token's speaker stands for the whole sentence.
    if (speakers) speaker = (uint32_t)run.speakers[z.first];
    out.push_back(build_segment(model, run.tokens.data() + z.first, run.marks.data() + z.first,
                                run.ends.data() + z.first, z.count, speaker));
    taken = (size_t)z.first + z.count;
  }
  run.tokens.erase(run.tokens.begin(), run.tokens.begin() + taken);
  run.marks.erase(run.marks.begin(), run.marks.begin() + taken);
  run.ends.erase(run.ends.begin(), run.ends.begin() + taken);
  if (speakers) run.speakers.erase(run.speakers.begin(), run.speakers.begin() + taken);
}

Segment build_segment(const vs_model* model, const vs_token* tokens,
                      const std::pair<double, int32_t>* marks, const double* ends,
                      size_t count, std::optional<uint32_t> speaker) {
  const double s = vs_model_frame_seconds(model);
  Segment segment;
  const std::vector<vs_word> words = token_words(model, tokens, count);
  segment.words.reserve(words.size());  // the words of hours of segments, without room to spare
  for (const vs_word& w : words) {
    size_t i = w.first;
    Word word;
    // Frame 305 with a mark of 30 s and frame 300 starts at 30 + 5 * 0.1 = 30.5 s.
    word.start = marks[i].first + (double)(tokens[i].frame - marks[i].second) * s;
    word.end = ends[i];
    word.text = tokens_text(model, tokens + i, w.count);
    segment.words.push_back(std::move(word));
  }
  segment.text = tokens_text(model, tokens, count);
  // Without words the times keep Segment's defaults.
  if (!segment.words.empty()) {
    segment.start = segment.words.front().start;
    segment.end = segment.words.back().end;
  }
  segment.speaker = speaker;
  return segment;
}

// Sentence ends are not looked for here. The run's language and tally stay as they are; only the
// tokens and their parallel lists are emptied.
std::optional<Segment> take_segment(TokenRun& run, const vs_model* model) {
  if (run.tokens.empty()) return std::nullopt;
  std::vector<vs_token> tokens = std::move(run.tokens);
  std::vector<std::pair<double, int32_t>> marks = std::move(run.marks);
  std::vector<double> ends = std::move(run.ends);
  std::vector<int32_t> speakers = std::move(run.speakers);
  run.tokens.clear();
  run.marks.clear();
  run.ends.clear();
  run.speakers.clear();
  std::optional<uint32_t> speaker;
  if (!speakers.empty()) speaker = (uint32_t)speakers.front();
  return build_segment(model, tokens.data(), marks.data(), ends.data(), tokens.size(), speaker);
}

uint64_t count_words(const vs_model* model, const std::vector<vs_token>& tokens) {
  return token_words(model, tokens.data(), tokens.size()).size();
}

void tally_word(vs_language_tally& tally, std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  // The C call takes a NUL-terminated string, so a NUL inside the text would hide what follows it.
  for (char ch : text)
    if (ch != '\0') clean += ch;
  vs_language_tally_add(&tally, clean.c_str());
}

std::optional<std::string> tally_guess(const vs_language_tally& tally) {
  const char* code = vs_language_tally_guess(&tally);
  if (!code) return std::nullopt;
  return std::string(code);
}

// The tally of push_tokens over a ready list of texts, here taken untrimmed; no value when the
// tally gives no guess.
std::optional<std::string> guess_language(const std::vector<std::string>& texts) {
  vs_language_tally tally{};
  for (const std::string& t : texts) tally_word(tally, t);
  return tally_guess(tally);
}

}  // namespace vesmer
