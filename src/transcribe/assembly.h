#pragma once
// Tokens to segments: the running buffer of one transcription, cut into finished
// sentences after every chunk, with words, times and the transcript's language.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transcribe/engine.h"
#include "vesmer/transcript_types.h"
#include "vesmer_engine.h"

namespace vesmer {

// Tokens not yet in a finished sentence. Frames count from the start of the
// audio; `marks` holds per token its chunk's start (s) and first frame, so a
// frame f of token i lies at marks[i].first + (f - marks[i].second) * s.
struct TokenRun {
  std::vector<vs_token> tokens;
  std::vector<std::pair<double, int32_t>> marks;
  std::vector<double> ends;         // per token: its word's end in seconds
  std::vector<int32_t> speakers;    // per token, while speakers are found
  vs_language_tally guess{};            // the words so far, until a language is known
  std::optional<std::string> language;  // decided once
};

// Feeds one chunk's tokens (frames relative to the chunk) and appends the
// sentences now known to be finished to `out`. With `finish` the tail is
// finished too. `speakers`, when given, holds one number per chunk token.
void push_tokens(std::vector<Segment>& out, const vs_model* model, const vs_token* tokens,
                 size_t count, const int32_t* speakers, double chunk_start,
                 int32_t first_frame, double chunk_end, bool finish, TokenRun& run);

// Everything left in the run as one segment; none when it is empty.
std::optional<Segment> take_segment(TokenRun& run, const vs_model* model);

// One sentence's segment from its tokens (absolute frames), marks and end times.
Segment build_segment(const vs_model* model, const vs_token* tokens,
                      const std::pair<double, int32_t>* marks, const double* ends,
                      size_t count, std::optional<uint32_t> speaker);

// How many words the tokens make.
uint64_t count_words(const vs_model* model, const std::vector<vs_token>& tokens);

// The engine's language guess over the texts; none when it cannot tell.
std::optional<std::string> guess_language(const std::vector<std::string>& texts);

// Counts one word's text in the guess, its zero characters left out.
void tally_word(vs_language_tally& tally, std::string_view text);
std::optional<std::string> tally_guess(const vs_language_tally& tally);

// The words of a token list (at most one per token).
std::vector<vs_word> token_words(const vs_model* model, const vs_token* tokens, size_t count);

// The one model whose transcripts are English without a guess.
inline constexpr const char* kEnglishOnlyModel = "parakeet-tdt-0.6b-v2";

}  // namespace vesmer
