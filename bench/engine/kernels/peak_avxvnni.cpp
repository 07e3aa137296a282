#include "peak.h"
#include "platform/platform.h"

// {vex}: the AVX-VNNI encoding, which processors without AVX-512 run.
double vs_peak_vpdpbusd_ymm(int64_t steps) {
    VS_PEAK_TIME("%{vex%} vpdpbusd", "ymm", steps, 32 * 2);
}
