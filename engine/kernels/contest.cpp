// The back-end timing contest. Every contest thread times the same int8
// product for the baseline and each contender in lock-step (a spinning
// barrier before each timed run); a contender wins only when it is at least
// 3% faster by the median over rounds, then over threads.

#include <math.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include "kernels/contest.h"
#include "platform/platform.h"

namespace {

// One product is 128 x 1024 activations by 64 weight rows, 8,388,608 multiply-adds. The contest
// calls the matmul_q8 slots directly, without the size checks of the dispatch functions, so these
// sizes must be ones that each candidate takes.
constexpr uint32_t kRows = 128;         // activation rows
constexpr uint32_t kCols = 1024;        // K
constexpr uint32_t kBlock = 32;
constexpr uint32_t kWeightRows = 64;    // N
constexpr size_t kActivationBytes = (size_t)kRows * kCols;
// One scale per block of 32 columns: 1024 / 32 = 32 per row, 4096 for 128 rows.
constexpr size_t kScaleCount = (size_t)kRows * (kCols / kBlock);
constexpr size_t kWeightBytes = (size_t)kWeightRows * kCols;
constexpr size_t kOutputCount = (size_t)kRows * kWeightRows;
constexpr int kRounds = 5;
constexpr double kMinRunSeconds = 5e-5;
constexpr double kMargin = 0.97;
constexpr uint32_t kActivationSeed = 0x7F4A7C15u;
constexpr uint32_t kWeightSeed = 0x9E3779B9u;

// Both paths must return memory that free() accepts. aligned_alloc wants a size that is a multiple
// of the alignment, and the contest's sizes are: the smallest, 64 float scales, is 256 bytes.
void* contest_alloc(const vs_contest_hooks* hooks, size_t bytes, int32_t thread) {
    if (hooks && hooks->alloc) return hooks->alloc(bytes, thread);
    return aligned_alloc(64, bytes);
}

// Bytes in -127..127 from a linear congruential generator.
void fill_bytes(int8_t* out, size_t n, uint32_t seed) {
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes on every run.
        x = 1664525u * x + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat with short periods.
        uint32_t top = x >> 24;
        // 0 maps to -127 and 254 to 127. 255 would give 128, which int8_t cannot hold, so it folds
        // to -127, and -128 does not occur.
        out[i] = top == 255 ? (int8_t)-127 : (int8_t)((int32_t)top - 127);
    }
}

// NaN sorts last, so a non-finite ratio is never a median that wins.
inline double sort_key(double v) { return isnan(v) ? INFINITY : v; }

// Insertion sort in place, enough for at most 16 values. NaNs are replaced first because every
// comparison with NaN is false and would leave the array unordered.
void sort_ascending(double* v, int32_t n) {
    for (int32_t i = 0; i < n; ++i) v[i] = sort_key(v[i]);
    for (int32_t i = 1; i < n; ++i) {
        double x = v[i];
        int32_t j = i;
        for (; j > 0 && v[j - 1] > x; --j) v[j] = v[j - 1];
        v[j] = x;
    }
}

// Each thread counts its own barrier calls from 0, so all n threads must make the same sequence of
// calls. The last to arrive moves the shared generation from g to g + 1, which releases those
// spinning on g.
void barrier(vs_bench* b, int32_t n, int32_t* private_generation) {
    int32_t g = (*private_generation)++;
    if (__atomic_add_fetch(&b->arrived, 1, __ATOMIC_ACQ_REL) == n) {
        // The count must be reset before the generation moves: a released thread can enter the
        // next barrier at once, and its arrival has to count from 0.
        __atomic_exchange_n(&b->arrived, 0, __ATOMIC_ACQ_REL);
        __atomic_exchange_n(&b->generation, g + 1, __ATOMIC_ACQ_REL);
        return;
    }
    // Spinning instead of sleeping lets the threads leave almost together. The acquire load pairs
    // with the release in the exchange, so writes made before the barrier are visible after it.
    while (__atomic_load_n(&b->generation, __ATOMIC_ACQUIRE) == g) {
    }
}

struct Trial {
    vs_q8 activations;
    const int8_t* weights;
    const float* weight_scales;
    float* out;
};

void run_product(const Trial& t, const vs_backend* candidate) {
    candidate->matmul_q8(t.out, kWeightRows, t.weights, t.weight_scales, nullptr, kWeightRows,
                         &t.activations, 0);
}

double timed_run(const Trial& t, const vs_backend* candidate, int32_t repeats) {
    double start = vs_seconds();
    for (int32_t r = 0; r < repeats; ++r) run_product(t, candidate);
    return vs_seconds() - start;
}

// ---- threads on performance cores ------------------------------------------

struct CoreJobs {
    vs_core_job_fn job;
    void* ctx;
    int32_t count;
    // Written by thread 0 only and read after the joins, so it needs no lock.
    int result;
    // Threads wait here until all are created, as if created suspended.
    pthread_mutex_t mutex;
    pthread_cond_t go;
    int released;
};

// A thread gets a pointer to its record, so the record must outlive it; the creator keeps the
// records on its stack and joins before returning.
struct CoreThread {
    CoreJobs* shared;
    int32_t index;
};

void* core_thread_main(void* arg) {
    CoreThread* self = static_cast<CoreThread*>(arg);
    CoreJobs* s = self->shared;
    // The wait also protects count, which is final only after the creation loop. Testing released
    // in a loop covers spurious wakeups and a broadcast sent before this thread got here.
    pthread_mutex_lock(&s->mutex);
    while (!s->released) pthread_cond_wait(&s->go, &s->mutex);
    pthread_mutex_unlock(&s->mutex);
    vs_qos saved = vs_qos_begin();
    int r = s->job(s->ctx, self->index, s->count);
    if (self->index == 0) s->result = r;
    vs_qos_end(saved);
    return nullptr;
}

// Bit c of the mask stands for CPU c: a mask of 5 allows CPUs 0 and 2.
void pin(pthread_t thread, uint64_t mask) {
    if (!mask) return;  // no core mask reported: keep the default affinity
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < 64; ++c) {
        if ((mask >> c) & 1) CPU_SET(c, &set);
    }
    pthread_setaffinity_np(thread, sizeof set, &set);  // a failure keeps the default
}

}  // namespace

extern "C" int vs_run_on_performance_cores(vs_core_job_fn job, void* ctx) {
    return vs_run_on_performance_cores_with(job, ctx, nullptr);
}

extern "C" int vs_run_on_performance_cores_with(vs_core_job_fn job, void* ctx,
                                                const vs_contest_hooks* hooks) {
    uint64_t masks[VS_BENCH_MAX_THREADS] = {0};
    int32_t n;
    // With a pretended count the masks stay zero, so pin leaves each thread's affinity alone.
    if (hooks && hooks->performance_cores > 0) {
        n = hooks->performance_cores;
    } else {
        n = vs_cores(1, masks, VS_BENCH_MAX_THREADS);
    }
    if (n > VS_BENCH_MAX_THREADS) n = VS_BENCH_MAX_THREADS;
    if (n < 1) n = 1;

    CoreJobs shared;
    shared.job = job;
    shared.ctx = ctx;
    shared.count = 0;
    shared.result = 0;
    shared.released = 0;
    pthread_mutex_init(&shared.mutex, nullptr);
    pthread_cond_init(&shared.go, nullptr);
    pthread_t threads[VS_BENCH_MAX_THREADS];
    CoreThread records[VS_BENCH_MAX_THREADS];
    int32_t created = 0;
    for (int32_t i = 0; i < n; ++i) {
        // With threads_that_start = 2, threads 0 and 1 start and 2 is refused; a negative value
        // refuses thread 0 already.
        bool refused = hooks && hooks->threads_that_start != 0 &&
                       (hooks->threads_that_start < 0 || i >= hooks->threads_that_start);
        records[i] = {&shared, i};
        if (refused || pthread_create(&threads[i], nullptr, core_thread_main, &records[i]) != 0) {
            // Stopping at the first failure keeps the indices contiguous, 0 to created - 1, so the
            // job can run with the smaller count.
            break;
        }
        // The thread cannot pass the released test yet, so the job begins only after the pinning
        // attempt.
        pin(threads[i], masks[i]);
        ++created;
    }
    int result;
    if (created == 0) {
        result = job(ctx, 0, 1);
    } else {
        pthread_mutex_lock(&shared.mutex);
        shared.count = created;
        shared.released = 1;
        pthread_cond_broadcast(&shared.go);
        pthread_mutex_unlock(&shared.mutex);
        for (int32_t i = 0; i < created; ++i) pthread_join(threads[i], nullptr);
        result = shared.result;
    }
    pthread_cond_destroy(&shared.go);
    pthread_mutex_destroy(&shared.mutex);
    return result;
}

extern "C" int vs_backend_bench_job(void* record, int32_t t, int32_t n) {
    vs_bench* b = static_cast<vs_bench*>(record);
    int32_t g = 0;
    int8_t* weights = static_cast<int8_t*>(contest_alloc(b->hooks, kWeightBytes, t));
    float* weight_scales =
        static_cast<float*>(contest_alloc(b->hooks, kWeightRows * sizeof(float), t));
    float* out = static_cast<float*>(contest_alloc(b->hooks, kOutputCount * sizeof(float), t));
    if (weights && weight_scales && out) {
        fill_bytes(weights, kWeightBytes, kWeightSeed + (uint32_t)t);
        for (uint32_t i = 0; i < kWeightRows; ++i) weight_scales[i] = 1.0f / 64.0f;
    } else {
        // No early return here: the other threads wait for n arrivals, and a thread that left
        // before the barrier would hang them.
        __atomic_exchange_n(&b->failed, 1, __ATOMIC_ACQ_REL);
    }
    auto finish = [&](int result) {
        free(weights);
        free(weight_scales);
        free(out);
        return result;
    };
    // After this barrier all threads read the same failed flag, so they leave together or go on
    // together.
    barrier(b, n, &g);
    if (__atomic_load_n(&b->failed, __ATOMIC_ACQUIRE)) return finish(0);

    Trial trial;
    trial.activations.data = b->activations;
    trial.activations.scales = b->activation_scales;
    trial.activations.cols = kCols;
    trial.activations.block = kBlock;
    trial.activations.rows = kRows;
    trial.weights = weights;
    trial.weight_scales = weight_scales;
    trial.out = out;
    const vs_backend* baseline = b->candidates[b->count - 1];

    // One untimed run per candidate, so first-use costs such as page faults on the output buffer
    // stay out of the timings.
    for (int32_t c = 0; c < b->count; ++c) {
        barrier(b, n, &g);
        run_product(trial, b->candidates[c]);
    }
    barrier(b, n, &g);
    double calibration = timed_run(trial, baseline, 1);
    // Only thread 0 writes the shared values, and the next barrier publishes them. All threads
    // then use one repeat count and so do equal work per timed run.
    if (t == 0) {
        b->repeats = vs_bench_repeats(calibration);
        b->threads = n;
    }
    barrier(b, n, &g);
    const int32_t repeats = b->repeats;
    if (b->count < 2) return finish(1);

    int32_t contenders = b->count - 1;
    if (contenders > VS_BENCH_MAX_CANDIDATES) contenders = VS_BENCH_MAX_CANDIDATES;
    for (int32_t k = 0; k < contenders; ++k) {
        const vs_backend* contender = b->candidates[k];
        double round_ratio[kRounds];
        for (int round = 0; round < kRounds; ++round) {
            // The order baseline, contender, contender, baseline cancels a steady drift. If each
            // run takes one unit longer, 10, 11, 12, 13, both sums are 23 and the ratio is 1.
            barrier(b, n, &g);
            double b1 = timed_run(trial, baseline, repeats);
            barrier(b, n, &g);
            double c1 = timed_run(trial, contender, repeats);
            barrier(b, n, &g);
            double c2 = timed_run(trial, contender, repeats);
            barrier(b, n, &g);
            double b2 = timed_run(trial, baseline, repeats);
            round_ratio[round] = (c1 + c2) / (b1 + b2);
        }
        sort_ascending(round_ratio, kRounds);
        // Index 2 of five sorted ratios is the median. Each thread writes only its own row, so no
        // lock is needed.
        b->ratios[t][k] = round_ratio[kRounds / 2];
    }
    return finish(1);
}

// A product of 20 microseconds gives floor(2.5) + 1 = 3 repeats, 60 in total. One of 50 or more,
// or a zero, negative or NaN time, gives 1.
extern "C" int32_t vs_bench_repeats(double seconds) {
    if (seconds > 0 && seconds < kMinRunSeconds) return (int32_t)floor(kMinRunSeconds / seconds) + 1;
    return 1;
}

extern "C" int32_t vs_bench_pick(const vs_bench* b) {
    const int32_t baseline = b->count - 1;
    const int32_t threads = b->threads;
    // threads stays 0 when the job stopped on an allocation failure or was not run; the baseline
    // then wins without reading ratios.
    if (threads <= 0 || threads > VS_BENCH_MAX_THREADS) return baseline;
    double best = 1.0;
    int32_t pick = baseline;
    for (int32_t k = 0; k < baseline && k < VS_BENCH_MAX_CANDIDATES; ++k) {
        double v[VS_BENCH_MAX_THREADS];
        for (int32_t t = 0; t < threads; ++t) v[t] = b->ratios[t][k];
        sort_ascending(v, threads);
        double median = threads % 2 ? v[threads / 2] : (v[threads / 2 - 1] + v[threads / 2]) / 2;
        // Strictly less, so on a tie the earlier, preferred contender stays.
        if (median < best) {
            best = median;
            pick = k;
        }
    }
    // The margin applies to the best median only: 0.98 and 0.96 pick the second contender, 0.98
    // alone keeps the baseline.
    return best < kMargin ? pick : baseline;
}

extern "C" const vs_backend* vs_backend_contest(const vs_backend* const* candidates,
                                                int32_t count) {
    return vs_backend_contest_with(candidates, count, nullptr);
}

extern "C" const vs_backend* vs_backend_contest_with(const vs_backend* const* candidates,
                                                     int32_t count,
                                                     const vs_contest_hooks* hooks) {
    if (count > VS_BENCH_MAX_CANDIDATES) count = VS_BENCH_MAX_CANDIDATES;
    if (count < 2) return candidates[0];  // nothing to contest
    vs_bench b;
    // The zeros matter: the barrier fields must match each thread's own count starting at 0, and
    // threads = 0 means there is no result.
    memset(&b, 0, sizeof b);
    for (int32_t i = 0; i < count; ++i) b.candidates[i] = candidates[i];
    b.count = count;
    b.hooks = hooks;
    b.activations = static_cast<int8_t*>(contest_alloc(hooks, kActivationBytes, -1));
    b.activation_scales =
        static_cast<float*>(contest_alloc(hooks, kScaleCount * sizeof(float), -1));
    if (b.activations && b.activation_scales) {
        fill_bytes(b.activations, kActivationBytes, kActivationSeed);
        for (size_t i = 0; i < kScaleCount; ++i) b.activation_scales[i] = 1.0f / 127.0f;
        vs_run_on_performance_cores_with(vs_backend_bench_job, &b, hooks);
    }
    free(b.activations);
    free(b.activation_scales);
    return candidates[vs_bench_pick(&b)];
}
