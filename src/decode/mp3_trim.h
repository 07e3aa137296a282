#pragma once
// How an MP3's gapless data cuts each decoder's output: the system decoder keeps
// the tag frame and the encoder delay; ffmpeg drops them itself when it can read them.

#include <optional>

#include "mp3/gapless.h"
#include "mp4/trim.h"

namespace vesmer {

// The cut for the system decoder's output: the tag frame and the encoder delay.
std::optional<Trim> mp3_trim_for_system_decoder(const Mp3Gapless& g);

// The cut for ffmpeg's output: nothing when ffmpeg applied the LAME data itself,
// else the encoder delay (if known) plus the decoder's own 529 samples.
std::optional<Trim> mp3_trim_for_ffmpeg(const std::optional<Mp3Gapless>& g);

}  // namespace vesmer
