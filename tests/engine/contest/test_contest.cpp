#include <gtest/gtest.h>

#include <math.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <vector>

#include "kernels/contest.h"
#include "platform/platform.h"

namespace {

// Candidates whose int8 product takes a known time: the contest only looks
// at the time, so each waits on the clock instead of computing.
void busy_for(double seconds) {
    // Spins rather than sleeps, since a sleep of 10 microseconds can last far longer and would
    // blur the ratios between candidates.
    double end = vs_seconds() + seconds;
    while (vs_seconds() < end) {
    }
}
void product_10us(float* out, uint64_t, const int8_t*, const float*, const float*, uint32_t,
                  const vs_q8*, int) {
    out[0] = 1.0f;
    busy_for(10e-6);
}
void product_40us(float* out, uint64_t, const int8_t*, const float*, const float*, uint32_t,
                  const vs_q8*, int) {
    out[0] = 2.0f;
    busy_for(40e-6);
}
void product_100us(float* out, uint64_t, const int8_t*, const float*, const float*, uint32_t,
                   const vs_q8*, int) {
    out[0] = 3.0f;
    busy_for(100e-6);
}

// The other slots stay zero, so a trial may call nothing but the int8 product. A contest value of
// 1 marks a contender, 0 the baseline.
vs_backend candidate(const char* name, vs_matmul_q8_fn product, uint32_t contest) {
    vs_backend b = {};
    b.name = name;
    b.description = name;
    b.contest = contest;
    b.matmul_q8 = product;
    return b;
}

const vs_backend fast = candidate("fast", product_10us, 1);
const vs_backend medium = candidate("medium", product_40us, 1);
const vs_backend slow = candidate("slow", product_100us, 1);
const vs_backend fast_baseline = candidate("fast-baseline", product_10us, 0);
const vs_backend slow_baseline = candidate("slow-baseline", product_100us, 0);

// Allocation hook: fails for one thread (-1 for the shared buffers), counts calls.
std::atomic<int> g_fail_thread{-100};
std::atomic<int> g_shared_allocs{0};
std::atomic<int> g_thread_allocs{0};
// Counts a call before deciding whether it fails, so refused allocations are in the totals too.
// Contest threads call this at the same time, hence the atomics.
void* counting_alloc(size_t bytes, int32_t thread) {
    (thread < 0 ? g_shared_allocs : g_thread_allocs).fetch_add(1);
    if (thread == g_fail_thread.load()) return nullptr;
    return malloc(bytes);
}
// The default fail_thread used by the tests, -100, matches no thread, so nothing fails. For
// threads_that_start, 0 sets no limit and -1 lets none start.
vs_contest_hooks counting_hooks(int fail_thread, int32_t cores, int32_t threads_that_start = 0) {
    g_fail_thread = fail_thread;
    g_shared_allocs = 0;
    g_thread_allocs = 0;
    return vs_contest_hooks{counting_alloc, cores, threads_that_start};
}

}  // namespace

TEST(Contest, FasterContenderWinsSlowerLoses) {
    const vs_backend* faster[] = {&fast, &slow_baseline};
    EXPECT_EQ(vs_backend_contest(faster, 2), &fast);  // real performance cores
    const vs_backend* slower[] = {&slow, &fast_baseline};
    EXPECT_EQ(vs_backend_contest(slower, 2), &fast_baseline);
    // Medium already beats the baseline at about 40/100 = 0.4, but fast comes later with about
    // 0.1, so stopping at the first winner would fail here.
    const vs_backend* several[] = {&slow, &medium, &fast, &slow_baseline};
    vs_contest_hooks two_cores = counting_hooks(-100, 2);
    EXPECT_EQ(vs_backend_contest_with(several, 4, &two_cores), &fast);
}

TEST(Contest, OneCandidateStartsNothing) {
    vs_contest_hooks hooks = counting_hooks(-100, 2);
    const vs_backend* one[] = {&slow_baseline};
    EXPECT_EQ(vs_backend_contest_with(one, 1, &hooks), &slow_baseline);
    EXPECT_EQ(g_shared_allocs.load() + g_thread_allocs.load(), 0);
}

TEST(Contest, LackOfMemoryFallsBackToTheBaseline) {
    const vs_backend* faster[] = {&fast, &slow_baseline};
    vs_contest_hooks shared = counting_hooks(-1, 2);
    EXPECT_EQ(vs_backend_contest_with(faster, 2, &shared), &slow_baseline);
    EXPECT_EQ(g_thread_allocs.load(), 0) << "no contest thread may start";
    vs_contest_hooks thread1 = counting_hooks(1, 3);
    EXPECT_EQ(vs_backend_contest_with(faster, 2, &thread1), &slow_baseline);
    // Three threads ask for three buffers each, and the refused calls of thread 1 count as well.
    EXPECT_EQ(g_thread_allocs.load(), 9) << "every thread allocated, then all stopped";
}

TEST(Contest, NoThreadStartsSoTheCallerRunsTheTrial) {
    const vs_backend* faster[] = {&fast, &slow_baseline};
    vs_contest_hooks none = counting_hooks(-100, 4, -1);
    EXPECT_EQ(vs_backend_contest_with(faster, 2, &none), &fast);
    EXPECT_EQ(g_thread_allocs.load(), 3) << "one thread's buffers";
}

namespace {

// Filled by several threads at once. The caller is taken at construction, so a Seen must be built
// on the thread that starts the run.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> count{-1};
    std::atomic<unsigned> indices{0};
    pthread_t caller = pthread_self();
    std::atomic<bool> on_caller{false};
};

int record_job(void* ctx, int32_t index, int32_t count) {
    Seen* s = static_cast<Seen*>(ctx);
    s->calls.fetch_add(1);
    s->count = count;
    s->indices.fetch_or(1u << index);
    if (pthread_equal(pthread_self(), s->caller)) s->on_caller = true;
    // The result differs by index, so a run returning 100 shows that it passes on the result of
    // index 0.
    return 100 + index;
}

}  // namespace

TEST(Contest, ThreadsFollowPerformanceCores) {
    struct Case { int32_t cores, start, want; bool on_caller; };
    // In order: one core, the cap of 16 threads, only 3 of 8 threads starting, and none starting,
    // where the caller does the job alone.
    const Case cases[] = {
        {1, 0, 1, false}, {20, 0, 16, false}, {8, 3, 3, false}, {8, -1, 1, true},
    };
    for (const Case& c : cases) {
        Seen seen;
        vs_contest_hooks hooks = {nullptr, c.cores, c.start};
        EXPECT_EQ(vs_run_on_performance_cores_with(record_job, &seen, &hooks), 100);
        EXPECT_EQ(seen.calls.load(), c.want) << c.cores << " cores";
        EXPECT_EQ(seen.count.load(), c.want);
        // For 3 threads the mask must be binary 111, which is 7. With exactly 3 calls, that means
        // no index was skipped or run twice.
        EXPECT_EQ(seen.indices.load(), (1u << c.want) - 1);
        EXPECT_EQ(seen.on_caller.load(), c.on_caller);
    }
    Seen real;
    EXPECT_EQ(vs_run_on_performance_cores(record_job, &real), 100);
    EXPECT_EQ(real.calls.load(), std::min(vs_performance_core_count(), 16));
}

TEST(Contest, DecisionNeedsThreePercentByTheMedian) {
    const vs_backend* list[] = {&fast, &medium, &slow_baseline};
    struct Case {
        std::vector<std::vector<double>> ratios;  // per thread, per contender
        int32_t want;
    };
    const double nan = NAN, inf = INFINITY;
    // The wanted value is an index into list, so 2 means the baseline stays. In the first even
    // case the middle ratios 0.5 and 1.5 average 1.0, which loses; in the second both are 0.9,
    // which wins.
    const Case cases[] = {
        {{{0.97, 2.0}}, 2},                          // exactly 0.97 loses
        {{{0.9700001, 1.0}}, 2},
        {{{0.969, 2.0}}, 0},                         // 0.969 wins
        {{{1.0, 0.5}}, 1},
        {{{0.5, 0.5}}, 0},                           // a tie keeps the earlier
        {{{0.6, 0.5}}, 1},
        {{{nan, inf}}, 2},                           // non-finite never wins
        {{{nan, 0.9}, {nan, 0.9}, {0.1, 0.9}}, 1},
        {{{0.5, 2}, {0.5, 2}, {1.5, 2}, {1.5, 2}}, 2},  // even: mean of the middle two
        {{{0.9, 2}, {0.9, 2}, {0.9, 2}, {0.99, 2}}, 0},
        {{{0.1, 2}, {5, 2}, {5, 2}}, 2},             // the median, not the best thread
        {{}, 2},                                     // the trial did not run
    };
    for (const Case& c : cases) {
        vs_bench b = {};
        b.count = 3;
        for (int i = 0; i < 3; ++i) b.candidates[i] = list[i];
        b.threads = (int32_t)c.ratios.size();
        for (size_t t = 0; t < c.ratios.size(); ++t) {
            // Only the two contenders have a ratio, as it is their time relative to the baseline
            // in the last place.
            for (size_t k = 0; k < 2; ++k) b.ratios[t][k] = c.ratios[t][k];
        }
        EXPECT_EQ(vs_bench_pick(&b), c.want) << "first ratio "
                                              << (c.ratios.empty() ? -1 : c.ratios[0][0]);
    }
}

TEST(Contest, RepeatsReachFiftyMicroseconds) {
    // Two runs of 20 microseconds reach only 40, so a third is needed. A time of 50 or more runs
    // once, and so does a measured time of zero.
    EXPECT_EQ(vs_bench_repeats(20e-6), 3);
    EXPECT_EQ(vs_bench_repeats(1e-6), 51);
    EXPECT_EQ(vs_bench_repeats(50e-6), 1);
    EXPECT_EQ(vs_bench_repeats(1e-3), 1);
    EXPECT_EQ(vs_bench_repeats(0.0), 1);
}
