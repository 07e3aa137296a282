#pragma once
// Gapless trims: what to cut from a decoder's 16 kHz output so that only the
// recording remains, read from the file's own metadata.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesmer {

struct Trim {
  bool has_length = false;  // whether length_s limits the kept samples
  double length_s = 0;      // seconds to keep after the skip
  double lead_s = 0;        // seconds of silence put before the audio
  double skip_s = 0;        // seconds dropped from the start
};

// Makes `samples` `lead_s` of silence, then the samples after `skip_s`, at most
// `length_s` of them. The cut is made in place: a long recording is never held
// twice. When a lead's memory cannot be had the samples stay unchanged.
void trim_samples(std::vector<float>& samples, const Trim& trim);

// The trim from an MP4 file's edit list or its iTunSMPB tag; none when the file
// holds neither or anything in it does not parse.
std::optional<Trim> mp4_gapless(const std::string& path);

// One box as the walk sees it: type and payload.
struct Mp4Box {
  std::string_view type;
  std::span<const uint8_t> payload;
};

// The boxes inside a payload; none when a size runs outside it.
std::optional<std::vector<Mp4Box>> box_children(std::span<const uint8_t> payload);
// The first child of that type; none when absent or the payload does not parse.
std::optional<Mp4Box> find_box(std::span<const uint8_t> payload, std::string_view type);
// The trim of the first sound track of a moov payload.
std::optional<Trim> read_audio_track(std::span<const uint8_t> moov);
// (delay, length) in samples from the iTunSMPB tag of the movie, else of the track.
std::optional<std::pair<double, double>> read_itunsmpb(std::span<const uint8_t> moov,
                                                       std::span<const uint8_t> track);
// The tag text's first four hexadecimal fields; none when one does not parse.
std::optional<std::vector<uint64_t>> parse_itunsmpb(std::string_view text);

}  // namespace vesmer
