// The one clean-up of input samples before any network sees them.
#pragma once

#include <math.h>

// A sample that is not finite is silence; the rest are held within +-1e6. Real
// audio lies far inside and passes unchanged, while a huge finite sample can no
// longer overflow a power spectrum into infinity and the features into NaN.
static inline float vs_clean_sample(float x) {
    if (!isfinite(x)) return 0.0f;
    return x < -1e6f ? -1e6f : x > 1e6f ? 1e6f : x;
}
