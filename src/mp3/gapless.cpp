/*
 * Finds out how an MP3 file was padded by its encoder, without decoding audio. mp3_gapless steps
 * over leading ID3v2 tags, loads a short probe and uses parse_frame_header to find the first
 * frame. It then reads the Xing or Info tag inside that frame and the LAME fields behind it. A
 * file without such a tag still yields its sample rate and frame size.
 */
#include "mp3/gapless.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "vesmer/files.h"

namespace vesmer {
namespace {

constexpr size_t kProbe = 8192;
// A start below 4096 keeps even the longest frame and the header after it inside the probe: 4095 +
// 1441 + 4 = 5540 bytes.
constexpr size_t kScan = 4096;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

}  // namespace

std::optional<FrameHeader> parse_frame_header(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  const uint32_t h = be32(bytes.data());
  if ((h >> 21) != 0x7FF) return std::nullopt;
  const uint32_t version = (h >> 19) & 3, layer = (h >> 17) & 3;
  const uint32_t bitrate_index = (h >> 12) & 15, rate_index = (h >> 10) & 3;
  // Version 1 is reserved and layer 1 means Layer III. Bitrate index 0 is free format, whose
  // length the header does not tell; 15 would run past the tables.
  if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
    return std::nullopt;
  static const uint32_t rates[3] = {44100, 48000, 32000};
  static const uint32_t mpeg1_kbps[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const uint32_t mpeg2_kbps[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  FrameHeader f;
  f.mpeg1 = version == 3;
  f.sample_rate = rates[rate_index] / (version == 3 ? 1 : version == 2 ? 2 : 4);
  f.samples_per_frame = f.mpeg1 ? 1152 : 576;
  const uint64_t kbps = (f.mpeg1 ? mpeg1_kbps : mpeg2_kbps)[bitrate_index];
  // The division rounds down before the padding byte is added: at 128 kbps and 44100 Hz, 144 *
  // 128000 / 44100 gives 417, or 418 with padding.
  f.frame_length = uint64_t(f.samples_per_frame / 8) * kbps * 1000 / f.sample_rate + ((h >> 9) & 1);
  f.crc = ((h >> 16) & 1) == 0;
  f.mono = ((h >> 6) & 3) == 3;
  return f;
}

std::optional<Mp3Gapless> mp3_gapless(const std::string& path) {
  auto opened = open_sized(path);
  if (!opened) return std::nullopt;
  FILE* f = opened->file.get();
  const uint64_t file_size = opened->size;

  // Skip up to four ID3v2 tags; their sizes are the file's word, so check them.
  uint64_t offset = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t tag[10];
    if (std::fread(tag, 1, 10, f) != 10) break;
    if (tag[0] != 'I' || tag[1] != 'D' || tag[2] != '3') break;
    if ((tag[6] | tag[7] | tag[8] | tag[9]) & 0x80) return std::nullopt;
    // Seven bits per byte, hence the high-bit check above: 0, 0, 2, 1 means 2 * 128 + 1 = 257. The
    // size leaves out the 10-byte header and the footer that flag 0x10 announces.
    const uint64_t size = uint64_t(tag[6]) << 21 | uint64_t(tag[7]) << 14 | uint64_t(tag[8]) << 7 | tag[9];
    const uint64_t end = offset + 10 + size + ((tag[5] & 0x10) ? 10 : 0);  // no overflow: size < 2^28
    if (end < offset || end >= file_size) return std::nullopt;
    offset = end;
    if (offset > uint64_t(std::numeric_limits<off_t>::max()) || fseeko(f, off_t(offset), SEEK_SET) != 0)
      return std::nullopt;
  }
  // The loop may have read ten bytes that were no tag, so go back to the offset.
  if (fseeko(f, off_t(offset), SEEK_SET) != 0) return std::nullopt;

  std::vector<uint8_t> probe(kProbe);
  const size_t got = std::fread(probe.data(), 1, kProbe, f);
  if (std::ferror(f)) return std::nullopt;
  probe.resize(got);
  const std::span<const uint8_t> p(probe);

  // The first frame is one that another frame of the same kind follows.
  std::optional<FrameHeader> h1;
  size_t at = 0;
  for (size_t i = 0; i < std::min(p.size(), kScan); ++i) {
    auto a = parse_frame_header(p.subspan(i));
    if (!a || a->frame_length < 5 || a->frame_length > p.size() - i) continue;
    auto b = parse_frame_header(p.subspan(i + size_t(a->frame_length)));
    if (!b || b->mpeg1 != a->mpeg1 || b->sample_rate != a->sample_rate) continue;
    h1 = a;
    at = i;
    break;
  }
  if (!h1) return std::nullopt;
  const uint8_t* frame = p.data() + at;
  const uint64_t length = h1->frame_length;

  Mp3Gapless g;
  g.sample_rate = h1->sample_rate;
  g.samples_per_frame = h1->samples_per_frame;
  const uint64_t side = h1->mpeg1 ? (h1->mono ? 17 : 32) : (h1->mono ? 9 : 17);
  // The tag follows the side information: at 4 + 32 = 36 for MPEG-1 stereo without a CRC.
  const uint64_t t = 4 + (h1->crc ? 2 : 0) + side;
  if (t + 4 > length) return g;
  const std::string_view id(reinterpret_cast<const char*>(frame) + t, 4);
  if (id != "Xing" && id != "Info") return g;

  if (t + 8 > length) return std::nullopt;
  const uint32_t flags = be32(frame + t + 4);
  uint64_t pos = t + 8;
  if (flags & 1) {
    if (t + 12 > length) return std::nullopt;
    const uint32_t frames = be32(frame + t + 8);
    if (frames) g.frames = frames;
    pos = t + 12;
  }
  if (flags & 2) pos += 4;
  if (flags & 4) pos += 100;
  if (flags & 8) pos += 4;
  g.tag_frame = true;

  if (pos + 24 > length) return g;
  const uint8_t* lame = frame + pos;
  if (lame[0] == 0) return g;
  for (int k = 0; k < 9; ++k)
    if (lame[k] != 0 && (lame[k] < 0x20 || lame[k] > 0x7E)) return g;
  for (int k = 0; k < 4; ++k) g.encoder[size_t(k)] = char(lame[k]);
  // Two 12-bit values share three bytes: hex 24 04 50 gives delay 0x240 = 576 and padding 0x450 =
  // 1104.
  g.delay = uint32_t(lame[21]) << 4 | lame[22] >> 4;
  g.padding = uint32_t(lame[22] & 0x0F) << 8 | lame[23];
  return g;
}

}  // namespace vesmer
