#pragma once
// Any audio or video file to 16 kHz mono float samples: the engine's WAV/RF64/AIFF
// reader, the system decoder, or an installed ffmpeg program, with the gapless trims.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "strings/problem.h"
#include "vesmer/result.h"

namespace vesmer {

// 16,000 samples a second, mono; or why there are none.
using DecodeResult = Result<std::vector<float>, DecodeError>;

// Asked between blocks of a few milliseconds' work; true ends the decode.
using DecodeStop = std::function<bool()>;

// Decodes with the engine's reader, then the system decoder, then ffmpeg; the
// environment variable VESMER_DECODER set to "os" or "ffmpeg" selects one decoder.
// A `stopping` that answers true ends it with a Stopped error.
DecodeResult decode_media(const std::filesystem::path& path, const DecodeStop& stopping = {});

// Whether the final component's extension is one of the MP4 family's
// (mp4, m4a, m4v, mov, 3gp; any ASCII case).
bool is_mp4_family(const std::filesystem::path& path);

// Frames per second of a video file; 0 for audio, unknown rates and every failure.
double video_frame_rate(const std::filesystem::path& path);

// A path a page holds for a file whose name isn't UTF-8: it carries U+FFFD where
// the name's bytes were, and names nothing. Such a path is never looked up
// (it could find another file); it is refused with `lossy_name_problem`.
bool is_lossy_path(const std::string& path);
Problem lossy_name_problem();

}  // namespace vesmer
