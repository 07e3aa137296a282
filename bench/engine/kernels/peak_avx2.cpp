#include "peak.h"
#include "platform/platform.h"

double vs_peak_vpmaddubsw_ymm(int64_t steps) {
    VS_PEAK_TIME("vpmaddubsw", "ymm", steps, 32 * 2);
}

double vs_peak_fma_ymm(int64_t steps) {
    VS_PEAK_TIME("vfmadd231ps", "ymm", steps, 8 * 2);
}

// One block of 32 inputs of the avx2 product's 4-row register tile, from L1:
// 8 k-groups (weight load, VPABSB, and per row VPBROADCASTD, VPSIGNB,
// VPMADDUBSW, VPMADDWD with ones, VPADDD), then per row the block's float
// step (VCVTDQ2PS, scale broadcast, VFMADD) and a zeroed integer sum. Two of
// the five vector instructions per row and k-group need the multipliers, as
// do the conversion and the FMA, so this runs well below the bare VPMADDUBSW
// loop: it is the ceiling of the product's own sequence on this processor.
#define VS_KG_ROW(o, r, t, acc)                                                          \
    "vpbroadcastd " #o "+" #r "(%2), %%ymm" #t "\n\t"                                   \
    "vpsignb %%ymm12, %%ymm" #t ", %%ymm" #t "\n\t"                                     \
    "vpmaddubsw %%ymm" #t ", %%ymm13, %%ymm" #t "\n\t"                                  \
    "vpmaddwd %%ymm15, %%ymm" #t ", %%ymm" #t "\n\t"                                    \
    "vpaddd %%ymm" #t ", %%ymm" #acc ", %%ymm" #acc "\n\t"
#define VS_KG(o)                                                                         \
    "vmovdqu " #o "*16(%1), %%ymm12\n\t"                                                \
    "vpabsb %%ymm12, %%ymm13\n\t" VS_KG_ROW(o, 0, 8, 4) VS_KG_ROW(o, 1024, 9, 5)        \
        VS_KG_ROW(o, 2048, 10, 6) VS_KG_ROW(o, 3072, 11, 7)
#define VS_BLOCK_STEP(t, acc, f)                                                         \
    "vcvtdq2ps %%ymm" #acc ", %%ymm" #t "\n\t"                                          \
    "vbroadcastss " #t "*4(%3), %%ymm14\n\t"                                            \
    "vfmadd231ps %%ymm14, %%ymm" #t ", %%ymm" #f "\n\t"                                 \
    "vpxor %%xmm" #acc ", %%xmm" #acc ", %%xmm" #acc "\n\t"

double vs_peak_maddubs_block32_ymm(int64_t steps) {
    alignas(64) static int8_t data[4096 + 32];
    alignas(64) static float scales[16];
    int64_t n = steps > 0 ? steps : 1;
    const int64_t rounds = n;
    const double t0 = vs_seconds();
    __asm__ volatile(".irp i,0,1,2,3,4,5,6,7,15\n\t"
                     "vpxor %%xmm\\i, %%xmm\\i, %%xmm\\i\n\t"
                     ".endr\n\t"
                     "1:\n\t" VS_KG(0) VS_KG(4) VS_KG(8) VS_KG(12) VS_KG(16) VS_KG(20) VS_KG(24)
                         VS_KG(28) VS_BLOCK_STEP(8, 4, 0) VS_BLOCK_STEP(9, 5, 1)
                             VS_BLOCK_STEP(10, 6, 2) VS_BLOCK_STEP(11, 7, 3) "dec %0\n\t"
                                                                            "jnz 1b\n\t"
                     : "+r"(n)
                     : "r"(data), "r"(data + 32), "r"(scales)
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
                       "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory", "cc");
    return (double)rounds * 8 * 4 * 32 * 2 / (vs_seconds() - t0);
}
