// Engine platform: files, mapping, topology, power throttling, clock, thread
// pool and mutex. Internal to the engine. The Linux forms live in this folder;
// a Windows port replaces only the .cpp files here.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- text --------------------------------------------------------------
// Bounded formatting: at most size-1 chars and a NUL; returns the full length.
int vs_format(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int vs_vformat(char* buf, size_t size, const char* fmt, va_list ap);

// ---- files -------------------------------------------------------------
// fopen by a UTF-8 path. On null, errno: EILSEQ (path or mode not UTF-8),
// EINVAL (null), ENAMETOOLONG (over 32,768 UTF-16 units), else the open's own
// error. Reading never blocks on a FIFO and refuses a directory (EISDIR).
FILE* vs_fopen_utf8(const char* path, const char* mode);
// Looks at a file's first bytes (head_size of them: the head asked for, or the whole
// file when it is shorter) before the file is read: 0 goes on, -1 refuses the file
// with the sentence it wrote into err.
typedef int (*vs_head_check)(const void* head, size_t head_size, uint64_t file_size, char* err,
                             size_t err_size);
// Read-only, page-aligned copy of a whole regular file in memory of its own, so that
// the file may change or be cut while the copy is used; null with one sentence in err.
// The path is the file system's bytes: on Linux a name need not be UTF-8. With a check,
// the first head_bytes are read and looked at first, so that a file refused by its head
// is never read whole; a file larger than the memory the process could hold is refused
// as "out of memory" before any of it is read.
const void* vs_map_file(const char* path, uint64_t* size, size_t head_bytes, vs_head_check check,
                        char* err, size_t err_size);
// Releases a copy; pass the size vs_map_file stored. A null base does nothing.
void vs_unmap_file(const void* base, uint64_t size);

// ---- topology, power, clock --------------------------------------------
// Counts (and with masks, lists up to capacity) the cores the process may use;
// with performance_only, only the performance cores. At least 1.
int32_t vs_cores(int performance_only, uint64_t* masks, int32_t capacity);
int32_t vs_core_count(void);
int32_t vs_performance_core_count(void);
// vs_cores on the sysfs tree at sysfs_root ("/sys" for the real one) with the
// CPUs of affinity (bit c%64 of word c/64; null for every CPU) allowed.
int32_t vs_cores_in(const char* sysfs_root, const uint64_t* affinity, int32_t affinity_words,
                    int performance_only, uint64_t* masks, int32_t capacity);

typedef struct vs_qos {
    uint32_t control_mask;
    uint32_t state_mask;
} vs_qos;
// Switches the calling thread's execution-speed throttling off and returns
// what it was; vs_qos_end puts it back. No-ops on Linux, kept for the shape.
vs_qos vs_qos_begin(void);
void vs_qos_end(vs_qos saved);

// Seconds of a monotonic clock with an arbitrary origin.
double vs_seconds(void);

// ---- thread pool -------------------------------------------------------
typedef struct vs_pool vs_pool;
typedef void (*vs_job_fn)(void* ctx, int32_t index, int32_t slot);
typedef void (*vs_background_fn)(void* ctx);

// n threads (clamped to 1..65,535), the caller's slot 0 included; null when
// memory or a thread cannot be had. Free ends and joins the workers; null is ignored.
vs_pool* vs_pool_new(int32_t n);
void vs_pool_free(vs_pool* pool);
int32_t vs_pool_size(const vs_pool* pool);
// Threads that take part in jobs, clamped to 1..size.
void vs_pool_set_active(vs_pool* pool, int32_t n);
int32_t vs_pool_active(const vs_pool* pool);
// job(ctx, i, slot) for every i in 0..count-1, returning when all are done.
// slot is below the job's thread count and unique among its threads.
void vs_pool_for(vs_pool* pool, vs_job_fn job, void* ctx, int32_t count);
// One long job on the last worker beside parallel jobs (in a one-thread pool
// it runs inside the wait). Only the owner thread calls these, never a job.
void vs_pool_background(vs_pool* pool, vs_background_fn job, void* ctx);
// The same, but the job takes the place of one active thread: parallel jobs
// use one thread fewer while it runs, whatever the active count, so that pools
// that share the cores out keep to their shares.
void vs_pool_background_shared(vs_pool* pool, vs_background_fn job, void* ctx);
void vs_pool_wait_background(vs_pool* pool);

// A count that some jobs of one pool run raise and others wait for (a
// product's tiles wait for the rows made ready before them). Zeroed to start.
// The wait spins as the pool's own waits do, then sleeps.
typedef struct vs_latch {
    uint32_t count;
    uint32_t sleepers;
} vs_latch;
void vs_latch_add(vs_latch* latch);
// Returns once the count is at least n. The jobs that raise it must have been
// handed out already (a pool hands out indices in order), or run by no job
// that waits.
void vs_latch_wait(const vs_pool* pool, vs_latch* latch, uint32_t n);

typedef struct vs_mutex vs_mutex;
vs_mutex* vs_mutex_new(void);
void vs_mutex_lock(vs_mutex* m);
void vs_mutex_unlock(vs_mutex* m);
void vs_mutex_free(vs_mutex* m);

#ifdef __cplusplus
}
#endif
