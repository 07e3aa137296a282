#pragma once
// Speaker numbers for a transcription: a streaming diarizer runs beside it,
// each word gets its most likely speaker, and speakers are numbered from 1 in
// the order they first win a word.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transcribe/engine.h"
#include "transcribe/handles.h"
#include "vesmer/transcript_types.h"
#include "vesmer_engine.h"

namespace vesmer {

// The caller's speaker context; the caller keeps the model and diarizer loaded.
struct SpeakerSource {
  std::vector<Stretch> stretches;  // filled by finish_speakers
  const vs_model* model = nullptr;
  vs_diarizer* diarizer = nullptr;
  uint32_t speaker_count = 0;      // probabilities per frame
  std::function<bool()> stop;      // asked by the handler: are speakers no longer wanted?
  // Asked between the diarizer's steps and before the turns are worked out: is the whole run
  // being stopped? A feed or turns cut short by it fail with kSpeakersStopped.
  std::function<bool()> stopping;
  bool done = false;
};

// Speaker assignment state of one transcription.
struct Diarization {
  std::vector<float> probabilities;  // every frame delivered, speaker_count values each
  std::vector<int32_t> numbers;      // per engine speaker: 0, or its number
  SpeakerSource* source = nullptr;
  uint64_t fed = 0;                  // samples fed, from the audio's start
  int32_t numbered = 0;
  bool flushed = false;
  // Frames from the start whose values went back to the system (their pages read as zeros): in a
  // run of known length no word lies before a chunk already had, so only whether each value was
  // above 0.5, all the turns need, is kept for them, as bits.
  uint64_t released = 0;
  std::vector<uint64_t> above;       // bit f * speaker_count + s, for the released frames
  const float* released_in = nullptr;  // the buffer whose pages were given back
  uint64_t released_bytes = 0;
};

// The desktop program's search over a stored transcript.
struct SpeakerSearch {
  std::vector<std::pair<int64_t, int64_t>> open;  // per engine speaker: open flag, start frame
  std::vector<std::array<int64_t, 3>> pending;    // speaker, start frame, end frame
  std::vector<int32_t> numbers;
  std::vector<Stretch> closed;
  std::vector<Stretch> open_stretches;
  uint64_t speakers = 0;
  int64_t frame_samples = 0;
  uint64_t scanned = 0;
  uint64_t placed = 0;
  int32_t numbered = 0;
};

inline constexpr const char* kSpeakersOutOfMemory = "out of memory while telling the speakers apart";
// The failure of a speaker step that the source's `stopping` cut short: not the user's problem.
inline constexpr const char* kSpeakersStopped = "stopped while telling the speakers apart";

Diarization new_diarization(SpeakerSource& source);

// One speaker number per token of the chunk, or a failure text.
Result<std::vector<int32_t>> assign_speakers(Diarization& d, const vs_model* speech,
                                             const std::vector<float>& samples, const Chunk& chunk);

// Feeds the audio the diarizer has not had and its last partial chunk; the samples are not
// needed after this.
Result<> feed_rest(Diarization& d, const std::vector<float>& samples);

// Feeds the rest, and puts the stretches of numbered speakers into the source.
Result<> finish_speakers(Diarization d, const std::vector<float>& samples);

// Gives back the values of frames before `frames` (all frames at most), keeping their bits.
void release_frames(Diarization& d, uint64_t frames);
// The released frames' values again, as 1 or 0 by their bits: the same turns as the values had.
void restore_frames(Diarization& d);

// The frame callback: appends the probabilities to a std::vector<float>.
int collect_frames(void* list, uint64_t first, uint64_t count, const float* probs, uint32_t n_spk);

Result<> flush_diarizer(vs_diarizer* diarizer, std::vector<float>& probabilities);

SpeakerSearch new_speaker_search(const vs_model* model);

// Samples per frame over which the search scores word spans.
inline constexpr int32_t kSearchUnit = 1280;

// Every word's start and end sample at `rate`, over all segments in order; a
// time that is not finite counts as 0.
std::vector<vs_span> word_spans(const std::vector<Segment>& segments, double rate);

// One step of the search over the probabilities delivered so far: numbers the
// speakers of the word spans whose frames have all arrived, scans the new
// frames for turns, closes the ended turns of speakers that own a word and
// rebuilds `open_stretches`. A speaker that owns no word yet shows no turn.
void advance_speaker_search(SpeakerSearch& s, const vs_model* model, const std::vector<float>& probabilities,
                            const std::vector<vs_span>& spans);

// The search's outcome over all probabilities: each word's speaker numbered
// afresh (1, 2, ... in order of first appearance), segments split where the
// speaker changes, and the turns of numbered speakers.
struct FoundSpeakers {
  std::vector<Segment> segments;
  std::vector<Stretch> stretches;
};
FoundSpeakers settle_speaker_search(const vs_model* model, const std::vector<float>& probabilities,
                                    const std::vector<Segment>& segments, const std::vector<vs_span>& spans);

// Segments with the speaker numbers of their words (one per word, in order): a
// segment without words gets speaker 1, one with a single speaker keeps its
// text, any other becomes one segment per run of words of one speaker, its
// text the words joined by single spaces.
std::vector<Segment> split_by_speaker(const std::vector<Segment>& segments, const std::vector<int32_t>& numbers);

// Asked every few thousand frames while turns are worked out: true ends the work.
using TurnsStop = std::function<bool()>;

// The turns of the speakers with a number (per engine speaker, 0 for none), in seconds;
// none when `stopping` said yes.
std::optional<std::vector<Stretch>> numbered_stretches(const vs_model* model, const std::vector<float>& probabilities,
                                                       const std::vector<int32_t>& numbers,
                                                       const TurnsStop& stopping = {});

// Every speaker's turns, by start then speaker; none when `stopping` said yes.
std::optional<std::vector<vs_turn>> speaker_turns(const vs_model* model, const std::vector<float>& probabilities,
                                                  const TurnsStop& stopping = {});

std::vector<int32_t> span_speakers(const vs_model* model, const std::vector<float>& probabilities,
                                   int32_t unit, const std::vector<vs_span>& spans);

// Samples per frame of a model, rounded; NaN gives 0, overflow the largest value.
int64_t frame_samples(const vs_model* model);

// A speaker model with its diarizer (freed before its model); `speakers` is never 0.
struct SpeakerModel {
  ModelPtr model;
  DiarizerPtr diarizer;
  uint32_t speakers = 0;
};

// Opens the speaker model file and makes its diarizer with `threads`; else the
// failure text: the engine's sentence, "bad path", "{name} says what is said,
// not who speaks when" for a transcription model, or "not enough memory to tell
// the speakers apart".
Result<SpeakerModel> open_speaker_model(const std::filesystem::path& path, int32_t threads);

// The speaker context of one transcription, borrowing the model and its diarizer.
SpeakerSource speaker_source(const SpeakerModel& speakers);

}  // namespace vesmer
