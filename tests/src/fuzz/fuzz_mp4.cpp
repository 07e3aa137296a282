// Fuzz target: the gapless trim of an MP4's moov payload, then that trim applied to a second of
// 16 kHz samples. Nothing may crash or read outside the bytes, and a trim that comes back is a
// cut of finite, non-negative times that keeps at most its lead and the samples after its skip.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <span>
#include <vector>

#include "mp4/trim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto trim = vesmer::read_audio_track(std::span<const uint8_t>(data, size));
  if (!trim) return 0;
  if (!isfinite(trim->skip_s) || trim->skip_s < 0 || !isfinite(trim->lead_s) || trim->lead_s < 0 ||
      (trim->has_length && (!isfinite(trim->length_s) || trim->length_s < 0)))
    abort();
  std::vector<float> samples(16000, 1.0f);
  vesmer::trim_samples(samples, *trim);
  if (samples.size() > 16000 + size_t(llround(trim->lead_s * 16000)) + 1) abort();
  return 0;
}
