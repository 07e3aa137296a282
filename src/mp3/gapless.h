#pragma once
// MPEG audio frame headers and the gapless data of an MP3 file (Xing/Info and
// LAME tags), read from the file itself.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vesmer {

struct FrameHeader {
  uint64_t frame_length = 0;   // bytes
  uint32_t sample_rate = 0;    // Hz
  uint32_t samples_per_frame = 0;
  bool mpeg1 = false;
  bool crc = false;            // a 16-bit CRC follows the header
  bool mono = false;
};

struct Mp3Gapless {
  std::optional<uint32_t> frames;   // Xing/Info frame count, when flagged and non-zero
  std::optional<uint32_t> delay;    // encoder delay, with padding, from a LAME tag
  std::optional<uint32_t> padding;
  uint32_t sample_rate = 0;
  uint32_t samples_per_frame = 0;
  std::array<char, 4> encoder{};    // "LAME", "Lavc", ...; zero without a LAME tag
  bool tag_frame = false;           // the first frame is a Xing or Info frame
};

// A Layer III frame header at the start of `bytes` (at least 4 of them).
std::optional<FrameHeader> parse_frame_header(std::span<const uint8_t> bytes);

// The gapless data of the file's first frame; none when no two frames in a row
// are found near its start or a tag does not fit its frame.
std::optional<Mp3Gapless> mp3_gapless(const std::string& path);

}  // namespace vesmer
