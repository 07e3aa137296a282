#include "decode/decode.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "decode/ffmpeg.h"
#include "decode/media_ext.h"
#include "decode/mp3_trim.h"
#include "mp3/gapless.h"
#include "mp4/trim.h"
#include "vesmer/files.h"
#include "vesmer/handles.h"
#include "vesmer/json_text.h"
#include "vesmer_engine.h"

namespace vesmer {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kRate = 16000;

enum class DecoderSetting { Automatic, System, Ffmpeg };

// VESMER_DECODER lower-cased. No character outside ASCII lower-cases into
// "os" or "ffmpeg", so ASCII case folding decides exactly as full Unicode
// case mapping would; text that is not UTF-8 counts as empty.
DecoderSetting decoder_setting() {
  const char* env = std::getenv("VESMER_DECODER");
  if (!env || !is_valid_utf8(env)) return DecoderSetting::Automatic;
  std::string value(env);
  for (char& c : value)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (value == "os") return DecoderSetting::System;
  if (value == "ffmpeg") return DecoderSetting::Ffmpeg;
  return DecoderSetting::Automatic;
}

bool has_zero_byte(const std::string& s) { return s.find('\0') != std::string::npos; }

// A name with a zero byte names no file: the system would read only the part before it.
// None for a regular file; otherwise the failure that says what is there
// instead and what to do.
std::optional<DecodeError> not_a_file(const fs::path& path) {
  struct stat st;
  if (has_zero_byte(path.native()) || ::stat(path.c_str(), &st) != 0) return decode_failed("decode.not_found");
  if (S_ISREG(st.st_mode)) return std::nullopt;
  const char* what_to_do = S_ISDIR(st.st_mode)                            ? "give the audio or video files in it"
                           : S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ? "save what comes through it to a file and give that"
                                                                          : "save the recording to a file and give that";
  return decode_failed("decode.not_media", std::string(non_file_kind(st.st_mode)) + ": " + what_to_do);
}

// The engine reader's result; none when the file is not one it reads, or is
// left to the system decoder.
std::optional<DecodeResult> decode_with_reader(const fs::path& path, const DecodeStop& stopping) {
  std::string name = path.string();
  if (has_zero_byte(name)) return std::nullopt;
  if (name == "-") name = "./-";  // the reader takes a bare "-" for standard input
  char message[256] = {};
  vs_audio_info info{};
  ReaderPtr reader(vs_audio_open(name.c_str(), &info, message, sizeof message));
  if (!reader) return std::nullopt;
  if (info.channels >= 3 && vs_mf_available()) return std::nullopt;
  if (auto rate = check_sample_rate(info.sample_rate); !rate) return DecodeResult(fail(rate.error()));

  ResamplerPtr resampler(vs_resampler_new(kRate));
  if (!resampler || vs_resampler_input(resampler.get(), int32_t(info.sample_rate), info.channels, 0) != 0)
    return fail(decode_failed("decode.cant_convert", std::to_string(info.channels) + " channels at " +
                                                    std::to_string(info.sample_rate) + " Hz"));
  constexpr uint64_t kBlock = 4096;
  std::vector<float> block(size_t(info.channels) * kBlock, 0.0f);
  uint64_t total = 0;
  for (;;) {
    if (stopping && stopping()) {
      // The header's length, as a whole read would have given it.
      const uint64_t frames = info.frames != VS_AUDIO_UNKNOWN ? info.frames : total;
      return fail(decode_stopped(double(frames) / info.sample_rate));
    }
    const uint64_t n = vs_audio_read(reader.get(), block.data(), kBlock);
    if (vs_resampler_push(resampler.get(), block.data(), n) != 0) return fail(decode_failed("problem.memory"));
    total += n;
    if (n != kBlock) break;
  }
  // Frames read before a failure part-way are kept; the end is checked only
  // when there are none.
  if (total > 0) return take_resampled(std::move(resampler));
  if (vs_audio_check_end(reader.get(), message, sizeof message) != 0) return fail(decode_failed("decode.unreadable", message));
  return fail(no_audio());
}

// FLAC files whose STREAMINFO gives a length: the decoder's output is cut to it.
void cap_flac_length(const fs::path& path, std::vector<float>& samples) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  uint8_t b[26];
  if (!f || std::fread(b, 1, sizeof b, f.get()) != sizeof b) return;
  if (std::memcmp(b, "fLaC", 4) != 0 || (b[4] & 0x7F) != 0 || b[5] != 0 || b[6] != 0 || b[7] != 0x22) return;
  const uint64_t rate = uint64_t(b[18]) << 12 | uint64_t(b[19]) << 4 | b[20] >> 4;
  const uint64_t total = uint64_t(b[21] & 0x0F) << 32 | uint64_t(b[22]) << 24 | uint64_t(b[23]) << 16 |
                         uint64_t(b[24]) << 8 | b[25];
  if (rate == 0 || total == 0) return;
  const uint64_t expected = (total * kRate + rate / 2) / rate;
  if (samples.size() > expected) samples.resize(size_t(expected));
}

int ask_stop(void* stopping) { return (*static_cast<const DecodeStop*>(stopping))() ? 1 : 0; }

// The system decoder, with the gapless trims and the FLAC cap on its output.
DecodeResult decode_with_system(const fs::path& path, const DecodeStop& stopping) {
  const std::string name = path.string();
  if (has_zero_byte(name)) return fail(decode_failed("decode.unreadable", "bad file name"));
  float* out = nullptr;
  uint64_t count = 0;
  double seconds = 0;
  char message[512] = {};
  const int rc = vs_mf_decode_stoppable(name.c_str(), kRate, stopping ? ask_stop : nullptr,
                                        const_cast<DecodeStop*>(&stopping), &out, &count, &seconds, message,
                                        sizeof message);
  MallocPtr<float> buffer(out);
  if (rc == 1) return fail(decode_stopped(seconds));
  if (rc == -3) return fail(decode_failed("decode.needs_media_foundation"));
  if (rc == -1) return fail(no_audio());
  if (rc != 0) return fail(decode_failed("decode.unreadable", message));
  if (count == 0 || !out) return fail(no_audio());
  std::vector<float> samples = take_buffer(std::move(buffer), count);

  if (is_mp4_family(path))
    if (auto trim = mp4_gapless(name)) trim_samples(samples, *trim);
  if (auto gapless = mp3_gapless(name))
    if (auto trim = mp3_trim_for_system_decoder(*gapless)) trim_samples(samples, *trim);
  cap_flac_length(path, samples);
  return samples;
}

DecodeResult decode(const fs::path& path, const DecodeStop& stopping) {
  if (auto wrong = not_a_file(path)) return fail(std::move(*wrong));
  const DecoderSetting setting = decoder_setting();
  if (setting == DecoderSetting::Ffmpeg) {
    auto program = find_ffmpeg();
    if (!program) return fail(decode_failed("decode.needs_ffmpeg"));
    return decode_with_ffmpeg(*program, path, stopping);
  }
  if (setting == DecoderSetting::Automatic)
    if (auto result = decode_with_reader(path, stopping)) return std::move(*result);

  // Only a failure goes on to ffmpeg: no audio is an answer, and a stop ends the read.
  DecodeResult result = decode_with_system(path, stopping);
  if (result || result.error().kind != DecodeError::Kind::Failed || setting == DecoderSetting::System)
    return result;
  if (auto program = find_ffmpeg()) return decode_with_ffmpeg(*program, path, stopping);
  if (result.error().key == "decode.unreadable") result.error().key = "decode.unreadable_try_ffmpeg";
  return result;
}

}  // namespace

DecodeResult decode_media(const fs::path& path, const DecodeStop& stopping) {
  try {
    DecodeResult result = decode(path, stopping);
    // No samples is no audio, whichever decoder found none.
    if (result && result->empty()) return fail(no_audio());
    return result;
  } catch (const std::bad_alloc&) {
    return fail(decode_failed("problem.memory"));
  }
}

std::optional<std::string> media_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

bool is_mp4_family(const fs::path& path) {
  const auto ext = media_extension(path);
  return ext && (*ext == "mp4" || *ext == "m4a" || *ext == "m4v" || *ext == "mov" || *ext == "3gp");
}

bool is_lossy_path(const std::string& path) {
  struct stat st;
  return path.find("\xEF\xBF\xBD") != std::string::npos && ::lstat(path.c_str(), &st) != 0;
}

Problem lossy_name_problem() {
  return decode_problem(decode_failed("decode.unreadable", "its name isn't UTF-8 text; rename the file to open it here"));
}

}  // namespace vesmer
