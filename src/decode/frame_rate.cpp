/*
 * Finds a video's frame rate through the engine for MP4-family files, else from ffmpeg's
 * description, with 0 for unknown.
 */
#include <algorithm>
#include <cmath>
#include <string>

#include "decode/decode.h"
#include "decode/ffmpeg.h"
#include "decode/media_ext.h"
#include "vesmer_engine.h"

namespace vesmer {

double video_frame_rate(const std::filesystem::path& path) {
  const auto ext = media_extension(path);
  if (!ext || std::find(kVideoKinds.begin(), kVideoKinds.end(), *ext) == kVideoKinds.end()) return 0;

  if (is_mp4_family(path)) {
    const std::string name = path.string();
    // c_str() would end at an embedded NUL and so name another file.
    const double rate = name.find('\0') == std::string::npos ? vs_mf_frame_rate(name.c_str()) : 0;
    // A positive rate outside 1..1000 ends in 0 here; zero, negative or NaN goes on to ffmpeg.
    if (rate > 0) return std::isfinite(rate) && rate >= 1 && rate <= 1000 ? rate : 0;
  }
  const auto program = find_ffmpeg();
  if (!program || path.native().find('\0') != std::string::npos) return 0;
  try {
    const auto text = describe_with_ffmpeg(*program, path);
    return text ? frame_rate_from_description(*text) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace vesmer
