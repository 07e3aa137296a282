// Instruction peaks of one core, measured by register-only loops: each runs
// `steps` rounds of 12 independent instructions on 12 accumulators (enough to
// hide the latency) and returns operations per second. An int8 multiply-add
// counts as 2 operations, a fused multiply-add lane as 2 flops. The loops are
// written in assembly so no register copy dilutes them; each lives in a
// translation unit built for its instruction set. Call one only where the
// processor has that set.
#pragma once

#include <stdint.h>

double vs_peak_vpdpbusd_zmm(int64_t steps);    // AVX-512 VNNI: 64 products
double vs_peak_vpdpbusd_ymm(int64_t steps);    // AVX-VNNI: 32 products
double vs_peak_vpmaddubsw_ymm(int64_t steps);  // AVX2: 32 products
double vs_peak_fma_zmm(int64_t steps);         // AVX-512F: 16 lanes
double vs_peak_fma_ymm(int64_t steps);         // FMA: 8 lanes
// Not a bare instruction: a block of 32 inputs of the avx2 int8 product's
// 4-row register tile (AVX2).
double vs_peak_maddubs_block32_ymm(int64_t steps);

// The body of a peak loop: `op` on sources r0, r1 into accumulators r2..r13.
#define VS_PEAK_12(op, r)                                                     \
    op " %%" r "0, %%" r "1, %%" r "2\n\t" op " %%" r "0, %%" r "1, %%" r "3\n\t"   \
    op " %%" r "0, %%" r "1, %%" r "4\n\t" op " %%" r "0, %%" r "1, %%" r "5\n\t"   \
    op " %%" r "0, %%" r "1, %%" r "6\n\t" op " %%" r "0, %%" r "1, %%" r "7\n\t"   \
    op " %%" r "0, %%" r "1, %%" r "8\n\t" op " %%" r "0, %%" r "1, %%" r "9\n\t"   \
    op " %%" r "0, %%" r "1, %%" r "10\n\t" op " %%" r "0, %%" r "1, %%" r "11\n\t" \
    op " %%" r "0, %%" r "1, %%" r "12\n\t" op " %%" r "0, %%" r "1, %%" r "13\n\t"

// Zeroes the 14 registers, then runs the body `steps` (at least 1) times.
#define VS_PEAK_LOOP(op, r, steps)                                                   \
    __asm__ volatile(".irp i,0,1,2,3,4,5,6,7,8,9,10,11,12,13\n\t"                    \
                     "vpxor %%xmm\\i, %%xmm\\i, %%xmm\\i\n\t"                          \
                     ".endr\n\t"                                                     \
                     "1:\n\t" VS_PEAK_12(op, r) "dec %0\n\t"                          \
                     "jnz 1b\n\t"                                                    \
                     : "+r"(steps)                                                   \
                     :                                                               \
                     : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",  \
                       "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "cc")

// Times `steps` rounds of the loop; returns operations per second.
#define VS_PEAK_TIME(op, r, steps, ops_per_instruction)                   \
    do {                                                                  \
        int64_t n = (steps) > 0 ? (steps) : 1;                            \
        const int64_t rounds = n;                                         \
        const double t0 = vs_seconds();                                   \
        VS_PEAK_LOOP(op, r, n);                                           \
        return (double)rounds * 12 * (ops_per_instruction) / (vs_seconds() - t0); \
    } while (0)
