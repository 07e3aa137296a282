#pragma once
// The playback cache: each recent item's 16 kHz mono audio as a 16-bit WAV file,
// kept within 2 GiB, newest first.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "vesmer/result.h"

namespace vesmer {

// The most samples a WAV header's 32-bit sizes can describe.
inline constexpr uint64_t kMaxWavSamples = (0xFFFFFFFFull - 36) / 2;

// folder / "{id}.wav".
std::filesystem::path cached_audio_path(const std::filesystem::path& folder, const std::string& id);

// Writes "{id}.wav.part", forces it to disk and renames it to "{id}.wav". The final
// path, or the first system error (EFBIG for audio too long for a WAV file).
// `stopping` is asked before each block of 32,768 samples and before the file is
// forced to disk: a yes removes the part file and gives ECANCELED.
Result<std::filesystem::path, std::error_code> write_wav(const std::filesystem::path& folder,
                                                        const std::string& id,
                                                        std::span<const float> samples,
                                                        const std::function<bool()>& stopping = {});

// Deletes the cached files that do not fit in 2 GiB counted over `ids`, newest first.
void trim_audio_cache(const std::filesystem::path& folder, const std::vector<std::string>& ids);

}  // namespace vesmer
