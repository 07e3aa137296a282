// Processor topology from sysfs, power throttling and the clock.
//
// A core is a set of logical CPUs that share one physical core (its
// core_cpus_list, else thread_siblings_list). Its efficiency class comes from
// cpu_capacity when every CPU has one, else from the hybrid PMU lists
// (cpu_core above cpu_atom), else every core has the same class. Only CPUs in
// the affinity set count. A core's "group" is the block of 64 CPUs that holds
// its lowest allowed CPU, and its mask holds its allowed CPUs of that block,
// the way a processor group's mask would.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

// Larger than any kernel's NR_CPUS; bounds what a sysfs list may name.
constexpr int32_t kMaxCpus = 65536;
constexpr int32_t kWords = kMaxCpus / 64;

struct CpuSet {
    uint64_t* w = nullptr;  // kWords words, or null when allocation failed
    CpuSet() { w = static_cast<uint64_t*>(calloc(kWords, sizeof(uint64_t))); }
    ~CpuSet() { free(w); }
    CpuSet(const CpuSet&) = delete;
    CpuSet& operator=(const CpuSet&) = delete;
    bool has(int32_t c) const { return c >= 0 && c < kMaxCpus && (w[c >> 6] >> (c & 63)) & 1; }
    void add(int32_t c) { w[c >> 6] |= uint64_t(1) << (c & 63); }
    void clear() { memset(w, 0, kWords * sizeof(uint64_t)); }
};

// Reads a small text file under root; false when it cannot be read.
bool read_text(const char* root, const char* rel, char* buf, size_t cap) {
    char path[4096];
    if ((size_t)vs_format(path, sizeof path, "%s/%s", root, rel) >= sizeof path) return false;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    size_t len = 0;
    while (len + 1 < cap) {
        ssize_t n = read(fd, buf + len, cap - 1 - len);
        if (n <= 0) break;
        len += (size_t)n;
    }
    close(fd);
    buf[len] = 0;
    return true;
}

// Parses a CPU list such as "0-3,8,10-11\n" into set (added to it).
bool parse_list(const char* s, CpuSet& set) {
    while (*s && *s != '\n') {
        char* end;
        long a = strtol(s, &end, 10);
        if (end == s || a < 0 || a >= kMaxCpus) return false;
        long b = a;
        s = end;
        if (*s == '-') {
            b = strtol(s + 1, &end, 10);
            if (end == s + 1 || b < a || b >= kMaxCpus) return false;
            s = end;
        }
        for (long c = a; c <= b; ++c) set.add((int32_t)c);
        if (*s == ',') ++s;
        else if (*s && *s != '\n') return false;
    }
    return true;
}

bool read_list(const char* root, const char* rel, CpuSet& set) {
    char text[8192];
    return read_text(root, rel, text, sizeof text) && parse_list(text, set);
}

bool read_number(const char* root, const char* rel, long* value) {
    char text[64];
    if (!read_text(root, rel, text, sizeof text)) return false;
    char* end;
    *value = strtol(text, &end, 10);
    return end != text;
}

struct Core {
    long efficiency;  // higher is faster
    int32_t group;
    uint64_t mask;
};

// Fills cpus with the CPUs sysfs lists (cpuN folders, limited to the online
// ones when that list is readable). False when the folder cannot be read.
bool list_cpus(const char* root, CpuSet& cpus) {
    char path[4096];
    if ((size_t)vs_format(path, sizeof path, "%s/devices/system/cpu", root) >= sizeof path) {
        return false;
    }
    DIR* dir = opendir(path);
    if (!dir) return false;
    while (struct dirent* e = readdir(dir)) {
        if (strncmp(e->d_name, "cpu", 3) != 0 || e->d_name[3] < '0' || e->d_name[3] > '9') continue;
        char* end;
        long c = strtol(e->d_name + 3, &end, 10);
        if (*end == 0 && c < kMaxCpus) cpus.add((int32_t)c);
    }
    closedir(dir);
    CpuSet online;
    if (online.w && read_list(root, "devices/system/cpu/online", online)) {
        for (int32_t i = 0; i < kWords; ++i) cpus.w[i] &= online.w[i];
    }
    return true;
}

enum class Classes { capacity, hybrid, equal };

Classes pick_classes(const char* root, const CpuSet& cpus, CpuSet& performance) {
    char rel[128];
    bool all_have_capacity = true;
    for (int32_t c = 0; c < kMaxCpus && all_have_capacity; ++c) {
        if (!cpus.has(c)) continue;
        long v;
        vs_format(rel, sizeof rel, "devices/system/cpu/cpu%d/cpu_capacity", (int)c);
        all_have_capacity = read_number(root, rel, &v);
    }
    if (all_have_capacity) return Classes::capacity;
    CpuSet atom;
    bool have_core = read_list(root, "devices/cpu_core/cpus", performance);
    bool have_atom = atom.w && read_list(root, "devices/cpu_atom/cpus", atom);
    if (!have_core && have_atom) {  // only the efficiency list: the rest are performance CPUs
        for (int32_t i = 0; i < kWords; ++i) performance.w[i] = cpus.w[i] & ~atom.w[i];
    }
    if (have_core || have_atom) return Classes::hybrid;
    return Classes::equal;
}

// Builds the list of cores with at least one allowed CPU, in order of their
// lowest CPU. Returns the count, or -1 when the records cannot be read.
int32_t read_cores(const char* root, const uint64_t* affinity, int32_t affinity_words,
                   Core** out) {
    CpuSet cpus, done, siblings, performance;
    if (!cpus.w || !done.w || !siblings.w || !performance.w) return -1;
    if (!list_cpus(root, cpus)) return -1;
    int32_t ncpus = 0;
    for (int32_t i = 0; i < kWords; ++i) ncpus += __builtin_popcountll(cpus.w[i]);
    if (ncpus == 0) return -1;
    int32_t end = 0;  // one past the highest CPU
    for (int32_t i = 0; i < kWords; ++i) {
        if (cpus.w[i]) end = i * 64 + 64 - __builtin_clzll(cpus.w[i]);
    }
    Classes classes = pick_classes(root, cpus, performance);

    Core* cores = static_cast<Core*>(calloc((size_t)ncpus, sizeof(Core)));
    if (!cores) return -1;
    auto allowed = [&](int32_t c) {
        if (!affinity) return true;
        return (c >> 6) < affinity_words && ((affinity[c >> 6] >> (c & 63)) & 1);
    };
    int32_t count = 0;
    char rel[128];
    for (int32_t c = 0; c < end; ++c) {
        if (!cpus.has(c) || done.has(c)) continue;
        siblings.clear();
        vs_format(rel, sizeof rel, "devices/system/cpu/cpu%d/topology/core_cpus_list", (int)c);
        if (!read_list(root, rel, siblings)) {
            siblings.clear();
            vs_format(rel, sizeof rel, "devices/system/cpu/cpu%d/topology/thread_siblings_list",
                      (int)c);
            if (!read_list(root, rel, siblings)) siblings.clear();
        }
        siblings.add(c);
        Core core = {0, -1, 0};
        bool first = true;
        for (int32_t s = c; s < end; ++s) {
            if (!siblings.has(s) || !cpus.has(s) || done.has(s)) continue;
            done.add(s);
            long efficiency = 0;
            if (classes == Classes::capacity) {
                vs_format(rel, sizeof rel, "devices/system/cpu/cpu%d/cpu_capacity", (int)s);
                read_number(root, rel, &efficiency);
            } else if (classes == Classes::hybrid) {
                efficiency = performance.has(s) ? 1 : 0;
            }
            if (first || efficiency > core.efficiency) core.efficiency = efficiency;
            first = false;
            if (!allowed(s)) continue;
            if (core.group < 0) core.group = s >> 6;
            if ((s >> 6) == core.group) core.mask |= uint64_t(1) << (s & 63);
        }
        if (core.group >= 0) cores[count++] = core;
    }
    *out = cores;
    return count;
}

// The calling thread's affinity; false leaves "every CPU".
uint64_t* thread_affinity(int32_t* words) {
    for (size_t ncpu = 1024; ncpu <= (size_t)kMaxCpus; ncpu *= 2) {
        size_t bytes = CPU_ALLOC_SIZE(ncpu);
        cpu_set_t* set = CPU_ALLOC(ncpu);
        if (!set) return nullptr;
        if (sched_getaffinity(0, bytes, set) == 0) {
            int32_t n = (int32_t)((ncpu + 63) / 64);
            uint64_t* w = static_cast<uint64_t*>(calloc((size_t)n, sizeof(uint64_t)));
            if (w) {
                for (size_t c = 0; c < ncpu; ++c) {
                    if (CPU_ISSET_S(c, bytes, set)) w[c >> 6] |= uint64_t(1) << (c & 63);
                }
            }
            CPU_FREE(set);
            *words = n;
            return w;
        }
        CPU_FREE(set);
    }
    return nullptr;
}

}  // namespace

extern "C" int32_t vs_cores_in(const char* sysfs_root, const uint64_t* affinity,
                               int32_t affinity_words, int performance_only, uint64_t* masks,
                               int32_t capacity) {
    Core* cores = nullptr;
    int32_t n = read_cores(sysfs_root, affinity, affinity_words, &cores);
    if (n < 0) return 1;
    // The listing keeps group 0 only; the counts look at every group.
    bool listing = masks != nullptr;
    long best = 0;
    bool any = false;
    for (int32_t i = 0; i < n; ++i) {
        if (listing && cores[i].group != 0) continue;
        if (!any || cores[i].efficiency > best) best = cores[i].efficiency;
        any = true;
    }
    int32_t count = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (listing && cores[i].group != 0) continue;
        if (performance_only && cores[i].efficiency != best) continue;
        if (listing && count < capacity) masks[count] = cores[i].mask;
        ++count;
    }
    free(cores);
    return count > 0 ? count : 1;
}

extern "C" int32_t vs_cores(int performance_only, uint64_t* masks, int32_t capacity) {
    int32_t words = 0;
    uint64_t* affinity = thread_affinity(&words);
    int32_t n = vs_cores_in("/sys", affinity, words, performance_only, masks, capacity);
    free(affinity);
    return n;
}

extern "C" int32_t vs_core_count(void) { return vs_cores(0, nullptr, 0); }

extern "C" int32_t vs_performance_core_count(void) { return vs_cores(1, nullptr, 0); }

// Linux has no per-thread execution-speed throttling to switch off; the
// save/restore shape stays so callers bracket heavy work the same way.
extern "C" vs_qos vs_qos_begin(void) {
    vs_qos saved = {0, 0};
    return saved;
}

extern "C" void vs_qos_end(vs_qos saved) { (void)saved; }

extern "C" double vs_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}
