#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "decode/mp3_trim.h"
#include "media.h"
#include "mp3/gapless.h"

namespace vesmer {
namespace {

using test::quoted;
using test::run;

// MPEG-1 Layer III, 128 kbit/s, 44.1 kHz, no CRC, stereo: 417-byte frames.
constexpr uint8_t kHeader[4] = {0xFF, 0xFB, 0x90, 0x64};
constexpr size_t kFrame = 417;

// An Info frame with a frame count and a LAME tag, then one plain frame.
std::vector<uint8_t> info_mp3(const char* encoder, uint32_t frames, uint32_t delay, uint32_t padding) {
  std::vector<uint8_t> b(2 * kFrame, 0);
  std::memcpy(b.data(), kHeader, 4);
  std::memcpy(b.data() + kFrame, kHeader, 4);
  const size_t t = 4 + 32;
  std::memcpy(b.data() + t, "Info", 4);
  b[t + 7] = 1;  // frames flag
  for (int i = 0; i < 4; ++i) b[t + 8 + size_t(i)] = uint8_t(frames >> (24 - 8 * i));
  const size_t p = t + 12;
  std::memcpy(b.data() + p, encoder, std::strlen(encoder));
  b[p + 21] = uint8_t(delay >> 4);
  b[p + 22] = uint8_t((delay & 15) << 4 | padding >> 8);
  b[p + 23] = uint8_t(padding);
  return b;
}

TEST(Mp3, FrameHeaders) {
  auto h = parse_frame_header(kHeader);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->frame_length, 417u);
  EXPECT_EQ(h->sample_rate, 44100u);
  EXPECT_EQ(h->samples_per_frame, 1152u);
  EXPECT_TRUE(h->mpeg1);
  EXPECT_FALSE(h->crc);
  EXPECT_FALSE(h->mono);
  // MPEG-2.5, 8 kbit/s, 11.025 kHz, padded, mono, with CRC.
  const uint8_t m25[4] = {0xFF, 0xE2, 0x12, 0xC0};
  h = parse_frame_header(m25);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->sample_rate, 11025u);
  EXPECT_EQ(h->samples_per_frame, 576u);
  EXPECT_EQ(h->frame_length, 72u * 8000 / 11025 + 1);
  EXPECT_TRUE(h->crc);
  EXPECT_TRUE(h->mono);
  const uint8_t bad[][4] = {{0xFF, 0xFB, 0xF0, 0x64},   // bitrate index 15
                            {0xFF, 0xFB, 0x9C, 0x64},   // rate index 3
                            {0xFF, 0xFD, 0x90, 0x64},   // layer II
                            {0xFF, 0xEB, 0x90, 0x64},   // reserved version
                            {0xFF, 0xFB, 0x00, 0x64}};  // free format
  for (auto& b : bad) EXPECT_FALSE(parse_frame_header(b));
  EXPECT_FALSE(parse_frame_header(std::span<const uint8_t>(kHeader, 3)));
}

TEST(Mp3, InfoAndLameTagsGiveTheTrims) {
  auto dir = test::temp_folder("mp3tags");
  test::write_bytes(dir / "a.mp3", info_mp3("LAME3.100", 100, 576, 1000));
  auto g = mp3_gapless(dir / "a.mp3");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->tag_frame);
  EXPECT_EQ(g->frames, 100u);
  EXPECT_EQ(g->delay, 576u);
  EXPECT_EQ(g->padding, 1000u);
  EXPECT_EQ(std::string(g->encoder.data(), 4), "LAME");

  auto os = mp3_trim_for_system_decoder(*g);
  ASSERT_TRUE(os);
  EXPECT_EQ(std::lround(os->skip_s * 16000), 627);
  EXPECT_TRUE(os->has_length);
  EXPECT_DOUBLE_EQ(os->length_s, (100.0 * 1152 - 1576) / 44100);
  EXPECT_FALSE(mp3_trim_for_ffmpeg(g));

  for (const char* enc : {"Lavc58", "Lavf60"}) {
    test::write_bytes(dir / "b.mp3", info_mp3(enc, 100, 576, 1000));
    EXPECT_FALSE(mp3_trim_for_ffmpeg(mp3_gapless(dir / "b.mp3"))) << enc;
  }
  test::write_bytes(dir / "c.mp3", info_mp3("Xiph1.0", 100, 576, 1000));
  auto other = mp3_trim_for_ffmpeg(mp3_gapless(dir / "c.mp3"));
  ASSERT_TRUE(other);
  EXPECT_DOUBLE_EQ(other->skip_s, (576.0 + 529) / 44100);
  EXPECT_TRUE(other->has_length);

  // No Xing/Info: the system decoder's output stays, ffmpeg's loses its 529 samples.
  auto plain = info_mp3("LAME", 1, 0, 0);
  std::memset(plain.data() + 36, 0, 40);
  test::write_bytes(dir / "d.mp3", plain);
  g = mp3_gapless(dir / "d.mp3");
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->tag_frame);
  EXPECT_FALSE(mp3_trim_for_system_decoder(*g));
  auto f = mp3_trim_for_ffmpeg(g);
  ASSERT_TRUE(f);
  EXPECT_EQ(std::lround(f->skip_s * 16000), std::lround(529.0 / 44100 * 16000));
  EXPECT_FALSE(f->has_length);
  std::filesystem::remove_all(dir);
}

TEST(Mp3, Id3TagsAreSkippedUpToFour) {
  auto dir = test::temp_folder("mp3id3");
  auto frames = info_mp3("LAME3.100", 10, 576, 100);
  auto with_tags = [&](int tags, uint8_t flags, uint32_t size) {
    std::vector<uint8_t> b;
    for (int i = 0; i < tags; ++i) {
      const uint8_t tag[10] = {'I', 'D', '3', 4, 0, flags, uint8_t(size >> 21 & 127), uint8_t(size >> 14 & 127),
                               uint8_t(size >> 7 & 127), uint8_t(size & 127)};
      b.insert(b.end(), tag, tag + 10);
      b.insert(b.end(), size + ((flags & 0x10) ? 10 : 0), 0);
    }
    b.insert(b.end(), frames.begin(), frames.end());
    return b;
  };
  test::write_bytes(dir / "four.mp3", with_tags(4, 0x10, 300));
  auto g = mp3_gapless(dir / "four.mp3");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->delay, 576u);
  // The fifth tag's header is where the frame scan starts; the frames are still in reach.
  test::write_bytes(dir / "five.mp3", with_tags(5, 0, 20));
  g = mp3_gapless(dir / "five.mp3");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->delay, 576u);
  // ... but not when the fifth tag is larger than the scan.
  test::write_bytes(dir / "five_big.mp3", with_tags(5, 0, 5000));
  EXPECT_FALSE(mp3_gapless(dir / "five_big.mp3"));
  // A tag that claims to run past the file.
  auto lying = with_tags(1, 0, 20);
  lying[6] = 0x7F;
  test::write_bytes(dir / "lying.mp3", lying);
  EXPECT_FALSE(mp3_gapless(dir / "lying.mp3"));
  lying[6] = 0x80;  // not syncsafe
  test::write_bytes(dir / "lying.mp3", lying);
  EXPECT_FALSE(mp3_gapless(dir / "lying.mp3"));
  std::filesystem::remove_all(dir);
}

TEST(Mp3, LameFileRoundTripsToItsSampleCount) {
  auto dir = test::temp_folder("mp3lame");
  const auto wav = dir / "tone.wav", mp3 = dir / "tone.mp3";
  // 1.5 s at 44.1 kHz: 66,150 samples.
  ASSERT_TRUE(run("sox -n -r 44100 -c 1 -b 16 " + quoted(wav) + " synth 1.5 sine 440"));
  ASSERT_TRUE(run("lame --quiet -b 128 " + quoted(wav) + " " + quoted(mp3)));
  auto g = mp3_gapless(mp3);
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->frames && g->delay && g->padding);
  EXPECT_EQ(std::string(g->encoder.data(), 4), "LAME");
  EXPECT_EQ(uint64_t(*g->frames) * g->samples_per_frame - *g->delay - *g->padding, 66150u);
  auto os = mp3_trim_for_system_decoder(*g);
  ASSERT_TRUE(os);
  EXPECT_NEAR(os->length_s * 16000, 1.5 * 16000, 0.5);
  std::filesystem::remove_all(dir);
}

// A trim of a damaged file still cuts inside the samples the file says it holds (`own`, in the
// decoder's output): finite, never a lead, never past the end, and a length only with a frame count.
void expect_within(const std::optional<Trim>& t, const Mp3Gapless& g, uint64_t own, const char* decoder) {
  if (!t) return;
  SCOPED_TRACE(decoder);
  EXPECT_TRUE(std::isfinite(t->skip_s) && t->skip_s >= 0) << t->skip_s;
  EXPECT_EQ(t->lead_s, 0);
  if (!g.frames) {
    EXPECT_FALSE(t->has_length);
    return;
  }
  EXPECT_LE(t->skip_s * g.sample_rate, double(own) + 1e-6);
  if (t->has_length) {
    EXPECT_TRUE(std::isfinite(t->length_s) && t->length_s > 0) << t->length_s;
    EXPECT_LE((t->skip_s + t->length_s) * g.sample_rate, double(own) + 1e-6);
  }
}

TEST(Mp3, MutatedFilesNeverReadOutsideTheirBytes) {
  auto dir = test::temp_folder("mp3fuzz");
  auto base = info_mp3("LAME3.100", 100, 576, 1000);
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    auto b = base;
    const int edits = 1 + int(rng() % 8);
    for (int e = 0; e < edits; ++e) b[rng() % b.size()] = uint8_t(rng());
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    test::write_bytes(dir / "f.mp3", b);
    auto g = mp3_gapless(dir / "f.mp3");
    if (!g) continue;
    ASSERT_TRUE(g->sample_rate >= 8000 && g->sample_rate <= 48000) << g->sample_rate;
    ASSERT_TRUE(g->samples_per_frame == 576 || g->samples_per_frame == 1152) << g->samples_per_frame;
    // The system decoder gives the tag frame too; ffmpeg drops it and adds its own 529 samples.
    const uint64_t frames = uint64_t(g->frames.value_or(0)) * g->samples_per_frame;
    expect_within(mp3_trim_for_system_decoder(*g), *g, frames + (g->tag_frame ? g->samples_per_frame : 0), "system");
    expect_within(mp3_trim_for_ffmpeg(g), *g, frames + 529, "ffmpeg");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vesmer
