// Worker thread pool: index jobs spread over the workers and the calling
// thread (slot 0), one background job on the last worker, and a plain mutex.
//
// A job is published by bumping `generation` (job counter in bits 16-63, the
// job's thread count in bits 0-15) under the mutex; idle workers spin on it
// for a while before they sleep, so back-to-back jobs cost no wake-up.

#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include "platform/platform.h"

namespace {

constexpr int32_t kMaxThreads = 65535;
constexpr int kSpinRounds = 20000;
constexpr uint64_t kJobStep = 0x10000;
constexpr uint64_t kCountBits = 0xFFFF;

inline void cpu_pause() { __builtin_ia32_pause(); }

}  // namespace

struct vs_pool {
    int32_t size;
    pthread_t* workers;  // entry 0 stands for the calling thread
    pthread_mutex_t mutex;
    pthread_cond_t work;
    pthread_cond_t idle;
    std::atomic<uint64_t> generation;
    std::atomic<int32_t> next;
    std::atomic<int32_t> busy;
    std::atomic<int32_t> active;
    std::atomic<int32_t> quit;
    int32_t job_count;
    vs_job_fn job;
    void* job_ctx;
    vs_background_fn background;
    void* background_ctx;
    std::atomic<int32_t> background_pending;
};

namespace {

void end_pool(vs_pool* p, int32_t started);

struct StartRecord {
    vs_pool* pool;
    int32_t slot;
};

// Takes indices of the current job until none are left.
void take_indices(vs_pool* p, int32_t slot) {
    for (;;) {
        int32_t i = p->next.fetch_add(1, std::memory_order_relaxed);
        if (i >= p->job_count) break;
        p->job(p->job_ctx, i, slot);
    }
}

void* worker_main(void* arg) {
    StartRecord* start = static_cast<StartRecord*>(arg);
    vs_pool* p = start->pool;
    const int32_t k = start->slot;
    free(start);
    vs_qos_begin();  // throttling stays off for the worker's whole life
    const bool last = k == p->size - 1;
    uint64_t seen = 0;
    for (;;) {
        uint64_t w = p->generation.load(std::memory_order_acquire);
        bool pending = false;
        for (int round = 0; round < kSpinRounds && w == seen; ++round) {
            if (k >= p->active.load(std::memory_order_relaxed)) break;
            if (last && p->background_pending.load(std::memory_order_acquire)) break;
            cpu_pause();
            w = p->generation.load(std::memory_order_acquire);
        }
        if (last && p->background_pending.load(std::memory_order_acquire)) pending = true;
        if (w == seen && !pending) {
            pthread_mutex_lock(&p->mutex);
            for (;;) {
                if (p->quit.load(std::memory_order_relaxed)) break;
                if (last && p->background_pending.load(std::memory_order_acquire)) {
                    pending = true;
                    break;
                }
                if (k >= p->active.load(std::memory_order_relaxed)) {
                    pthread_cond_wait(&p->idle, &p->mutex);
                    continue;
                }
                w = p->generation.load(std::memory_order_acquire);
                if (w != seen) break;
                pthread_cond_wait(&p->work, &p->mutex);
            }
            pthread_mutex_unlock(&p->mutex);
        }
        if (p->quit.load(std::memory_order_acquire)) break;
        if (pending) {
            p->background(p->background_ctx);
            // Jobs published while the background job ran did not count on us.
            seen = p->generation.load(std::memory_order_acquire);
            p->background_pending.store(0, std::memory_order_release);
            continue;
        }
        seen = w;
        const int32_t n = (int32_t)(w & kCountBits);
        if (k < n) {
            take_indices(p, k);
            p->busy.fetch_sub(1, std::memory_order_release);
        }
    }
    return nullptr;
}

}  // namespace

extern "C" vs_pool* vs_pool_new(int32_t n) {
    if (n < 1) n = 1;
    if (n > kMaxThreads) n = kMaxThreads;
    void* memory = calloc(1, sizeof(vs_pool));
    if (!memory) return nullptr;
    vs_pool* p = new (memory) vs_pool();  // zeroed fields, constructed atomics
    p->size = n;
    p->active.store(n, std::memory_order_relaxed);
    pthread_mutex_init(&p->mutex, nullptr);
    pthread_cond_init(&p->work, nullptr);
    pthread_cond_init(&p->idle, nullptr);
    p->workers = static_cast<pthread_t*>(calloc((size_t)n, sizeof(pthread_t)));
    if (!p->workers) {
        pthread_cond_destroy(&p->idle);
        pthread_cond_destroy(&p->work);
        pthread_mutex_destroy(&p->mutex);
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

// Stops and joins workers 1 .. started-1 and frees the pool.
void end_pool(vs_pool* p, int32_t started) {
    pthread_mutex_lock(&p->mutex);
    p->quit.store(1, std::memory_order_release);
    p->generation.fetch_add(kJobStep, std::memory_order_release);
    pthread_cond_broadcast(&p->work);
    pthread_cond_broadcast(&p->idle);
    pthread_mutex_unlock(&p->mutex);
    for (int32_t k = 1; k < started; ++k) pthread_join(p->workers[k], nullptr);
    pthread_cond_destroy(&p->idle);
    pthread_cond_destroy(&p->work);
    pthread_mutex_destroy(&p->mutex);
    free(p->workers);
    free(p);
}

}  // namespace

extern "C" int32_t vs_pool_size(const vs_pool* p) { return p->size; }

extern "C" void vs_pool_set_active(vs_pool* p, int32_t n) {
    if (n < 1) n = 1;
    if (n > p->size) n = p->size;
    pthread_mutex_lock(&p->mutex);
    int32_t old = p->active.load(std::memory_order_relaxed);
    p->active.store(n, std::memory_order_relaxed);
    if (n > old) pthread_cond_broadcast(&p->idle);
    pthread_mutex_unlock(&p->mutex);
}

extern "C" int32_t vs_pool_active(const vs_pool* p) {
    return p->active.load(std::memory_order_relaxed);
}

extern "C" void vs_pool_for(vs_pool* p, vs_job_fn job, void* ctx, int32_t count) {
    int32_t n = p->active.load(std::memory_order_relaxed);
    if (n == p->size && p->background_pending.load(std::memory_order_acquire)) n = p->size - 1;
    if (n <= 1 || count < 2) {
        for (int32_t i = 0; i < count; ++i) job(ctx, i, 0);
        return;
    }
    p->job = job;
    p->job_ctx = ctx;
    p->job_count = count;
    p->next.store(0, std::memory_order_relaxed);
    p->busy.store(n - 1, std::memory_order_relaxed);
    pthread_mutex_lock(&p->mutex);
    uint64_t g = p->generation.load(std::memory_order_relaxed);
    p->generation.store(((g & ~kCountBits) + kJobStep) | (uint64_t)n, std::memory_order_release);
    pthread_cond_broadcast(&p->work);
    pthread_mutex_unlock(&p->mutex);
    take_indices(p, 0);
    while (p->busy.load(std::memory_order_acquire) > 0) cpu_pause();
}

extern "C" void vs_pool_background(vs_pool* p, vs_background_fn job, void* ctx) {
    p->background = job;
    p->background_ctx = ctx;
    if (p->size == 1) return;
    pthread_mutex_lock(&p->mutex);
    p->background_pending.store(1, std::memory_order_release);
    pthread_cond_broadcast(&p->work);
    pthread_cond_broadcast(&p->idle);
    pthread_mutex_unlock(&p->mutex);
}

extern "C" void vs_pool_wait_background(vs_pool* p) {
    if (p->size == 1) {
        vs_background_fn job = p->background;
        p->background = nullptr;
        if (job) job(p->background_ctx);
        return;
    }
    while (p->background_pending.load(std::memory_order_acquire)) cpu_pause();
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
