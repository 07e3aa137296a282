#pragma once
// The waveform outline the page draws: one level a slice of the audio.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vesmer {

inline constexpr size_t kPeakCount = 2400;

// 2,400 bytes, one per equal slice: 255 for the loudest slice, 0 for slices
// 48 dB or more below it, linear in decibels between. A slice holds at least
// one sample (with fewer than 2,400 samples neighbours share); no samples give
// all zeros. A sample that is not finite counts as silence. `stopping` is asked
// before each slice: a yes ends the work with no levels at all.
std::vector<uint8_t> waveform_peaks(std::span<const float> samples, const std::function<bool()>& stopping = {});

}  // namespace vesmer
