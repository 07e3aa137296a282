#pragma once
// The installed ffmpeg program as a decoder: run as a child process that writes
// 32-bit float WAV to a pipe, resampled here to 16 kHz mono.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/decode.h"
#include "vesmer/handles.h"
#include "vesmer/result.h"

namespace vesmer {

// The first "ffmpeg" on PATH that is an executable regular file (links
// followed); empty entries are skipped, never read as the current folder.
std::optional<std::filesystem::path> find_ffmpeg();

// Decodes the first audio stream of `path` with `program`. The child has exited
// and been reaped when this returns, on every path. `stopping` is asked before
// each block of its output and while it is awaited: a yes kills the child and
// ends the decode with a Stopped error.
DecodeResult decode_with_ffmpeg(const std::filesystem::path& program, const std::filesystem::path& path,
                                const DecodeStop& stopping = {});

// Finishes `resampler` and hands over its samples; "problem.memory" when the
// engine runs out of memory.
DecodeResult take_resampled(ResamplerPtr resampler);

// The engine's `count` samples as a vector. Each piece's pages go back to the
// system once copied, so a long recording is never resident twice. Throws
// std::bad_alloc when the vector's memory cannot be had.
std::vector<float> take_buffer(MallocPtr<float> buffer, uint64_t count);

// Below this input rate a file holds no speech, and bringing it up to 16 kHz
// would make memory out of nothing: a 200 KB WAV at 1 Hz asks for 12.8 GB.
inline constexpr uint64_t kLowestSampleRate = 1000;

// "decode.cant_convert" for a rate below kLowestSampleRate, before anything is
// resampled.
Result<void, DecodeError> check_sample_rate(uint64_t rate);

// Reads the pipe to its end, or until `stop` (when given) is readable, and closes
// it; empty when the bytes are not UTF-8.
std::string read_stderr(int fd, int stop = -1);

// ffmpeg's description of the file (its error output with no output file
// given); none when it cannot be started or waited for.
std::optional<std::string> describe_with_ffmpeg(const std::filesystem::path& program,
                                                const std::filesystem::path& path);

// The rate of the first video stream line of ffmpeg's description; 0 when
// there is none or it is outside 1..1000.
double frame_rate_from_description(std::string_view text);

}  // namespace vesmer
