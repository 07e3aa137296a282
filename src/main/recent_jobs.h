#pragma once
// The long work on a stored transcript: finding its speakers afterwards, and
// rebuilding its playback audio when the cache has let it go. Both run on a
// blocking-pool thread and answer the page's command with their outcome.

#include <filesystem>
#include <string>
#include <vector>

#include "dispatch.h"

namespace vesmer {

// What a speaker search stored: the transcript's new segments and turns, and
// the name of the speaker model that found them.
struct FoundResult {
  std::vector<Segment> segments;
  std::vector<Stretch> stretches;
  std::string diarizer;
};

// Streams the recording through the speaker model, telling the page how far it
// got with "finding" events, then gives every word a speaker, cuts segments
// where the speaker changes and stores the transcript. While it runs, speaker
// edits of the transcript are refused; a transcript forgotten meanwhile stays
// forgotten.
Result<FoundResult, Problem> find_speakers_job(App& app, const std::string& id);

// find_speakers' reply: {"segments", "stretches", "diarizer"}; above kFoundWholeBytes in parts (a
// JSON array, one object a line: that record with its lists empty, then runs of the segments and
// of the stretches), so that the page reads a long transcript's a part at a time, as it reads a
// stored transcript's.
inline constexpr size_t kFoundWholeBytes = size_t{1} << 20;
std::string found_speakers_text(const FoundResult& found);

// The audio of a transcript lasting `duration` seconds, decoded again; refused
// ("play.changed") when it lasts otherwise: another recording has taken the
// place of the one transcribed, and nothing found in it belongs to the transcript.
Result<std::vector<float>, Problem> decode_transcribed(const std::filesystem::path& media, double duration);

// Decodes the transcript's media file again into the playback cache; the path
// of the written WAV. Refused ("play.moved", "play.changed") when the file is
// gone or is not the recording that was transcribed.
Result<std::filesystem::path, Problem> reload_audio_job(App& app, const std::string& id);

}  // namespace vesmer
