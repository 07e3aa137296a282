/*
 * Times zmm VPDPBUSD and VFMADD231PS through the shared register-only peak loop.
 */
#include "peak.h"
#include "platform/platform.h"

double vs_peak_vpdpbusd_zmm(int64_t steps) {
    VS_PEAK_TIME("vpdpbusd", "zmm", steps, 64 * 2);
}

double vs_peak_fma_zmm(int64_t steps) {
    VS_PEAK_TIME("vfmadd231ps", "zmm", steps, 16 * 2);
}
