/*
 * Writes audio as WAV files for playback, reads them back byte by byte, and trims a folder of them
 * to its size limit. write_wav() gives either the path of the finished file or an error, so the
 * tests look at both the result and what is left on disk: the final name and the .part name it is
 * built under. Each test works in its own temp folder and removes it as its last step.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "../../support/bytes.h"
#include "audio/playback_wav.h"
#include "media.h"

namespace vesmer {
namespace {

using test::read_bytes;
// Built from single bytes, so the result doesn't depend on the host's byte order or on alignment.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

TEST(PlaybackWav, HeaderSamplesAndReplacement) {
  auto dir = test::temp_folder("wav") / "nested" / "audio";
  auto r = write_wav(dir, "7", {});
  ASSERT_TRUE(r);
  auto b = read_bytes(*r);
  ASSERT_EQ(b.size(), 44u);
  // 36 is the 44-byte header less the 8 bytes of the RIFF tag and this size field.
  EXPECT_EQ(le32(b.data() + 4), 36u);
  EXPECT_EQ(le32(b.data() + 40), 0u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 16), std::string("RIFF\x24\0\0\0WAVEfmt ", 16));
  EXPECT_EQ(le32(b.data() + 24), 16000u);
  EXPECT_EQ(le32(b.data() + 28), 32000u);

  // A stale part file from a failed attempt is truncated and reused; the old file replaced.
  { std::ofstream(dir / "7.wav.part") << std::string(100000, 'x'); }
  // Values are clamped to -1..1, scaled by 32767 and rounded with halves away from zero: 0.5 gives
  // 16383.5, so 16384; 0.000016 gives 0.52, so 1. NAN becomes 0.
  const float s[] = {1.0f, -1.0f, 0.5f, 2.0f, -3.0f, 0.000016f, NAN, -0.5f};
  const int16_t want[] = {32767, -32767, 16384, 32767, -32767, 1, 0, -16384};
  r = write_wav(dir, "7", s);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, cached_audio_path(dir, "7"));
  EXPECT_FALSE(std::filesystem::exists(dir / "7.wav.part"));
  b = read_bytes(dir / "7.wav");
  ASSERT_EQ(b.size(), 44u + 16);
  EXPECT_EQ(le32(b.data() + 4), 36u + 16);
  EXPECT_EQ(le32(b.data() + 40), 16u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(int16_t(b[44 + 2 * i] | b[45 + 2 * i] << 8), want[i]) << i;

  // Whole blocks and a remainder come out in order.
  std::vector<float> ramp(70000);
  // 70000 samples are two blocks of 32768 and 4464 more; the last sample is 0.999, stored as
  // 32734.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i % 1000) / 1000.0f;
  ASSERT_TRUE(write_wav(dir, "ramp", ramp));
  b = read_bytes(dir / "ramp.wav");
  ASSERT_EQ(b.size(), 44u + 140000);
  EXPECT_EQ(int16_t(b[44 + 2 * 69999] | b[45 + 2 * 69999] << 8), int16_t(std::lround(0.999f * 32767.0)));
  std::filesystem::remove_all(dir.parent_path().parent_path());
}

// A stop while the copy is written, at a block or before it is forced to disk,
// leaves neither the part file nor the final one.
TEST(PlaybackWav, AStopLeavesNoFile) {
  auto dir = test::temp_folder("wavstop");
  const std::vector<float> samples(10 * 32768, 0.25f);
  int whole = 0;
  ASSERT_TRUE(write_wav(dir, "whole", samples, [&whole] { return ++whole < 0; }));
  EXPECT_EQ(whole, 11);  // each of 10 blocks, then before the file is forced to disk
  // Stops at the first block, at the fourth, and at the last question, when the samples are
  // written but not yet forced to disk.
  for (int yes_at : {1, 4, whole}) {
    SCOPED_TRACE(yes_at);
    int asked = 0;
    auto r = write_wav(dir, "1", samples, [&] { return ++asked == yes_at; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::operation_canceled);
    EXPECT_EQ(asked, yes_at);
    EXPECT_FALSE(std::filesystem::exists(dir / "1.wav.part"));
    EXPECT_FALSE(std::filesystem::exists(dir / "1.wav"));
  }
  std::filesystem::remove_all(dir);
}

TEST(PlaybackWav, FailuresAreTheSystemsErrors) {
  auto dir = test::temp_folder("wavfail");
  { std::ofstream(dir / "file") << "x"; }
  auto r = write_wav(dir / "file" / "audio", "1", {});
  ASSERT_FALSE(r);

  // Audio longer than a WAV header can describe is refused before anything is written.
  const size_t n = kMaxWavSamples + 1;
  // Reserves address space with no memory behind it, so a span this long costs little while its
  // samples stay unread.
  void* big = mmap(nullptr, n * sizeof(float), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  r = write_wav(dir, "long", std::span<const float>(static_cast<const float*>(big), n));
  munmap(big, n * sizeof(float));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::file_too_large);
  EXPECT_FALSE(std::filesystem::exists(dir / "long.wav.part"));
  EXPECT_FALSE(std::filesystem::exists(dir / "long.wav"));
  std::filesystem::remove_all(dir);
}

TEST(PlaybackWav, CacheKeepsTheNewestWithin2GiB) {
  auto dir = test::temp_folder("wavcache");
  auto make = [&](const std::string& id, uint64_t mib) {
    std::ofstream(cached_audio_path(dir, id)).close();
    std::filesystem::resize_file(cached_audio_path(dir, id), mib << 20);  // sparse
  };
  // Sizes are in MiB, newest first. 1536 + 600 passes 2048, and the 100 goes too although it would
  // fit beside the 1536; 1900 + 148 is exactly 2048 and stays.
  struct Case { std::vector<uint64_t> sizes; std::vector<bool> kept; } cases[] = {
      {{1536, 600, 100}, {true, false, false}},
      {{1900, 148, 100}, {true, true, false}},
      {{0, 2048, 1}, {true, true, false}},
  };
  for (auto& c : cases) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      ids.push_back(std::to_string(i));
      make(ids.back(), c.sizes[i]);
    }
    // An id without a file must neither stop the trimming nor push out a file that fits.
    ids.insert(ids.begin() + 1, "missing");
    trim_audio_cache(dir, ids);
    for (size_t i = 0; i < c.sizes.size(); ++i)
      EXPECT_EQ(std::filesystem::exists(cached_audio_path(dir, std::to_string(i))), c.kept[i]) << c.sizes[i];
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vesmer
