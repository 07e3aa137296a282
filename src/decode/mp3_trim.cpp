/*
 * Turns an MP3's gapless data into the seconds to skip at the start of a decoder's output and,
 * when delay, padding and frame count allow, the length left.
 */
#include "decode/mp3_trim.h"

#include <cstdint>
#include <string_view>

namespace vesmer {
namespace {

constexpr uint64_t kDecoderDelay = 529;

// The length after delay and padding, when the frame count gives one.
void set_length(Trim& trim, const Mp3Gapless& g) {
  if (!g.delay || !g.padding || !g.frames) return;
  const uint64_t total = uint64_t(*g.frames) * g.samples_per_frame;
  const uint64_t cut = uint64_t(*g.delay) + *g.padding;
  // A cut longer than the total would wrap the unsigned difference, and an equal one would leave
  // nothing.
  if (total > cut) {
    trim.has_length = true;
    trim.length_s = double(total - cut) / g.sample_rate;
  }
}

}  // namespace

std::optional<Trim> mp3_trim_for_system_decoder(const Mp3Gapless& g) {
  const uint64_t skip = (g.tag_frame ? g.samples_per_frame : 0) + (g.delay ? *g.delay : 0);
  if (skip == 0 || g.sample_rate == 0) return std::nullopt;
  Trim trim;
  set_length(trim, g);
  trim.skip_s = double(skip) / g.sample_rate;
  return trim;
}

std::optional<Trim> mp3_trim_for_ffmpeg(const std::optional<Mp3Gapless>& g) {
  if (!g || g->sample_rate == 0) return std::nullopt;
  const std::string_view encoder(g->encoder.data(), 4);
  const bool has_lame = g->delay && g->padding;
  if (has_lame && (encoder == "LAME" || encoder == "Lavc" || encoder == "Lavf")) return std::nullopt;
  Trim trim;
  // Without both delay and padding, 529 samples are skipped, 12 ms at 44100 Hz; a delay of 576
  // makes it 1105, about 25 ms.
  uint64_t skip = kDecoderDelay;
  if (has_lame) {
    skip += *g->delay;
    set_length(trim, *g);
  }
  trim.skip_s = double(skip) / g->sample_rate;
  return trim;
}

}  // namespace vesmer
