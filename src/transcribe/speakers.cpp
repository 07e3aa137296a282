/*
 * Tells who speaks when, from a diarizer's probabilities: one flat list, frame after frame, with
 * one value per speaker in each frame. During a transcription, new_diarization starts the state,
 * assign_speakers feeds audio as chunks need it and numbers their tokens, and finish_speakers
 * feeds the rest and stores the stretches. For segments that already exist, a SpeakerSearch is
 * advanced as frames arrive, and settle_speaker_search computes the final answer over all words.
 * Both ways number speakers from 1 in the order of their first words, and 0 marks a speaker
 * without a number yet.
 */
#include "transcribe/speakers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "transcribe/assembly.h"
#include "vesmer/pages.h"

namespace vesmer {

// Samples in one model frame, rounded: a rate of 16000 and frames of 0.08 s give 1280. NaN gives 0
// and values out of range saturate, because casting such a double to int64_t is undefined. The
// upper test compares with 2^63, as INT64_MAX itself has no exact double.
int64_t frame_samples(const vs_model* model) {
  double v = std::round((double)vs_model_sample_rate(model) * vs_model_frame_seconds(model));
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v < -9223372036854775808.0) return INT64_MIN;
  return (int64_t)v;
}

int collect_frames(void* list, uint64_t, uint64_t count, const float* probs, uint32_t n_spk) {
  auto* out = static_cast<std::vector<float>*>(list);
  out->insert(out->end(), probs, probs + count * n_spk);
  return 0;
}

Result<> flush_diarizer(vs_diarizer* diarizer, std::vector<float>& probabilities) {
  if (vs_diarizer_flush(diarizer, collect_frames, &probabilities) != 0) return fail(kSpeakersOutOfMemory);
  return {};
}

// The diarizer and the stretches belong to the source, so starting here discards whatever an
// earlier diarization left in them. The result keeps a pointer to the source, which must outlive
// it.
Diarization new_diarization(SpeakerSource& source) {
  vs_diarizer_reset(source.diarizer);
  source.stretches.clear();
  Diarization d;
  d.numbers.assign(vs_model_speakers(source.model), 0);
  d.source = &source;
  return d;
}

namespace {

// Released frames still count, since release_frames leaves the list's size as it is.
uint64_t frames_of(const std::vector<float>& probabilities, uint64_t k) {
  return probabilities.size() / (k == 0 ? 1 : k);
}

// The frame collector, with the stop the diarizer asks before each of its steps and between
// their layers: a step of the full-size model takes seconds on a busy machine.
struct Collecting {
  std::vector<float>* list;
  const std::function<bool()>* stopping;
};
constexpr int kStopped = 2;  // beside the feed's own -1 (its buffer full)

int collect_into(void* user, uint64_t first, uint64_t count, const float* probs, uint32_t n_spk) {
  return collect_frames(static_cast<Collecting*>(user)->list, first, count, probs, n_spk);
}

int ask_stop(void* user) {
  const std::function<bool()>& stopping = *static_cast<Collecting*>(user)->stopping;
  // The empty function is tested first because calling it would throw. The value returned comes
  // back as the feed's result, where feed_failure tells a stop from a lack of memory.
  return stopping && stopping() ? kStopped : 0;
}

const char* feed_failure(int rc) { return rc == kStopped ? kSpeakersStopped : kSpeakersOutOfMemory; }

// Feeds samples [fed, to) with the frame collector: 0, or the diarizer's or the stop's failure.
int feed(Diarization& d, const std::vector<float>& samples, uint64_t to) {
  // Room for the whole recording's frames at once: grown by doubling, the list of a long
  // recording would hold up to twice its size, and both copies while it moves.
  if (d.probabilities.capacity() == 0) {
    // For 16,000,000 samples, frames of 1280 and 4 speakers this reserves (12500 + 2) * 4 = 50008
    // values.
    const int64_t q = frame_samples(d.source->model);
    if (q > 0) d.probabilities.reserve((samples.size() / (uint64_t)q + 2) * vs_model_speakers(d.source->model));
  }
  Collecting c{&d.probabilities, &d.source->stopping};
  int rc = vs_diarizer_feed_stoppable(d.source->diarizer, samples.data() + d.fed, to - d.fed, collect_into, ask_stop,
                                      &c);
  d.fed = to;
  return rc;
}

int flush(Diarization& d) {
  Collecting c{&d.probabilities, &d.source->stopping};
  return vs_diarizer_flush_stoppable(d.source->diarizer, collect_into, ask_stop, &c);
}

}  // namespace

// Gives one speaker number for each of the chunk's tokens. Words are turned into sample spans, the
// diarizer is fed until its frames reach the last word, the engine picks a speaker per span, and
// that choice is numbered and spread over the word's tokens. `p` is the speech model's frame and
// `q` the diarizer's, both in samples; they need not be equal.
Result<std::vector<int32_t>> assign_speakers(Diarization& d, const vs_model* speech,
                                             const std::vector<float>& samples, const Chunk& chunk) {
  const int64_t p = frame_samples(speech);
  const int64_t q = frame_samples(d.source->model);
  const uint64_t k = vs_model_speakers(d.source->model);
  const size_t n = chunk.token_count;

  std::vector<vs_word> words = token_words(speech, chunk.tokens, n);
  std::vector<vs_span> spans;
  // Word frames count from the chunk's start: with the chunk at sample 32000 and p = 1280, a word
  // starting at frame 5 begins at 38400.
  spans.reserve(words.size());
  for (const vs_word& w : words)
    spans.push_back({chunk.start + (int64_t)w.start * p, chunk.start + (int64_t)w.end * p});

  // The last word's end rounded up to a whole speech frame: with p = 1280 an end of 5000 needs
  // 5120 samples, and so does an end of 5120. Without words it stays 0 and the loop below feeds
  // nothing.
  uint64_t need = 0;
  if (!spans.empty() && p > 0) {
    int64_t e = spans.back().end;
    need = (uint64_t)((std::max<int64_t>(e - 1, 0) / p + 1) * p);
  }
  const uint64_t total = samples.size();
  while (!d.flushed) {
    if (frames_of(d.probabilities, k) * (uint64_t)std::max<int64_t>(q, 0) >= need) break;
    // Reads ahead of the need, but not past the recording. The second term moves the target at
    // least one diarizer frame on when the audio fed already covers the need and its frames have
    // not come out yet. Once everything is fed and the frames still fall short, the flush brings
    // the last ones and ends the loop.
    uint64_t target = std::min(total, std::max(need + 496000, d.fed + (uint64_t)std::max<int64_t>(q, 0)));
    if (d.fed < target) {
      if (int rc = feed(d, samples, target)) return fail(feed_failure(rc));
    } else {
      if (int rc = flush(d)) return fail(feed_failure(rc));
      d.flushed = true;
    }
  }

  // Must come before release_frames below, since the spans are scored on the full probabilities.
  std::vector<int32_t> engine = span_speakers(d.source->model, d.probabilities,
                                              (int32_t)std::clamp<int64_t>(p, 0, INT32_MAX), spans);
  // The engine delivers a chunk again only for a source of unknown length (total 0); otherwise
  // the chunks come in order and each starts where the one before ended, so no later word is
  // scored over frames more than two units (p) before this chunk's end.
  if (chunk.total != 0 && p > 0 && q > 0 && chunk.end > 4 * p) {
    // With chunk.end = 480000 and both frames 1280, (480000 - 5120) / 1280 gives 371, and two
    // frames of margin leave 369 to release.
    const uint64_t before = (uint64_t)((chunk.end - 4 * p) / q);
    if (before > 2) release_frames(d, before - 2);
  }
  std::vector<int32_t> out(n, 0);
  std::vector<bool> covered(n, false);
  for (size_t i = 0; i < words.size(); ++i) {
    int32_t s = engine[i];
    if (s < 0 || (size_t)s >= d.numbers.size()) {
      std::fprintf(stderr, "speaker index %d out of range for %zu speakers\n", s, d.numbers.size());
      std::abort();
    }
    // Numbers follow first appearance: if the engine's speaker 3 has the first word of the
    // recording, 3 becomes number 1. The table lives in the Diarization, so a speaker keeps the
    // number from chunk to chunk.
    if (d.numbers[s] == 0) d.numbers[s] = ++d.numbered;
    for (uint32_t t = 0; t < words[i].count && words[i].first + t < n; ++t) {
      out[words[i].first + t] = d.numbers[s];
      covered[words[i].first + t] = true;
    }
  }
  // Tokens no word covers take their neighbour's number.
  int32_t first = 1;
  // Tokens before the first covered one take its number, later gaps take the one before them: gap,
  // 2, gap, 3 becomes 2, 2, 2, 3. With no covered token at all, every token gets 1.
  for (size_t i = 0; i < n; ++i)
    if (covered[i]) {
      first = out[i];
      break;
    }
  int32_t previous = first;
  for (size_t i = 0; i < n; ++i) {
    if (covered[i]) previous = out[i];
    else out[i] = previous;
  }
  return out;
}

// Feeds what the chunks did not ask for and flushes once; after a flush in assign_speakers there
// is nothing left to do. Empty remainders are not fed, but the flush still runs.
Result<> feed_rest(Diarization& d, const std::vector<float>& samples) {
  if (d.flushed) return {};
  if (d.fed < samples.size())
    if (int rc = feed(d, samples, samples.size())) return fail(feed_failure(rc));
  if (int rc = flush(d)) return fail(feed_failure(rc));
  d.flushed = true;
  return {};
}

Result<> finish_speakers(Diarization d, const std::vector<float>& samples) {
  if (auto fed = feed_rest(d, samples); !fed) return fed;
  if (d.source->stopping && d.source->stopping()) return fail(kSpeakersStopped);
  // Has to precede numbered_stretches, which reads every frame from the first, including those
  // whose pages were given back.
  restore_frames(d);
  auto stretches = numbered_stretches(d.source->model, d.probabilities, d.numbers, d.source->stopping);
  if (!stretches) return fail(kSpeakersStopped);
  d.source->stretches = std::move(*stretches);
  // Set last, so a stopped or failed finish does not leave the source marked done.
  d.source->done = true;
  return {};
}

// `frames` counts from the start of the recording, not from the last release, so a smaller or
// equal count changes nothing. Of each released probability one bit survives, telling whether it
// was above 0.5. The values must not be read again until restore_frames has rewritten them.
void release_frames(Diarization& d, uint64_t frames) {
  const uint64_t k = std::max<uint64_t>(vs_model_speakers(d.source->model), 1);
  frames = std::min<uint64_t>(frames, d.probabilities.size() / k);
  if (frames <= d.released) return;
  d.above.resize((frames * k + 63) / 64, 0);
  // The bits have to be taken before the pages go. Bit i % 64 of word i / 64 belongs to value i:
  // with 4 speakers, speaker 1 in frame 20 is value 81, so word 1, bit 17.
  for (uint64_t i = d.released * k; i < frames * k; ++i)
    if (d.probabilities[i] > 0.5f) d.above[i / 64] |= (uint64_t)1 << (i % 64);
  d.released = frames;
  // A buffer that moved (it grew past its room) gives its pages back again from its start.
  if (d.released_in != d.probabilities.data()) {
    d.released_in = d.probabilities.data();
    d.released_bytes = 0;
  }
  d.released_bytes = give_back_pages(d.probabilities.data(), d.released_bytes, frames * k * sizeof(float));
}

// Writes 1 or 0 for each released value, which keeps its side of 0.5 but not the probability
// itself. The release state is cleared, so a second call does nothing.
void restore_frames(Diarization& d) {
  const uint64_t k = std::max<uint64_t>(vs_model_speakers(d.source->model), 1);
  for (uint64_t i = 0; i < d.released * k && i < d.probabilities.size(); ++i)
    d.probabilities[i] = (d.above[i / 64] >> (i % 64)) & 1 ? 1.0f : 0.0f;
  d.released = 0;
  d.above.clear();
  d.released_in = nullptr;
  d.released_bytes = 0;
}

SpeakerSearch new_speaker_search(const vs_model* model) {
  SpeakerSearch s;
  s.speakers = vs_model_speakers(model);
  s.open.assign(s.speakers, {0, 0});
  s.numbers.assign(s.speakers, 0);
  s.frame_samples = frame_samples(model);
  return s;
}

namespace {
int ask_turns_stop(void* stopping) { return (*static_cast<const TurnsStop*>(stopping))() ? 1 : 0; }
}  // namespace

// Gives the speakers' turns in samples, or none when the engine call returns non-zero, as it does
// for a stop. An empty `stopping` becomes a null callback, because ask_turns_stop calls the
// function without testing it.
std::optional<std::vector<vs_turn>> speaker_turns(const vs_model* model, const std::vector<float>& probabilities,
                                                  const TurnsStop& stopping) {
  uint64_t k = vs_model_speakers(model);
  if (k == 0) k = 1;
  uint64_t frames = probabilities.size() / k;
  // The engine asks k x ceil(frames / 2); runs with gaps between them never exceed that.
  uint64_t room = std::max(k * (frames + 1) / 2, k * ((frames + 1) / 2));
  // For 4 speakers and 5 frames there is room for 12 turns: a speaker heard in frames 0, 2 and 4
  // has three, the most that 5 frames allow.
  std::vector<vs_turn> out(room);
  if (room == 0) return out;
  uint64_t n = 0;
  if (vs_speaker_turns_stoppable(model, probabilities.data(), frames, out.data(), &n, stopping ? ask_turns_stop : nullptr,
                                 const_cast<TurnsStop*>(&stopping)) != 0)
    return std::nullopt;
  out.resize(std::min(n, room));
  return out;
}

// One engine speaker index per span, in the order of the spans. These are the engine's own
// indices, which callers still have to turn into numbers by first appearance.
std::vector<int32_t> span_speakers(const vs_model* model, const std::vector<float>& probabilities,
                                   int32_t unit, const std::vector<vs_span>& spans) {
  std::vector<int32_t> out(spans.size(), 0);
  if (spans.empty()) return out;
  uint64_t k = vs_model_speakers(model);
  if (k == 0) k = 1;
  vs_span_speakers(model, probabilities.data(), (int64_t)(probabilities.size() / k),
                   (uint32_t)std::max(unit, 0), spans.data(), spans.size(), out.data());
  return out;
}

std::optional<std::vector<Stretch>> numbered_stretches(const vs_model* model, const std::vector<float>& probabilities,
                                                       const std::vector<int32_t>& numbers, const TurnsStop& stopping) {
  const double r = (double)vs_model_sample_rate(model);
  const auto turns = speaker_turns(model, probabilities, stopping);
  if (!turns) return std::nullopt;
  std::vector<Stretch> kept;
  for (const vs_turn& t : *turns) {
    // A speaker who never got a word has number 0 and is left out. With numbers {2, 0, 1}, the
    // turns of engine speaker 0 are labelled 2 and those of speaker 1 vanish.
    if (t.speaker < 0 || (size_t)t.speaker >= numbers.size() || numbers[t.speaker] == 0) continue;
    kept.push_back({(double)t.start / r, (double)t.end / r, (uint32_t)numbers[t.speaker]});
  }
  return kept;
}

// One span per word, in segment order; split_by_speaker counts words in the same order, so the two
// can be matched by position. Times that are not finite become 0, and the clamp keeps the cast
// within int64_t.
std::vector<vs_span> word_spans(const std::vector<Segment>& segments, double rate) {
  auto sample = [rate](double t) {
    const double v = std::round(t * rate);
    if (!std::isfinite(v)) return (int64_t)0;
    return (int64_t)std::clamp(v, -9.2e18, 9.2e18);
  };
  std::vector<vs_span> spans;
  for (const Segment& s : segments)
    for (const Word& w : s.words) spans.push_back({sample(w.start), sample(w.end)});
  return spans;
}

namespace {

// The frame after the last one a span touches, in search units.
int64_t span_end_unit(const vs_span& span) {
  // The end is rounded up and the start down, with corrections because C++ division cuts towards
  // zero. An empty span still touches one frame: if the unit were 100, a span from 200 to 200
  // would give max(2, 2 + 1) = 3.
  const int64_t up = span.end / kSearchUnit + (span.end % kSearchUnit > 0 ? 1 : 0);
  const int64_t down = span.start / kSearchUnit - (span.start % kSearchUnit < 0 ? 1 : 0);
  return std::max(up, down + 1);
}

// The engine's speaker index as a table index; the engine never gives another.
size_t speaker_index(int32_t s, size_t speakers) { return s < 0 || (size_t)s >= speakers ? 0 : (size_t)s; }

}  // namespace

// Takes the search on by whatever arrived since the last call. `placed` and `scanned` remember how
// many spans and frames are done, so both lists may only grow at their end between calls; a change
// to an earlier entry would go unnoticed.
void advance_speaker_search(SpeakerSearch& s, const vs_model* model, const std::vector<float>& probabilities,
                            const std::vector<vs_span>& spans) {
  const uint64_t k = std::max<uint64_t>(s.speakers, 1);
  const uint64_t frames = probabilities.size() / k;
  const double rate = (double)vs_model_sample_rate(model);
  const int64_t frame = std::max<int64_t>(s.frame_samples, 0);

  // Words whose frames have all arrived get their speakers; a speaker's first word numbers it.
  const uint64_t first = s.placed;
  // Stops at the first span whose frames are not all there, even if a later one is ready, so that
  // numbers are given in the order of the spans.
  while (s.placed < spans.size() && (double)frames * (double)frame >= (double)span_end_unit(spans[s.placed]) * kSearchUnit)
    ++s.placed;
  if (s.placed > first) {
    std::vector<vs_span> ready(spans.begin() + (ptrdiff_t)first, spans.begin() + (ptrdiff_t)s.placed);
    for (int32_t who : span_speakers(model, probabilities, kSearchUnit, ready)) {
      int32_t& number = s.numbers[speaker_index(who, s.numbers.size())];
      if (number == 0) number = ++s.numbered;
    }
  }

  // Follows each speaker separately: a run opens at the first frame above 0.5 and closes at the
  // next that is not, which includes NaN. The end is exclusive, so a speaker above 0.5 in frames 3
  // and 4 gives the turn 3 to 5.
  for (; s.scanned < frames; ++s.scanned) {
    for (uint64_t j = 0; j < s.speakers; ++j) {
      const float p = probabilities[s.scanned * k + j];
      auto& [talking, start] = s.open[j];
      if (!talking && p > 0.5f) {
        talking = 1;
        start = (int64_t)s.scanned;
      } else if (talking && !(p > 0.5f)) {
        talking = 0;
        s.pending.push_back({(int64_t)j, start, (int64_t)s.scanned});
      }
    }
  }

  auto seconds = [&](int64_t f) { return (double)f * (double)frame / rate; };
  // A closed turn is held back while its speaker has no number and moves to `closed` in the call
  // that finds one. The closed list is therefore not strictly in order of time.
  std::vector<std::array<int64_t, 3>> waiting;
  for (const auto& turn : s.pending) {
    const int32_t number = s.numbers[(size_t)turn[0]];
    if (number == 0) waiting.push_back(turn);
    else s.closed.push_back({seconds(turn[1]), seconds(turn[2]), (uint32_t)number});
  }
  s.pending = std::move(waiting);
  // Made afresh on every call, because a run still open reaches to the newest frame and its end
  // moves as frames arrive.
  s.open_stretches.clear();
  for (uint64_t j = 0; j < s.speakers; ++j)
    if (s.open[j].first && s.numbers[j] != 0)
      s.open_stretches.push_back({seconds(s.open[j].second), seconds((int64_t)frames), (uint32_t)s.numbers[j]});
}

// Cuts segments where the speaker changes between words. `numbers` holds one entry per word over
// all segments, and `w` carries the position from one segment to the next; a word past its end
// counts as speaker 1.
std::vector<Segment> split_by_speaker(const std::vector<Segment>& segments, const std::vector<int32_t>& numbers) {
  std::vector<Segment> out;
  size_t w = 0;
  auto number = [&](size_t i) { return (uint32_t)(i < numbers.size() ? numbers[i] : 1); };
  for (const Segment& seg : segments) {
    const size_t first = w, end = w + seg.words.size();
    w = end;
    // Without words there is nothing to judge by, so the segment stays whole and goes to speaker
    // 1.
    if (seg.words.empty()) {
      out.push_back(seg);
      out.back().speaker = 1;
      continue;
    }
    bool one = true;
    for (size_t i = first + 1; i < end && one; ++i) one = number(i) == number(first);
    // A segment with one speaker is copied, keeping its own text and times; only mixed ones are
    // put together again from their words.
    if (one) {
      out.push_back(seg);
      out.back().speaker = number(first);
      continue;
    }
    // Each pass takes the longest run of one number: words numbered 1, 1, 2 give a segment of two
    // words and one of one. The text is the words joined by single spaces, and the times come from
    // the run's first and last word.
    for (size_t i = first; i < end;) {
      size_t j = i;
      Segment run;
      run.speaker = number(i);
      for (; j < end && number(j) == number(i); ++j) {
        const Word& word = seg.words[j - first];
        if (j > i) run.text += ' ';
        run.text += word.text;
        run.words.push_back(word);
      }
      run.start = run.words.front().start;
      run.end = run.words.back().end;
      out.push_back(std::move(run));
      i = j;
    }
  }
  return out;
}

// Numbers the speakers from scratch over all spans and does not use a SpeakerSearch's table.
// `spans` must hold one entry per word of `segments` in the same order, as word_spans makes them,
// or words would get their neighbours' speakers.
FoundSpeakers settle_speaker_search(const vs_model* model, const std::vector<float>& probabilities,
                                    const std::vector<Segment>& segments, const std::vector<vs_span>& spans) {
  const size_t speakers = std::max<size_t>(vs_model_speakers(model), 1);
  std::vector<int32_t> table(speakers, 0), words;
  int32_t numbered = 0;
  for (int32_t who : span_speakers(model, probabilities, kSearchUnit, spans)) {
    int32_t& number = table[speaker_index(who, speakers)];
    if (number == 0) number = ++numbered;
    words.push_back(number);
  }
  return {split_by_speaker(segments, words), *numbered_stretches(model, probabilities, table)};
}

Result<SpeakerModel> open_speaker_model(const std::filesystem::path& path, int32_t threads) {
  auto opened = open_model_file(path);
  if (!opened) return fail(std::move(opened).error());
  SpeakerModel out;
  out.model = std::move(*opened);
  out.speakers = vs_model_speakers(out.model.get());
  // The counterpart of check_transcribes: a model that reports no speakers is refused before a
  // diarizer is asked for, so the message names the real reason.
  if (out.speakers == 0) return fail(model_name(out.model.get()) + " says what is said, not who speaks when");
  out.diarizer.reset(vs_diarizer_new(out.model.get(), threads));
  if (!out.diarizer) return fail("not enough memory to tell the speakers apart");
  return out;
}

// The source only borrows the model and the diarizer, so the SpeakerModel must outlive it and
// every Diarization started from it.
SpeakerSource speaker_source(const SpeakerModel& speakers) {
  SpeakerSource source;
  source.model = speakers.model.get();
  source.diarizer = speakers.diarizer.get();
  source.speaker_count = speakers.speakers;
  return source;
}

}  // namespace vesmer
