// The waveform outline: 2,400 levels in decibels below the loudest slice.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "audio/peaks.h"

using namespace vesmer;

TEST(WaveformPeaks, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::vector<std::pair<size_t, uint8_t>> expect;  // slice, value
    int all = -1;                                    // every slice, when set
  };
  std::vector<float> halves(4800, 1.0f);
  std::fill(halves.begin() + 2400, halves.end(), 0.0625f);  // 24.08 dB down: 127.06
  std::vector<float> silence_after(4800, 0.25f);
  std::fill(silence_after.begin() + 2400, silence_after.end(), 0.0f);
  std::vector<float> quiet_all(4800, 0.0f);  // -120 dB everywhere is still the loudest
  std::vector<float> bad(4800, 0.5f);
  bad[0] = nan;
  bad[1] = 0.5f;
  bad[4798] = inf;
  bad[4799] = -inf;
  const Case cases[] = {
      {"no samples", {}, {}, 0},
      {"a constant", std::vector<float>(100000, 0.3f), {}, 255},
      {"1,000 samples: slices share samples", std::vector<float>(1000, -0.5f), {}, 255},
      {"linear in decibels", halves, {{0, 255}, {1199, 255}, {1200, 127}, {2399, 127}}},
      {"digital silence under a loud half", silence_after, {{0, 255}, {1200, 0}, {2399, 0}}},
      {"all silence", quiet_all, {}, 255},
      {"samples that are not finite count as silence", bad, {{1, 255}, {1198, 255}, {2399, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> peaks = waveform_peaks(c.samples);
    ASSERT_EQ(peaks.size(), 2400u);
    if (c.all >= 0) {
      for (size_t i = 0; i < peaks.size(); ++i) ASSERT_EQ(peaks[i], c.all) << i;
    }
    for (auto [slice, value] : c.expect) EXPECT_EQ(peaks[slice], value) << slice;
  }
}

TEST(WaveformPeaks, SliceBoundsOfAShortBuffer) {
  // 3 samples: slice i covers sample floor(i * 3 / 2400), one sample each.
  std::vector<float> x = {1.0f, 0.0f, 1.0f};
  std::vector<uint8_t> peaks = waveform_peaks(x);
  EXPECT_EQ(peaks[0], 255);
  EXPECT_EQ(peaks[799], 255);
  EXPECT_EQ(peaks[800], 0);
  EXPECT_EQ(peaks[1599], 0);
  EXPECT_EQ(peaks[1600], 255);
}

// A stop asked before a slice ends the work with no levels; never stopping
// gives all 2,400.
TEST(WaveformPeaks, AStopEndsTheWorkWithNoLevels) {
  const std::vector<float> x(24000, 0.5f);
  int asked = 0;
  EXPECT_TRUE(waveform_peaks(x, [&asked] { return ++asked == 3; }).empty());
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(waveform_peaks(x, [] { return false; }), std::vector<uint8_t>(kPeakCount, 255));
}
