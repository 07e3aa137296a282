// The back-end timing contest: contenders against a baseline, timed on the
// int8 matrix product, one thread per performance core. Internal to the
// engine; the automatic back-end choice calls vs_backend_contest.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kernels/kernels.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { VS_BENCH_MAX_CANDIDATES = 8, VS_BENCH_MAX_THREADS = 16 };

// Test hooks; null (or zero fields) means the real thing.
typedef struct vs_contest_hooks {
    // Allocates a contest buffer; thread is -1 for the shared ones. Freed with free().
    void* (*alloc)(size_t bytes, int32_t thread);
    int32_t performance_cores;   // > 0: pretend this many, with no core masks
    int32_t threads_that_start;  // > 0: creating contest thread i >= this fails; < 0: none start
} vs_contest_hooks;

// The contest record, zeroed, on the choosing thread's stack for the contest.
typedef struct vs_bench {
    const vs_backend* candidates[VS_BENCH_MAX_CANDIDATES];  // contenders, then the baseline
    int32_t count;                 // candidates, baseline included
    int8_t* activations;           // 128 x 1024 shared trial activations
    float* activation_scales;      // 4096 block scales, all 1/127
    int32_t arrived;               // barrier arrivals (atomic)
    int32_t generation;            // barrier generation (atomic)
    int32_t failed;                // a thread lacked memory (atomic)
    int32_t threads;               // contest threads, set by thread 0 after calibrating
    int32_t repeats;               // products per timed run
    double ratios[VS_BENCH_MAX_THREADS][VS_BENCH_MAX_CANDIDATES];  // contender / baseline
    const vs_contest_hooks* hooks;
} vs_bench;

// Runs job(ctx, i, n) on n new threads, one per performance core (at most 16),
// and returns thread 0's result; on the caller as (0, 1) when none can start.
typedef int (*vs_core_job_fn)(void* ctx, int32_t index, int32_t count);
int vs_run_on_performance_cores(vs_core_job_fn job, void* ctx);
int vs_run_on_performance_cores_with(vs_core_job_fn job, void* ctx,
                                     const vs_contest_hooks* hooks);

// One contest thread's work on a vs_bench; 1 when it ran, 0 when a thread lacked memory.
int vs_backend_bench_job(void* bench, int32_t index, int32_t count);

// Picks among candidates[0 .. count-1] (contenders in preference order, the
// baseline last): a contender only when its median time is below 0.97 of the
// baseline's.
const vs_backend* vs_backend_contest(const vs_backend* const* candidates, int32_t count);
const vs_backend* vs_backend_contest_with(const vs_backend* const* candidates, int32_t count,
                                          const vs_contest_hooks* hooks);

// The decision on a finished record: the index of the pick in candidates.
int32_t vs_bench_pick(const vs_bench* bench);
// Products per timed run for a baseline product that took this long.
int32_t vs_bench_repeats(double seconds);

#ifdef __cplusplus
}
#endif
