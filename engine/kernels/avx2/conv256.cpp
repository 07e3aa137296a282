// The avx2 and avx2-vnni back ends' slots 9, 10, 12 and 13.
#define VS_CONV256_NS vs_avx2
#include "kernels/avx2/backend256.h"
#include "kernels/avx2/conv256_impl.h"
