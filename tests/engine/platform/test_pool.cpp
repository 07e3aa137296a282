#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/platform.h"

namespace {

// Records who ran each index of one job.
struct Trace {
    std::vector<std::atomic<int>> hits;
    std::vector<pthread_t> thread;
    std::vector<int32_t> slot;
    explicit Trace(int32_t count) : hits(count), thread(count), slot(count, -1) {}
    static void job(void* ctx, int32_t i, int32_t slot) {
        Trace* t = static_cast<Trace*>(ctx);
        t->hits[i].fetch_add(1);
        t->thread[i] = pthread_self();
        t->slot[i] = slot;
    }
};

// Every index ran once; slots are below limit, slot 0 is the caller, and one
// slot never belongs to two threads within the job.
void check_trace(const Trace& t, int32_t limit) {
    std::vector<pthread_t> owner(limit);
    std::vector<bool> owned(limit, false);
    for (size_t i = 0; i < t.hits.size(); ++i) {
        ASSERT_EQ(t.hits[i].load(), 1) << "index " << i;
        int32_t s = t.slot[i];
        ASSERT_GE(s, 0);
        ASSERT_LT(s, limit) << "index " << i;
        if (s == 0) {
            ASSERT_TRUE(pthread_equal(t.thread[i], pthread_self()));
        }
        if (owned[s]) {
            ASSERT_TRUE(pthread_equal(owner[s], t.thread[i])) << "slot " << s;
        }
        owner[s] = t.thread[i];
        owned[s] = true;
    }
}

void run_checked(vs_pool* pool, int32_t count, int32_t limit) {
    Trace t(count);
    vs_pool_for(pool, Trace::job, &t, count);
    check_trace(t, limit);
}

struct Gate {
    std::atomic<int> started{0};
    std::atomic<int> release{0};
    std::atomic<int> done{0};
    pthread_t thread;
    static void job(void* ctx) {
        Gate* g = static_cast<Gate*>(ctx);
        g->thread = pthread_self();
        g->started.store(1);
        while (!g->release.load()) usleep(100);
        g->done.fetch_add(1);
    }
};

}  // namespace

TEST(Pool, ManyShortJobsHandOutEveryIndexOnce) {
    for (int32_t threads : {2, 3, 8}) {
        vs_pool* pool = vs_pool_new(threads);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(vs_pool_size(pool), threads);
        EXPECT_EQ(vs_pool_active(pool), threads);
        for (int32_t job = 0; job < 300; ++job) run_checked(pool, job % 37, threads);
        run_checked(pool, 100000, threads);
        vs_pool_free(pool);
    }
}

TEST(Pool, JobsAfterWorkersFellAsleep) {
    vs_pool* pool = vs_pool_new(4);
    ASSERT_NE(pool, nullptr);
    for (int round = 0; round < 3; ++round) {
        usleep(30000);  // well past the spin phase
        run_checked(pool, 2, 4);
        run_checked(pool, 64, 4);
    }
    vs_pool_free(pool);
}

// Indices on workers outlast every spin, so the caller, and the workers that
// run out of indices, sleep until the last one ends; a background job outlasts
// the wait's spin too.
TEST(Pool, WaitsThatOutlastTheSpin) {
    vs_pool* pool = vs_pool_new(8);
    ASSERT_NE(pool, nullptr);
    struct Slow {
        Trace trace{24};
        static void job(void* ctx, int32_t i, int32_t slot) {
            if (slot != 0) usleep(3000);
            Trace::job(&static_cast<Slow*>(ctx)->trace, i, slot);
        }
    };
    for (int round = 0; round < 5; ++round) {
        Slow slow;
        vs_pool_for(pool, Slow::job, &slow, 24);
        check_trace(slow.trace, 8);
        run_checked(pool, 64, 8);
    }
    Gate gate;
    vs_pool_background(pool, Gate::job, &gate);
    while (!gate.started.load()) usleep(100);
    usleep(10000);
    EXPECT_EQ(gate.done.load(), 0);
    gate.release.store(1);
    vs_pool_wait_background(pool);
    EXPECT_EQ(gate.done.load(), 1);
    Gate slow_gate;
    vs_pool_background(pool, [](void* ctx) {
        usleep(20000);
        Gate::job(ctx);
    }, &slow_gate);
    slow_gate.release.store(1);
    vs_pool_wait_background(pool);
    EXPECT_EQ(slow_gate.done.load(), 1);
    vs_pool_free(pool);
}

// More threads than cores: workers are preempted mid-spin and mid-job, wake
// late for jobs that others already finished, and the waits turn short. Every
// index still runs once, on one slot per thread.
TEST(Pool, MoreThreadsThanCores) {
    cpu_set_t saved, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved)) ++cpu;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // the workers inherit it
    vs_pool* pool = vs_pool_new(8);
    ASSERT_NE(pool, nullptr);
    struct Busy {
        Trace trace;
        explicit Busy(int32_t count) : trace(count) {}
        static void job(void* ctx, int32_t i, int32_t slot) {
            volatile double x = 1;
            for (int k = 0; k < 20000; ++k) x = x * 1.0000001;
            Trace::job(&static_cast<Busy*>(ctx)->trace, i, slot);
        }
    };
    for (int job = 0; job < 400; ++job) {
        if (job == 200) vs_pool_set_active(pool, 3);
        if (job == 300) vs_pool_set_active(pool, 8);
        const int32_t limit = job >= 200 && job < 300 ? 3 : 8;
        if (job % 2) {
            run_checked(pool, 2 + job % 29, limit);
        } else {
            Busy busy(2 + job % 13);
            vs_pool_for(pool, Busy::job, &busy, 2 + job % 13);
            check_trace(busy.trace, limit);
        }
    }
    vs_pool_free(pool);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

TEST(Pool, ActiveCountLimitsSlots) {
    vs_pool* pool = vs_pool_new(8);
    ASSERT_NE(pool, nullptr);
    vs_pool_set_active(pool, 0);
    EXPECT_EQ(vs_pool_active(pool), 1);
    run_checked(pool, 50, 1);
    vs_pool_set_active(pool, 3);
    EXPECT_EQ(vs_pool_active(pool), 3);
    for (int job = 0; job < 50; ++job) run_checked(pool, 40, 3);
    usleep(20000);  // workers 3-7 now sleep on the idle condition
    run_checked(pool, 40, 3);
    vs_pool_set_active(pool, 100);
    EXPECT_EQ(vs_pool_active(pool), 8);
    for (int job = 0; job < 50; ++job) run_checked(pool, 40, 8);
    vs_pool_set_active(pool, 2);
    vs_pool_free(pool);  // with workers asleep on both conditions
}

TEST(Pool, SmallJobsRunInlineInOrder) {
    vs_pool* pool = vs_pool_new(8);
    ASSERT_NE(pool, nullptr);
    Trace one(1);
    vs_pool_for(pool, Trace::job, &one, 1);
    check_trace(one, 1);
    vs_pool_for(pool, Trace::job, nullptr, 0);
    vs_pool_for(pool, Trace::job, nullptr, -5);
    vs_pool_free(pool);
    vs_pool_free(nullptr);
}

TEST(Pool, OneThreadPoolRunsEverythingOnTheCaller) {
    for (int32_t n : {1, 0, -7}) {
        vs_pool* pool = vs_pool_new(n);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(vs_pool_size(pool), 1);
        std::vector<int32_t> order;
        auto record = [](void* ctx, int32_t i, int32_t slot) {
            EXPECT_EQ(slot, 0);
            static_cast<std::vector<int32_t>*>(ctx)->push_back(i);
        };
        vs_pool_for(pool, record, &order, 5);
        EXPECT_EQ(order, (std::vector<int32_t>{0, 1, 2, 3, 4}));
        vs_pool_wait_background(pool);  // none started: returns at once

        Gate gate;
        gate.release.store(1);
        vs_pool_background(pool, Gate::job, &gate);
        usleep(1000);
        EXPECT_EQ(gate.done.load(), 0) << "runs only when waited for";
        vs_pool_wait_background(pool);
        EXPECT_EQ(gate.done.load(), 1);
        EXPECT_TRUE(pthread_equal(gate.thread, pthread_self()));
        vs_pool_wait_background(pool);
        EXPECT_EQ(gate.done.load(), 1) << "a second wait does nothing";
        vs_pool_free(pool);
    }
}

TEST(Pool, BackgroundJobBesideParallelJobs) {
    vs_pool* pool = vs_pool_new(8);
    ASSERT_NE(pool, nullptr);
    vs_pool_wait_background(pool);  // none started
    for (int cycle = 0; cycle < 5; ++cycle) {
        Gate gate;
        vs_pool_background(pool, Gate::job, &gate);
        while (!gate.started.load()) usleep(100);
        EXPECT_FALSE(pthread_equal(gate.thread, pthread_self()));
        // The last worker is busy: jobs use slots 0-6 only.
        for (int job = 0; job < 100; ++job) run_checked(pool, 1 + job % 20, 7);
        gate.release.store(1);
        vs_pool_wait_background(pool);
        EXPECT_EQ(gate.done.load(), 1);
        for (int job = 0; job < 100; ++job) run_checked(pool, 1 + job % 20, 8);
    }
    // An inactive last worker still runs background jobs.
    vs_pool_set_active(pool, 2);
    usleep(20000);
    Gate gate;
    gate.release.store(1);
    vs_pool_background(pool, Gate::job, &gate);
    for (int job = 0; job < 20; ++job) run_checked(pool, 10, 2);
    vs_pool_wait_background(pool);
    EXPECT_EQ(gate.done.load(), 1);
    vs_pool_free(pool);
}

// A shared background job takes the place of one active thread, so pools
// that split the cores keep to their shares while they decode.
TEST(Pool, SharedBackgroundJobTakesAnActiveThread) {
    vs_pool* pool = vs_pool_new(8);
    ASSERT_NE(pool, nullptr);
    for (int32_t active : {8, 4, 2, 1}) {
        vs_pool_set_active(pool, active);
        Gate gate;
        vs_pool_background_shared(pool, Gate::job, &gate);
        while (!gate.started.load()) usleep(100);
        EXPECT_FALSE(pthread_equal(gate.thread, pthread_self()));
        const int32_t limit = active > 1 ? active - 1 : 1;
        for (int job = 0; job < 50; ++job) run_checked(pool, 1 + job % 20, limit);
        gate.release.store(1);
        vs_pool_wait_background(pool);
        EXPECT_EQ(gate.done.load(), 1);
        for (int job = 0; job < 50; ++job) run_checked(pool, 1 + job % 20, active);
        // A plain background job after it is beside the active threads again.
        Gate plain;
        vs_pool_background(pool, Gate::job, &plain);
        while (!plain.started.load()) usleep(100);
        for (int job = 0; job < 50; ++job) run_checked(pool, 1 + job % 20, active < 8 ? active : 7);
        plain.release.store(1);
        vs_pool_wait_background(pool);
    }
    vs_pool_free(pool);
}

TEST(Pool, CreateAndFreeCycles) {
    for (int cycle = 0; cycle < 60; ++cycle) {
        vs_pool* pool = vs_pool_new(1 + cycle % 6);
        ASSERT_NE(pool, nullptr);
        switch (cycle % 4) {
            case 0: break;                                 // free while spinning
            case 1: run_checked(pool, 9, vs_pool_size(pool)); break;
            case 2: usleep(5000); break;                   // free while asleep
            case 3: {                                      // free with a background job done
                Gate gate;
                gate.release.store(1);
                vs_pool_background(pool, Gate::job, &gate);
                vs_pool_wait_background(pool);
                EXPECT_EQ(gate.done.load(), 1);
                break;
            }
        }
        vs_pool_free(pool);
    }
}

// A job that uses another pool from inside, as sub-sessions do.
TEST(Pool, JobsMayDriveOtherPools) {
    vs_pool* outer = vs_pool_new(3);
    vs_pool* inner[3] = {vs_pool_new(2), vs_pool_new(2), vs_pool_new(2)};
    struct Ctx {
        vs_pool** inner;
        std::atomic<int> total{0};
    } ctx{inner};
    auto job = [](void* c, int32_t, int32_t slot) {
        Ctx* x = static_cast<Ctx*>(c);
        auto count = [](void* c2, int32_t, int32_t) {
            static_cast<Ctx*>(c2)->total.fetch_add(1);
        };
        vs_pool_for(x->inner[slot], count, x, 10);
    };
    for (int round = 0; round < 50; ++round) vs_pool_for(outer, job, &ctx, 3);
    EXPECT_EQ(ctx.total.load(), 50 * 3 * 10);
    for (vs_pool* p : inner) vs_pool_free(p);
    vs_pool_free(outer);
}

// A pool whose threads cannot all start fails cleanly: the ones started are
// ended and joined. Thread stacks are refused by capping the address space,
// in a child so the cap does not touch the test process.
TEST(Pool, FailsCleanlyWhenThreadsCannotStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizers reserve address space of their own";
#else
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        long pages = 0;
        FILE* f = fopen("/proc/self/statm", "r");
        if (!f || fscanf(f, "%ld", &pages) != 1) _exit(3);
        fclose(f);
        rlim_t now = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE);
        struct rlimit cap = {now + (64 << 20), now + (64 << 20)};  // room for a few stacks
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(3);
        vs_pool* pool = vs_pool_new(100000);
        _exit(pool ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot cap the address space";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "pool made despite the cap";
#endif
}

TEST(Mutex, GuardsSharedBookkeeping) {
    vs_mutex* m = vs_mutex_new();
    ASSERT_NE(m, nullptr);
    vs_pool* pool = vs_pool_new(4);
    struct Ctx {
        vs_mutex* m;
        long sum;
    } ctx{m, 0};
    auto add = [](void* c, int32_t i, int32_t) {
        Ctx* x = static_cast<Ctx*>(c);
        vs_mutex_lock(x->m);
        x->sum += i;
        vs_mutex_unlock(x->m);
    };
    vs_pool_for(pool, add, &ctx, 10000);
    EXPECT_EQ(ctx.sum, 10000L * 9999 / 2);
    vs_pool_free(pool);
    vs_mutex_free(m);
    vs_mutex_free(nullptr);
}
