// Worker thread pool: index jobs spread over the workers and the calling
// thread (slot 0), one background job on the last worker, and a plain mutex.
//
// Every wait spins a while and then sleeps on a futex. On an idle machine the
// spin is long, so back-to-back jobs cost no wake-up. Once a worker finds it
// was preempted (the machine has more runnable threads than cores), waits spin
// only briefly for a while: a thread with nothing to do gives its core back to
// the threads it waits for instead of spinning through their time slices. A
// job is complete when its indices are, not when every worker has looked at
// it, so a worker the scheduler left out holds nobody up: the others take its
// share.
//
// `claim` holds the job number in bits 32-63 and the next index to hand out in
// bits 0-31. An index is taken by compare-and-swap against the job number the
// taker read the job's fields for, so a worker that wakes late can never take
// an index of a newer job. The fields alternate between two records by the
// job number's parity; a record is rewritten two jobs later, when its job has
// long finished.

#include <linux/futex.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <new>

#include "platform/platform.h"

namespace {

constexpr int32_t kMaxThreads = 65535;
// About 0.4 ms of PAUSE on a current core: longer than most gaps between the
// jobs of one encoder layer, far shorter than a time slice.
constexpr int kSpinRounds = 20000;
// A few microseconds: while preempted threads hold up the jobs, every longer
// spin takes a core from them.
constexpr int kContendedSpinRounds = 200;
// Preemptions of one worker this close together make the waits short for a while.
constexpr int64_t kPreemptionGapNs = 50000000;
constexpr int64_t kContendedNs = 100000000;

inline void cpu_pause() { __builtin_ia32_pause(); }

// Sleeps while the 32-bit word holds value (or until a wake-up or a signal).
static_assert(sizeof(std::atomic<uint32_t>) == 4, "a futex is a plain 32-bit word");
void futex_wait(const void* word, uint32_t value) {
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futex_wake(const void* word, int32_t count) {
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

int64_t coarse_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

struct JobRecord {
    std::atomic<vs_job_fn> job;
    std::atomic<void*> ctx;
    std::atomic<int32_t> count;
    std::atomic<int32_t> threads;  // slots 0 .. threads-1 take part
};

}  // namespace

struct vs_pool {
    int32_t size;
    pthread_t* workers;  // entry 0 stands for the calling thread
    std::atomic<int32_t> active;
    std::atomic<int32_t> quit;
    std::atomic<int32_t> background_pending;
    std::atomic<int32_t> background_shared;  // the pending job counts as an active thread
    vs_background_fn background;
    void* background_ctx;
    JobRecord jobs[2];
    alignas(64) std::atomic<uint64_t> claim;
    alignas(64) std::atomic<uint32_t> remaining;  // indices of the job not yet finished
    std::atomic<uint32_t> caller_asleep;
    alignas(64) std::atomic<uint32_t> work_seq;  // bumped for every job, background job and the end
    std::atomic<int32_t> work_sleepers;
    std::atomic<uint32_t> idle_seq;  // bumped when `active` rises, for a background job and the end
    std::atomic<uint32_t> background_done;
    alignas(64) std::atomic<int64_t> contended_until;  // coarse clock, ns
};

namespace {

void end_pool(vs_pool* p, int32_t started);

struct StartRecord {
    vs_pool* pool;
    int32_t slot;
};

uint32_t job_number(uint64_t claim) { return (uint32_t)(claim >> 32); }

int spin_rounds(const vs_pool* p) {
    return coarse_ns() < p->contended_until.load(std::memory_order_relaxed) ? kContendedSpinRounds
                                                                             : kSpinRounds;
}

// A worker's involuntary context switches as last seen, and when the last one was.
struct Preemptions {
    long switches = 0;
    int64_t last = INT64_MIN / 2;  // coarse clock, ns
};

// Notes whether the calling worker was preempted since it last looked. Two
// preemptions close together mean the machine has more runnable threads than
// cores: an idle one preempts rarely, and only now and then.
void note_preemption(vs_pool* p, Preemptions* seen) {
    struct rusage u;
    if (getrusage(RUSAGE_THREAD, &u) != 0 || u.ru_nivcsw == seen->switches) return;
    seen->switches = u.ru_nivcsw;
    const int64_t now = coarse_ns();
    if (now - seen->last < kPreemptionGapNs)
        p->contended_until.store(now + kContendedNs, std::memory_order_relaxed);
    seen->last = now;
}

// Takes indices of the job numbered `number` while it has any; false when
// slot takes no part in it. An index counts as finished once its call returns.
bool take_indices(vs_pool* p, uint32_t number, int32_t slot) {
    const JobRecord& r = p->jobs[number & 1];
    uint64_t c = p->claim.load(std::memory_order_acquire);
    if (job_number(c) != number) return true;
    const vs_job_fn job = r.job.load(std::memory_order_acquire);
    void* const ctx = r.ctx.load(std::memory_order_acquire);
    const int32_t count = r.count.load(std::memory_order_acquire);
    if (slot >= r.threads.load(std::memory_order_acquire)) return false;
    for (;;) {
        // The word unchanged since the fields were read means they were this job's.
        if (job_number(c) != number || (int32_t)(uint32_t)c >= count) return true;
        if (!p->claim.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire))
            continue;
        job(ctx, (int32_t)(uint32_t)c, slot);
        if (p->remaining.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            p->caller_asleep.load(std::memory_order_seq_cst))
            futex_wake(&p->remaining, 1);
        c = p->claim.load(std::memory_order_acquire);
    }
}

// What a worker found to do, in the order it looks.
enum class Found { nothing, quit, background, job };

Found look(vs_pool* p, int32_t k, bool last, uint32_t seen, std::memory_order order) {
    if (p->quit.load(order)) return Found::quit;
    if (last && p->background_pending.load(order)) return Found::background;
    if (k >= p->active.load(order)) return Found::nothing;
    if (job_number(p->claim.load(order)) != seen) return Found::job;
    return Found::nothing;
}

void* worker_main(void* arg) {
    StartRecord* start = static_cast<StartRecord*>(arg);
    vs_pool* p = start->pool;
    const int32_t k = start->slot;
    free(start);
    vs_qos_begin();  // throttling stays off for the worker's whole life
    const bool last = k == p->size - 1;
    uint32_t seen = 0;  // the last job number this worker has dealt with
    Preemptions preempted;
    for (;;) {
        Found f = Found::nothing;
        const int rounds = spin_rounds(p);
        for (int round = 0; round < rounds; ++round) {
            f = look(p, k, last, seen, std::memory_order_acquire);
            if (f != Found::nothing || k >= p->active.load(std::memory_order_relaxed)) break;
            cpu_pause();
        }
        while (f == Found::nothing) {
            // Inactive workers sleep apart, so that jobs do not wake them.
            const bool idle = k >= p->active.load(std::memory_order_seq_cst);
            std::atomic<uint32_t>* seq = idle ? &p->idle_seq : &p->work_seq;
            const uint32_t s = seq->load(std::memory_order_seq_cst);
            if (!idle) p->work_sleepers.fetch_add(1, std::memory_order_seq_cst);
            f = look(p, k, last, seen, std::memory_order_seq_cst);
            if (f == Found::nothing && idle == (k >= p->active.load(std::memory_order_seq_cst)))
                futex_wait(seq, s);
            if (!idle) p->work_sleepers.fetch_sub(1, std::memory_order_relaxed);
            if (f == Found::nothing) f = look(p, k, last, seen, std::memory_order_acquire);
        }
        if (f == Found::quit) break;
        if (f == Found::background) {
            p->background(p->background_ctx);
            p->background_pending.store(0, std::memory_order_release);
            p->background_done.fetch_add(1, std::memory_order_release);
            futex_wake(&p->background_done, INT_MAX);
            continue;
        }
        seen = job_number(p->claim.load(std::memory_order_acquire));
        if (take_indices(p, seen, k)) note_preemption(p, &preempted);
    }
    return nullptr;
}

}  // namespace

extern "C" vs_pool* vs_pool_new(int32_t n) {
    if (n < 1) n = 1;
    if (n > kMaxThreads) n = kMaxThreads;
    void* memory = aligned_alloc(64, (sizeof(vs_pool) + 63) / 64 * 64);
    if (!memory) return nullptr;
    vs_pool* p = new (memory) vs_pool();  // zeroed fields, constructed atomics
    p->size = n;
    p->active.store(n, std::memory_order_relaxed);
    p->workers = static_cast<pthread_t*>(calloc((size_t)n, sizeof(pthread_t)));
    if (!p->workers) {
        p->~vs_pool();
        free(p);
        return nullptr;
    }
    for (int32_t k = 1; k < n; ++k) {
        StartRecord* start = static_cast<StartRecord*>(malloc(sizeof(StartRecord)));
        bool ok = start != nullptr;
        if (ok) {
            start->pool = p;
            start->slot = k;
            ok = pthread_create(&p->workers[k], nullptr, worker_main, start) == 0;
            if (!ok) free(start);
        }
        if (!ok) {
            end_pool(p, k);  // workers 1 .. k-1 exist
            return nullptr;
        }
    }
    return p;
}

extern "C" void vs_pool_free(vs_pool* p) {
    if (p) end_pool(p, p->size);
}

namespace {

// Wakes every sleeping worker after a change they must all see.
void wake_all(vs_pool* p) {
    p->work_seq.fetch_add(1, std::memory_order_seq_cst);
    p->idle_seq.fetch_add(1, std::memory_order_seq_cst);
    futex_wake(&p->work_seq, INT_MAX);
    futex_wake(&p->idle_seq, INT_MAX);
}

// Stops and joins workers 1 .. started-1 and frees the pool.
void end_pool(vs_pool* p, int32_t started) {
    p->quit.store(1, std::memory_order_seq_cst);
    wake_all(p);
    for (int32_t k = 1; k < started; ++k) pthread_join(p->workers[k], nullptr);
    free(p->workers);
    p->~vs_pool();
    free(p);
}

}  // namespace

extern "C" int32_t vs_pool_size(const vs_pool* p) { return p->size; }

extern "C" void vs_pool_set_active(vs_pool* p, int32_t n) {
    if (n < 1) n = 1;
    if (n > p->size) n = p->size;
    const int32_t old = p->active.exchange(n, std::memory_order_seq_cst);
    if (n > old) {
        p->idle_seq.fetch_add(1, std::memory_order_seq_cst);
        futex_wake(&p->idle_seq, INT_MAX);
    }
}

extern "C" int32_t vs_pool_active(const vs_pool* p) {
    return p->active.load(std::memory_order_relaxed);
}

extern "C" void vs_pool_for(vs_pool* p, vs_job_fn job, void* ctx, int32_t count) {
    int32_t n = p->active.load(std::memory_order_relaxed);
    if (p->background_pending.load(std::memory_order_acquire) &&
        (n == p->size || p->background_shared.load(std::memory_order_relaxed)))
        --n;
    if (n <= 1 || count < 2) {
        for (int32_t i = 0; i < count; ++i) job(ctx, i, 0);
        return;
    }
    const uint32_t number = job_number(p->claim.load(std::memory_order_relaxed)) + 1;
    JobRecord& r = p->jobs[number & 1];
    r.job.store(job, std::memory_order_release);
    r.ctx.store(ctx, std::memory_order_release);
    r.count.store(count, std::memory_order_release);
    r.threads.store(n, std::memory_order_release);
    p->remaining.store((uint32_t)count, std::memory_order_relaxed);
    p->claim.store((uint64_t)number << 32, std::memory_order_seq_cst);
    p->work_seq.fetch_add(1, std::memory_order_seq_cst);
    if (p->work_sleepers.load(std::memory_order_seq_cst) > 0)
        futex_wake(&p->work_seq, count - 1 < n - 1 ? count - 1 : n - 1);
    take_indices(p, number, 0);
    const int rounds = spin_rounds(p);
    for (int round = 0;; ++round) {
        uint32_t left = p->remaining.load(std::memory_order_acquire);
        if (left == 0) break;
        if (round < rounds) {
            cpu_pause();
            continue;
        }
        p->caller_asleep.store(1, std::memory_order_seq_cst);
        left = p->remaining.load(std::memory_order_seq_cst);
        if (left != 0) futex_wait(&p->remaining, left);
        p->caller_asleep.store(0, std::memory_order_relaxed);
    }
}

namespace {

void start_background(vs_pool* p, vs_background_fn job, void* ctx, bool shared) {
    p->background_shared.store(shared ? 1 : 0, std::memory_order_relaxed);
    p->background = job;
    p->background_ctx = ctx;
    if (p->size == 1) return;
    p->background_pending.store(1, std::memory_order_seq_cst);
    wake_all(p);
}

}  // namespace

extern "C" void vs_pool_background(vs_pool* p, vs_background_fn job, void* ctx) {
    start_background(p, job, ctx, false);
}

extern "C" void vs_pool_background_shared(vs_pool* p, vs_background_fn job, void* ctx) {
    start_background(p, job, ctx, true);
}

extern "C" void vs_pool_wait_background(vs_pool* p) {
    if (p->size == 1) {
        vs_background_fn job = p->background;
        p->background = nullptr;
        if (job) job(p->background_ctx);
        return;
    }
    const int rounds = spin_rounds(p);
    for (int round = 0;; ++round) {
        const uint32_t done = p->background_done.load(std::memory_order_acquire);
        if (!p->background_pending.load(std::memory_order_acquire)) break;
        if (round < rounds) cpu_pause();
        else futex_wait(&p->background_done, done);
    }
}

extern "C" void vs_latch_add(vs_latch* l) {
    __atomic_add_fetch(&l->count, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&l->sleepers, __ATOMIC_SEQ_CST))
        futex_wake(&l->count, INT_MAX);
}

extern "C" void vs_latch_wait(const vs_pool* p, vs_latch* l, uint32_t n) {
    const int rounds = spin_rounds(p);
    for (int round = 0;; ++round) {
        uint32_t c = __atomic_load_n(&l->count, __ATOMIC_ACQUIRE);
        if (c >= n) return;
        if (round < rounds) {
            cpu_pause();
            continue;
        }
        __atomic_add_fetch(&l->sleepers, 1, __ATOMIC_SEQ_CST);
        c = __atomic_load_n(&l->count, __ATOMIC_SEQ_CST);
        if (c < n) futex_wait(&l->count, c);
        __atomic_sub_fetch(&l->sleepers, 1, __ATOMIC_RELAXED);
    }
}

struct vs_mutex {
    pthread_mutex_t m;
};

extern "C" vs_mutex* vs_mutex_new(void) {
    vs_mutex* m = static_cast<vs_mutex*>(malloc(sizeof(vs_mutex)));
    if (!m) return nullptr;
    if (pthread_mutex_init(&m->m, nullptr) != 0) {
        free(m);
        return nullptr;
    }
    return m;
}

extern "C" void vs_mutex_lock(vs_mutex* m) { pthread_mutex_lock(&m->m); }

extern "C" void vs_mutex_unlock(vs_mutex* m) { pthread_mutex_unlock(&m->m); }

extern "C" void vs_mutex_free(vs_mutex* m) {
    if (!m) return;
    pthread_mutex_destroy(&m->m);
    free(m);
}
