#include "audio/peaks.h"

#include <algorithm>
#include <cmath>

namespace vesmer {

std::vector<uint8_t> waveform_peaks(std::span<const float> samples, const std::function<bool()>& stopping) {
  std::vector<uint8_t> peaks(kPeakCount, 0);
  const uint64_t n = samples.size();
  if (n == 0) return peaks;
  std::vector<double> level(kPeakCount);
  for (uint64_t i = 0; i < kPeakCount; ++i) {
    if (stopping && stopping()) return {};
    // i * n stays far inside 64 bits for any audio that fits in memory.
    const uint64_t s = i * n / kPeakCount;
    const uint64_t e = std::max((i + 1) * n / kPeakCount, s + 1);
    double sum = 0;
    for (uint64_t k = s; k < e; ++k) {
      const double v = samples[k];
      if (std::isfinite(v)) sum += v * v;
    }
    level[i] = 10.0 * std::log10(sum / (double)(e - s) + 1e-12);
  }
  const double top = *std::max_element(level.begin(), level.end());
  const double floor = top - 48.0;
  for (size_t i = 0; i < kPeakCount; ++i) {
    // Squares of finite floats summed stay finite, so every level is a number.
    const double v = std::clamp((level[i] - floor) / 48.0, 0.0, 1.0);
    peaks[i] = (uint8_t)std::round(255.0 * v);
  }
  return peaks;
}

}  // namespace vesmer
