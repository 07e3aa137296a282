#include "peak.h"
#include "platform/platform.h"

double vs_peak_vpmaddubsw_ymm(int64_t steps) {
    VS_PEAK_TIME("vpmaddubsw", "ymm", steps, 32 * 2);
}

double vs_peak_fma_ymm(int64_t steps) {
    VS_PEAK_TIME("vfmadd231ps", "ymm", steps, 8 * 2);
}
